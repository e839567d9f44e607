/*
 * Receives events from the host's queue, decides by flags and modes whether they are journalled,
 * and hands them to the history database and the system log mirror. start() loads names and
 * settings before it subscribes, so the first event already finds a selection in force. Sensor
 * events pass through selection_for(), then add_sensor_record(); other events go to a writer of
 * their own. A configuration change reloads only the sections it touches and compares sensor names
 * with the remembered ones. The modes, names and tried ids share one mutex, which is released
 * before the database or the sensor manager is called.
 */
#include "services/history/history_service.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "sentrel/confstore.h"
#include "sentrel/confstore_tree.h"
#include "host/history_db.h"
#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace services {

namespace {

// The top-level settings nodes handed to the base class; on_config_change_done() tests for the
// same four names, so a node added here needs a branch there too.
const std::vector<sentrel::ConfigPath> kPaths = {{"db"}, {"archive"}, {"syslog"}, {"sensors"}};

// Runs inside the constructor's initializer list, so a missing queue makes construction fail
// before syslog_ exists.
sentrel::MessageQueue& action_queue(host::ServiceManager& sm) {
  if (!sm.queue_action) throw std::invalid_argument("the service manager has no action queue");
  return *sm.queue_action;
}

bool mode_is(const Json::Value& mode, const char* text) {
  return mode.isString() && mode.asString() == text;
}

// Subtracts counts, not just membership: {"T", "T"} minus {"T"} leaves one "T". Both inputs are
// sorted, as set_difference requires, because they are multisets.
std::multiset<std::string> minus(const std::multiset<std::string>& a,
                                 const std::multiset<std::string>& b) {
  std::multiset<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace

ServiceHistory::ServiceHistory(host::ServiceManager& sm)
    : ServiceHistory(sm, ArchiveMonitor::Clock::system()) {}

// Members are built in the order of their declaration, so the mutex, the modes and the selection
// exist before archive_ receives *this. They are destroyed in reverse, which means archive_ goes
// before the state it can reach through that reference.
ServiceHistory::ServiceHistory(host::ServiceManager& sm, ArchiveMonitor::Clock& clock)
    : SensitivityPathService(sm, kPaths),
      logger_(history_logger()),
      clock_(clock),
      syslog_(sm.confman, action_queue(sm)),
      archive_(*this, clock) {}

// The threads that use this object must be done with it before its members are destroyed. The
// flags kept by stop() let this call skip the unsubscribing and the wait if the host has stopped
// the service already.
ServiceHistory::~ServiceHistory() { stop(); }

// ---------------------------------------------------------------------------------------
// core

host::HistoryDb& ServiceHistory::dbman() {
  if (!serviceman.dbman) throw std::runtime_error("no history database");
  return *serviceman.dbman;
}

// Throws without an event queue. The writers below call it outside their own try blocks, so such a
// failure reaches their caller instead of being logged as a database failure.
void ServiceHistory::create_history_update_event() {
  logger_.debug("create_history_update_event");
  if (!serviceman.queue_event) throw std::runtime_error("no event queue");
  serviceman.queue_event->put(std::make_shared<sentrel::EventHistoryUpdate>(sentrel::Sender()));
}

namespace {
// Entries that are no map, or whose name is missing or empty, are left out. Other names are
// compared as text, and two sensors called "T" give "T" a count of 2.
std::multiset<std::string> names_of(const Json::Value& views) {
  std::multiset<std::string> names;
  for (const Json::Value& view : views) {
    if (!view.isObject()) continue;
    Json::Value name = view.get("name", Json::Value());
    if (host::py_truth(name)) names.insert(host::py_str(name));
  }
  return names;
}
}  // namespace

Json::Value ServiceHistory::all_sensors_views() {
  if (!serviceman.sensman) throw std::runtime_error("no sensor manager");
  return serviceman.sensman->get_all_sensors_views();
}

std::multiset<std::string> ServiceHistory::get_all_sensors_names() {
  return names_of(all_sensors_views());
}

Json::Value ServiceHistory::get_sensor_name(const std::string& alias) {
  if (!serviceman.sensman) throw std::runtime_error("no sensor manager");
  Json::Value view = serviceman.sensman->get_view_dict_by_alias(alias);
  if (!view.isObject() || !view.isMember("name"))
    throw std::runtime_error("no sensor with the alias " + alias);
  return view["name"];
}

// ---------------------------------------------------------------------------------------
// sensor records

void ServiceHistory::add_sensor_record(const sentrel::SensorPtr& sensor, const Json::Value& value,
                                       int state, std::int64_t timestamp, int history_type) {
  logger_.debug("add_sensor_record");
  logger_.debug("state " + std::to_string(state));
  // Failures are handled in two stages. Trouble with the value description costs only the caption,
  // which falls back to the state name, for example "almin" for state 2; trouble with the name or
  // the database drops the record. A null sensor fails both stages, so nothing is stored.
  // Announcing is left to the caller.
  Json::Value caption;
  try {
    caption = state2str(state);
    if (!sensor) throw std::runtime_error("no sensor");
    Json::Value descr = sensor->get_value_descr(value);
    if (!descr.isObject()) throw std::runtime_error("the value description is not a map");
    if (descr.isMember("caption")) caption = descr["caption"];
  } catch (...) {
    logger_.exception("can't get value descr");
    caption = state2str(state);
  }
  try {
    if (!sensor) throw std::runtime_error("no sensor");
    Json::Value name = sensor_display_name(*sensor);
    dbman().add_record(history_type, name, value, state, caption, timestamp);
  } catch (...) {
    logger_.exception("add_sensor_record exception");
    return;
  }
  logger_.debug("add_sensor_record ok");
}

namespace {
sentrel::SensorPtr sending_sensor(const sentrel::Message& event) {
  auto sensor = event.sender().as<sentrel::Sensor>();
  if (!sensor) throw std::runtime_error(event.class_name() + " without a sensor as its sender");
  return sensor;
}
}  // namespace

std::shared_ptr<const SensorsHistoryConfig::Sets> ServiceHistory::selection_for(
    const std::string& id) {
  auto sets = sensors_history_config_.sets();
  // The usual path ends here: a sensor seen by the last rebuild needs neither mu_ nor the sensor
  // manager.
  if (sets->seen_ids.count(id)) return sets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The id is marked before the attempt, so a sensor whose view cannot be read is not tried
    // again on each of its events. The lock ends with this block and is not held while the sensor
    // manager is asked.
    if (!rebuilt_for_.insert(id).second) return sets;
  }
  // Its own view only: the others' entries are those of the last rebuild, and reading
  // every view for each sensor added at run time costs a copy of them all.
  try {
    if (!serviceman.sensman) throw std::runtime_error("no sensor manager");
    sensors_history_config_.update_one(id, serviceman.sensman->get_view_dict(id));
  } catch (...) {
    // A failed attempt is only logged. The caller then goes on with the sets in force, as
    // update_one() changes nothing when it throws.
    logger_.exception("unable to update the history selection for sensor " + id);
  }
  return sensors_history_config_.sets();
}

void ServiceHistory::on_value_change(sentrel::EventValueChange& event) {
  sentrel::SensorPtr sensor = sending_sensor(event);
  // Only the sensor's own "value" flag counts here; the "sensorset" modes apply to state changes.
  // The cast below cuts the event time to whole seconds, so 12.9 is stored as 12.
  if (!selection_for(sensor->id())->change_value_ids.count(sensor->id())) return;
  logger_.debug("on_value_change");
  add_sensor_record(sensor, event.current, str2state(event.state),
                    static_cast<std::int64_t>(event.time), record_type::kValue);
  create_history_update_event();
}

void ServiceHistory::on_state_change(sentrel::EventStateChange& event) {
  sentrel::SensorPtr sensor = sending_sensor(event);
  // One snapshot serves both decisions below, so a rebuild between them cannot mix old "state"
  // flags with new "syslog" flags.
  auto sets = selection_for(sensor->id());
  Json::Value mode = sensorset();
  // A mode that is neither of these two texts, or is not a string at all, selects no sensor. In
  // "all" mode the flags are not consulted.
  bool selected = mode_is(mode, "all") ||
                  (mode_is(mode, "selected") && sets->change_state_ids.count(sensor->id()));
  if (selected) {
    logger_.debug("on_state_change");
    add_sensor_record(sensor, event.value, str2state(event.current),
                      static_cast<std::int64_t>(event.time), record_type::kState);
    create_history_update_event();
  }
  // Mirroring is decided apart from journalling, so a sensor can reach the system log without a
  // history record. The mirror receives the state as the event's text, while the journal stores
  // its code.
  mode = syslog_sensorset();
  bool mirrored = mode_is(mode, "all") ||
                  (mode_is(mode, "selected") && sets->syslog_ids.count(sensor->id()));
  if (!mirrored) return;
  logger_.debug("on_state_change syslog");
  syslog_.on_sensor_state_change(*sensor, event.current);
}

// ---------------------------------------------------------------------------------------
// trap, authorization and error records

void ServiceHistory::add_trap_record(const std::string& source, const std::string& name,
                                     std::int64_t timestamp, int history_type) {
  logger_.debug("add_trap_record");
  try {
    // A trap carries no sensor state, so the fixed code 1 is stored, which state2str() would call
    // "norm", with "-" as the caption.
    dbman().add_record(history_type, source, name, 1, "-", timestamp);
  } catch (...) {
    logger_.exception("add_trap_record exception");
    return;
  }
  logger_.debug("add_trap_record ok");
  create_history_update_event();
}

void ServiceHistory::add_auth_record(bool success, const std::string& from_,
                                     const std::string& username, std::int64_t timestamp,
                                     int history_type) {
  logger_.debug("add_auth_record");
  // The controller's name is looked up by the alias "CNT". If that fails, an empty name is used,
  // so the attempt is still recorded.
  Json::Value controller;
  try {
    controller = get_sensor_name("CNT");
  } catch (...) {
    controller = "";
  }
  try {
    // The states are the usual sensor codes: 1 is "norm" for a success, 3 is "almaj" for a
    // refusal. The caption of a refusal is "Fail", so the user name is not part of that record.
    dbman().add_record(history_type, controller, from_, success ? 1 : 3,
                       success ? Json::Value(username) : Json::Value("Fail"), timestamp);
  } catch (...) {
    logger_.exception("add_auth_record exception");
    return;
  }
  logger_.debug("add_auth_record ok");
  create_history_update_event();
}

void ServiceHistory::add_error_record(const std::string& filename, const std::string& msg,
                                      int state, const std::string& caption,
                                      const std::optional<std::string>& description,
                                      std::int64_t timestamp) {
  logger_.debug("add_error_record");
  try {
    dbman().add_record(record_type::kError, filename, msg, state, caption, timestamp,
                       description);
  } catch (...) {
    logger_.exception("add_error_record exception");
    return;
  }
  logger_.debug("add_error_record ok");
  create_history_update_event();
}

void ServiceHistory::on_trap(sentrel::EventIncomingTrap& event) {
  // A database failure is caught inside the writer, so the trap is still mirrored to the system
  // log. on_auth() relies on the same.
  add_trap_record(event.source, event.name, now(), record_type::kTrap);
  syslog_.on_trap(event.source, event.name);
}

void ServiceHistory::on_auth(sentrel::EventAuth& event) {
  add_auth_record(event.success, event.from_, event.username, now(), record_type::kAuth);
  syslog_.on_auth(event.success, event.from_, event.username);
}

void ServiceHistory::on_logger_error(sentrel::EventLogRecord& event) {
  // Nothing may escape while a log record is handled. Reporting the failure through logger_ does
  // not loop, because the host does not send this logger's records back as events.
  try {
    logger_.debug("on_logger_error");
    const host::log::Record& record = event.record;
    std::optional<std::string> description;
    if (!record.exc_text.empty()) description = record.exc_text;
    // The comparisons are upper bounds, so levels between the named ones are covered: up to INFO
    // gives 1, above that up to WARNING gives 2, and anything higher gives 3.
    int state = record.levelno <= host::log::INFO ? 1 : record.levelno <= host::log::WARNING ? 2 : 3;
    add_error_record(record.name, record.msg, state, record.levelname, description,
                     static_cast<std::int64_t>(record.created));
    syslog_.on_error(record.name, record.msg);
  } catch (...) {
    logger_.exception("on_logger_error exception");
  }
}

// ---------------------------------------------------------------------------------------
// settings

Json::Value ServiceHistory::read_settings(const char* node) {
  // A missing or malformed node throws here, before the callers touch the mode in force, so the
  // previous mode stays.
  if (!serviceman.confman) throw std::runtime_error("no configuration manager");
  Json::Value config = serviceman.confman->read_config({node});
  if (!config.isObject())
    throw std::runtime_error(std::string("the ['") + node + "'] settings are not a map");
  return config;
}

void ServiceHistory::update_db_config() {
  logger_.debug("update_db_config");
  Json::Value config = read_settings("db");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A missing "sensorset" means "selected", the same as the member's initial value. The lock
    // covers only this assignment, since the database call that follows needs no part of the
    // guarded state.
    sensorset_ = config.get("sensorset", "selected");
  }
  dbman().update_config(config);
}

void ServiceHistory::update_sensors_history_config() {
  update_sensors_history_config(all_sensors_views());
}

void ServiceHistory::update_sensors_history_config(const Json::Value& views) {
  logger_.debug("update sensors");
  sensors_history_config_.update(views);
}

void ServiceHistory::update_syslog_config() {
  logger_.debug("update_syslog_config");
  Json::Value config = read_settings("syslog");
  std::lock_guard<std::mutex> lock(mu_);
  syslog_sensorset_ = config.get("sensorset", "selected");
}

void ServiceHistory::update_archive_config() {
  if (!serviceman.confman) throw std::runtime_error("no configuration manager");
  // The settings are passed on as read, without the map check that read_settings() makes for "db"
  // and "syslog".
  archive_.update_config(serviceman.confman->read_config({"archive"}));
}

Json::Value ServiceHistory::sensorset() const {
  // Returns a copy taken under the lock, so a caller can test the mode several times while another
  // thread replaces it.
  std::lock_guard<std::mutex> lock(mu_);
  return sensorset_;
}

Json::Value ServiceHistory::syslog_sensorset() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syslog_sensorset_;
}

std::set<std::string> ServiceHistory::rebuilt_for() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rebuilt_for_;
}

std::optional<std::multiset<std::string>> ServiceHistory::sensors_names() const {
  // Empty until a first set of names has been stored, which differs from a stored set without
  // names: only the latter can be compared with.
  std::lock_guard<std::mutex> lock(mu_);
  return sensors_names_;
}

// ---------------------------------------------------------------------------------------
// configuration changes

void ServiceHistory::on_config_change_done(sentrel::EventConfigChangeDone& event) {
  // Secrets in the difference are masked before the list reaches a log line.
  HOST_LOG_DEBUG(logger_,
                 "configuration change " + host::py_repr(sentrel::mask_diff_secrets(event.path)));
  // Written first, so the change is on record even if reloading one of the sections below throws.
  add_config_change_record(static_cast<std::int64_t>(event.time));
  if (is_node_changed(event.path, "sensors")) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Cleared before the rebuild, so an id that is still missing from the new views gets a fresh
      // attempt at its next event.
      rebuilt_for_.clear();
    }
    // One read of every view serves the selection and the names.
    const Json::Value views = all_sensors_views();
    // The selection is replaced before the added sensors are written down, so their flags are
    // already in force by then.
    update_sensors_history_config(views);
    check_sensors_changes(event.path, &views);
  }
  // The nodes are tested one by one because a single change list can touch several of them.
  if (is_node_changed(event.path, "archive")) update_archive_config();
  if (is_node_changed(event.path, "db")) update_db_config();
  if (is_node_changed(event.path, "syslog")) update_syslog_config();
}

void ServiceHistory::check_sensors_changes(const Json::Value& diff_list) {
  check_sensors_changes(diff_list, nullptr);
}

void ServiceHistory::check_sensors_changes(const Json::Value& diff_list, const Json::Value* views) {
  logger_.debug("check_sensors_changes");
  // Declared outside the first block because the second pass uses them to leave out sensors
  // already reported. If reading the names fails, both stay empty and the second pass still runs.
  std::multiset<std::string> added, removed;
  try {
    std::multiset<std::string> fresh = views ? names_of(*views) : get_all_sensors_names();
    std::optional<std::multiset<std::string>> old = sensors_names();
    // Without earlier names there is nothing to compare, and the fresh ones just become the
    // baseline. Otherwise a rename shows up as a pair: old {"A", "B"} and fresh {"A", "C"} give
    // "C" added and "B" removed.
    if (old) {
      added = minus(fresh, *old);
      removed = minus(*old, fresh);
      const std::pair<const char*, const std::multiset<std::string>*> kinds[] = {
          {"added", &added}, {"removed", &removed}};
      for (const auto& kind : kinds) {
        std::string caption = kind.first;
        // Raises the first letter for the journal's caption, "added" to "Added"; the system log
        // gets the lower-case word.
        caption[0] = static_cast<char>(caption[0] - 'a' + 'A');
        for (const std::string& name : *kind.second) {
          // Caught per name, so one failing record does not keep the remaining names from being
          // reported.
          try {
            add_sensor_change_record(name, now(), record_type::kSensorConfig, caption);
            syslog_.on_sensor_change(name, kind.first);
          } catch (...) {
            logger_.exception("error while adding sensor change record");
          }
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Stored only after the comparison. If the names could not be read, the old baseline stays and
    // the next change is compared with it.
    sensors_names_ = std::move(fresh);
  } catch (...) {
    logger_.exception("can't get new sensors");
  }

  try {
    if (!diff_list.isArray()) throw std::runtime_error("the change list is not a list");
    for (const Json::Value& diff : diff_list) {
      if (!diff.isObject() || !diff.isMember("path"))
        throw std::runtime_error("a change record without a path");
      const Json::Value& path = diff["path"];
      if (!path.isArray()) throw std::runtime_error("a change record whose path is no list");
      // Only records of a sensor's own node name a sensor.
      if (path.size() < 2 || !(path[0] == "sensors")) continue;
      try {
        std::string name;
        try {
          // A path element that is no string cannot be an id, so the record is passed over without
          // an error.
          if (!path[1].isString() || !serviceman.sensman) continue;
          name = host::py_str(sensor_display_name(*serviceman.sensman->get_sensor_by_id(path[1].asString())));
        } catch (...) {
          // A sensor that can no longer be found or has no name is skipped quietly; a removed one
          // was already reported by the name comparison.
          continue;
        }
        // Matching is by display name. After the rename from "B" to "C" above, the sensor now
        // answers to "C", which is in added, so no "Modified" follows.
        if (added.count(name) || removed.count(name)) continue;
        add_sensor_change_record(name, now(), record_type::kSensorConfig, "Modified");
        syslog_.on_sensor_change(name, "modified");
      } catch (...) {
        logger_.exception("error while adding sensor change record");
      }
    }
  } catch (...) {
    logger_.exception("check_sensors_changes exception");
  }
}

void ServiceHistory::add_config_change_record(std::int64_t timestamp) {
  logger_.debug("add_config_change_record");
  try {
    dbman().add_record(record_type::kSensorConfig, "config", "", 1, "Modified", timestamp);
  } catch (...) {
    logger_.exception("add_config_change_record exception");
    return;
  }
  logger_.debug("add_config_change_record ok");
  create_history_update_event();
}

void ServiceHistory::add_sensor_change_record(const std::string& sensor_name,
                                              std::int64_t timestamp, int history_type,
                                              const std::string& caption) {
  logger_.debug("add_sensor_change_record");
  try {
    dbman().add_record(history_type, sensor_name, "", 1, caption, timestamp);
  } catch (...) {
    logger_.exception("add_sensor_change_record exception");
    return;
  }
  logger_.debug("add_sensor_change_record ok");
  create_history_update_event();
}

// ---------------------------------------------------------------------------------------
// construction, start and subscriptions

sentrel::Handler ServiceHistory::handler(const char* name,
                                         std::function<void(sentrel::Message&)> fn) {
  // The handler is labelled with this object and a name. stop() builds the same pair with an empty
  // function, so the two must agree between subscribing and unsubscribing. The null result is
  // there because the wrapped methods return nothing.
  return sentrel::make_handler(this, std::string("ServiceHistory.") + name,
                               [fn = std::move(fn)](sentrel::Message& m) {
                                 fn(m);
                                 return Json::Value();
                               });
}

namespace {
// Adapts a method that takes one event class to the general message signature. The cast is to a
// reference, so a message of another class throws std::bad_cast instead of passing a null pointer
// on.
template <class E, class F>
std::function<void(sentrel::Message&)> typed(ServiceHistory* self, F method) {
  return [self, method](sentrel::Message& m) { (self->*method)(dynamic_cast<E&>(m)); };
}

struct Subscription {
  const char* event;
  const char* handler;
};
// The order matters: register_handlers() pairs these rows by index with its own list of functions.
// stop() walks the same table, so a row added here is also unsubscribed.
const Subscription kSubscriptions[] = {
    {"EventValueChange", "on_value_change"}, {"EventStateChange", "on_state_change"},
    {"EventLogRecord", "on_logger_error"},   {"EventAuth", "on_auth"},
    {"EventIncomingTrap", "on_trap"},
};
}  // namespace

void ServiceHistory::register_handlers() {
  logger_.debug("history register_handlers");
  // Must keep the order and length of kSubscriptions; a swapped pair would compile and then fail
  // in the cast of typed() when the event arrives.
  const std::function<void(sentrel::Message&)> fns[] = {
      typed<sentrel::EventValueChange>(this, &ServiceHistory::on_value_change),
      typed<sentrel::EventStateChange>(this, &ServiceHistory::on_state_change),
      typed<sentrel::EventLogRecord>(this, &ServiceHistory::on_logger_error),
      typed<sentrel::EventAuth>(this, &ServiceHistory::on_auth),
      typed<sentrel::EventIncomingTrap>(this, &ServiceHistory::on_trap),
  };
  // stop() has to repeat this pattern text together with the event and handler names.
  for (size_t i = 0; i < std::size(kSubscriptions); ++i)
    serviceman.subscribe("\\w+", kSubscriptions[i].event, handler(kSubscriptions[i].handler, fns[i]));
  subscribed_ = true;
}

void ServiceHistory::start() {
  logger_.info("history service start...");
  // One read of every view serves the names and the selection, as on a change of the sensors.
  const Json::Value views = all_sensors_views();
  {
    // Built before the lock is taken, so only the move into the member happens under it.
    std::multiset<std::string> names = names_of(views);
    std::lock_guard<std::mutex> lock(mu_);
    sensors_names_ = std::move(names);
  }
  // The modes and the selection are loaded before the handlers are registered, and the archive
  // thread starts last because it works with the selection and the archive settings.
  update_db_config();
  update_sensors_history_config(views);
  update_archive_config();
  update_syslog_config();
  register_handlers();
  // Configuration changes are followed from here on (on_config_change_done).
  SensitivityPathService::start();
  // Set only once the base class has started, so stop() does not stop a base that never ran.
  base_started_ = true;
  logger_.info("starting ArchiveMonitor");
  archive_.start();
}

void ServiceHistory::stop() {
  // The archive thread ends first, while the database and the queue it writes to are still in use
  // by the rest of the service.
  archive_.stop();
  // Remembered before the flags are cleared, since the wait at the end depends on it. A repeated
  // stop() finds both flags false and does not wait again.
  bool was_subscribed = subscribed_ || base_started_;
  if (subscribed_) {
    for (const Subscription& s : kSubscriptions)
      serviceman.unsubscribe("\\w+", s.event, handler(s.handler, nullptr));
    subscribed_ = false;
  }
  if (base_started_) {
    SensitivityPathService::stop();
    base_started_ = false;
  }
  // A dispatch under way still holds the handlers it started with; one message through the
  // queue after it returns only once that dispatch has ended, so the service may then go.
  sentrel::MessageQueue* q = serviceman.queue_event;
  // The wait needs a running consumer to answer it. On the consumer's own thread it is skipped, as
  // that thread would wait for a message only it can process.
  if (was_subscribed && q && q->has_process_thread() &&
      q->process_thread() != std::this_thread::get_id())
    q->put_waitable(std::make_shared<sentrel::EventTest>());
}

}  // namespace services
