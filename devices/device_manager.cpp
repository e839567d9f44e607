/*
 * Keeps a family of devices in step with its table in the configuration store and rebinds the
 * registered sensors whenever the device objects are replaced. Operations that touch the shared
 * state take mu_ and then work through the _locked methods, because the mutex is not recursive. A
 * rebuild stops the old devices, reads the table, creates and binds, and only then starts; start()
 * enters it the first time and on_config_change_done() afterwards. The device map is not edited in
 * place: a changed copy replaces the pointer, so a snapshot handed out earlier stays as it was.
 */
#include "devices/device_manager.h"

#include "sentrel/config_access.h"
#include "devices/device_man_service.h"
#include "sentrel/events.h"
#include "sentrel/msgqueue.h"
#include "base/pyvalue.h"
#include "host/sensitivity_path_service.h"

namespace devices {

namespace {

// start() and shutdown() both use this pair, so that the withdrawal names exactly what was
// subscribed.
constexpr const char* kConfigSource = "ConfigStore";
constexpr const char* kConfigEvent = "EventConfigChangeDone";

// The sensor's device id for a log line; its own failure does not hide the first one.
std::string device_id_text(const DeviceSensorPtr& sensor) {
  try {
    return sensor->get_device_id();
  } catch (...) {
    return "?";
  }
}

}  // namespace

BaseDeviceManager::BaseDeviceManager(host::DeviceManService& deviceman,
                                     sentrel::ConfigPath conf_path)
    : CONF_PATH(std::move(conf_path)),
      logger_(&host::log::get_logger("devicecore")),
      deviceman_(deviceman),
      devices_(std::make_shared<const DeviceMap>()) {
  logger_->debug("BaseDeviceManager init");
}

BaseDeviceManager::~BaseDeviceManager() = default;

sentrel::ConfigAccess& BaseDeviceManager::get_confstore() const { return *deviceman_.confman; }
sentrel::MessageQueue& BaseDeviceManager::get_queue_event() const {
  return *deviceman_.queue_event;
}
sentrel::MessageQueue& BaseDeviceManager::get_queue_action() const {
  return *deviceman_.queue_action;
}

Json::Value BaseDeviceManager::get_devices() { return get_confstore().read_config(CONF_PATH); }

DevicePtr BaseDeviceManager::create_device(const std::string& _id, const Json::Value& conf) {
  (void)_id;
  (void)conf;
  // The null still goes into the map under its id, so starting, stopping or binding such an entry
  // reports it as None.
  return nullptr;
}

// --- building and starting ---

void BaseDeviceManager::create_devices() {
  std::lock_guard<std::mutex> lock(mu_);
  create_devices_locked();
}

void BaseDeviceManager::create_devices_locked() {
  logger_->debug("create_devices");
  // Set before anything can fail, so a build that throws still counts as begun and a later start()
  // does not repeat it.
  devices_created_ = true;
  // A failing stop passes to the caller before anything else changes.
  for (const auto& entry : *devices_) {
    if (!entry.second) throw std::runtime_error("device '" + entry.first + "' is None");
    entry.second->stop();
  }
  // Emptied before the table is read, so a missing or malformed table leaves no devices instead of
  // a map of stopped ones.
  devices_ = std::make_shared<const DeviceMap>();

  Json::Value table = get_devices();
  if (table.isNull()) {
    logger_->warning("No devices for this driver");
    return;
  }
  if (!table.isObject()) throw std::runtime_error("the device table is not a map");

  // With entries d1 and d2, devices_ goes from {} to {d1} to {d1, d2}, each step being a fresh
  // copy of this working map.
  auto built = std::make_shared<DeviceMap>();
  for (const std::string& id : table.getMemberNames()) {
    // Each entry fails on its own and the loop goes on. Under C++17 rules the right side of the
    // assignment runs first, so a create_device() that throws leaves no key behind; a failing
    // binding comes after the insertion and leaves the device in the map.
    try {
      HOST_LOG_DEBUG(*logger_, "update device " + id);
      (*built)[id] = create_device(id, table[id]);
      // The hooks look the device up in `devices`, so it goes in before the binding.
      devices_ = std::make_shared<const DeviceMap>(*built);
      // mu_ is already held, so the lookup must be the _locked one; get_sensors_by_device() would
      // lock again and deadlock.
      for (const DeviceSensorPtr& sensor : sensors_by_device_locked(id))
        _register_device_sensor(sensor);
    } catch (...) {
      logger_->exception("error while updating devices " + id);
    }
  }
  devices_ = built;
}

void BaseDeviceManager::start_polling() {
  std::lock_guard<std::mutex> lock(mu_);
  start_polling_locked();
}

void BaseDeviceManager::start_polling_locked() {
  // start() gets here without testing closed_ itself, so this line is what keeps a late start()
  // from starting devices after shutdown().
  if (closed_) return;
  for (const auto& entry : *devices_) {
    try {
      HOST_LOG_DEBUG(*logger_, "starting device " + entry.first);
      if (!entry.second) throw std::runtime_error("device '" + entry.first + "' is None");
      entry.second->start();
    } catch (...) {
      logger_->exception("error while starting devices " + entry.first);
    }
  }
}

void BaseDeviceManager::update() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  // A failure here skips the start and leaves through the caller, since update(), unlike start(),
  // catches nothing.
  create_devices_locked();
  start_polling_locked();
}

void BaseDeviceManager::start() {
  try {
    logger_->debug("starting DeviceManager");
    {
      // The scope ends before subscribe(), so the queue is called without mu_, which the handler
      // needs for itself when it reaches update().
      std::lock_guard<std::mutex> lock(mu_);
      if (!devices_created_) create_devices_locked();
      start_polling_locked();
    }
    get_queue_event().subscribe(kConfigSource, kConfigEvent, config_handler());
  } catch (...) {
    logger_->exception("unable to start DeviceManager");
  }
}

void BaseDeviceManager::stop() {
  try {
    logger_->debug("stopping DeviceManager");
    std::lock_guard<std::mutex> lock(mu_);
    stop_locked();
  } catch (...) {
    logger_->exception("unable to stop DeviceManager");
  }
}

void BaseDeviceManager::stop_locked() {
  for (const auto& entry : *devices_) {
    // Caught per device, unlike the stop loop of a rebuild: one device that fails to stop does not
    // keep the others running.
    try {
      if (!entry.second) throw std::runtime_error("device '" + entry.first + "' is None");
      entry.second->stop();
    } catch (...) {
      logger_->exception("error while stoping devices " + entry.first);
    }
  }
}

void BaseDeviceManager::shutdown() {
  try {
    get_queue_event().unsubscribe(kConfigSource, kConfigEvent, config_handler());
  } catch (...) {
    logger_->exception("unable to stop DeviceManager");
  }
  {
    // An update() that was already delivered and waits for mu_ finds closed_ set and returns; one
    // that got the lock first has finished, and stop() then stops what it started. The scope must
    // end before stop(), which takes the same mutex.
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  stop();
}

// --- configuration changes ---

sentrel::Handler BaseDeviceManager::config_handler() {
  // The handler holds only a weak pointer, so a subscription does not keep the manager alive. The
  // manager must be owned by a shared_ptr, otherwise this pointer is empty and events are ignored.
  std::weak_ptr<BaseDeviceManager> weak = weak_from_this();
  return sentrel::make_handler(this, "BaseDeviceManager.on_config_change_done",
                               [weak](sentrel::Message& m) -> Json::Value {
                                 // The locked pointer keeps the manager alive until the call
                                 // returns. A message of another type makes the reference cast
                                 // throw std::bad_cast.
                                 if (auto self = weak.lock())
                                   self->on_config_change_done(
                                       dynamic_cast<sentrel::EventConfigChangeDone&>(m));
                                 return Json::Value();
                               });
}

void BaseDeviceManager::on_config_change_done(sentrel::EventConfigChangeDone& event) {
  // The difference may hold secrets (SNMP communities, pass phrases): printed masked.
  if (logger_->debug_text_wanted())
    logger_->debug("configuration change " +
                   host::py_repr(sentrel::mask_diff_secrets(event.path)));
  if (is_node_changed(event.path, CONF_PATH)) update();
}

bool BaseDeviceManager::is_node_changed(const Json::Value& diff_list,
                                        const sentrel::ConfigPath& node) {
  return host::SensitivityPathService::touches(diff_list, {node});
}

// --- sensors ---

void BaseDeviceManager::register_sensor(const DeviceSensorPtr& sensor) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    // Bound first and listed only if the hook did not throw. The base hook merely warns about a
    // missing device, so such a sensor is still listed and a later rebuild can bind it.
    _register_device_sensor(sensor);
  } catch (const KeyError&) {
    logger_->exception("device " + device_id_text(sensor) + " not found");
    return;
  } catch (...) {
    logger_->exception("exception in register_sensor");
    return;
  }
  // Compared by pointer, not by id: the same object registered twice is bound again but listed
  // once, while two objects with equal ids are both kept.
  for (const DeviceSensorPtr& s : sensors_)
    if (s == sensor) return;
  sensors_.push_back(sensor);
}

void BaseDeviceManager::unregister_sensor(const DeviceSensorPtr& sensor) {
  std::lock_guard<std::mutex> lock(mu_);
  unregister_sensor_locked(sensor);
}

bool BaseDeviceManager::unregister_sensor_locked(const DeviceSensorPtr& sensor) {
  HOST_LOG_DEBUG(*logger_, "unregister_sensor " + (sensor ? sensor->text() : "None"));
  auto it = sensors_.begin();
  while (it != sensors_.end() && *it != sensor) ++it;
  if (it == sensors_.end()) return false;
  // Erased before the hook runs, so the sensor is gone even if unbinding fails and no rebuild
  // binds it again.
  sensors_.erase(it);
  try {
    _unregister_device_sensor(sensor);
  } catch (const KeyError&) {
    logger_->warning("device " + device_id_text(sensor) + " not found");
  } catch (...) {
    logger_->exception("exception in unregister_sensor");
  }
  return true;
}

std::vector<DeviceSensorPtr> BaseDeviceManager::get_sensors_by_device(
    const std::string& device_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return sensors_by_device_locked(device_id);
}

std::vector<DeviceSensorPtr> BaseDeviceManager::sensors_by_device_locked(
    const std::string& device_id) const {
  // A separate list, so remove_device() can unregister sensors while walking it, although that
  // erases them from sensors_.
  std::vector<DeviceSensorPtr> out;
  for (const DeviceSensorPtr& s : sensors_)
    if (s->get_device_id() == device_id) out.push_back(s);
  return out;
}

void BaseDeviceManager::sensor_removed(const std::string& device_id) {
  // The query has released mu_ before remove_device() takes it; holding it across both would
  // deadlock.
  if (get_sensors_by_device(device_id).empty()) remove_device(device_id);
}

void BaseDeviceManager::remove_device(const std::string& device_id) {
  HOST_LOG_DEBUG(*logger_, "remove devices " + device_id);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only KeyError is absorbed, so an id without a live device still has its table entry deleted.
    // Other failures, such as a stop() that throws, leave before the configuration is touched.
    try {
      DevicePtr device = device_locked(device_id);
      if (!device) throw std::runtime_error("device '" + device_id + "' is None");
      device->stop();
      // The device is still in the map at this point because the base hook looks it up there to
      // release the sensor.
      for (const DeviceSensorPtr& sensor : sensors_by_device_locked(device_id)) {
        try {
          unregister_sensor_locked(sensor);
        } catch (...) {
          logger_->exception("can't unregister sensor " + sensor->id());
        }
      }
      auto next = std::make_shared<DeviceMap>(*devices_);
      if (!next->erase(device_id)) throw KeyError(device_id);
      devices_ = std::move(next);
    } catch (const KeyError&) {
      logger_->warning("device " + device_id + " not found");
    }
  }
  // Without the lock: the write's announcement rebuilds this family before it returns.
  Json::Value table = get_confstore().read_config(CONF_PATH, false, true);
  HOST_LOG_DEBUG(*logger_, "remove device " + device_id);
  if (!table.isObject())
    throw std::runtime_error("no device table at " + sentrel::path_text(CONF_PATH));
  if (!table.isMember(device_id)) {
    // An unknown id gives this warning twice, once for the live map and once for the table.
    logger_->warning("device " + device_id + " not found");
    return;
  }
  table.removeMember(device_id);
  get_confstore().write_config(CONF_PATH, table);
}

std::string BaseDeviceManager::get_device_name(const std::string& device_id) {
  try {
    // The guard lives inside the try block, so mu_ is already released when the handler logs.
    std::lock_guard<std::mutex> lock(mu_);
    DevicePtr device = device_locked(device_id);
    if (!device) throw std::runtime_error("device '" + device_id + "' is None");
    return device->get_name();
  } catch (...) {
    logger_->exception("can't get device name '" + device_id + "'");
    return "?";
  }
}

DevicePtr BaseDeviceManager::device_locked(const std::string& device_id) const {
  auto it = devices_->find(device_id);
  if (it == devices_->end()) throw KeyError(device_id);
  // May be null when create_device() built nothing, so callers test for that apart from the
  // KeyError.
  return it->second;
}

// --- base binding hooks ---

void BaseDeviceManager::_register_device_sensor(const DeviceSensorPtr& sensor) {
  bind_hook(sensor, true);
}

void BaseDeviceManager::_unregister_device_sensor(const DeviceSensorPtr& sensor) {
  bind_hook(sensor, false);
}

void BaseDeviceManager::bind_hook(const DeviceSensorPtr& sensor, bool bind) {
  const std::string device_id = sensor->get_device_id();
  const Json::Value value_name = sensor->value_name();
  HOST_LOG_DEBUG(*logger_, std::string("BaseDeviceManager ") +
                               (bind ? "registering sensor '" : "unregistering sensor '") +
                               sensor->id() + (bind ? "' to device '" : "' from device '") +
                               device_id + "' with value name '" + host::py_str(value_name) +
                               "'");
  // Looked up directly and not through device_locked(): its KeyError would make register_sensor()
  // drop a sensor whose device does not exist yet.
  auto it = devices_->find(device_id);
  if (it == devices_->end()) {
    logger_->warning("No device id '" + device_id + "' for sensor with alias " +
                     sensor->alias());
    return;
  }
  if (!it->second) throw std::runtime_error("device '" + device_id + "' is None");
  bool done = bind ? it->second->register_sensor(sensor, value_name)
                   : it->second->unregister_sensor(sensor, value_name);
  // A refusal does not throw, so register_sensor() still lists the sensor.
  if (!done)
    logger_->warning(std::string(bind ? "Unable to register device id '"
                                      : "Unable to unregister device id '") +
                     device_id + "' for sensor with alias " + sensor->alias());
}

// --- views ---

std::shared_ptr<const BaseDeviceManager::DeviceMap> BaseDeviceManager::devices() const {
  // The lock covers only the copy of the pointer. The map behind it stays fixed, but its devices
  // are shared and may be stopped while the caller reads.
  std::lock_guard<std::mutex> lock(mu_);
  return devices_;
}

std::vector<DeviceSensorPtr> BaseDeviceManager::sensors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sensors_;
}

bool BaseDeviceManager::devices_created() const {
  std::lock_guard<std::mutex> lock(mu_);
  return devices_created_;
}

}  // namespace devices
