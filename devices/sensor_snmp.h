// SensorSNMP: the host's SNMP sensor class: an analog sensor that shows one variable of an
// SNMP device. Record keys: "deviceID", the key of its device in the SNMP device table
// (it is both get_device_id() and snmp_device), and ifaceSpec "snmp_var", the fields of
// its variable binding ("tag", "iid", "type", and "val" if it likes).
//
// Like SensorDeviceValue it captures nothing itself (capture "none"): the device's polling
// thread hands it every reading through put_value; start() and stop() register it with
// the device-manager service. immidiate_update() reads it at once through the SNMP
// manager (blocking; failures reach the caller); a view applied with a member "set_value"
// has the manager write that value to the device (returns at once), and the rest of the
// view is adopted as usual. A view holding only "set_value" answers true once the write is
// handed to the manager (its outcome shows in the sensor's read-back value); one that cannot
// be handed over (no SNMP device manager) fails to the caller.
//
// register_snmp_sensor_classes() adds the class to a sensor class registry (start-up).
#pragma once

#include <string>

#include "devices/sensor_device_value.h"
#include "devices/snmp_device.h"

namespace devices {
class SNMPDevManager;
}

namespace host {

class SensorSNMP : public SensorDeviceValue, public devices::SnmpSensor {
 public:
  static constexpr const char* kClassName = "SensorSNMP";
  SensorSNMP(sentrel::ConfigAccess& c, sentrel::SensorHub& h);

  std::string class_name() const override { return kClassName; }
  std::string text() const override;

  // --- devices::SnmpSensor ---
  std::string snmp_device() const override { return get_device_id(); }
  Json::Value get_snmp_var_conf() const override;

  void immidiate_update() override;
  Json::Value process_new_view(const Json::Value& nview) override;

 protected:
  Json::Value template_iface() const override;

 private:
  std::shared_ptr<devices::SNMPDevManager> snmp_manager();
};

void register_snmp_sensor_classes(SensorRegistry& registry = sensor_classes());

}  // namespace host
