#include "sensitivity_path_service.h"

#include <algorithm>

namespace host {

SensitivityPathService::SensitivityPathService(ServiceManager& sm,
                                               std::vector<sentrel::ConfigPath> paths)
    : PATH(std::move(paths)), serviceman(sm) {}

SensitivityPathService::~SensitivityPathService() = default;

sentrel::Handler SensitivityPathService::handler() {
  return sentrel::make_handler(this, "SensitivityPathService.on_config_change_done",
                               [this](sentrel::Message& m) -> Json::Value {
                                 auto& e = dynamic_cast<sentrel::EventConfigChangeDone&>(m);
                                 if (touches(e.path, PATH)) on_config_path_change_done(e);
                                 return Json::Value();
                               });
}

void SensitivityPathService::start() {
  serviceman.subscribe("ConfigStore", "EventConfigChangeDone", handler());
}

void SensitivityPathService::stop() {
  serviceman.unsubscribe("ConfigStore", "EventConfigChangeDone", handler());
}

bool SensitivityPathService::touches(const Json::Value& changes,
                                     const std::vector<sentrel::ConfigPath>& paths) {
  if (!changes.isArray()) return false;
  for (const Json::Value& rec : changes) {
    if (!rec.isObject() || !rec["path"].isArray()) continue;
    const Json::Value& p = rec["path"];
    for (const auto& want : paths) {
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
