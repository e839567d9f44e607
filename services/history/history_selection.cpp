/*
 * Turns the "history" flags of sensor views into sets of ids and publishes them through a shared
 * pointer to constant sets. Both update paths fill a private object and swap the pointer under the
 * mutex, so a reader locks only to copy the pointer and may keep using its sets after a later
 * swap. A full update starts from empty sets, a single one from a copy of the current sets.
 */
#include "services/history/history_selection.h"

#include <stdexcept>

#include "services/history/history_records.h"
#include "base/pyvalue.h"

namespace services {

SensorsHistoryConfig::SensorsHistoryConfig() { clear(); }

void SensorsHistoryConfig::clear() {
  auto empty = std::make_shared<const Sets>();
  std::lock_guard<std::mutex> lock(mu_);
  sets_ = std::move(empty);
}

std::shared_ptr<const SensorsHistoryConfig::Sets> SensorsHistoryConfig::sets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sets_;
}

namespace {

// Files sensor `id` of the views under its flags (it is in none of the sets yet).
void take_in(SensorsHistoryConfig::Sets& sets, const std::string& id, const Json::Value& view) {
  host::log::Logger& logger = history_logger();
  HOST_LOG_DEBUG(logger, "check sensor " + id);
  // Entered before the flags are tested, so that a sensor without flags also counts as seen and is
  // not taken for an unknown one later.
  sets.seen_ids.insert(id);
  if (!view.isObject() || !host::py_truth(view.get("history", Json::Value()))) return;
  HOST_LOG_DEBUG(logger, "update sensor " + id);
  const Json::Value& flags = view["history"];
  if (!flags.isObject())
    throw std::runtime_error("the history flags of sensor " + id + " are not a map");
  auto on = [&flags](const char* key) { return host::py_truth(flags.get(key, Json::Value())); };
  if (on("archive")) {
    HOST_LOG_DEBUG(logger, "add archive sensor " + id);
    sets.archive_ids.insert(id);
  }
  if (on("state")) sets.change_state_ids.insert(id);
  if (on("value")) sets.change_value_ids.insert(id);
  if (on("syslog")) sets.syslog_ids.insert(id);
}

}  // namespace

void SensorsHistoryConfig::update(const Json::Value& sensors_config) {
  auto fresh = std::make_shared<Sets>();
  if (sensors_config.isObject()) {
    for (const std::string& id : sensors_config.getMemberNames())
      take_in(*fresh, id, sensors_config[id]);
  } else if (!sensors_config.isNull()) {
    throw std::runtime_error("the sensor views are not a map");
  }
  std::lock_guard<std::mutex> lock(mu_);
  sets_ = std::move(fresh);
}

void SensorsHistoryConfig::update_one(const std::string& id, const Json::Value& view) {
  // Held throughout, so that two of these (or one and an update) never lose each other's work.
  std::lock_guard<std::mutex> lock(mu_);
  auto fresh = std::make_shared<Sets>(*sets_);
  // take_in() only inserts, so the id has to leave the sets first; otherwise a sensor whose
  // "value" flag went off would stay in change_value_ids.
  for (std::set<std::string>* ids : {&fresh->archive_ids, &fresh->change_state_ids,
                                     &fresh->change_value_ids, &fresh->syslog_ids, &fresh->seen_ids})
    ids->erase(id);
  take_in(*fresh, id, view);
  sets_ = std::move(fresh);
}

}  // namespace services
