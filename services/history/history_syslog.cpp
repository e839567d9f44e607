/*
 * Turns each happening into one line of text and passes it through write_log() to the action
 * queue. The sender is left at its default, so subscribers see a message without an origin. The
 * state goes through host::py_str, so a state that is not a string still gives text.
 */
#include "services/history/history_syslog.h"

#include <syslog.h>

#include "sentrel/events.h"
#include "services/history/history_records.h"
#include "base/pyvalue.h"

namespace services {

Syslog::Syslog(sentrel::ConfigStore* confman, sentrel::MessageQueue& queue_action)
    : queue_action_(queue_action) {
  (void)confman;
}

void Syslog::write_log(int level, const std::string& msg) {
  queue_action_.put(std::make_shared<sentrel::EventSyslog>(sentrel::Sender(), level, msg));
}

// The line is built before write_log() runs, so a throwing name lookup leaves the queue as it was.
void Syslog::on_sensor_state_change(const sentrel::Sensor& sensor, const Json::Value& state) {
  history_logger().debug("on_sensor_state_change");
  write_log(LOG_WARNING, host::py_str(sensor_display_name(sensor)) + " " + host::py_str(state));
}

// The user name is used on success only.
void Syslog::on_auth(bool success, const std::string& from_, const std::string& username) {
  write_log(LOG_CRIT, success ? "Successful Authorization from " + from_ + ". user: " + username
                              : "Bad authorization attempt from " + from_);
}

void Syslog::on_sensor_change(const std::string& sensor_name, const std::string& status) {
  write_log(LOG_DEBUG, "Sensor \"" + sensor_name + "\" " + status);
}

void Syslog::on_error(const std::string& filename, const std::string& text) {
  write_log(LOG_ERR, "System error " + filename + ": " + text);
}

void Syslog::on_trap(const std::string& source, const std::string& name) {
  write_log(LOG_WARNING, "Incoming trap: \"" + name + "\" from: " + source);
}

}  // namespace services
