// DeviceSensor: a sensor fed by a device, as the device managers and the drivers see it.
//
// Device-bound sensor classes of the host implement this next to the sensor base: the
// managers bind a sensor to the device named by get_device_id() and the value named by
// value_name(); a driver hands every value it reads to put_value(value).
//
// Sensors are held in shared ownership and compared by identity (the pointer). Any thread
// may call these; put_value() comes from a driver's polling thread. None of them may call
// an operation of a device manager (managers call them with their lock held).
#pragma once

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>

namespace devices {

class DeviceSensor {
 public:
  virtual ~DeviceSensor() = default;

  // The key of the family's device table that names this sensor's device.
  virtual std::string get_device_id() const = 0;
  // The sensor's id and alias (log lines).
  virtual std::string id() const = 0;
  virtual std::string alias() const = 0;
  // The name of the device value the sensor shows; null when its record sets none.
  virtual Json::Value value_name() const = 0;
  // One reading of the device: a number, a text, or "n/a" for a missing value. The same
  // signature as the sensor base's put_value, so one override serves both.
  virtual void put_value(const Json::Value& value = Json::Value(), bool default_ = false,
                         std::optional<int> priority = std::nullopt) = 0;
  // The sensor's text form in log lines.
  virtual std::string text() const = 0;
};

using DeviceSensorPtr = std::shared_ptr<DeviceSensor>;

}  // namespace devices
