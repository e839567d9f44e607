// Syslog: the history service's mirror of selected happenings to the system log. Each call
// queues exactly one EventSyslog action (no sender, a syslog priority, the line) on the
// action queue, whose taker in the host writes it; nothing is written here.
//
//   on_sensor_state_change   "{name} {state}"                                LOG_WARNING
//   on_auth, success         "Successful Authorization from {from_}. user: {username}"  LOG_CRIT
//   on_auth, failure         "Bad authorization attempt from {from_}"        LOG_CRIT
//   on_sensor_change         "Sensor \"{name}\" {status}"                    LOG_DEBUG
//   on_error                 "System error {filename}: {text}"               LOG_ERR
//   on_trap                  "Incoming trap: \"{name}\" from: {source}"      LOG_WARNING
//
// Called on the event consumer thread; holds no state that changes, so needs no lock.
// Failures (a sensor without a view name) are thrown and nothing is queued.
#pragma once

#include <json/value.h>

#include <string>

#include "sentrel/msgqueue.h"
#include "sentrel/sensor.h"

namespace sentrel {
class ConfigStore;
}

namespace services {

class Syslog {
 public:
  // `confman` is accepted and not used; `queue_action` must outlive the mirror.
  Syslog(sentrel::ConfigStore* confman, sentrel::MessageQueue& queue_action);

  void write_log(int level, const std::string& msg);

  void on_sensor_state_change(const sentrel::Sensor& sensor, const Json::Value& state);
  void on_auth(bool success, const std::string& from_, const std::string& username);
  void on_sensor_change(const std::string& sensor_name, const std::string& status);
  void on_error(const std::string& filename, const std::string& text);
  void on_trap(const std::string& source, const std::string& name);

 private:
  sentrel::MessageQueue& queue_action_;
};

}  // namespace services
