// Device: one device object of a family, as a device manager builds and drives it.
//
// A family's create_device() returns one per entry of its device table. The manager calls
// start() and stop() (stop() only asks the device to end: it never waits for a thread),
// get_name() for its display name, and, through the base binding hooks, register_sensor()
// and unregister_sensor(), whose false result is a refusal (logged by the manager).
//
// The manager calls all of these with its own lock held: a device must never call back
// into its manager, and must not block on a peer (no exchange, no join).
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "devices/device_sensor.h"

namespace devices {

class Device {
 public:
  virtual ~Device() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual std::string get_name() = 0;
  // Binds (releases) the sensor to (from) the named value; true when done. The base of
  // a family that binds through its own hooks refuses.
  virtual bool register_sensor(const DeviceSensorPtr& sensor, const Json::Value& value_name) {
    (void)sensor;
    (void)value_name;
    return false;
  }
  virtual bool unregister_sensor(const DeviceSensorPtr& sensor, const Json::Value& value_name) {
    (void)sensor;
    (void)value_name;
    return false;
  }
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace devices
