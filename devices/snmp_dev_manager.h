// SNMPDevManager: the device manager of the SNMP family. Its device table lies at
// ['devices', 'snmp_manager', 'devices']; each entry becomes one SNMPPollingThread
// (snmp_device.h), started by the base. Sensors bind to the device their get_device_id()
// names through add_sensor / remove_sensor (no value name); a missing device is the
// KeyError the base reports.
//
// The SNMP sensor classes call:
//  - set_value(sensor, value): returns at once; a SET thread writes the value to the
//    device their snmp_device() names and reads it back. A look-up or thread failure is
//    logged as "snmp set error", never raised. The SET thread holds the device and the
//    sensor and goes to the ThreadReaper, which the host drains at shutdown. A SET to a
//    device that already has SNMPPollingThread::kMaxSetsInFlight SET threads running is
//    refused the same way ("snmp set error", with the count and the sensor).
//  - immidiate_update(sensor): blocking; reads the sensor at once on the caller's thread
//    through the device its snmp_device() names. Failures (no such device included) reach
//    the caller. It is also the sensor manager's SNMPDevManager interface, so
//    update_snmp_sensor reaches it.
//
// Threads: set_value and immidiate_update from any thread; they work on a snapshot of the
// device map, so a rebuild in between leaves them on the device they found.
#pragma once

#include <json/value.h>

#include <string>

#include "devices/device_manager.h"
#include "sentrel/sensor.h"
#include "devices/snmp_device.h"

namespace host {
class DeviceManService;
}

namespace devices {

class SNMPDevManager : public BaseDeviceManager, public sentrel::SNMPDevManager {
 public:
  static sentrel::ConfigPath conf_path() { return {"devices", "snmp_manager", "devices"}; }

  explicit SNMPDevManager(host::DeviceManService& deviceman);

  void set_value(const DeviceSensorPtr& sensor, const Json::Value& value);
  // Blocking function.
  void immidiate_update(const DeviceSensorPtr& sensor);
  void immidiate_update(const sentrel::SensorPtr& sensor) override;

  // The device object under `device_id`; KeyError when there is none.
  SNMPPollingThreadPtr device(const std::string& device_id) const;

 protected:
  DevicePtr create_device(const std::string& _id, const Json::Value& conf) override;
  void _register_device_sensor(const DeviceSensorPtr& sensor) override;
  void _unregister_device_sensor(const DeviceSensorPtr& sensor) override;
};

}  // namespace devices
