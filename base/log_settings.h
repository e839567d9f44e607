// The host's logging settings: applies the node ['system', 'logsettings'] of the
// configuration to the named loggers.
//
// Form of the node: a map from logger name ("root" or "" for the root logger) to a level
// name ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", any case) or a level number.
// Null (no node) changes nothing. Anything else throws std::invalid_argument before any
// level is changed. Called once by the configuration manager at construction.
#pragma once

#include <json/value.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace host {

inline void apply_log_settings(const Json::Value& settings) {
  if (settings.isNull()) return;
  if (!settings.isObject()) throw std::invalid_argument("log settings must be a map of logger levels");
  std::vector<std::pair<std::string, int>> levels;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    int level = -1;
    if (it->isString()) level = log::level_from_name(it->asString());
    else if (it->isIntegral() && !it->isBool()) level = it->asInt();
    if (level < 0) throw std::invalid_argument("invalid level for logger '" + it.name() + "'");
    levels.emplace_back(it.name() == "root" ? "" : it.name(), level);
  }
  for (const auto& l : levels) log::get_logger(l.first).set_level(l.second);
}

}  // namespace host
