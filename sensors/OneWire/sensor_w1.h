// The host's 1-Wire sensor classes: the DS18B20 thermometer SensorW1temperature and the
// DS2413 switch SensorW1relay, built on the 1-Wire sensor template.
//
// The thermometer is an analog sensor: each process() reads "temperature" through the
// reader thread and hands (reading, range state) to the sensor manager; an absent device
// reads "n/a" (state "offline"). The relay reads "sensed.A" (0 or 1; state "off" or "on")
// and switches its output with set_output() (owwrite of "PIO.A").
// Both start with the pair ("n/a", "offline") and are polled by the scheduler "1W".
//
// rename(name) gives the sensor its display name and stores the record (unconfirmed).
// register_w1_sensor_classes() adds both classes to a sensor class registry (start-up).
#pragma once

#include <string>

#include "sensors/templates/analog_sensor_base.h"
#include "sensors/OneWire/onewire_sensor.h"
#include "sentrel/sensor_classes.h"

namespace host {

class SensorW1temperature : public sensors::OneWireSensor, public sensors::AnalogSensorBase {
 public:
  static constexpr const char* kClassName = "SensorW1temperature";
  SensorW1temperature(sentrel::ConfigAccess& c, sentrel::SensorHub& h);

  std::string class_name() const override { return kClassName; }
  Json::Value process_state(const Json::Value& value, bool full_form = false) override;
  Json::Value get_value() override { return OneWireSensor::get_value(); }
  void process() override;
  void start() override;
  void stop() override { AnalogSensorBase::stop(); }
  void delete_() override { AnalogSensorBase::delete_(); }
  void rename(const std::string& name);

 protected:
  void on_init() override;
  Json::Value template_iface() const override { return OneWireSensor::template_iface(); }
  std::string scheduler_name() const override { return OneWireSensor::scheduler_name(); }

 private:
  Json::Value read_temperature();
};

class SensorW1relay : public sensors::OneWireSensor {
 public:
  static constexpr const char* kClassName = "SensorW1relay";
  SensorW1relay(sentrel::ConfigAccess& c, sentrel::SensorHub& h);

  std::string class_name() const override { return kClassName; }
  Json::Value process_state(const Json::Value& value, bool full_form = false) override;
  void process() override;
  // Switches the output on or off; false when the write failed.
  bool set_output(bool on);
  void rename(const std::string& name);
};

void register_w1_sensor_classes(SensorRegistry& registry);

// Gives a sensor its display name and stores its record (left pending); rename() of both
// classes.
void rename_sensor(sensors::BaseSensor& sensor, const std::string& name);

}  // namespace host
