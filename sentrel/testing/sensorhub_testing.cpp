/*
 * Keeps a configuration as two in-memory trees and provides a sensor whose results and failures a
 * test sets through fields. Writes change the pending tree and, when confirmed, the running one
 * too; confirm_path() carries a pending value over later. The factory made by
 * register_test_class() reads a sensor's record from the configuration, so the record must be
 * written before the sensor is built, or defaults apply. One mutex guards both trees, and each
 * sensor has its own for its alias and group.
 */
#include "sentrel/testing/sensorhub_testing.h"

#include "base/pyvalue.h"

namespace sentrel::testing {

MemoryConfig::MemoryConfig(Json::Value tree) : running_(tree), pending_(tree) {}

namespace {
// Follows the keys down from the root and gives nullptr when a key is missing or a value on the
// way is not an object. An empty path gives the root itself. The result points into the tree, so
// callers use it only while they hold mu_.
const Json::Value* walk(const Json::Value& tree, const ConfigPath& path) {
  const Json::Value* node = &tree;
  for (const Json::Value& k : path) {
    std::string key = k.asString();
    if (!node->isObject() || !node->isMember(key)) return nullptr;
    node = &(*node)[key];
  }
  return node;
}
}  // namespace

Json::Value MemoryConfig::read_config(const ConfigPath& path, bool new_, bool) {
  std::lock_guard<std::mutex> lock(mu_);
  const Json::Value* node = walk(new_ ? pending_ : running_, path);
  // A missing path reads as null, just like a stored null. The value is copied out before the lock
  // is released.
  return node ? *node : Json::Value();
}

// Creates or replaces only the last key; the ones before it must exist. With {"sensors": {}}, the
// path sensors/7 is stored, but with {} or {"sensors": null} it is refused and the tree stays as
// it was.
bool MemoryConfig::store(Json::Value& tree, const ConfigPath& path, const Json::Value& value) {
  if (path.empty()) {
    tree = value;
    return true;
  }
  Json::Value* node = &tree;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    std::string key = path[i].asString();
    if (!node->isObject() || !node->isMember(key)) return false;
    node = &(*node)[key];
  }
  if (!node->isObject()) return false;
  (*node)[path.back().asString()] = value;
  return true;
}

bool MemoryConfig::write_config(const ConfigPath& path, const Json::Value& value, bool confirm,
                                bool) {
  std::lock_guard<std::mutex> lock(mu_);
  ++writes_;
  // Each tree is walked on its own, so parent keys found in one need not be present in the other.
  store(pending_, path, value);
  if (confirm) store(running_, path, value);
  return true;
}

// Works in two passes: the first only probes, so an empty path anywhere in the list rejects the
// call before a tree is changed. One removable path is enough: with one path missing and one
// present, the call succeeds and counts as a single write.
bool MemoryConfig::remove_configs(const std::vector<ConfigPath>& paths, bool confirm) {
  std::lock_guard<std::mutex> lock(mu_);
  bool any = false;
  for (const ConfigPath& p : paths) {
    if (p.empty()) return false;
    // With confirm set, the running tree decides whether there is anything to remove; otherwise
    // the pending one does.
    any = any || tree_remove_probe(confirm ? running_ : pending_, p) == WriteOutcome::kStored;
  }
  if (!any) return false;
  ++writes_;
  for (const ConfigPath& p : paths) {
    tree_remove_outcome(pending_, p);
    if (confirm) tree_remove_outcome(running_, p);
  }
  return true;
}

std::optional<std::vector<std::string>> MemoryConfig::read_config_keys(const ConfigPath& path) {
  std::lock_guard<std::mutex> lock(mu_);
  const Json::Value* node = walk(running_, path);
  // An empty object gives an empty list, while a missing path or a value that is not an object
  // gives nullopt.
  if (!node || !node->isObject()) return std::nullopt;
  return node->getMemberNames();
}

void MemoryConfig::confirm_path(const ConfigPath& path) {
  std::lock_guard<std::mutex> lock(mu_);
  confirmed_.push_back(path);
  const Json::Value* node = walk(pending_, path);
  // A path that is absent from the pending tree is stored as null in the running one, not removed
  // from it.
  store(running_, path, node ? *node : Json::Value());
}

Json::Value MemoryConfig::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

Json::Value MemoryConfig::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

std::vector<ConfigPath> MemoryConfig::confirmed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return confirmed_;
}

TestSensor::TestSensor(std::string cls, std::string id, std::string alias, Json::Value group,
                       SensorHub* hub)
    : host::SensorView("test " + alias), cls_(std::move(cls)), id_(std::move(id)),
      alias_(std::move(alias)), group_(std::move(group)), hub_(hub) {}

std::string TestSensor::alias() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alias_;
}

void TestSensor::set_alias(std::string a) {
  std::lock_guard<std::mutex> lock(mu_);
  alias_ = std::move(a);
}

Json::Value TestSensor::group() const {
  std::lock_guard<std::mutex> lock(mu_);
  return group_;
}

std::string TestSensor::get_scheduler_name() const { return scheduler; }

void TestSensor::start() {
  ++starts;
  // shared_from_this() requires the sensor to be owned by a shared_ptr, as the one from the
  // registered factory is.
  if (poll) hub_->register_polling_sensor(shared_from_this());
}

void TestSensor::stop() {
  // Thrown before the count and the unregistering, so a failed stop changes neither.
  if (fail_stop) throw std::runtime_error("stop failed");
  ++stops;
  hub_->unregister_polling_sensor(shared_from_this());
}

void TestSensor::delete_() {
  // Taking the registry lock here would deadlock; try_lock shows whether it is held.
  if (!SensorHolder::sensors_lock.try_lock()) {
    deleted_under_lock = true;
  } else {
    SensorHolder::sensors_lock.unlock();
  }
  // Counted before the possible throw, so deletes includes the failed attempts.
  ++deletes;
  if (fail_delete) throw std::runtime_error("delete failed");
}

Json::Value TestSensor::get_value_descr(const Json::Value& value) {
  if (fail_descr) throw std::runtime_error("no description");
  Json::Value d(Json::objectValue);
  d["raw"] = value;
  if (no_caption) return d;
  // Captions are looked up by the value's text form; a value without an entry uses that text as
  // its own caption.
  auto it = captions.find(host::py_str(value));
  d["caption"] = it != captions.end() ? it->second : host::py_str(value);
  return d;
}

Json::Value TestSensor::apply_view_dict(const Json::Value& nview) {
  std::lock_guard<std::mutex> lock(mu_);
  // A failure leaves last_applied at the previous view.
  if (fail_apply) throw std::runtime_error("apply failed");
  last_applied = nview;
  return nview.isObject() && nview.isMember("answer") ? nview["answer"] : Json::Value(true);
}

std::vector<SensorPtr> TestSensor::get_device_sensors() {
  if (!is_device) return host::SensorView::get_device_sensors();
  std::vector<SensorPtr> out;
  // Sensors that no longer exist are skipped, so the list may be shorter than device_sensors.
  for (const auto& w : device_sensors)
    if (SensorPtr s = w.lock()) out.push_back(s);
  return out;
}

void TestSensor::remove_device() {
  if (!is_device) host::SensorView::remove_device();
  ++removes;
  if (fail_remove_device) throw std::runtime_error("device removal failed");
}

void TestSensor::immidiate_update() { ++updates; }

Json::Value TestSensor::is_battery_present() { return battery; }

void register_test_class(host::SensorRegistry& reg, const std::string& name,
                         const std::string& description, bool fail) {
  reg.register_class(
      name, description,
      [name, fail](ConfigAccess& conf, SensorHub& hub,
                   const std::optional<std::string>& id) -> SensorPtr {
        // Thrown when a sensor is built, not when the class is registered, so registering a
        // failing class succeeds.
        if (fail) throw std::runtime_error("constructor of " + name + " failed");
        // Without an id, one is made from the class name, such as "new-SensorTest".
        std::string sid = id.value_or("new-" + name);
        Json::Value rec = conf.read_config({"sensors", sid}, true);
        if (rec.isNull()) rec = conf.read_config({"sensors", sid});
        std::string alias = rec.isObject() && rec["alias"].isString() ? rec["alias"].asString() : "NON";
        Json::Value group = rec.isObject() && rec.isMember("group") ? rec["group"] : Json::Value("");
        return std::make_shared<TestSensor>(name, sid, alias, group, &hub);
      });
}

Json::Value record(const std::string& cls, const std::string& alias, const std::string& group) {
  Json::Value r(Json::objectValue);
  r["sensor_class"] = cls;
  r["alias"] = alias;
  r["group"] = group;
  return r;
}

}  // namespace sentrel::testing
