/*
 * Holds a sensor's attributes, ties them to its record in the configuration and runs the capture
 * of its values. Attributes have two layers, declared defaults and own values, behind one mutex.
 * init() loads an existing record or writes a new one from the template, then lets the derived
 * class finish in on_init(). After that start() chooses the capture by param_rate: none, polling
 * through the hub, or an own thread that calls process() until stop().
 */
#include "sensors/base_sensor.h"

#include <set>
#include <stdexcept>

#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"
#include "base/uuid4.h"

namespace sensors {

sentrel::ConfigPath record_path(const std::string& id) { return {"sensors", id}; }

const Json::Value& BaseSensor::default_param_rate() {
  // Built once on first use, which C++ makes thread-safe for a local static, and then shared by
  // reference.
  static const Json::Value v = [] {
    Json::Value p(Json::objectValue);
    p["capture_type"] = "poll";
    p["capture_period"] = 1;
    return p;
  }();
  return v;
}

const Json::Value& BaseSensor::default_history() {
  static const Json::Value v = [] {
    Json::Value h(Json::objectValue);
    h["state"] = true;
    h["value"] = false;
    h["archive"] = false;
    h["syslog"] = false;
    return h;
  }();
  return v;
}

// These keys make up a complete record: init() writes them for a new sensor, and
// regenerate_config() reports those that a loaded record lacks. A class adds its own keys through
// template_iface(), which init() places under "ifaceSpec".
const Json::Value& BaseSensor::template_config() {
  static const Json::Value v = [] {
    Json::Value t(Json::objectValue);
    t["enabled"] = true;
    t["alias"] = "";
    t["group"] = "";
    t["security_type"] = "service";
    t["entrance_delay"] = 0;
    t["sensor_class"] = "";
    t["parent_id"] = Json::Value();
    t["view"] = Json::Value();
    t["param_rate"] = Json::Value();
    t["history"] = default_history();
    t["hysteresis"] = 0.0;
    t["editable"] = Json::Value();
    t["deviceID"] = Json::Value();
    t["value_name"] = Json::Value();
    return t;
  }();
  return v;
}

BaseSensor::BaseSensor(sentrel::ConfigAccess& confstore_, sentrel::SensorHub& hub,
                       std::string view_name_)
    : host::SensorView(std::move(view_name_)),
      confstore(confstore_),
      sensorhub(hub),
      logger_(&host::log::get_logger("sensorcore")) {
  // Derived constructors run after this one, so they can declare a name again to replace its
  // default.
  declare_attr("alias", "NON");
  declare_attr("group", "");
  declare_attr("enabled", true);
  declare_attr("parent_id", Json::Value());
  declare_attr("sensor_class", Json::Value());
  declare_attr("security_type", "service");
  declare_attr("entrance_delay", 0);
  declare_attr("hysteresis", 0.0);
  declare_attr("deviceID", Json::Value());
  declare_attr("editable", Json::Value());
  declare_attr("value_name", Json::Value());
  declare_attr("param_rate", default_param_rate());
  declare_attr("history", default_history());
}

BaseSensor::~BaseSensor() {
  // Owners stop sensors before dropping them; this only keeps a forgotten capture thread
  // from outliving the object.
  {
    // Set under the mutex so that a capture thread between testing the flag and falling asleep
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> g(stop_mu_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  thread_used_ = false;
  thread_.join();
}

// Replaces the default alone; an own value set through set_attr() stays in force.
void BaseSensor::declare_attr(const std::string& name, const Json::Value& default_value) {
  std::lock_guard<std::mutex> g(attrs_mu_);
  defaults_[name] = default_value;
}

// Has to run after construction, because template_iface() and on_init() are virtual and a base
// constructor would not reach the derived versions. A given id loads that record; without one a
// new id and record are made.
void BaseSensor::init(const std::optional<std::string>& id) {
  // Logged here rather than in the constructor, so that it shows the class-wide defaults of
  // the sensor's own class (a 1-Wire sensor's alias pattern), as the record is not read yet.
  // A view without "name" fails here, before anything is read or written.
  logger().info("Creating base sensor class with alias '" + alias() + "' as '" + view_name() + "'");
  consider_val_default_ = first_val_default();
  try {
    Json::Value t = template_config();
    Json::Value iface = template_iface();
    if (!iface.isNull()) t["ifaceSpec"] = iface;
    {
      // Stored before the record is read, since deserialize() compares the record with this
      // template.
      std::lock_guard<std::mutex> g(attrs_mu_);
      template_ = t;
    }
    if (id) {
      logger().info("Deserializing...");
      deserialize(*id, false);
    } else {
      {
        std::lock_guard<std::mutex> g(attrs_mu_);
        // The id must be set first: serialize() derives the record's path from it.
        id_ = base::new_uuid4();
      }
      serialize(t, false);
    }
  } catch (...) {
    // A failed load is logged and not passed on; the sensor goes on with the attributes it has at
    // this point.
    logger().exception("Unable to deserialize sensor '" + view_name() +
                       "', case exception (leave defaults)");
  }
  // Runs after a failed load too, so an override must cope with attributes that still hold their
  // defaults.
  on_init();
}

std::string BaseSensor::id() const {
  std::lock_guard<std::mutex> g(attrs_mu_);
  return id_;
}

Json::Value BaseSensor::history_flags() const {
  // The flags are changed in the record (['sensors', id, 'history']) while the sensor runs;
  // the view follows the record, so what it shows and what the history service selects by
  // it agree without a restart. The pending tree holds the record of every loaded sensor.
  const Json::Value record = confstore.read_config({"sensors", id()}, true);
  // The attribute is the fallback when the record is absent or has no "history".
  if (record.isObject() && record.isMember("history")) return record["history"];
  return get_attr("history");
}

std::string BaseSensor::alias() const { return host::py_str(get_attr("alias")); }

Json::Value BaseSensor::group() const { return get_attr("group"); }

Json::Value BaseSensor::object_template() const {
  std::lock_guard<std::mutex> g(attrs_mu_);
  return template_;
}

// Throws when the view is no map or has no "name". start() and stop() use it in their log lines,
// so such a sensor cannot be started or stopped.
std::string BaseSensor::view_name() const {
  Json::Value v = view();
  if (!v.isObject() || !v.isMember("name")) throw std::runtime_error("the view has no 'name'");
  return host::py_str(v["name"]);
}

bool BaseSensor::has_attr(const std::string& name) const {
  // These two are kept outside the attribute maps and so are matched by name.
  if (name == "view" || name == "id") return true;
  std::lock_guard<std::mutex> g(attrs_mu_);
  return own_.count(name) || defaults_.count(name);
}

// An own value hides the default: "enabled" gives true until set_attr() stores something else. A
// name found in neither layer throws, so callers unsure of a name ask has_attr() first.
Json::Value BaseSensor::get_attr(const std::string& name) const {
  if (name == "view") return view();
  std::lock_guard<std::mutex> g(attrs_mu_);
  if (name == "id") return id_;
  auto o = own_.find(name);
  if (o != own_.end()) return o->second;
  auto d = defaults_.find(name);
  if (d != defaults_.end()) return d->second;
  throw std::out_of_range("sensor has no attribute '" + name + "'");
}

// The name need not be declared: an unknown one becomes a new own attribute and from then on
// counts in has_attr() and attr_names(). The id is turned into text.
void BaseSensor::set_attr(const std::string& name, const Json::Value& value) {
  if (name == "view") {
    set_view(value);
    return;
  }
  std::lock_guard<std::mutex> g(attrs_mu_);
  if (name == "id") {
    id_ = host::py_str(value);
  } else {
    own_[name] = value;
  }
}

std::vector<std::string> BaseSensor::attr_names() const {
  // The set merges names present in both layers and gives serialize() a fixed alphabetical order.
  std::set<std::string> names{"id", "view"};
  {
    std::lock_guard<std::mutex> g(attrs_mu_);
    for (const auto& kv : defaults_) names.insert(kv.first);
    for (const auto& kv : own_) names.insert(kv.first);
  }
  return {names.begin(), names.end()};
}

// Writes the attributes into the sensor's record. With a non-null new_config that record is stored
// first and then overlaid: the template's alias "" is replaced by the attribute's value, "NON"
// unless another was declared or set. Failures are logged and swallowed, so a caller cannot tell
// from the call whether the record was stored.
void BaseSensor::serialize(const Json::Value& new_config, bool confirm) {
  const std::string sid = id();
  try {
    auto& log = logger();
    if (!new_config.isNull()) {
      HOST_LOG_DEBUG(log, "First serialization of " + sid + "...");
      // Only this sensor's own record is written, so sensors created at the same time
      // never overwrite each other's records.
      if (!confstore.read_config({"sensors"}, true, true).isObject())
        throw std::runtime_error("the pending configuration has no 'sensors' node");
      if (!confstore.write_config(record_path(sid), new_config, false))
        throw std::runtime_error("the record could not be written");
    }
    HOST_LOG_DEBUG(log, "Serializing " + sid + " - base attrs:");
    const Json::Value stored = confstore.read_config(record_path(sid), true, true);
    if (!stored.isObject()) throw std::runtime_error("no record for sensor '" + sid + "'");
    // An "ifaceSpec" that is no map counts as absent here, so its inside is not searched.
    const bool has_iface = stored.isMember("ifaceSpec") && stored["ifaceSpec"].isObject();
    // Keys that this sensor does not know stay in the record as they are.
    Json::Value record = stored;
    for (const std::string& name : attr_names()) {
      const bool top = stored.isMember(name);
      const bool inner = has_iface && stored["ifaceSpec"].isMember(name);
      // An attribute is stored just where the record already has its key. A new one therefore
      // needs a place in the template to be saved; a name found at both levels gets the same value
      // twice.
      if (!top && !inner) continue;
      const Json::Value v = get_attr(name);
      if (top) {
        HOST_LOG_DEBUG(log, "\t" + name + " = " + host::py_str(v));
        record[name] = v;
      }
      if (inner) {
        HOST_LOG_DEBUG(log, "\t" + name + " = " + host::py_str(v));
        record["ifaceSpec"][name] = v;
      }
    }
    confstore.write_config(record_path(sid), record, false);
    // Comes after the write, so that the confirmed record holds the new values, and names this
    // record's path alone.
    if (confirm) confstore.confirm_path(record_path(sid));
  } catch (...) {
    logger().exception("Exception while serializing sensor '" + sid + "'!");
  }
}

// Loads the record into the attributes, top level first and "ifaceSpec" second, so for a name in
// both the inner value wins. Throws when there is no record; init() catches that.
void BaseSensor::deserialize(const std::string& sid, bool confirm) {
  auto& log = logger();
  HOST_LOG_DEBUG(log, "Deserializing " + sid + " - base attrs:");
  Json::Value record = confstore.read_config(record_path(sid), true);
  if (!record.isObject()) throw std::runtime_error("no record for sensor '" + sid + "'");
  for (const std::string& key : record.getMemberNames()) {
    // A key the sensor does not know is skipped here but not lost, as serialize() starts from the
    // stored record.
    if (!has_attr(key)) continue;
    HOST_LOG_DEBUG(log, "\t" + key + " = " + host::py_str(record[key]));
    set_attr(key, record[key]);
  }
  if (record.isMember("ifaceSpec")) {
    HOST_LOG_DEBUG(log, "Deserializing " + sid + " - class-specific attrs:");
    const Json::Value& iface = record["ifaceSpec"];
    if (!iface.isObject()) throw std::runtime_error("'ifaceSpec' is not a map");
    for (const std::string& key : iface.getMemberNames()) {
      if (!has_attr(key)) continue;
      HOST_LOG_DEBUG(log, "\t" + key + " = " + host::py_str(iface[key]));
      set_attr(key, iface[key]);
    }
  }
  // Set after both loops, so an "id" key inside the record cannot replace the id that was asked
  // for.
  set_attr("id", sid);

  Json::Value paths = regenerate_config(record);
  // A complete record ends the load here, without a write to the configuration.
  if (!paths.isArray() || paths.empty()) return;
  log.warning("Reserializing " + sid + " cause attributes regenerated:");
  // The missing keys are added to the record (as null here; the serialization below
  // writes the attribute values into them).
  Json::Value stored = confstore.read_config(record_path(sid), true, true);
  for (const Json::Value& p : paths) {
    std::string text;
    for (const Json::Value& k : p) text += (text.empty() ? "" : " -> ") + host::py_str(k);
    log.warning("\t" + text);
    if (!stored.isObject() || !p.isArray() || p.empty()) continue;
    Json::Value* node = &stored;
    // Walks to the map that holds the last key and creates maps on the way. For ["ifaceSpec",
    // "owid"] in a record without "ifaceSpec" it adds an empty map, then "owid" as null. Without
    // that null serialize() would pass over the attribute, since it fills existing keys only.
    for (Json::ArrayIndex i = 0; i + 1 < p.size(); ++i) {
      Json::Value& next = (*node)[host::py_str(p[i])];
      // A value in the way that is no map is replaced by an empty one.
      if (!next.isObject()) next = Json::Value(Json::objectValue);
      node = &next;
    }
    const std::string last = host::py_str(p[p.size() - 1]);
    if (!node->isMember(last)) (*node)[last] = Json::Value();
  }
  if (stored.isObject()) confstore.write_config(record_path(sid), stored, false);
  // Null config, because the record exists and just needs its values filled in.
  serialize(Json::Value(), confirm);
}

// Returns the paths of absent keys, each as an array: a record without "history" gives
// ["history"], one without "ifaceSpec" gives a path per inner key of the template. The test is on
// top-level keys, so an "ifaceSpec" that is present is not looked into here.
Json::Value BaseSensor::regenerate_config(Json::Value& config) {
  Json::Value paths = host::SensorView::regenerate_config(config);
  // The parent may report nothing as a value that is no array; the appends below need one.
  if (!paths.isArray()) paths = Json::Value(Json::arrayValue);
  const Json::Value t = object_template();
  for (const std::string& key : t.getMemberNames()) {
    if (config.isMember(key)) continue;
    if (key == "ifaceSpec") {
      for (const std::string& k : t["ifaceSpec"].getMemberNames()) {
        Json::Value p(Json::arrayValue);
        p.append("ifaceSpec");
        p.append(k);
        paths.append(p);
      }
    } else {
      Json::Value p(Json::arrayValue);
      p.append(key);
      paths.append(p);
    }
  }
  return paths;
}

// --- capture ---

void BaseSensor::start() {
  auto& log = logger();
  log.info("Start sensor '" + view_name() + "' as default");
  const Json::Value pr = get_attr("param_rate");
  if (!pr.isObject() || !pr.isMember("capture_type"))
    throw std::runtime_error("param_rate has no 'capture_type'");
  // Anything other than the texts "none" and "poll", even a value that is no text, selects the
  // sensor's own thread.
  const Json::Value ct = pr["capture_type"];
  if (ct.isString() && ct.asString() == "none") {
    thread_used_ = false;
  } else if (ct.isString() && ct.asString() == "poll") {
    // shared_from_this() throws unless a shared_ptr owns the sensor, so it has to be created that
    // way.
    sensorhub.register_polling_sensor(shared_from_this());
  } else if (thread_used_) {
    // Already capturing on its own thread: a second thread would only race the first.
  } else {
    // process() may end its own thread by clearing thread_used_. That thread still has to be
    // joined before thread_ is assigned again.
    thread_.join();  // a thread that ended by itself
    {
      std::lock_guard<std::mutex> g(stop_mu_);
      // A flag left over from an earlier stop() would end the new loop before its first pass.
      stop_requested_ = false;
    }
    // Set before the thread is created, because the loop tests it first and would otherwise leave
    // at once.
    thread_used_ = true;
    try {
      thread_ = host::SmallThread([this] { capture_thread(); }, capture_stack_bytes());
    } catch (...) {
      // No thread runs: a later stop() must not wait for one.
      thread_used_ = false;
      throw;
    }
  }
  log.info("Started sensor '" + view_name() + "' as default, capture type: " + host::py_str(ct));
}

// For an own thread the order is: request the stop, wake a pausing loop, wait for a running
// process(), then join. It must not be called from process() on that thread, which holds
// thread_lock_ and would wait for itself.
void BaseSensor::stop() {
  auto& log = logger();
  log.info("Stop sensor '" + view_name() + "' as default...");
  if (thread_used_) {
    {
      std::lock_guard<std::mutex> g(stop_mu_);
      stop_requested_ = true;
    }
    stop_cv_.notify_all();
    {
      std::lock_guard<std::mutex> g(thread_lock_);  // lets a running process() finish
      thread_used_ = false;
    }
    thread_.join();
  } else {
    // Covers sensors without a live thread: the join collects one that ended by itself, and the
    // unregistering takes a polled sensor off its scheduler.
    thread_.join();
    sensorhub.unregister_polling_sensor(shared_from_this());
  }
  log.info("Stopped sensor '" + view_name() + "' as default...");
}

// Body of the own thread. The lock is held for one pass at a time, which gives stop() a gap to
// take it. A process() that clears thread_used_ ends the loop after its pass.
void BaseSensor::capture_thread() {
  // stop_requested_ is tested besides thread_used_ so that a stop() waiting for the lock
  // is not starved by this loop taking it again at once.
  while (thread_used_ && !stop_requested_) {
    bool failed = false;
    try {
      std::lock_guard<std::mutex> g(thread_lock_);
      if (!thread_used_ || stop_requested_) break;  // stop() came between the test and the lock
      process();
    } catch (...) {
      failed = true;
      // Logging has its own guard because an exception leaving the thread function would end the
      // process.
      try {
        logger().exception("Exception while processing sensor '" + id() +
                           "'. Thread processing canceled.");
      } catch (...) {
      }
    }
    // A process() that keeps failing is retried at a calm pace, not in a tight loop.
    if (failed) wait_for_stop(kFailedPassPause);
  }
}

// Returns true when the whole time has passed and false as soon as a stop is requested, also when
// the request came before the call. The predicate ignores spurious wake-ups.
bool BaseSensor::wait_for_stop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(stop_mu_);
  return !stop_cv_.wait_for(l, d, [this] { return stop_requested_.load(); });
}

void BaseSensor::process() {
  // Without an override there is nothing to capture, so clearing the flag ends an own thread after
  // a single pass.
  thread_used_ = false;
  logger().info("Process sensor '" + view_name() + "' as default");
}

// The default has no source to read and returns null; a class with a real reading overrides it.
Json::Value BaseSensor::get_value() {
  logger().info("Get value for sensor '" + view_name() + "' as default...");
  return Json::Value();
}

// Stores nothing: the value and the other arguments are ignored unless a class overrides this.
void BaseSensor::put_value(const Json::Value&, bool, std::optional<int>) {
  logger().info("Put value for sensor '" + view_name() + "' as default...");
}

void BaseSensor::delete_() {
  logger().info("Delete value for sensor '" + view_name() + "' as default...");
}

// Reads the attribute anew at each call, so a changed period counts from the next call on. The
// default record gives 1.0; a param_rate without the key throws.
double BaseSensor::get_param_rate() const {
  const Json::Value pr = get_attr("param_rate");
  if (!pr.isObject() || !pr.isMember("capture_period"))
    throw std::runtime_error("param_rate has no 'capture_period'");
  return host::py_float(pr["capture_period"]);
}

}  // namespace sensors
