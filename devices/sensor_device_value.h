// SensorDeviceValue: the host's device-bound sensor class: an analog sensor that shows one
// value of one device (record keys "deviceID", the key of the device in its family's
// table, and "value_name", the name of the value).
//
// It captures nothing itself (capture type "none"): the device's driver hands it every
// reading through put_value(value), which works out the range state and reports the pair
// to the sensor manager as every analog sensor does.
//
// start() registers it with the device-manager service (found through the sensor manager's
// set_device_man), which binds it to the family whose device table holds its deviceID;
// stop() releases it. Its get_device_sensors() and remove_device() (used by the sensor
// manager's delete_sensor_device) go to that family's manager. When its record is deleted
// the service tells the family (sensor_removed), so a device left without sensors goes.
//
// SensorDeviceText: the same binding for a device value that is a text (a meter's
// identity, its clock): the reading goes to the sensor manager as it came, in state "norm",
// or "offline" when the device has none ("n/a" or empty); no number ranges are applied.
//
// register_device_sensor_classes() adds both classes to a sensor class registry (start-up).
#pragma once

#include <optional>
#include <string>

#include "sensors/templates/analog_sensor_base.h"
#include "devices/device_manager.h"
#include "devices/device_sensor.h"
#include "sentrel/sensor_classes.h"

namespace host {

class DeviceManService;

class SensorDeviceValue : public sensors::AnalogSensorBase, public devices::DeviceSensor {
 public:
  static constexpr const char* kClassName = "SensorDeviceValue";
  SensorDeviceValue(sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                    const std::string& view_name = "Device value");

  std::string class_name() const override { return kClassName; }

  // --- devices::DeviceSensor ---
  std::string get_device_id() const override;
  std::string id() const override { return AnalogSensorBase::id(); }
  std::string alias() const override { return AnalogSensorBase::alias(); }
  Json::Value value_name() const override { return get_attr("value_name"); }
  void put_value(const Json::Value& value = Json::Value(), bool default_ = false,
                 std::optional<int> priority = std::nullopt) override {
    AnalogSensorBase::put_value(value, default_, priority);
  }
  std::string text() const override;

  // --- capture ---
  void start() override;
  void stop() override;

  // --- the device behind the sensor ---
  std::vector<sentrel::SensorPtr> get_device_sensors() override;
  void remove_device() override;

 private:
  DeviceManService* service() const;
  devices::DeviceSensorPtr self();
  devices::DeviceManagerPtr manager();
};

class SensorDeviceText : public SensorDeviceValue {
 public:
  static constexpr const char* kClassName = "SensorDeviceText";
  SensorDeviceText(sentrel::ConfigAccess& c, sentrel::SensorHub& h);

  std::string class_name() const override { return kClassName; }
  std::string text() const override;
  void put_value(const Json::Value& value = Json::Value(), bool default_ = false,
                 std::optional<int> priority = std::nullopt) override;
  // The state of a text reading.
  static Json::Value text_state(const Json::Value& value);
};

void register_device_sensor_classes(SensorRegistry& registry = sensor_classes());

}  // namespace host
