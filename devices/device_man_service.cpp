/*
 * Connects sensors and configuration changes with the device families. A sensor's device id is
 * looked up in the families' tables, and the family found is remembered in bindings_ for the later
 * release. Between start() and stop() a subscribed handler passes port changes and deleted sensors
 * on to the families. Managers are called on a copied list with mu_ released, so the lock covers
 * only the service's own lists and its started_ flag.
 */
#include "devices/device_man_service.h"

#include "sentrel/config_access.h"
#include "sentrel/msgqueue.h"
#include "devices/serial_device_family.h"
#include "devices/thread_reaper.h"

namespace host {

namespace {
constexpr const char* kConfigSource = "ConfigStore";
constexpr const char* kConfigEvent = "EventConfigChangeDone";
}  // namespace

DeviceManService::DeviceManService(sentrel::ConfigAccess& confman_,
                                   sentrel::MessageQueue& queue_event_,
                                   sentrel::MessageQueue& queue_action_)
    : confman(&confman_),
      queue_event(&queue_event_),
      queue_action(&queue_action_),
      logger_(log::get_logger("devicehost")) {}

DeviceManService::~DeviceManService() { stop(); }

void DeviceManService::add_manager(devices::DeviceManagerPtr manager) {
  std::lock_guard<std::mutex> lock(mu_);
  managers_.push_back(std::move(manager));
}

// Returns a copy, so callers can loop without holding mu_; the shared pointers keep the managers
// alive meanwhile.
std::vector<devices::DeviceManagerPtr> DeviceManService::managers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return managers_;
}

void DeviceManService::prepare() {
  for (const auto& manager : managers()) {
    if (manager->devices_created()) continue;
    try {
      manager->create_devices();
    } catch (...) {
      logger_.exception("unable to build the devices of a family");
    }
  }
}

void DeviceManService::start() {
  {
    // The flag flips under the lock, so of two concurrent calls one does the work and the other
    // returns.
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
  }
  for (const auto& manager : managers()) manager->start();  // never throws
  // Subscribed last, so this handler gets no change before every manager has been started.
  queue_event->subscribe(kConfigSource, kConfigEvent, config_handler());
}

void DeviceManService::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
    started_ = false;
  }
  // Withdrawn before the shutdowns, so that later changes do not have this service rebuild a
  // family already stopped.
  queue_event->unsubscribe(kConfigSource, kConfigEvent, config_handler());
  for (const auto& manager : managers()) manager->shutdown();
  devices::ThreadReaper::instance().drain();
}

// When two tables hold the same id, the family added first wins.
devices::DeviceManagerPtr DeviceManService::manager_for_device(
    const std::string& device_id) const {
  for (const auto& manager : managers()) {
    Json::Value table = manager->get_devices();
    if (table.isObject() && table.isMember(device_id)) return manager;
  }
  return nullptr;
}

devices::DeviceManagerPtr DeviceManService::register_sensor(
    const devices::DeviceSensorPtr& sensor) {
  const std::string device_id = sensor->get_device_id();
  devices::DeviceManagerPtr manager = manager_for_device(device_id);
  if (!manager) {
    logger_.warning("no device family holds device '" + device_id + "' of sensor " +
                    sensor->text());
    return nullptr;
  }
  // Called before the binding is recorded: if it throws, bindings_ stays as it was.
  manager->register_sensor(sensor);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& b : bindings_) {
    // A sensor registered again has its entry replaced, which keeps one entry per sensor and a
    // single erase sufficient.
    if (b.first == sensor.get()) {
      b.second = manager;
      return manager;
    }
  }
  // The raw pointer does not keep the sensor alive and is matched by address, so the entry must be
  // erased before the sensor is destroyed.
  bindings_.emplace_back(sensor.get(), manager);
  return manager;
}

// The family comes from the binding, not from the tables, so the release reaches it even if the
// device has left its table since. An unbound sensor is ignored.
void DeviceManService::unregister_sensor(const devices::DeviceSensorPtr& sensor) {
  devices::DeviceManagerPtr manager;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
      if (it->first == sensor.get()) {
        manager = it->second;
        bindings_.erase(it);
        break;
      }
    }
  }
  if (manager) manager->unregister_sensor(sensor);
}

devices::DeviceManagerPtr DeviceManService::manager_of(
    const devices::DeviceSensorPtr& sensor) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& b : bindings_)
    if (b.first == sensor.get()) return b.second;
  return nullptr;
}

sentrel::Handler DeviceManService::config_handler() {
  // start() and stop() each build a handler; owner and name are what the two have in common, so
  // keep them identical.
  return sentrel::make_handler(this, "DeviceManService.on_config_change_done",
                               [this](sentrel::Message& m) -> Json::Value {
                                 return on_config_change_done(
                                     dynamic_cast<sentrel::EventConfigChangeDone&>(m));
                               });
}

Json::Value DeviceManService::on_config_change_done(sentrel::EventConfigChangeDone& event) {
  if (!event.path.isArray()) return Json::Value();
  rebuild_on_port_change(event.path);
  for (const Json::Value& rec : event.path) {
    // A deleted sensor: its record left ['sensors'].
    if (!rec.isObject() || rec["status"] != "R") continue;
    const Json::Value& path = rec["path"];
    // Length 2 means the whole record: ["sensors", "e2"] passes, a removal inside a record such as
    // ["sensors", "e2", "alias"] does not.
    if (!path.isArray() || path.size() != 2 || path[0] != "sensors") continue;
    // The record has already left the configuration, so its device id can only be taken from the
    // old value.
    const Json::Value& old_record = rec["old_value"];
    if (!old_record.isObject() || !old_record["deviceID"].isString()) continue;
    const Json::Value& device_id = old_record["deviceID"];
    // Caught per record, so one failure does not keep the remaining deletions from their families.
    try {
      if (devices::DeviceManagerPtr manager = manager_for_device(device_id.asString()))
        manager->sensor_removed(device_id.asString());
    } catch (...) {
      logger_.exception("can't remove device " + device_id.asString());
    }
  }
  return Json::Value();
}

void DeviceManService::rebuild_on_port_change(const Json::Value& diff_list) {
  for (const auto& manager : managers()) {
    // Null for a family that is not serial. A change touching both a port and the family's table
    // is left to the family's handler; otherwise two devices would be built four times instead of
    // twice.
    auto family = std::dynamic_pointer_cast<SerialDeviceManager>(manager);
    // A change of the family's own table rebuilds it through its own handler.
    if (!family || devices::BaseDeviceManager::is_node_changed(diff_list, family->CONF_PATH))
      continue;
    try {
      if (family->port_record_changed(diff_list)) family->update();
    } catch (...) {
      logger_.exception("can't rebuild the devices of " + sentrel::path_text(family->CONF_PATH) +
                        " after a port change");
    }
  }
}

}  // namespace host
