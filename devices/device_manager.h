// BaseDeviceManager: the base of every device manager. One manager serves one family of
// devices whose table lies at CONF_PATH in the configuration tree (a map from device id
// to that device's settings).
//
// The manager builds one device per table entry through the family's create_device(),
// starts them, binds the sensors registered with it to the device their get_device_id()
// names (bound again to the new objects after every rebuild), and rebuilds the whole family
// whenever a configuration change touches CONF_PATH (or a node above it).
//
// Who calls what:
//  - the host's device-manager service (host/device_man_service.h): construction with
//    itself, start(), register_sensor(), unregister_sensor(), sensor_removed(),
//    remove_device(), get_device_name(), get_sensors_by_device(), stop() / shutdown();
//  - the event queue's consumer thread: on_config_change_done(), hence whole rebuilds.
//    start() subscribes it (source "ConfigStore", event "EventConfigChangeDone").
//
// Families derive and replace create_device() and, where they bind sensors otherwise
// than by value name, the hooks _register_device_sensor() / _unregister_device_sensor().
//
// Locking: one lock per manager guards `sensors` and `devices` (the map is replaced whole
// on every change; readers take a snapshot). Every operation holds it while it works on
// them, including the calls into devices and sensors and the hooks, so hooks and
// create_device() run with it held and must not call a public operation of the manager.
// It is never held across remove_device()'s configuration write, whose announcement
// rebuilds the family on the consumer thread (at once and nested when the caller is that
// thread). Stopping a device never waits for its thread (drivers hand theirs to a reaper).
//
// Failures: the operations catch, log and go on as each says; a failed key look-up
// (KeyError) is told apart from other failures where that matters.
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sentrel/confstore_tree.h"
#include "devices/device.h"
#include "devices/device_sensor.h"
#include "base/logging.h"
#include "sentrel/message.h"

namespace sentrel {
class ConfigAccess;
class MessageQueue;
class EventConfigChangeDone;
}  // namespace sentrel

namespace host {
class DeviceManService;
}

namespace devices {

// A key that a table or map does not hold (a device id, a table entry).
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BaseDeviceManager : public std::enable_shared_from_this<BaseDeviceManager> {
 public:
  using DeviceMap = std::map<std::string, DevicePtr>;

  // `conf_path` is the family's CONF_PATH. Logs "BaseDeviceManager init" at debug.
  BaseDeviceManager(host::DeviceManService& deviceman, sentrel::ConfigPath conf_path);
  virtual ~BaseDeviceManager();
  BaseDeviceManager(const BaseDeviceManager&) = delete;
  BaseDeviceManager& operator=(const BaseDeviceManager&) = delete;

  const sentrel::ConfigPath CONF_PATH;

  // --- the service's attributes ---
  sentrel::ConfigAccess& get_confstore() const;
  sentrel::MessageQueue& get_queue_event() const;
  sentrel::MessageQueue& get_queue_action() const;
  host::DeviceManService& deviceman() const { return deviceman_; }

  // The device table of the running configuration; null when missing or unreadable.
  Json::Value get_devices();

  // --- devices ---
  // Rebuilds `devices` from the table: stops the old devices (a failure there passes to
  // the caller with `devices` unchanged), builds one device per entry and binds the
  // registered sensors of each ("error while updating devices {0}" for an entry that fails).
  void create_devices();
  // Starts every device ("error while starting devices {0}" for one that fails).
  void start_polling();
  // create_devices(), then start_polling(), as one step under the lock.
  void update();
  // First build (unless one has begun), start, subscription; never throws.
  void start();
  // Stops every device, keeps them and the subscription; never throws.
  void stop();
  // For the host at its shutdown: withdraws the subscription, then stop(); from then on
  // nothing starts a device of this manager again (a change in flight builds but does not
  // start).
  void shutdown();

  // --- configuration changes (event consumer thread) ---
  void on_config_change_done(sentrel::EventConfigChangeDone& event);
  // Whether a record's path and `node` are prefixes of one another (empty list: false).
  static bool is_node_changed(const Json::Value& diff_list, const sentrel::ConfigPath& node);
  // The handler start() subscribes (compared by identity: this manager and its name).
  sentrel::Handler config_handler();

  // --- sensors ---
  void register_sensor(const DeviceSensorPtr& sensor);
  void unregister_sensor(const DeviceSensorPtr& sensor);
  // A new list of the registered sensors whose get_device_id() is `device_id`; a failing
  // get_device_id() passes to the caller.
  std::vector<DeviceSensorPtr> get_sensors_by_device(const std::string& device_id);
  // After a sensor's unregistration: removes the device when no sensor of it is left.
  void sensor_removed(const std::string& device_id);
  // Stops the device, unregisters its sensors, drops it, then deletes its table entry in
  // the configuration (a confirmed write: the announcement rebuilds the family before this
  // returns). A missing table passes to the caller as a failure, without a write.
  void remove_device(const std::string& device_id);
  // The device's get_name(), or "?" (logged) when there is no such device or no name.
  std::string get_device_name(const std::string& device_id);

  // --- views for the host and tests ---
  std::shared_ptr<const DeviceMap> devices() const;
  std::vector<DeviceSensorPtr> sensors() const;
  bool devices_created() const;

 protected:
  // Hook: the device object for one table entry; the base builds none (null).
  virtual DevicePtr create_device(const std::string& _id, const Json::Value& conf);
  // Hooks: bind (release) one sensor to (from) its device. The base's call the device's
  // register_sensor / unregister_sensor with the sensor's value name, and log a missing
  // device or a refusal as a warning without failing. Run with the lock held.
  virtual void _register_device_sensor(const DeviceSensorPtr& sensor);
  virtual void _unregister_device_sensor(const DeviceSensorPtr& sensor);

  // For hooks (lock held): the device under `device_id`; KeyError when there is none.
  DevicePtr device_locked(const std::string& device_id) const;
  std::vector<DeviceSensorPtr> sensors_by_device_locked(const std::string& device_id) const;

  host::log::Logger& logger() const { return *logger_; }
  // A family replaces the logger with its own module's after this constructor.
  void set_logger(host::log::Logger& logger) { logger_ = &logger; }

 private:
  void create_devices_locked();
  void start_polling_locked();
  void stop_locked();
  bool unregister_sensor_locked(const DeviceSensorPtr& sensor);
  void bind_hook(const DeviceSensorPtr& sensor, bool bind);

  host::log::Logger* logger_;
  host::DeviceManService& deviceman_;
  mutable std::mutex mu_;
  std::shared_ptr<const DeviceMap> devices_;  // guarded by mu_, replaced whole
  std::vector<DeviceSensorPtr> sensors_;      // guarded by mu_, registration order
  bool devices_created_ = false;              // guarded by mu_
  bool closed_ = false;                       // guarded by mu_; set by shutdown()
};

using DeviceManagerPtr = std::shared_ptr<BaseDeviceManager>;

}  // namespace devices
