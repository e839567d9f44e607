// SensitivityPathService: the host's base of services that follow configuration paths.
//
// A service names the configuration paths it depends on (PATH). While started, it is
// subscribed to EventConfigChangeDone from the configuration manager; when a change record
// lies on or under one of its paths (or above one, as when a whole parent node changes),
// on_config_path_change_done(event) is called on the event queue's consumer thread.
//
// start() subscribes and stop() withdraws the subscription; derived services call both
// from their own start() and stop(). The service manager must outlive the service.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "config_access.h"
#include "events.h"
#include "serviceman.h"

namespace host {

class SensitivityPathService {
 public:
  SensitivityPathService(ServiceManager& serviceman, std::vector<sentrel::ConfigPath> paths);
  virtual ~SensitivityPathService();
  SensitivityPathService(const SensitivityPathService&) = delete;
  SensitivityPathService& operator=(const SensitivityPathService&) = delete;

  virtual void start();
  virtual void stop();
  virtual void on_config_path_change_done(sentrel::EventConfigChangeDone& event) { (void)event; }

  // Whether a change list touches one of `paths`.
  static bool touches(const Json::Value& changes, const std::vector<sentrel::ConfigPath>& paths);

  const std::vector<sentrel::ConfigPath> PATH;

 protected:
  ServiceManager& serviceman;

 private:
  sentrel::Handler handler();
};

}  // namespace host
