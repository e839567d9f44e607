// SensitivityPathService: the host's base of services that follow configuration paths.
//
// A service names the configuration paths it depends on (PATH). While started, it is
// subscribed to EventConfigChangeDone from the configuration manager; when a change record
// lies on or under one of its paths (or above one, as when a whole parent node changes),
// on_config_path_change_done(event) is called on the event queue's consumer thread.
//
// start() subscribes and stop() withdraws the subscription; derived services call both
// from their own start() and stop(). While started, the service is also on the service
// manager's list, so serviceman.set_low_memory_mode() reaches its set_low_memory_mode().
// The service manager must outlive the service.
//
// A service may replace on_config_change_done() (the history service does); the base's
// own runs the path test and then on_config_path_change_done().
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "sentrel/config_access.h"
#include "sentrel/events.h"
#include "host/serviceman.h"

namespace host {

class SensitivityPathService {
 public:
  SensitivityPathService(ServiceManager& serviceman, std::vector<sentrel::ConfigPath> paths);
  virtual ~SensitivityPathService();
  SensitivityPathService(const SensitivityPathService&) = delete;
  SensitivityPathService& operator=(const SensitivityPathService&) = delete;

  virtual void start();
  virtual void stop();
  // Every finished configuration change, on the event consumer thread.
  virtual void on_config_change_done(sentrel::EventConfigChangeDone& event);
  virtual void on_config_path_change_done(sentrel::EventConfigChangeDone& event) { (void)event; }

  // Whether a change list touches one of `paths`.
  static bool touches(const Json::Value& changes, const std::vector<sentrel::ConfigPath>& paths);
  // Whether some record of a change list has a path that begins with `key`; a plain-text key
  // is the one-key path.
  static bool is_node_changed(const Json::Value& changes, const sentrel::ConfigPath& key);
  static bool is_node_changed(const Json::Value& changes, const std::string& key);

  // The host's low-memory mode, as the service manager holds it.
  bool is_low_memory_mode() const;
  // Called by the service manager after it stored the new mode; the base does nothing.
  // Runs on the caller's thread of serviceman.set_low_memory_mode().
  virtual void set_low_memory_mode(bool state) { (void)state; }

  const std::vector<sentrel::ConfigPath> PATH;

 protected:
  ServiceManager& serviceman;

 private:
  sentrel::Handler handler();
};

}  // namespace host
