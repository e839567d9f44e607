// BaseDevDriver: the root of the device drivers. A driver stands for one device: it knows
// the names of the values the device delivers (available_value_names()), keeps for each
// the sensors bound to it, and hands every value it reads to them through put_value().
// DriverBaseException is the error type of the drivers and their request transports.
//
// Drivers are built in two steps so that the derived class's hooks are reachable: the
// constructor, then init(), which builds the value table from available_value_names()
// (and, in derived bases, what needs further hooks). Build them through make<T>(...).
//
// Threads: register_sensor/unregister_sensor come from the managing thread while
// update_value runs on the driver's polling thread. The bindings of each value are a
// list replaced whole under the driver's lock; update_value walks a snapshot taken under
// it and calls the sensors without the lock, so every sensor bound for the whole call
// gets the value once.
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/device_sensor.h"
#include "base/logging.h"

namespace devices {

class DriverBaseException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BaseDevDriver : public std::enable_shared_from_this<BaseDevDriver> {
 public:
  template <class T, class... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    auto driver = std::make_shared<T>(std::forward<Args>(args)...);
    static_cast<BaseDevDriver&>(*driver).init();  // virtual: the derived steps run
    return driver;
  }

  BaseDevDriver();
  virtual ~BaseDevDriver();
  BaseDevDriver(const BaseDevDriver&) = delete;
  BaseDevDriver& operator=(const BaseDevDriver&) = delete;

  // The class name (log lines); derived drivers return theirs.
  virtual std::string class_name() const { return "BaseDevDriver"; }
  // The names of the values the driver delivers (AVAILABLE_VALUE_NAMES); none in the base.
  // Read once, by init().
  virtual std::vector<std::string> available_value_names() const { return {}; }

  // Binds the sensor to a delivered value (a second binding of the same pair changes
  // nothing). A value the driver does not deliver: logged at error, DriverBaseException.
  void register_sensor(const DeviceSensorPtr& sensor, const std::string& value_name);
  // Releases that binding; a sensor not bound to the value only logs a warning.
  void unregister_sensor(const DeviceSensorPtr& sensor, const std::string& value_name);
  // Hands `value` (null becomes "n/a") to every sensor bound to `name`; a sensor that
  // fails is logged and the others still get it. DriverBaseException for a name the
  // driver does not deliver.
  void update_value(const std::string& name, Json::Value value);
  // The value names with at least one sensor bound, in available_value_names() order.
  std::vector<std::string> get_registered_values() const;
  // The sensors bound to `name` now (empty for an unknown name).
  std::vector<DeviceSensorPtr> sensors_of(const std::string& name) const;

  virtual void start() {}
  virtual void stop() {}
  std::string get_name() const;

  // The driver's text form in log lines.
  std::string text() const;

 protected:
  // Second step of construction (see make()); derived bases call their base's first.
  virtual void init();
  void set_device_name(std::string name);
  host::log::Logger& logger() const { return *logger_; }
  void set_logger(host::log::Logger& logger) { logger_ = &logger; }

 private:
  using SensorList = std::shared_ptr<const std::vector<DeviceSensorPtr>>;

  host::log::Logger* logger_;
  mutable std::mutex mu_;
  std::string device_name_ = "?";                                  // guarded by mu_
  std::vector<std::pair<std::string, SensorList>> value_sensors_;  // guarded by mu_
};

using DriverPtr = std::shared_ptr<BaseDevDriver>;

}  // namespace devices
