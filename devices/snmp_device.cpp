/*
 * Polls a device's sensors over SNMP in a cycle and stores what comes back, with one-off reads and
 * writes beside it. Every cycle rebuilds the bindings from the current sensor list, groups them,
 * sends one GET per group and hands each value to its sensor, or "n/a" when there is none. The
 * polling thread keeps one session for its whole life, while single reads and writes open their
 * own, since a session serves one thread at a time. Stopping sets the stop signal, raises the
 * interrupt and hands the threads to the reaper together with a reference to the device.
 */
#include "devices/snmp_device.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "devices/device_manager.h"
#include "base/pyvalue.h"
#include "devices/thread_reaper.h"

namespace devices {

namespace {

// Looked up once: a variable is built per sensor and cycle, and loggers live for good.
host::log::Logger& module_logger() {
  static host::log::Logger& l = host::log::get_logger("snmpdevices");
  return l;
}

std::mutex& defaults_mu() {
  static std::mutex mu;
  return mu;
}
// The reference may be used only while defaults_mu() is held; the public functions below copy
// through it under that lock.
SnmpDeviceDefaults& defaults_locked() {
  static SnmpDeviceDefaults d;
  return d;
}

std::string text_of(const Json::Value& v) { return v.isString() ? v.asString() : host::py_str(v); }

// Returns a reference into conf, so conf must outlive the use; a configuration that is not a map
// fails like a missing key.
const Json::Value& required(const Json::Value& conf, const char* key) {
  if (!conf.isObject() || !conf.isMember(key)) throw KeyError(key);
  return conf[key];
}

std::string string_setting(const Json::Value& conf, const char* key, const std::string& def) {
  if (!conf.isObject() || !conf.isMember(key)) return def;
  return text_of(conf[key]);
}

double number_of(const Json::Value& v, const char* key) {
  if (!v.isNumeric() || v.isBool()) throw std::invalid_argument(std::string(key) + " is not a number");
  return v.asDouble();
}

long long whole_setting(const Json::Value& conf, const char* key, long long def) {
  if (!conf.isObject() || !conf.isMember(key)) return def;
  const Json::Value& v = conf[key];
  // Accepts 3 and 3.0 but not 2.5, so a whole number written with a decimal point still works.
  if (v.isBool() || !(v.isIntegral() || (v.isDouble() && std::floor(v.asDouble()) == v.asDouble())))
    throw std::invalid_argument(std::string(key) + " is not a whole number");
  // Below 9e15 a double holds each whole number exactly, since 2^53 is about 9.007e15, and the
  // cast to long long can't overflow.
  if (v.isDouble() && std::fabs(v.asDouble()) > 9e15)
    throw std::invalid_argument(std::string(key) + " is out of range");
  return v.isDouble() ? static_cast<long long>(v.asDouble()) : v.asInt64();
}

// The binding fields the binding knows.
void set_field(Varbind& v, std::string_view name, const Json::Value& value) {
  // A null clears iid, type and val, but not tag, which is turned into text like any other value.
  // An unknown name throws, so a misspelt field is noticed and not ignored.
  if (name == "tag") v.tag = text_of(value);
  else if (name == "iid") v.iid = value.isNull() ? std::string() : text_of(value);
  else if (name == "type") v.type = value.isNull() ? std::string() : text_of(value);
  else if (name == "val") v.val = value.isNull() ? std::nullopt : std::optional<std::string>(text_of(value));
  else throw std::invalid_argument("unknown SNMP binding field '" + std::string(name) + "'");
}

// Every field of the map `fields`, in name order.
void set_fields(Varbind& v, const Json::Value& fields) {
  for (auto it = fields.begin(), end = fields.end(); it != end; ++it) {
    const char* name_end = nullptr;
    const char* name = it.memberName(&name_end);
    set_field(v, std::string_view(name, static_cast<size_t>(name_end - name)), *it);
  }
}

}  // namespace

SnmpDeviceDefaults snmp_device_defaults() {
  std::lock_guard<std::mutex> g(defaults_mu());
  return defaults_locked();
}

void set_snmp_device_defaults(const SnmpDeviceDefaults& d) {
  std::lock_guard<std::mutex> g(defaults_mu());
  defaults_locked() = d;
}

SnmpSensor& snmp_side(const DeviceSensorPtr& sensor) {
  // The cast gives null for a null sensor as well as for one of another family, so both end in the
  // exception. The returned reference is valid only as long as the caller keeps the sensor.
  auto* s = dynamic_cast<SnmpSensor*>(sensor.get());
  if (!s) throw std::invalid_argument("sensor " + (sensor ? sensor->text() : std::string("None")) +
                                      " is not an SNMP sensor");
  return *s;
}

// --- SNMPSensorVar ---

SNMPSensorVar::SNMPSensorVar(DeviceSensorPtr sensor, const Json::Value& fields)
    : logger_(module_logger()), sensor_(std::move(sensor)) {
  HOST_LOG_DEBUG(logger_, "SNMPSensorVar " + (sensor_ ? sensor_->text() : std::string("None")));
  const Json::Value conf = snmp_side(sensor_).get_snmp_var_conf();
  if (!conf.isNull() && !conf.isObject())
    throw std::invalid_argument("the SNMP variable configuration of " + sensor_->text() +
                                " is not a map");
  if (!fields.isObject() || fields.empty()) {
    // The polling cycle's case, once per sensor and cycle: the sensor's fields alone, in
    // name order as a merged map would give them, without building one.
    if (conf.isObject()) set_fields(*this, conf);
    return;
  }
  Json::Value merged = fields;
  // The sensor's configuration is written over the passed fields, so it wins where both name the
  // same key.
  if (conf.isObject())
    for (auto it = conf.begin(); it != conf.end(); ++it) merged[it.name()] = *it;
  set_fields(*this, merged);
}

void SNMPSensorVar::save_value() {
  HOST_LOG_DEBUG(logger_, "save value " + tag + " = " + (val ? *val : std::string("None")) + " " +
                              (val ? "<class 'str'>" : "<class 'NoneType'>"));
  // No value and an empty value both count as offline, which is how a failed GET reaches the
  // sensor although get() itself did not throw.
  if (!val || val->empty()) {
    set_offline();
    return;
  }
  // Strips zero bytes at both ends and keeps those inside: for "\0ab\0" b is 1 and the last other
  // byte is at 2, so substr(1, 2) gives "ab". A value of zero bytes alone becomes an empty text.
  const size_t b = val->find_first_not_of('\0');
  const std::string stripped = b == std::string::npos ? std::string()
                                                      : val->substr(b, val->find_last_not_of('\0') - b + 1);
  sensor_->put_value(Json::Value(stripped));
}

void SNMPSensorVar::set_offline() { sensor_->put_value(Json::Value("n/a")); }

// --- SNMPPollingThread ---

SNMPPollingThread::SNMPPollingThread(const Json::Value& conf)
    : logger_(module_logger()),
      stop_(std::make_shared<StopSignal>()),
      clock_(driver_clock()) {
  logger_.debug("SNMPPollingThread init");
  // required() also refuses a configuration that is not a map, so the isMember() calls further
  // down are made on a map.
  host_ = text_of(required(conf, "host"));
  // Kept as raw JSON and checked by run() after each cycle, so a bad period does not fail here but
  // ends the polling thread later.
  period_ = required(conf, "polling_period");
  const SnmpDeviceDefaults d = snmp_device_defaults();
  community_ = string_setting(conf, "readcom", d.readcom);
  wr_community_ = string_setting(conf, "writecom", d.writecom);
  double timeout_s = 660;
  if (conf.isMember("timeout")) timeout_s = number_of(conf["timeout"], "timeout");
  // Microseconds in 64 bits; the session clamps them to its own long.
  const double us = std::round(timeout_s * 1e6);
  // Converting a double outside the range of int64_t is undefined, so both ends are cut first;
  // 9.2e18 lies just below 2^63, about 9.223e18. A timeout of 0.25 seconds gives 250000.
  timeout_ = us >= 9.2e18 ? std::numeric_limits<int64_t>::max() : us <= 0 ? 0 : static_cast<int64_t>(us);
  // Retries multiply the wait: with both defaults an unanswered request takes up to 660 x (2 + 1)
  // = 1980 seconds.
  retries_ = static_cast<long>(whole_setting(conf, "retries", 2));
  varlist_len_ = whole_setting(conf, "varlist", 1);
  snmp_version_ = static_cast<long>(whole_setting(conf, "snmp_version", 1));
  // Follows the GET version unless it is set on its own, so this line has to come after the one
  // that reads snmp_version.
  snmp_set_version_ = static_cast<long>(whole_setting(conf, "snmp_set_version", snmp_version_));
  sec_level_ = string_setting(conf, "SecLevel", "authPriv");
  auth_proto_ = string_setting(conf, "AuthProto", "SHA");
  priv_proto_ = string_setting(conf, "PrivProto", "AES");
  auth_pass_ = string_setting(conf, "AuthPass", d.AuthPass);
  priv_pass_ = string_setting(conf, "PrivPass", d.PrivPass);
  sec_name_ = string_setting(conf, "SecName", d.SecName);
  device_name_ = conf.isMember("device_name") ? text_of(conf["device_name"]) : "SNMP(" + host_ + ")";
}

SNMPPollingThread::~SNMPPollingThread() {
  // Dropped while polling (never stopped): the thread ends before the device goes.
  stop_->request();
  // The stop signal comes first for the reason given in stop(). After a stop() the list of threads
  // is already empty.
  interrupt_.raise();
  std::lock_guard<std::mutex> g(thread_mu_);
  threads_.clear();
}

SnmpSessionConfig SNMPPollingThread::session_config(bool write) const {
  SnmpSessionConfig c;
  // Only the version and the community differ between reading and writing; the SNMPv3 user and
  // pass phrases are shared.
  c.Version = write ? snmp_set_version_ : snmp_version_;
  c.DestHost = host_;
  c.Community = write ? wr_community_ : community_;
  c.Timeout = timeout_;
  c.Retries = retries_;
  c.SecLevel = sec_level_;
  c.AuthProto = auth_proto_;
  c.PrivProto = priv_proto_;
  c.AuthPass = auth_pass_;
  c.PrivPass = priv_pass_;
  c.SecName = sec_name_;
  return c;
}

std::unique_ptr<SnmpSession> SNMPPollingThread::get_session(bool write) const {
  return std::make_unique<SnmpSession>(session_config(write));
}

void SNMPPollingThread::add_sensor(const DeviceSensorPtr& sensor) {
  std::lock_guard<std::mutex> g(lock_);
  logger_.debug("add_sensor " + sensor->text());
  // Adding a sensor twice has no effect, so it is polled once per cycle and a single
  // remove_sensor() takes it out.
  if (std::find(sensors_.begin(), sensors_.end(), sensor) == sensors_.end())
    sensors_.push_back(sensor);
}

void SNMPPollingThread::remove_sensor(const DeviceSensorPtr& sensor) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find(sensors_.begin(), sensors_.end(), sensor);
  if (it != sensors_.end()) sensors_.erase(it);
}

std::vector<DeviceSensorPtr> SNMPPollingThread::sensors() const {
  std::lock_guard<std::mutex> g(lock_);
  // Returns a copy, which the caller can walk without the lock while sensors come and go.
  return sensors_;
}

VarList SNMPPollingThread::get_var_list() {
  std::lock_guard<std::mutex> g(lock_);
  VarList list;
  list.reserve(sensors_.size());
  for (const DeviceSensorPtr& s : sensors_) list.push_back(std::make_shared<SNMPSensorVar>(s));
  return list;
}

std::vector<VarList> SNMPPollingThread::get_var_lists() {
  // Held while the bindings are built, and each binding's constructor calls into its sensor, so
  // get_snmp_var_conf() must not call back into this device's sensor list. An exception from a
  // sensor leaves the function, and run() logs it and waits for the next cycle.
  std::lock_guard<std::mutex> g(lock_);
  const size_t n = sensors_.size();
  const size_t len = group_size(n, varlist_len_);
  // Building these texts walks all sensors several times, so it is done only when the debug line
  // is wanted.
  if (logger_.debug_text_wanted()) {
    const std::vector<std::vector<DeviceSensorPtr>> groups = regroup(sensors_, varlist_len_);
    auto list_text = [](const std::vector<DeviceSensorPtr>& v) {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i]->text();
      return s + "]";
    };
    std::string gs = "[";
    for (size_t i = 0; i < groups.size(); ++i) gs += (i ? ", " : "") + list_text(groups[i]);
    logger_.debug("regroup items " + list_text(sensors_) + " groups " + gs + "]");
  }
  // The groups of regroup(), built straight from the member list.
  std::vector<VarList> lists;
  // A step of 0 would divide by zero in the next line and never advance the loop.
  if (len == 0) return lists;
  // Rounds the number of groups up: 5 sensors in groups of 2 give (5 + 1) / 2 = 3 lists, holding
  // 2, 2 and 1.
  lists.reserve((n + len - 1) / len);
  for (size_t i = 0; i < n; i += len) {
    VarList list;
    list.reserve(std::min(len, n - i));
    for (size_t j = i; j < i + len && j < n; ++j)
      list.push_back(std::make_shared<SNMPSensorVar>(sensors_[j]));
    lists.push_back(std::move(list));
  }
  return lists;
}

std::string SNMPPollingThread::tags(const VarList& list) const {
  std::string s = "[";
  // Gives the form ['a', 'b'], and [] for an empty list.
  for (size_t i = 0; i < list.size(); ++i) s += (i ? ", '" : "'") + list[i]->tag + "'";
  return s + "]";
}

namespace {
// The pointers own nothing: list has to stay alive through the exchange, and get() writes its
// results into the bindings of list through them.
std::vector<Varbind*> ptrs(const VarList& list) {
  std::vector<Varbind*> out;
  out.reserve(list.size());
  for (const SensorVarPtr& v : list) out.push_back(v.get());
  return out;
}
}  // namespace

void SNMPPollingThread::update_sensor(const DeviceSensorPtr& sensor) {
  // Opened per call, because this runs on the caller's thread while run() may be using its own
  // session. Failures to open or to parse the OID reach the caller.
  std::unique_ptr<SnmpSession> session = get_session();
  VarList var_list{std::make_shared<SNMPSensorVar>(sensor)};
  logger_.info("SNMP GET " + host_ + " " + tags(var_list));
  // Passed without the interrupt, so stop() does not cut this read short; it lasts until the
  // answer or the last time-out.
  const auto res = session->get(ptrs(var_list));
  logger_.info("SNMP GET = " + render_result(res) + " " + host_ + " " + tags(var_list));
  logger_.info("session errors = " + session->ErrorStr + ", " + std::to_string(session->ErrorNum) +
               ", " + std::to_string(session->ErrorInd));
  // Error fields are only logged: after a failed GET a binding without a value stores "n/a" in the
  // sensor.
  var_list.front()->save_value();
}

VarList SNMPPollingThread::prepare_set_var_list(const DeviceSensorPtr& sensor,
                                                const Json::Value& value) {
  std::lock_guard<std::mutex> g(lock_);
  Json::Value fields(Json::objectValue);
  fields["val"] = value;
  auto var = std::make_shared<SNMPSensorVar>(sensor, fields);
  logger_.info("True");  // the binding is an SNMP variable binding, by its type
  logger_.info(var->print_str());
  // Assigned again because a val in the sensor's own configuration would have replaced the one
  // passed in fields.
  var->val = text_of(value);
  return VarList{var};
}

void SNMPPollingThread::set_value(const DeviceSensorPtr& sensor, const Json::Value& value) {
  // This is the body of a SET thread, where an escaping exception would end the process, so
  // everything is caught and logged.
  try {
    logger_.info("SNMP SET " + (sensor ? sensor->text() : std::string("None")) + " = " +
                 text_of(value));
    std::unique_ptr<SnmpSession> session = get_session(true);
    VarList var_list = prepare_set_var_list(sensor, value);
    session->set(ptrs(var_list));
    logger_.info("session set errors = " + session->ErrorStr + ", " +
                 std::to_string(session->ErrorNum) + ", " + std::to_string(session->ErrorInd));
    // Runs even when the agent refused the SET, so the sensor ends up with what the device reports
    // and not with the value asked for.
    update_sensor(sensor);
  } catch (...) {
    logger_.exception("SNMP SET exception");
  }
}

bool SNMPPollingThread::begin_set() {
  int n = sets_in_flight_.load();
  do {
    // A failed exchange reloads n, so the limit is tested again on each round; a separate test and
    // increment would let two threads both take the last slot.
    if (n >= kMaxSetsInFlight) return false;
  } while (!sets_in_flight_.compare_exchange_weak(n, n + 1));
  return true;
}

// Call once for each begin_set() that returned true, and for no other.
void SNMPPollingThread::end_set() { sets_in_flight_.fetch_sub(1); }

bool SNMPPollingThread::info_wanted() const {
  // The logger's own level: unset passes.
  return logger_.level() <= host::log::INFO;
}

void SNMPPollingThread::run() {
  // A destructor sets the flag, so each way out of run(), early returns included, marks the thread
  // as ended.
  struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended.store(true); }
  } end_mark{ended_};
  try {
    logger_.debug("SNMPPollingThread start");
    std::unique_ptr<SnmpSession> session;
    try {
      session = get_session();
    } catch (...) {
      logger_.exception("can't start SNMPPollingThread");
      // Opening is tried once: after a failure the device is not polled until start() is called
      // again.
      return;
    }
    while (!stop_->requested()) {
      try {
        // Built anew each cycle, so added and removed sensors take effect in the next one and no
        // value of the previous cycle is carried over.
        const std::vector<VarList> lists = get_var_lists();
        for (const VarList& var_list : lists) {
          bool ok = true;
          try {
            if (info_wanted()) logger_.info("SNMP GET " + host_ + " " + tags(var_list));
            const auto res = session->get(ptrs(var_list), &interrupt_);
            // An interrupted GET leaves its bindings without values, and saving them would put
            // "n/a" into the sensors on a normal stop.
            if (stop_->requested()) return;  // values not saved, no stop line
            if (info_wanted()) {
              logger_.info("SNMP GET = " + render_result(res) + " " + host_ + " " + tags(var_list));
              logger_.info("session errors = " + session->ErrorStr + ", " +
                           std::to_string(session->ErrorNum) + ", " +
                           std::to_string(session->ErrorInd));
            }
          } catch (...) {
            // Reached when get() throws, for instance on an OID that can't be parsed; a time-out
            // does not throw and goes through save_value() instead. The whole group goes offline,
            // since none of its values was fetched, and the next group is still polled.
            ok = false;
            logger_.exception("snmp get exception");
          }
          if (!ok) {
            for (const SensorVarPtr& var : var_list) {
              try {
                var->set_offline();
              } catch (...) {
                logger_.exception("exception while saving snmp-sensor value");
              }
            }
            continue;
          }
          logger_.debug("save var_list");
          for (const SensorVarPtr& var : var_list) {
            // Each sensor has its own guard, so one that throws does not keep the rest of the
            // group from getting their values.
            try {
              var->save_value();
            } catch (...) {
              logger_.exception("exception while saving snmp-sensor value");
            }
          }
        }
        if (lists.empty()) logger_.debug("empty var_list");
      } catch (...) {
        logger_.exception("exception in SNMPPollingThread");
      }
      // Outside the inner try on purpose of control flow: an exception here must leave the loop,
      // not be logged and repeated without a pause.
      const double seconds = number_of(period_, "polling_period");
      // Written as a negation so that NaN, which fails each comparison, is refused too.
      if (!(seconds >= 0)) throw std::invalid_argument("polling_period is negative");
      clock_->sleep(seconds, *stop_);
    }
    logger_.debug("SNMPPollingThread stop");
  } catch (...) {
    // A polling period that is not a number of seconds ends the thread.
    logger_.exception("SNMPPollingThread ended");
  }
}

void SNMPPollingThread::start() {
  std::lock_guard<std::mutex> g(thread_mu_);
  // The thread captures a bare pointer, so the device must not go before it ends; stop() and the
  // destructor both see to that.
  threads_.emplace_back([this] { run(); });
}

void SNMPPollingThread::stop() {
  // Signal first, then interrupt: run() tests the signal right after get() returns, and in the
  // other order it could find it unset and store "n/a" for the whole group.
  stop_->request();
  interrupt_.raise();
  std::vector<host::SmallThread> threads;
  {
    std::lock_guard<std::mutex> g(thread_mu_);
    // Taken out under the lock and handed over outside it, so a second stop() finds an empty list
    // and adopts nothing twice.
    threads.swap(threads_);
  }
  for (host::SmallThread& t : threads)
    ThreadReaper::instance().adopt(std::move(t), shared_from_this());
}

}  // namespace devices
