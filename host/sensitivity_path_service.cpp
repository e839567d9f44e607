/*
 * Passes a finished configuration change on to a derived service when the change touches a path
 * the service follows. start() subscribes one handler and registers the service; each event then
 * goes through on_config_change_done(), whose path test decides whether
 * on_config_path_change_done() runs. The static path tests keep no state.
 */
#include "host/sensitivity_path_service.h"

#include <algorithm>

namespace host {

SensitivityPathService::SensitivityPathService(ServiceManager& sm,
                                               std::vector<sentrel::ConfigPath> paths)
    : PATH(std::move(paths)), serviceman(sm) {}

SensitivityPathService::~SensitivityPathService() = default;

// Built anew for subscribing and for unsubscribing, so the owner and the name given here must stay
// the same in both.
sentrel::Handler SensitivityPathService::handler() {
  return sentrel::make_handler(this, "SensitivityPathService.on_config_change_done",
                               [this](sentrel::Message& m) -> Json::Value {
                                 on_config_change_done(
                                     dynamic_cast<sentrel::EventConfigChangeDone&>(m));
                                 return Json::Value();
                               });
}

void SensitivityPathService::start() {
  serviceman.subscribe("ConfigStore", "EventConfigChangeDone", handler());
  serviceman.add_service(this);
}

void SensitivityPathService::stop() {
  serviceman.remove_service(this);
  serviceman.unsubscribe("ConfigStore", "EventConfigChangeDone", handler());
}

void SensitivityPathService::on_config_change_done(sentrel::EventConfigChangeDone& event) {
  if (touches(event.path, PATH)) on_config_path_change_done(event);
}

bool SensitivityPathService::is_low_memory_mode() const {
  return serviceman.is_low_memory_mode();
}

// One-way prefix test: key {"db"} matches record {"db", "enabled"}, but not the reverse. An empty
// key matches any record that has a path array.
bool SensitivityPathService::is_node_changed(const Json::Value& changes,
                                             const sentrel::ConfigPath& key) {
  if (!changes.isArray()) return false;
  for (const Json::Value& rec : changes) {
    // Malformed records are passed over, not treated as a change.
    if (!rec.isObject() || !rec["path"].isArray()) continue;
    const Json::Value& p = rec["path"];
    if (p.size() < key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i)
      same = p[static_cast<Json::ArrayIndex>(i)] == key[i];
    if (same) return true;
  }
  return false;
}

bool SensitivityPathService::is_node_changed(const Json::Value& changes,
                                             const std::string& key) {
  return is_node_changed(changes, sentrel::ConfigPath{Json::Value(key)});
}

bool SensitivityPathService::touches(const Json::Value& changes,
                                     const std::vector<sentrel::ConfigPath>& paths) {
  if (!changes.isArray()) return false;
  for (const Json::Value& rec : changes) {
    if (!rec.isObject() || !rec["path"].isArray()) continue;
    const Json::Value& p = rec["path"];
    for (const auto& want : paths) {
      // Comparing only the shared length matches both ways: record {"system"} touches {"system",
      // "hysteresis"} with n = 1, and so does a record below it. If either path is empty, n is 0
      // and it counts as a touch.
      const size_t n = std::min<size_t>(p.size(), want.size());
      bool same = true;
      for (size_t i = 0; i < n && same; ++i)
        same = p[static_cast<Json::ArrayIndex>(i)] == want[i];
      if (same) return true;
    }
  }
  return false;
}

}  // namespace host
