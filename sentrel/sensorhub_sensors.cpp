// SensorHub: loading, starting and deleting sensors, look-ups, views, polling and devices.
#include <algorithm>
#include <set>
#include <thread>

#include "sentrel/class_names.h"
#include "base/pattern.h"
#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace sentrel {

// ---------------------------------------------------------------------------------------
// Loading and starting

bool SensorHub::load_sensor(const std::string& id, const Json::Value& descr) {
  try {
    logger.info("Try to load sensor " + id + "...");
    if (!descr.isObject() || !descr.isMember("sensor_class"))
      throw std::invalid_argument("the description has no 'sensor_class'");
    const Json::Value& cls_name = descr["sensor_class"];
    if (!cls_name.isString()) throw std::invalid_argument("'sensor_class' is not a text");
    auto classes = sensor_modules_.class_by_regexp(cls_name.asString() + "\\Z");
    if (classes.size() != 1) {
      logger.error("Loading sensor " + id + " - FAIL, no such class: " + cls_name.asString() +
                   " or too many classes (" + class_names_text(classes) + ")");
      return false;
    }
    const auto& cls = classes[0];
    HolderPtr replaced;
    try {
      HOST_LOG_DEBUG(logger, "Found sensor class '" + cls->name + "' for sensor " + id +
                                 ", creating...");
      SensorPtr sensor = cls->factory(confstore, *this, id);
      if (!sensor) throw std::runtime_error("the class made no sensor");
      // A sensor that came out under another id (its record could not be read) would put
      // its readings under that id: they would all be dropped while it sat here as if
      // loaded.
      if (sensor->id() != id)
        throw std::runtime_error("the sensor was built with the id '" + sensor->id() + "'");
      replaced = insert_holder(id, std::make_shared<SensorHolder>(std::move(sensor)));
    } catch (...) {
      logger.exception("Exception while creating sensor class '" + cls->name + "', id " + id);
      return false;
    }
    // A sensor loaded again under its id replaces the old one: the old one must stop
    // capturing, or its readings would go on landing on the new sensor's pair.
    if (replaced) {
      try {
        replaced->sensor->stop();
      } catch (...) {
        logger.exception("Unable to stop replaced sensor '" + id + "'");
      }
    }
    return true;
  } catch (...) {
    logger.exception("Exception while searching for sensor with description '" +
                     host::py_str(descr) + "'");
    return false;
  }
}

bool SensorHub::load_new_sensor(const std::string& id, const std::string& class_name) {
  Json::Value descr(Json::objectValue);
  descr["sensor_class"] = class_name;
  if (!load_sensor(id, descr)) return false;
  start_sensor(id);
  confstore.confirm_path({"sensors", id});
  return true;
}

void SensorHub::start_sensor(const std::string& id) {
  try {
    HOST_LOG_DEBUG(logger, "Starting sensor module '" + id + "'");
    put_value_pair(id, ValuePair(Json::Value(), Json::Value()), true);
    get_sensor_by_id(id)->restart();
  } catch (...) {
    logger.exception("Unable to start sensor '" + id + "'");
  }
}

void SensorHub::start_scheduler() {
  try {
    for (auto& s : sensor_schedulers_) s.second->start();
  } catch (...) {
    logger.exception("start scheduler error");
  }
}

Json::Value SensorHub::get_available_classes() const {
  HOST_LOG_DEBUG(logger, "get_available_classes start");
  Json::Value out(Json::objectValue);
  {
    std::lock_guard<std::mutex> lock(SensorHolder::sensors_lock);
    try {
      RegistryPtr r = snapshot();
      for (const auto& cls : sensor_modules_.class_by_regexp("Sensor[\\w]+")) {
        Json::Value ids(Json::arrayValue);
        for (const auto& e : r->order)
          if (e.second->sensor->class_name() == cls->name) ids.append(e.first);
        Json::Value entry(Json::arrayValue);
        entry.append(cls->description.empty() ? Json::Value() : Json::Value(cls->description));
        entry.append(ids);
        out[cls->name] = entry;
      }
    } catch (...) {
      out = Json::Value();
    }
  }
  HOST_LOG_DEBUG(logger, "get_available_classes end");
  return out;
}

// ---------------------------------------------------------------------------------------
// Deleting

bool SensorHub::delete_sensor(const std::string& id) {
  SensorPtr sensor = get_sensor_by_id(id);  // an unknown id throws through
  sensor->stop();                           // so does a failing stop
  {
    std::lock_guard<std::mutex> lock(SensorHolder::sensors_lock);
    try {
      sensor->delete_();
    } catch (...) {
      logger.exception("Exception while delete sensor '" + id + "'");
    }
    // Removed even when delete() failed: a stopped sensor without a record must not stay
    // in the registry as if it were still reporting.
    try {
      remove_holder(id);
    } catch (...) {
      logger.exception("Exception while delete sensor '" + id + "'");
    }
  }
  try {
    // One path removed in every storage: a copy of the whole ['sensors'] node written back
    // would cost a second copy of most of the tree per delete.
    if (!confstore.remove_config({"sensors", id}))
      throw std::out_of_range("no record for '" + id + "' removed from the configuration");
    return true;
  } catch (...) {
    logger.exception("Exception while delete sensor '" + id + "'");
    return false;
  }
}

bool SensorHub::delete_sensor_device(const std::string& sensor_id) {
  std::optional<std::vector<SensorPtr>> device_sensors;
  try {
    SensorPtr sensor = get_sensor_by_id(sensor_id);
    device_sensors = sensor->get_device_sensors();
    sensor->remove_device();
  } catch (...) {
    logger.exception("Exception while delete device '" + sensor_id + "'");
  }
  try {
    if (!device_sensors) throw std::runtime_error("the device's sensors are unknown");
    // Which records exist, read without a copy of the whole node; the records themselves
    // go in one removal below, which leaves the rest of ['sensors'] (and a pending edit of
    // another record) as it is.
    const std::optional<std::vector<std::string>> ids = confstore.read_config_keys({"sensors"});
    if (!ids) throw std::runtime_error("no 'sensors' node in the configuration");
    std::set<std::string> records(ids->begin(), ids->end());
    std::vector<ConfigPath> removals;
    Json::Value aliases(Json::arrayValue);
    for (const SensorPtr& s : *device_sensors) {
      std::string sid;
      try {
        sid = s->id();
        HOST_LOG_DEBUG(logger, "delete sensor '" + sid + "'");
        aliases.append(s->alias());
        if (!records.erase(sid)) throw std::out_of_range("no record for '" + sid + "'");
        removals.push_back({"sensors", sid});
        if (!remove_holder(sid)) throw std::out_of_range("'" + sid + "' is not loaded");
      } catch (...) {
        logger.exception("Exception while delete sensor '" + sid + "'");
      }
    }
    // One confirmed write for the whole device; with no record to remove nothing changes.
    if (!removals.empty()) confstore.remove_configs(removals);
    try {
      set_send_inform_flag(aliases, false);
    } catch (...) {
      logger.exception("can't set inform flag");
    }
    return true;
  } catch (...) {
    logger.exception("Exception while delete device '" + sensor_id + "'");
    return false;
  }
}

void SensorHub::set_send_inform_flag(const Json::Value& aliases, bool flag) {
  // Two updates at once would each write back their own copy and lose the other's change.
  // A handler on the event queue's consumer thread does not wait here: the holder may be
  // waiting for that very thread to run the change handlers of its own write.
  std::unique_lock<std::mutex> serial(inform_mu_, std::defer_lock);
  if (queue_event.process_thread() != std::this_thread::get_id()) serial.lock();
  try {
    Json::Value trigger = confstore.read_config(STATE_CHANGE_TRIGGER_PATH, false, true);
    if (!trigger.isArray()) throw std::runtime_error("the state-change trigger is not a list");
    if (!aliases.isArray()) throw std::invalid_argument("aliases must be a list");
    for (const Json::Value& alias : aliases) {
      if (trigger.empty()) trigger.append("or");
      Json::Value cond(Json::arrayValue);
      cond.append("sensor_state");
      cond.append(alias);
      Json::ArrayIndex found = trigger.size();
      for (Json::ArrayIndex i = 0; i < trigger.size(); ++i)
        if (host::py_equal(trigger[i], cond)) {
          found = i;
          break;
        }
      if (flag) {
        if (found == trigger.size()) trigger.append(cond);
      } else if (found == trigger.size()) {
        logger.warning("No sensor for trigger " + host::py_repr(cond));
      } else {
        Json::Value removed;
        trigger.removeIndex(found, &removed);
      }
    }
    confstore.write_config(STATE_CHANGE_TRIGGER_PATH, trigger);
  } catch (...) {
    logger.exception("set_send_snmp_flag exception");
  }
}

// ---------------------------------------------------------------------------------------
// Look-ups

std::vector<std::string> SensorHub::find_sensor_by_class(const std::string& class_name) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(SensorHolder::sensors_lock);
  try {
    RegistryPtr r = snapshot();  // held: the walk must not outlive the snapshot
    for (const auto& e : r->order)
      if (host::match_start(class_name, e.second->sensor->class_name(), host::kCallerLimits))
        out.push_back(e.first);
  } catch (...) {
    logger.exception("Unable to find sensor by class '" + class_name + "'");
  }
  return out;
}

std::vector<std::string> SensorHub::find_sensor_by_group(const std::string& group_name) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(SensorHolder::sensors_lock);
  try {
    RegistryPtr r = snapshot();  // held: the walk must not outlive the snapshot
    for (const auto& e : r->order) {
      Json::Value group = e.second->sensor->group();
      if (!group.isString()) throw std::invalid_argument("group of '" + e.first + "' is not a text");
      if (host::match_start(group_name, group.asString(), host::kCallerLimits))
        out.push_back(e.first);
    }
  } catch (...) {
    logger.exception("Unable to find sensor by group '" + group_name + "'");
  }
  return out;
}

std::set<int> SensorHub::find_free_alias(const std::string& pattern) const {
  std::set<int> free;
  for (int i = 1; i <= 998; ++i) free.insert(i);
  HOST_LOG_DEBUG(logger, "Search for free aliases...");
  try {
    Json::Value sensors = confstore.read_config({"sensors"});
    if (!sensors.isObject()) throw std::runtime_error("no 'sensors' node in the configuration");
    for (const std::string& id : sensors.getMemberNames()) {
      try {
        const Json::Value& record = sensors[id];
        if (!record.isObject() || !record.isMember("alias"))
          throw std::out_of_range("the record has no alias");
        const Json::Value& alias = record["alias"];
        HOST_LOG_DEBUG(logger, "matching sensor ID '" + id + "' alias '" + host::py_str(alias) + "'");
        if (!alias.isString()) throw std::invalid_argument("the alias is not a text");
        auto m = host::find_match(pattern, alias.asString(), host::Anchor::kStart,
                                  host::kCallerLimits);
        if (!m) continue;
        HOST_LOG_DEBUG(logger, "\tAllready have sensor ID '" + id + "'");
        const auto& num = m->group("num");
        if (!num) throw std::invalid_argument("the group 'num' matched nothing");
        std::int64_t n = host::py_int(*num);
        HOST_LOG_DEBUG(logger, "removing " + std::to_string(n));
        // Compared as the full number: cut down to int, a long one could hit a free one.
        if (n >= 1 && n <= 998) free.erase(static_cast<int>(n));
      } catch (...) {
        logger.exception("Exception while scan aliases '" + id + "'");
      }
    }
  } catch (...) {
    logger.exception("Exception while read sensors configuration");
  }
  return free;
}

// ---------------------------------------------------------------------------------------
// Views

namespace {
// The view of the sensor of `h`; the empty map for no holder or a failing view (logged).
Json::Value view_of(const SensorHolder* h, host::log::Logger& logger) {
  try {
    if (h) return h->sensor->get_view_dict();
  } catch (...) {
    logger.exception("the view of sensor '" + h->sensor->id() + "' cannot be had");
  }
  return Json::Value(Json::objectValue);
}

// What a sensor's apply_view_dict answered, with a warning when it refused the view.
Json::Value applied(const Sensor& sensor, const Json::Value& result, host::log::Logger& logger) {
  if (!host::py_truth(result))
    logger.warning("apply_view_dict: sensor '" + sensor.id() + "' did not adopt the view (" +
                   host::py_repr(result) + ")");
  return result;
}
}  // namespace

Json::Value SensorHub::get_view_dict(const std::string& id) const {
  HolderPtr h;
  try {
    h = holder(id);
  } catch (...) {
  }
  return view_of(h.get(), logger);
}

Json::Value SensorHub::get_view_dicts(const Json::Value& ids) const {
  Json::Value out(Json::objectValue);
  if (!ids.isArray()) return out;
  for (const Json::Value& id : ids) {
    if (!id.isString()) return Json::Value(Json::objectValue);
    out[id.asString()] = get_view_dict(id.asString());
  }
  return out;
}

Json::Value SensorHub::get_view_dict_by_alias(const std::string& alias) const {
  try {
    return get_sensor_by_alias(alias)->get_view_dict();
  } catch (...) {
    return Json::Value(Json::objectValue);
  }
}

Json::Value SensorHub::get_view_dicts_by_aliases(const Json::Value& aliases) const {
  if (!aliases.isArray()) throw std::invalid_argument("aliases must be a list");
  Json::Value out(Json::objectValue);
  for (const Json::Value& alias : aliases) {
    try {
      if (!alias.isString()) throw std::invalid_argument("an alias must be a text");
      out[alias.asString()] = get_sensor_by_alias(alias.asString())->get_view_dict();
    } catch (...) {
      logger.exception("get_sensor_by_alias exception");
    }
  }
  return out;
}

Json::Value SensorHub::get_all_sensors_views() const {
  // The ids are those of the registry at the start. Each is looked up again in the
  // registry of the moment (a sensor deleted meanwhile answers the empty map); while the
  // registry is unchanged, which is the rule, its record is the one already at hand.
  const RegistryPtr start = snapshot();
  Json::Value out(Json::objectValue);
  for (const auto& e : start->order) {
    const RegistryPtr now = snapshot();
    const SensorHolder* h = e.second.get();
    if (now != start) {
      auto it = now->by_id.find(e.first);
      h = it == now->by_id.end() ? nullptr : it->second.get();
    }
    out[e.first] = view_of(h, logger);
  }
  return out;
}

// Both apply operations answer false for every failure, as their callers expect; the
// reason goes to the log, since the caller cannot tell one from another.
Json::Value SensorHub::apply_view_dict(const std::string& id, const Json::Value& nview) {
  try {
    if (HolderPtr h = holder(id)) return applied(*h->sensor, h->sensor->apply_view_dict(nview), logger);
    logger.warning("apply_view_dict: no sensor '" + id + "'");
  } catch (...) {
    logger.exception("apply_view_dict: the view of sensor '" + id + "' failed");
  }
  return false;
}

Json::Value SensorHub::apply_view_dict_by_alias(const std::string& alias,
                                                const Json::Value& nview) {
  SensorPtr sensor;
  try {
    sensor = get_sensor_by_alias(alias);
  } catch (...) {
    logger.exception("apply_view_dict_by_alias: no sensor with alias '" + alias + "'");
    return false;
  }
  try {
    return applied(*sensor, sensor->apply_view_dict(nview), logger);
  } catch (...) {
    logger.exception("apply_view_dict_by_alias: the view of sensor '" + sensor->id() + "' failed");
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// Polling and devices

host::SensorScheduler& SensorHub::scheduler(const std::string& name) {
  auto it = sensor_schedulers_.find(name);
  if (it == sensor_schedulers_.end()) throw std::out_of_range("no scheduler '" + name + "'");
  return *it->second;
}

void SensorHub::register_polling_sensor(const SensorPtr& sensor) {
  scheduler(sensor->get_scheduler_name()).register_sensor(sensor);
}

void SensorHub::unregister_polling_sensor(const SensorPtr& sensor) {
  scheduler(sensor->get_scheduler_name()).unregister_sensor(sensor);
}

void SensorHub::set_device_man(host::DeviceManager* _deviceman) {
  deviceman_.store(_deviceman);
  try {
    HelperDeviceB::set_device_man(_deviceman);
    HelperDeviceC::set_device_man(_deviceman);
    HelperDeviceD::set_device_man(_deviceman);
    HelperDeviceA::set_device_man(_deviceman);
  } catch (...) {
    logger.exception("Unable to set device manager instance");
  }
}

host::DeviceManager* SensorHub::deviceman() const { return deviceman_.load(); }

void SensorHub::update_snmp_sensor(const std::string& id) {
  try {
    get_sensor_by_id(id)->immidiate_update();
  } catch (...) {
    logger.exception("Exception while update_snmp_sensor");
  }
}

void SensorHub::confirm_sensors() { confstore.confirm_path({"sensors"}); }

Json::Value SensorHub::is_battery_present() {
  try {
    return get_sensor_by_alias("BAT")->is_battery_present();
  } catch (...) {
    return false;
  }
}

int SensorHub::get_Sig(host::TeploApi* teploAPI) {
  static const char* const kAliases[] = {"caldrex.extDS1", "DI4", "DI3", "DI2",
                                         "DI1", "caldrex.pwr", "VIBlis"};
  static const std::map<std::string, int> kBits = {
      {"disarmed", 1}, {"Quiet", 0}, {"Vibration", 1}, {"opened", 1}, {"closed", 0},
      {"normal", 0}, {"deviation", 1}, {"offline", 1}, {"out-of-bound", 1},
      {"External power", 0}, {"External power (charging)", 0},
      {"Internal power (discharging)", 1}, {"Shutdown", 1}, {"Printer pause", 1},
      {"Key hold", 1}};
  // The seven states first: a missing sensor fails the call before the serial numbers
  // are checked.
  int sig = 0;
  for (const char* alias : kAliases) {
    auto it = kBits.find(get_sensor_state_by_alias(alias));
    sig = (sig << 1) | (it == kBits.end() ? 0 : it->second);
  }
  if (teploAPI && !teploAPI->check_serial_numbers()) sig |= 1 << 7;
  return sig;
}

}  // namespace sentrel
