/*
 * Keeps a client session to the server going and supplies it with identity, state, sensors and
 * history. start() reads the configuration, publishes a new client, then starts the connection
 * monitor and the pinger; a change of the server node ends the old session and goes through
 * start() again. Session states come back through on_state_change(), which starts or cancels the
 * monitor's reboot countdown and passes the state on as an event. The configuration and the client
 * are shared pointers swapped atomically, so other threads read them without taking start_mu_.
 */
#include "services/uplink/uplinksvc.h"

#include <cmath>
#include <map>
#include <stdexcept>

#include "sentrel/confstore.h"
#include "sentrel/events.h"
#include "host/fw_env_cache.h"
#include "host/history_db.h"
#include "base/pyvalue.h"
#include "host/reboot_routines.h"
#include "sentrel/sensorhub.h"

namespace services {

namespace {

const std::vector<sentrel::ConfigPath> kPaths = {{"server"}, {"sensors"}, {"info"}, {"devices"}};

// The member `key` of `obj` as isMember sees it: null when absent or `obj` is null.
const Json::Value* member(const Json::Value& obj, const std::string& key) {
  return obj.find(key.data(), key.data() + key.size());
}

Json::Value setting(const Json::Value& conf, const char* key, const Json::Value& def) {
  // A key that is present with null gives null, not def. The type test comes first because
  // isMember() works only on objects and null.
  return conf.isObject() && conf.isMember(key) ? conf[key] : def;
}

}  // namespace

const std::vector<std::string> ServiceServerConnection::INFO_ATTRS = {
    "id",           "address", "owner",         "installer",   "responsible",
    "comments_str", "filled",  "svn_revision",  "config_revision", "fw_name",
    "crypto_id",    "boardno"};

// ---------------------------------------------------------------------------------------
// connection monitor

ConnectionMonitor::ConnectionMonitor(ServiceServerConnection& service) : service_(service) {
  timer_factory = [](double delay, std::function<void()> action) {
    return std::make_unique<host::OneShotTimer>(delay, std::move(action));
  };
  reboot = [] { host::RebootRoutines().do_reboot(); };
}

ConnectionMonitor::~ConnectionMonitor() { stop(); }

void ConnectionMonitor::no_conection_timeout_cb() {
  try {
    reboot();
  } catch (...) {
    service_.logger().exception("reboot failed");
  }
}

// Arms the reboot countdown. Monitoring is off unless connection_monitor is set to a true value,
// while enabled counts as true when absent. While a timer is held the call changes nothing, so
// repeated states other than STOP_STATE do not push the reboot back.
void ConnectionMonitor::start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (timer_) return;
  auto conf = service_.config();
  if (!host::py_truth(setting(*conf, "enabled", true))) return;
  if (!host::py_truth(setting(*service_.config(), "connection_monitor", false))) return;
  double delay = service_.positive_setting("no_connection_timeout",
                                           ServiceServerConnection::kDefaultNoConnectionTimeout);
  timer_ = timer_factory(delay, [this] { no_conection_timeout_cb(); });
  timer_->start();
}

void ConnectionMonitor::stop() {
  std::unique_ptr<host::OneShotTimer> old;
  {
    std::lock_guard<std::mutex> lock(lock_);
    old.swap(timer_);
  }
  // Cancelled and joined outside the lock: a firing action may still be running.
  if (old) old->cancel();
}

bool ConnectionMonitor::is_running() const {
  std::lock_guard<std::mutex> lock(lock_);
  return timer_ != nullptr;
}

void ConnectionMonitor::on_state_change(const std::string& state) {
  if (state == STOP_STATE)
    stop();
  else
    start();
}

// Unlike a bare start(), this begins a full new countdown even when one is held, since stop()
// empties timer_ first.
void ConnectionMonitor::restart() {
  stop();
  start();
}

// ---------------------------------------------------------------------------------------
// pinger

Pinger::Pinger(ServiceServerConnection& service)
    : logger_(host::log::get_logger("uplinksvc")), service_(service) {}

Pinger::~Pinger() {
  stop();
  thread_.join();
}

void Pinger::start() {
  thread_ = host::SmallThread([this] { run(); });
}

void Pinger::stop() {
  {
    // The flag is set under mu_ so that the change cannot fall between the test of stop_ and the
    // start of the wait in run(), where the notification would be lost for a whole period.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

// Sends a request at once and then after each period, until stop(). The two try blocks are
// separate so that either failure still leads to the wait; without it a lasting failure would make
// this a busy loop. The period is read anew in each round, so a changed ping_period applies from
// the next wait on.
void Pinger::run() {
  logger_.debug("run pinger");
  for (;;) {
    try {
      service_.send_get_last_id();
    } catch (...) {
      logger_.exception("pinger exception");
    }
    double period = ServiceServerConnection::kDefaultPingPeriod;
    try {
      period = service_.positive_setting("ping_period", ServiceServerConnection::kDefaultPingPeriod);
    } catch (...) {
      logger_.exception("pinger exception");
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, std::chrono::duration<double>(period), [this] { return stop_; })) return;
  }
}

// ---------------------------------------------------------------------------------------
// service

ServiceServerConnection::ServiceServerConnection(host::ServiceManager& sm)
    : SensitivityPathService(sm, kPaths),
      logger_(host::log::get_logger("uplinksvc")),
      config_(std::make_shared<const Json::Value>(Json::objectValue)),
      info_routines_(sm.confman),
      connection_monitor_(*this) {
  logger_.debug("ServiceServerConnection init");
  read_board_number = [] { return host::fw_printenv("boardno", true); };
}

ServiceServerConnection::~ServiceServerConnection() { shutdown(); }

// Accepts only finite numbers above 0, since the results serve as timer delays and wait periods. A
// missing key gives def silently, a bad value gives def with a warning: 30 is taken, while 0, -5,
// true and the text "30" fall back.
double ServiceServerConnection::positive_setting(const char* key, double def) {
  auto conf = config();
  if (!conf->isObject() || !conf->isMember(key)) return def;
  const Json::Value& v = (*conf)[key];
  double d = 0;
  bool ok = (v.isNumeric() && !v.isBool());
  if (ok) {
    d = v.asDouble();
    ok = std::isfinite(d) && d > 0;
  }
  if (!ok) {
    logger_.warning(std::string(key) + " is not a positive number: " + host::py_repr(v) +
                    "; using " + host::py_str(def));
    return def;
  }
  return d;
}

// Publishes the node as a new constant object, so a reader holding the old pointer keeps a
// consistent view. A null node becomes an empty map, and lookups then give their defaults. On
// failure the error is logged and thrown on, and config_ keeps its previous value.
std::shared_ptr<const Json::Value> ServiceServerConnection::update_config() {
  try {
    Json::Value node;
    if (!serviceman.confman) throw std::runtime_error("no configuration manager");
    node = serviceman.confman->read_config(PATH[0]);
    auto conf = std::make_shared<const Json::Value>(node.isNull() ? Json::Value(Json::objectValue)
                                                                  : node);
    std::atomic_store(&config_, conf);
    return conf;
  } catch (const std::exception& e) {
    std::string msg = std::string("read config error - ") + e.what();
    logger_.error(msg);
    throw std::runtime_error(msg);
  }
}

// Each call makes a fresh configuration and client, but the base service and the pinger are
// started only once until shutdown(). If the configuration cannot be read, this throws before
// client_ is replaced, and base_started_ keeps a later call from starting the base again.
void ServiceServerConnection::start() {
  std::lock_guard<std::mutex> lock(start_mu_);
  if (!base_started_) {
    SensitivityPathService::start();
    base_started_ = true;
  }
  auto conf = update_config();
  auto client = std::make_shared<kv_protocol::Client>(*this, *conf);
  // Published before the pinger starts, because the pinger's first request goes out at once and
  // finds the session through client_.
  std::atomic_store(&client_, client);
  connection_monitor_.start();
  client->start();
  if (!pinger_) {
    pinger_ = std::make_unique<Pinger>(*this);
    pinger_->start();
  }
  register_handlers();
  logger_.info("server connection service start...");
}

// Only asks the client to stop; update() and shutdown() join it afterwards. The pinger keeps
// running and picks up the next client by itself.
void ServiceServerConnection::stop() {
  auto client = std::atomic_load(&client_);
  if (client) client->stop();
  connection_monitor_.stop();
}

void ServiceServerConnection::update() {
  logger_.debug("ServiceServerConnection update");
  stop();
  // The old session ends (and reports "CLOSED") before the new one begins.
  auto old = std::atomic_load(&client_);
  if (old) old->join();
  start();
}

// The pinger goes first, which ends the periodic requests. The monitor is stopped after the client
// has been joined, since a last state reported by the ending session could start the countdown
// again. A second call, such as the destructor's, finds no pinger and no started base and skips
// both.
void ServiceServerConnection::shutdown() {
  std::unique_ptr<Pinger> pinger;
  {
    std::lock_guard<std::mutex> lock(start_mu_);
    pinger.swap(pinger_);
  }
  pinger.reset();  // stops and joins
  auto client = std::atomic_load(&client_);
  if (client) {
    client->stop();
    client->join();
  }
  connection_monitor_.stop();
  if (serviceman.queue_event) serviceman.unsubscribe("\\w+", "EventHistoryUpdate", history_handler());
  std::lock_guard<std::mutex> lock(start_mu_);
  if (base_started_) {
    SensitivityPathService::stop();
    base_started_ = false;
  }
}

sentrel::Handler ServiceServerConnection::history_handler() {
  return sentrel::make_handler(this, "ServiceServerConnection.on_history_update",
                               [this](sentrel::Message&) {
                                 send_history();
                                 return Json::Value();
                               });
}

void ServiceServerConnection::register_handlers() {
  logger_.debug("register_handlers");
  // The queue keeps one subscription per handler: later starts do not add a second.
  serviceman.subscribe("\\w+", "EventHistoryUpdate", history_handler());
}

void ServiceServerConnection::on_config_path_change_done(sentrel::EventConfigChangeDone& event) {
  logger_.debug("ServiceServerConnection configuration change");
  const Json::Value& diff = event.path;
  if (is_node_changed(diff, "sensors") || is_node_changed(diff, "devices")) send_sensors();
  if (is_node_changed(diff, "info")) send_info();
  if (is_node_changed(diff, "server")) update();
}

// ---------------------------------------------------------------------------------------
// call-backs

Json::Value ServiceServerConnection::get_controller_id() { return read_board_number(); }

// Does not throw: an unknown caption, a missing sensor manager or a failing call is logged and
// answered with 3, the same code as alarm.
int ServiceServerConnection::get_state() {
  try {
    static const std::map<std::string, int> codes = {{"disarmed", 1}, {"armed", 1}, {"alarm", 3}};
    if (!serviceman.sensman) throw std::runtime_error("no sensor manager");
    std::string caption = serviceman.sensman->get_controller_state();
    auto it = codes.find(caption);
    if (it == codes.end()) throw std::runtime_error("controller state " + caption);
    return it->second;
  } catch (...) {
    logger_.exception("can't get controller state");
    return 3;
  }
}

Json::Value ServiceServerConnection::get_db_settings() {
  if (!serviceman.dbman) throw std::runtime_error("no history database");
  return serviceman.dbman->get_db_settings();
}

Json::Value ServiceServerConnection::get_db_id() {
  Json::Value settings = get_db_settings();
  if (!settings.isObject() || !settings.isMember("db_id"))
    throw std::runtime_error("database settings without db_id");
  return settings["db_id"];
}

// An attribute that cannot be read is logged and left out, so the answer still carries the rest. A
// failure of update() itself is not caught and goes to the caller.
Json::Value ServiceServerConnection::get_info() {
  Json::Value record(Json::objectValue);
  info_routines_.update();
  for (const std::string& name : INFO_ATTRS) {
    try {
      record[name] = info_routines_.get(name);
    } catch (...) {
      logger_.warning("can't get info " + name);
    }
  }
  return record;
}

// Maps alias to name, prefix, dim and group for sensors that are not hidden; a view without the
// hidden key counts as hidden. An exception ends the loop but not the answer: the entries gathered
// so far are returned, and only the log shows that some are lacking.
Json::Value ServiceServerConnection::get_sensors() {
  Json::Value sensors(Json::objectValue);
  try {
    if (!serviceman.sensman) throw std::runtime_error("no sensor manager");
    Json::Value views = serviceman.sensman->get_all_sensors_views();
    for (const Json::Value& view : views) {
      if (!view.isObject()) throw std::runtime_error("a view is not a map");
      if (host::py_truth(view.get("hidden", true))) continue;
      Json::Value entry(Json::objectValue);
      entry["name"] = view.get("name", "");
      entry["prefix"] = view.get("prefix", "");
      entry["dim"] = view.get("dim", "");
      if (host::py_truth(view.get("has_device", Json::Value())))
        entry["group"] = view.get("device_name", Json::Value());
      else
        entry["group"] = view.get("group", "");
      if (!view.isMember("alias")) throw std::runtime_error("a view without alias");
      sensors[host::py_str(view["alias"])] = entry;
    }
  } catch (...) {
    logger_.exception("can't get sensors");
  }
  return sensors;
}

// Gives one triple of alias, value text and state code per view, hidden ones included: alias t1
// with the pair [21.5, "norm"] becomes ["t1", "21.5", 1]. A view without alias or a missing pair
// fails the whole call, unlike get_sensors(), which returns what it has.
Json::Value ServiceServerConnection::get_current_values() {
  static const std::map<std::string, int> codes = {
      {"offline", 0}, {"norm", 1}, {"almin", 2}, {"almaj", 3}};
  if (!serviceman.sensman) throw std::runtime_error("no sensor manager");
  const Json::Value views = serviceman.sensman->get_all_sensors_views();
  Json::Value ids(Json::arrayValue);
  for (auto v = views.begin(); v != views.end(); ++v) ids.append(v.name());
  const Json::Value pairs = serviceman.sensman->get_value_pairs(ids);
  const Json::Value none;
  Json::Value out(Json::arrayValue);
  for (auto v = views.begin(); v != views.end(); ++v) {
    const std::string id = v.name();
    const Json::Value& view = *v;
    const Json::Value* alias = view.isObject() ? member(view, "alias") : nullptr;
    if (!alias) throw std::runtime_error("the view of " + id + " has no alias");
    const Json::Value* pair = member(pairs, id);
    if (!pair) throw std::runtime_error("no value pair for " + id);
    const Json::Value& value = pair->isArray() && pair->size() > 0 ? (*pair)[0] : none;
    const Json::Value& state = pair->isArray() && pair->size() > 1 ? (*pair)[1] : none;
    // A state that is missing, not a text or not in the table is sent as 0, the same code as
    // offline.
    int code = 0;
    if (state.isString()) {
      auto it = codes.find(state.asString());
      if (it != codes.end()) code = it->second;
    }
    Json::Value& triple = out.append(Json::Value(Json::arrayValue));
    triple.append(*alias);
    triple.append(host::py_str(value));
    triple.append(code);
  }
  return out;
}

// Fetches rows from the database and puts an alias in place of the name in field 1; the type in
// field 5 decides which. Types 32, 10 and 16 get _SYSTEM, the others the alias of the view with
// that name, or UNKNOWN if there is none. With a view named Door and alias d1, a Door row of type
// 2 comes out with d1, and one of type 10 with _SYSTEM.
Json::Value ServiceServerConnection::get_history_server(const Json::Value& last_record_id) {
  logger_.debug("get_history_server " + host::py_str(last_record_id));
  auto conf = config();
  Json::Value types_v = setting(*conf, "history_record_types", Json::Value());
  std::vector<int> types;
  if (types_v.isNull()) {
    types = {2, 11, 16, 32, 138, 10};
  } else {
    if (!types_v.isArray()) throw std::runtime_error("history_record_types is not a list");
    for (const Json::Value& t : types_v) types.push_back(static_cast<int>(host::py_int(t)));
  }
  std::int64_t limit = host::py_int(setting(*conf, "history_max_records", 1200));
  if (!serviceman.dbman) throw std::runtime_error("no history database");
  Json::Value rows =
      serviceman.dbman->get_history_server(host::py_int(last_record_id), types, limit);
  if (!host::py_truth(rows)) return rows;

  if (!serviceman.sensman) throw std::runtime_error("no sensor manager");
  const Json::Value views = serviceman.sensman->get_all_sensors_views();
  // Names as their repr: a text and a number with the same digits stay apart. The
  // aliases stay in `views`, which outlives the map.
  std::map<std::string, const Json::Value*> alias_of;
  for (auto v = views.begin(); v != views.end(); ++v) {
    const Json::Value& view = *v;
    const Json::Value* alias = view.isObject() ? member(view, "alias") : nullptr;
    const Json::Value* name = view.isObject() ? member(view, "name") : nullptr;
    if (!alias || !name) throw std::runtime_error("the view of " + v.name() + " lacks alias or name");
    // If two views share a name, the later one's alias wins for all rows of that name.
    alias_of[host::py_repr(*name)] = alias;
  }
  static const Json::Value kSystem("_SYSTEM"), kUnknown("UNKNOWN");
  // Each row is the database's row with the alias in place of the name; the rows are
  // ours, so they move into the answer.
  Json::Value out(Json::arrayValue);
  for (Json::Value& row : rows) {
    if (!row.isArray() || row.size() < 6) throw std::runtime_error("a history row of < 6 fields");
    const Json::Value* alias = &kUnknown;
    const Json::Value& type = row[5];
    if (host::py_equal(type, 32) || host::py_equal(type, 10) || host::py_equal(type, 16)) {
      alias = &kSystem;
    } else {
      auto it = alias_of.find(host::py_repr(row[1]));
      if (it != alias_of.end()) alias = it->second;
    }
    row[1] = *alias;
    out.append(std::move(row));
  }
  return out;
}

// Keeps exceptions away from the caller. The monitor comes first, so its countdown is adjusted
// even when the event cannot be queued; if the monitor throws, no event is sent.
void ServiceServerConnection::on_state_change(const std::string& new_state) {
  try {
    connection_monitor_.on_state_change(new_state);
    put_event(std::make_shared<sentrel::EventServerProtocol>(sentrel::Sender(), new_state));
  } catch (const std::exception& e) {
    logger_.exception(std::string("on_state_change error: ") + e.what());
  } catch (...) {
    logger_.exception("on_state_change error: unknown");
  }
}

// ---------------------------------------------------------------------------------------
// requests

std::shared_ptr<kv_protocol::ClientProtocol> ServiceServerConnection::get_protocol() {
  auto client = std::atomic_load(&client_);
  return client ? client->get_protocol() : nullptr;
}

void ServiceServerConnection::put_event(sentrel::MessagePtr event) {
  if (!serviceman.queue_event) throw std::runtime_error("no event queue");
  serviceman.queue_event->put(std::move(event));
}

// Without a protocol the request is dropped after its debug line. Exceptions are logged and not
// passed on, so the history handler and the configuration change need no handling of their own.
// #NAME turns the method's name into the log text.
#define UPLINK_REQUEST(NAME)                       \
  void ServiceServerConnection::NAME() {           \
    logger_.debug(#NAME);                          \
    auto protocol = get_protocol();                \
    try {                                          \
      if (protocol) protocol->NAME();              \
    } catch (...) {                                \
      logger_.exception(#NAME " error");           \
    }                                              \
  }

UPLINK_REQUEST(send_ping)
UPLINK_REQUEST(send_get_last_id)
UPLINK_REQUEST(send_history)
UPLINK_REQUEST(send_sensors)
UPLINK_REQUEST(send_info)

#undef UPLINK_REQUEST

}  // namespace services
