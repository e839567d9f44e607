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

void SensorsHistoryConfig::update(const Json::Value& sensors_config) {
  host::log::Logger& logger = history_logger();
  auto fresh = std::make_shared<Sets>();
  if (sensors_config.isObject()) {
    for (const std::string& id : sensors_config.getMemberNames()) {
      HOST_LOG_DEBUG(logger, "check sensor " + id);
      fresh->seen_ids.insert(id);
      const Json::Value& view = sensors_config[id];
      if (!view.isObject() || !host::py_truth(view.get("history", Json::Value()))) continue;
      HOST_LOG_DEBUG(logger, "update sensor " + id);
      const Json::Value& flags = view["history"];
      if (!flags.isObject())
        throw std::runtime_error("the history flags of sensor " + id + " are not a map");
      auto on = [&flags](const char* key) { return host::py_truth(flags.get(key, Json::Value())); };
      if (on("archive")) {
        HOST_LOG_DEBUG(logger, "add archive sensor " + id);
        fresh->archive_ids.insert(id);
      }
      if (on("state")) fresh->change_state_ids.insert(id);
      if (on("value")) fresh->change_value_ids.insert(id);
      if (on("syslog")) fresh->syslog_ids.insert(id);
    }
  } else if (!sensors_config.isNull()) {
    throw std::runtime_error("the sensor views are not a map");
  }
  std::lock_guard<std::mutex> lock(mu_);
  sets_ = std::move(fresh);
}

}  // namespace services
