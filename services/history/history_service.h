// ServiceHistory: the controller's journal. Turns sensor value and state changes, incoming
// traps, authorization attempts, logged warnings and errors, configuration changes and a
// minute archive of flagged sensors into typed records of the host's history database
// (serviceman.dbman), announces every stored record with one EventHistoryUpdate (no sender)
// on the event queue, and mirrors selected happenings to the system log (Syslog).
//
// Records (type, name, value, state, caption, timestamp[, description]):
//   value change, flagged "value"       1    sensor name, new value, state code, caption
//   state change, by the ['db'] "sensorset" ("all", "selected": flagged "state")
//                                       2    sensor name, value, state code, caption
//   trap                                10   source, trap name, 1, "-"
//   configuration change                11   "config", "", 1, "Modified"
//   sensor added / removed / modified   11   sensor name, "", 1, "Added"/"Removed"/"Modified"
//   authorization                       16   controller name, origin, 1/3, user/"Fail"
//   log record (EventLogRecord)         32   logger, message, 1/2/3 by level, level name,
//                                            with the trace as description
//   archive                             138  sensor name, value, state code, caption
// The caption of a sensor record is the "caption" of the sensor's value description, or the
// state name when it has none.
//
// Sensors added and removed are found by comparing display names as counts (a second
// sensor with a name already in use is "Added"; removing one of two is "Removed"); change
// records under ['sensors', id] of a sensor neither added nor removed are "Modified", one
// per changed key.
//
// Every record writer catches its own database failures (logged "<writer> exception" at
// error level) and goes on; nothing is announced for a record that was not stored.
//
// Threads: the constructor, start() and stop() run on the host's thread. Handlers and
// configuration changes run on the event consumer; the archive thread writes its records
// through add_sensor_record() and create_history_update_event() at the same time. The
// selection sets are swapped in whole; the modes and the names are guarded by a lock.
// stop() (the host's, at shutdown, while the event consumer still runs) unsubscribes every
// handler, joins the archive thread and waits for a dispatch under way to end.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "services/history/archive_monitor.h"
#include "sentrel/events.h"
#include "services/history/history_records.h"
#include "services/history/history_selection.h"
#include "services/history/history_syslog.h"
#include "host/sensitivity_path_service.h"

namespace host {
class HistoryDb;
}

namespace services {

class ServiceHistory : public host::SensitivityPathService {
 public:
  // Throws std::invalid_argument when the service manager has no action queue.
  explicit ServiceHistory(host::ServiceManager& serviceman);
  ServiceHistory(host::ServiceManager& serviceman, ArchiveMonitor::Clock& clock);
  ~ServiceHistory() override;

  // Reads the names and settings, subscribes, starts the archive thread; throws at the first
  // failing step (the later ones do not run).
  void start() override;
  void stop() override;
  void register_handlers();

  // --- core ---
  void create_history_update_event();
  // Display names of the sensors that have a non-empty one, as counts.
  std::multiset<std::string> get_all_sensors_names();
  // The display name of the sensor with that alias; throws when there is none.
  Json::Value get_sensor_name(const std::string& alias);

  // --- sensor records ---
  void add_sensor_record(const sentrel::SensorPtr& sensor, const Json::Value& value, int state,
                         std::int64_t timestamp, int history_type);
  void on_value_change(sentrel::EventValueChange& event);
  void on_state_change(sentrel::EventStateChange& event);

  // --- trap, authorization and error records ---
  void add_trap_record(const std::string& source, const std::string& name,
                       std::int64_t timestamp, int history_type);
  void add_auth_record(bool success, const std::string& from_, const std::string& username,
                       std::int64_t timestamp, int history_type);
  void add_error_record(const std::string& filename, const std::string& msg, int state,
                        const std::string& caption, const std::optional<std::string>& description,
                        std::int64_t timestamp);
  void on_trap(sentrel::EventIncomingTrap& event);
  void on_auth(sentrel::EventAuth& event);
  void on_logger_error(sentrel::EventLogRecord& event);

  // --- settings ---
  void update_db_config();
  void update_sensors_history_config();
  // The same from views already read (`views`: sensor id -> view dictionary).
  void update_sensors_history_config(const Json::Value& views);
  void update_syslog_config();
  void update_archive_config();

  // --- configuration changes ---
  void on_config_change_done(sentrel::EventConfigChangeDone& event) override;
  void check_sensors_changes(const Json::Value& diff_list);
  void add_config_change_record(std::int64_t timestamp);
  void add_sensor_change_record(const std::string& sensor_name, std::int64_t timestamp,
                                int history_type, const std::string& caption = "Modified");

  // --- state, for the archive thread and for tests ---
  host::ServiceManager& service_manager() { return serviceman; }
  SensorsHistoryConfig& sensors_history_config() { return sensors_history_config_; }
  ArchiveMonitor& archive() { return archive_; }
  Json::Value sensorset() const;
  Json::Value syslog_sensorset() const;
  std::optional<std::multiset<std::string>> sensors_names() const;
  // The ids that made a rebuild of their own since the last change of ['sensors'].
  std::set<std::string> rebuilt_for() const;

 private:
  host::HistoryDb& dbman();
  Json::Value read_settings(const char* node);
  Json::Value all_sensors_views();
  // check_sensors_changes() with the names taken from `views` where given, else read anew.
  void check_sensors_changes(const Json::Value& diff_list, const Json::Value* views);
  // The selection in force for a change of sensor `id`. A sensor that the last rebuild did
  // not see (loaded after the change of its record, as the host adds sensors at run time)
  // is taken into the selection from its own view of now, so it is journalled by its own
  // flags. Once per id until the next change of ['sensors'], which rebuilds anyway: a sensor
  // deleted and added again is taken in again, and a deleted one leaves no id behind.
  std::shared_ptr<const SensorsHistoryConfig::Sets> selection_for(const std::string& id);
  std::int64_t now() { return static_cast<std::int64_t>(clock_.now()); }
  sentrel::Handler handler(const char* name, std::function<void(sentrel::Message&)> fn);

  host::log::Logger& logger_;
  ArchiveMonitor::Clock& clock_;
  mutable std::mutex mu_;  // guards the four fields below
  std::set<std::string> rebuilt_for_;  // see selection_for
  std::optional<std::multiset<std::string>> sensors_names_;
  Json::Value sensorset_ = "selected";
  Json::Value syslog_sensorset_ = "selected";
  Syslog syslog_;
  SensorsHistoryConfig sensors_history_config_;
  ArchiveMonitor archive_;
  bool subscribed_ = false;
  bool base_started_ = false;
};

}  // namespace services
