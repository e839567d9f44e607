/*
 * Keeps a table from value name to the sensors bound to it and fans each reading out to them.
 * init() fills the table with one empty list per name; register_sensor() and unregister_sensor()
 * swap in a rebuilt list, and update_value() walks the list it picked up after letting mu_ go.
 * Since a published list is not edited in place, a change of bindings leaves a running walk
 * untouched. Until init() has run the table is empty and every name counts as unsupported.
 */
#include "devices/driver_base.h"

#include "base/pyvalue.h"

namespace devices {

BaseDevDriver::BaseDevDriver() : logger_(&host::log::get_logger("legacydriver")) {}

BaseDevDriver::~BaseDevDriver() = default;

void BaseDevDriver::init() {
  // text() takes mu_ through get_name() and mu_ is not recursive, so this line has to stay ahead
  // of the lock below.
  HOST_LOG_DEBUG(*logger_, "init driver " + text());
  std::vector<std::string> names = available_value_names();
  std::lock_guard<std::mutex> lock(mu_);
  value_sensors_.clear();
  for (const std::string& name : names) {
    // Names must be unique: register_sensor() binds to the first matching entry while
    // update_value() takes the last. With {"u", "u"} kept as two entries, sensors would sit in the
    // first and readings would go to the empty second.
    bool known = false;
    for (const auto& entry : value_sensors_) known = known || entry.first == name;
    if (!known)
      value_sensors_.emplace_back(name, std::make_shared<const std::vector<DeviceSensorPtr>>());
  }
}

std::string BaseDevDriver::text() const { return class_name() + " '" + get_name() + "'"; }

std::string BaseDevDriver::get_name() const {
  std::lock_guard<std::mutex> lock(mu_);
  return device_name_;
}

void BaseDevDriver::set_device_name(std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  device_name_ = std::move(name);
}

void BaseDevDriver::register_sensor(const DeviceSensorPtr& sensor, const std::string& value_name) {
  HOST_LOG_DEBUG(*logger_, "register sensor " + sensor->text() + " for value " + value_name);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& entry : value_sensors_) {
      if (entry.first != value_name) continue;
      for (const DeviceSensorPtr& s : *entry.second)
        if (s == sensor) return;
      auto next = std::make_shared<std::vector<DeviceSensorPtr>>(*entry.second);
      next->push_back(sensor);
      entry.second = std::move(next);
      return;
    }
  }
  std::string msg = "can't register sensor. Value " + value_name + " not supported by driver.";
  logger_->error(msg);
  throw DriverBaseException(msg);
}

void BaseDevDriver::unregister_sensor(const DeviceSensorPtr& sensor,
                                      const std::string& value_name) {
  HOST_LOG_DEBUG(*logger_, "unregister sensor " + sensor->text() + " for value " + value_name);
  bool known = false;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& entry : value_sensors_) {
      if (entry.first != value_name) continue;
      known = true;
      auto next = std::make_shared<std::vector<DeviceSensorPtr>>();
      for (const DeviceSensorPtr& s : *entry.second) {
        if (s == sensor)
          removed = true;
        else
          next->push_back(s);
      }
      // The name stays in the table even when its list becomes empty, so it can be bound again;
      // [a, b] without a becomes [b], then without b becomes [].
      if (removed) entry.second = std::move(next);
      break;
    }
  }
  if (!known) {
    std::string msg =
        "can't unregister sensor. Value " + value_name + " not supported by driver.";
    logger_->error(msg);
    throw DriverBaseException(msg);
  }
  if (!removed) logger_->warning("sensor " + sensor->text() + " already removed");
}

void BaseDevDriver::update_value(const std::string& name, Json::Value value) {
  if (value.isNull()) value = "n/a";
  HOST_LOG_DEBUG(*logger_, "update value " + name + " = " + host::py_str(value));
  SensorList sensors;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& entry : value_sensors_)
      if (entry.first == name) sensors = entry.second;
  }
  // A null pointer means the name was not in the table; a known name without sensors has an empty
  // list and passes quietly.
  if (!sensors) throw DriverBaseException("value " + name + " not supported by driver.");
  for (const DeviceSensorPtr& sensor : *sensors) {
    try {
      HOST_LOG_DEBUG(*logger_, "update sensor " + sensor->text() + " value " + host::py_str(value));
      // Runs without mu_, so put_value() may call back into this driver. A sensor unregistered
      // meanwhile can still get this value; the snapshot keeps it alive.
      sensor->put_value(value);
    } catch (...) {
      logger_->exception("can't update sensor " + sensor->text() + " value " +
                         host::py_str(value));
    }
  }
}

std::vector<std::string> BaseDevDriver::get_registered_values() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& entry : value_sensors_)
    if (!entry.second->empty()) out.push_back(entry.first);
  return out;
}

std::vector<DeviceSensorPtr> BaseDevDriver::sensors_of(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& entry : value_sensors_)
    if (entry.first == name) return *entry.second;
  return {};
}

}  // namespace devices
