// Sensor: what the sensor manager (SensorHub) and its polling schedulers need of a sensor.
//
// Every sensor the manager keeps is an object of a class derived from this interface (in
// the monitor through the host's view base host::SensorView and the sensor base class).
// Sensor plug-in classes are registered by name in host::sensor_classes() and built as
// factory(confstore, sensorhub, id); the manager keeps them in shared ownership, so a
// sensor lives as long as anyone (registry, scheduler, a queued event naming it as its
// sender) still holds it. shared_from_this() is how a sensor hands itself to
// SensorHub::register_polling_sensor() and to events.
//
// Threads: any of these may be called from several threads at once (start-up, scheduler,
// capture, JSON-RPC request and queue consumer threads); implementations guard their own
// state. id(), alias(), group() return copies.
//
// Lock rules: delete_() and get_value_descr() run while the manager holds its registry lock
// (SensorHolder::sensors_lock); they must not call a manager operation that takes it
// (put_value_pair, get_value_pair with locking, the batch queries, find_sensor_by_*,
// get_available_classes, delete_sensor).
//
// Failures are thrown; the manager catches and logs them where its operations say so.
// The device, SNMP and battery operations throw NotSupported in sensors that lack them.
#pragma once

#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sentrel/message.h"

namespace sentrel {

// A sensor asked for an operation its class does not have.
class NotSupported : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Sensor : public Named, public std::enable_shared_from_this<Sensor> {
 public:
  ~Sensor() override = default;

  // class_name() (from Named) is the plug-in class name ("SensorW1temperature"); it is the
  // source name of the change events this sensor sends.
  const Sensor* as_sensor() const final { return this; }

  // The id, equal to the key of the sensor's holder in the registry.
  virtual std::string id() const = 0;
  // The alias; compared exactly by the look-ups by alias.
  virtual std::string alias() const = 0;
  // The group setting (normally a text; anything else fails a group look-up).
  virtual Json::Value group() const = 0;

  // Name of the polling scheduler that polls this sensor: "DEFAULT", "1W" or "CONMAN".
  virtual std::string get_scheduler_name() const = 0;
  // Starts capturing by the sensor's capture type: nothing, polling through
  // SensorHub::register_polling_sensor(), or a capture thread of its own.
  virtual void start() = 0;
  // Ends capturing: joins an own capture thread, otherwise unregisters from polling.
  virtual void stop() = 0;
  virtual void restart() {
    stop();
    start();
  }
  // Releases what the sensor holds when it is deleted; runs under sensors_lock.
  virtual void delete_() = 0;

  // Called by the polling scheduler every get_param_rate() seconds while registered.
  virtual void process() = 0;
  virtual double get_param_rate() const = 0;

  // The view dictionary: a JSON object of display values (it carries "alias").
  virtual Json::Value get_view_dict() = 0;
  // Applies a changed view dictionary; the result goes back to the caller unchanged.
  virtual Json::Value apply_view_dict(const Json::Value& nview) = 0;
  // The description of `value` for display: a JSON object with at least "caption".
  // Runs under sensors_lock.
  virtual Json::Value get_value_descr(const Json::Value& value) = 0;

  // Sensors of a device (values of one device feeding several sensors).
  virtual std::vector<std::shared_ptr<Sensor>> get_device_sensors() {
    throw NotSupported(class_name() + " has no get_device_sensors");
  }
  virtual void remove_device() { throw NotSupported(class_name() + " has no remove_device"); }
  // Sensors fed by an SNMP device: refresh from the device now, blocking.
  virtual void immidiate_update() { throw NotSupported(class_name() + " has no immidiate_update"); }
  // The battery sensor: whether a battery is present.
  virtual Json::Value is_battery_present() {
    throw NotSupported(class_name() + " has no is_battery_present");
  }
};

using SensorPtr = std::shared_ptr<Sensor>;

// The SNMP device manager, as a sensor fed by an SNMP device reaches it from its
// immidiate_update(). immidiate_update(sensor) takes the device record named by the
// sensor's snmp_device and has it refresh that one sensor at once (an SNMP GET of the
// sensor's variables, the values stored for the sensor); it blocks until done and throws
// for an snmp_device the manager does not know. Called from any thread.
class SNMPDevManager {
 public:
  virtual ~SNMPDevManager() = default;
  virtual void immidiate_update(const SensorPtr& sensor) = 0;
};

}  // namespace sentrel
