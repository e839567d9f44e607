/*
 * Polls the 1-Wire bus through an external listing tool and creates sensors for devices the sensor
 * hub does not know yet. start() reads the "1w" node and runs monitor_loop() on a single thread;
 * while the node is enabled, each round lists the bus, picks out the device ids, and either finds
 * a sensor for an id or adds one. `mu_` guards the configuration copy and the mark that the thread
 * has ended, and pairs with the condition variable that lets stop() cut the wait between rounds
 * short.
 */
#include "services/onewire/onewire_monitor.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "sensors/OneWire/onewire_sensor.h"
#include "sensors/OneWire/ow_tools.h"
#include "base/pattern.h"
#include "base/pyvalue.h"
#include "sentrel/sensor_classes.h"
#include "sensors/OneWire/sensor_w1.h"
#include "sentrel/sensorhub.h"

namespace services {

namespace {

// Fits the aliases that w1_add_device() builds: "OW28.007" gives idx "007".
const char* const kAliasIndexPattern = "OW\\w{2}\\.(?P<idx>\\d{3})";

std::string lines_text(const std::vector<std::string>& lines) {
  std::string t = "[";
  for (const auto& l : lines) t += (t.size() > 1 ? ", '" : "'") + l + "'";
  return t + "]";
}

}  // namespace

ServiceOneWireMonitor::ServiceOneWireMonitor(host::ServiceManager& sm)
    : ServiceOneWireMonitor(sm, Settings()) {}

ServiceOneWireMonitor::ServiceOneWireMonitor(host::ServiceManager& sm, Settings settings)
    : SensitivityPathService(sm, {{"1w"}}),
      settings_(std::move(settings)),
      logger_(host::log::get_logger("onewirewatch")) {
  logger_.info("Creating OneWire service class...");
}

// The monitor thread uses this object, so it must be joined before the members go.
ServiceOneWireMonitor::~ServiceOneWireMonitor() { stop(); }

void ServiceOneWireMonitor::update_config() {
  // Read before the lock is taken, so the monitor thread is held up only for the move.
  Json::Value c = serviceman.sensman->confstore.read_config(PATH[0]);
  std::lock_guard<std::mutex> g(mu_);
  config_ = std::move(c);
}

void ServiceOneWireMonitor::on_config_path_change_done(sentrel::EventConfigChangeDone&) {
  HOST_LOG_DEBUG(logger_, "configuration change");
}

void ServiceOneWireMonitor::start() {
  running_ = true;
  logger_.info("Start OneWire service: run monitor thread...");
  update_config();
  SensitivityPathService::start();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (thread_.joinable() && !thread_done_) return;  // one monitor thread per service
  }
  thread_.join();  // a thread that ended by itself
  {
    std::lock_guard<std::mutex> g(mu_);
    // Cleared before the new thread starts; done afterwards, it could wipe out the mark of a
    // thread that ended at once.
    thread_done_ = false;
  }
  thread_ = host::SmallThread([this] { monitor_loop(); });
}

void ServiceOneWireMonitor::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under the lock so that the change cannot fall between the waiting thread's check and its
    // sleep, where the notification would be lost and stop() would wait out the whole delay.
    running_ = false;
  }
  cv_.notify_all();
  // Joined without `mu_`, which the thread needs to leave its wait and to mark its end. A bus
  // search under way is finished first.
  thread_.join();
  SensitivityPathService::stop();
}

void ServiceOneWireMonitor::monitor_loop() {
  logger_.info("Running OneWire bus monitor...");
  for (;;) {
    if (!running_) {
      logger_.info("Running OneWire bus over.");
      break;
    }
    Json::Value enabled;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Without the node or its key there is nothing to follow: the thread ends, and the
      // next start() reads the node again.
      if (!config_.isObject() || !config_.isMember("enabled")) break;
      // Copied so that the search runs without the lock and does not block stop() or
      // update_config().
      enabled = config_["enabled"];
    }
    if (host::py_truth(enabled)) {
      try {
        w1_search_devices();
      } catch (...) {
        // A failed search costs one round only; the thread goes on to the next.
        logger_.exception("Exception while monitor OneWire bus...");
      }
    }
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, settings_.monitor_delay, [this] { return !running_; });
  }
  std::lock_guard<std::mutex> g(mu_);
  // Both ways out of the loop come here with `mu_` released. The mark lets start() join this
  // thread and run a new one.
  thread_done_ = true;
}

// Returns the device names found in the tool's output, one per line of a known family: "/28.FF12/"
// gives "28.FF12", and so does "/28.FF12" without the closing slash.
std::vector<std::string> ServiceOneWireMonitor::filter_listing(const std::string& out) {
  const std::string families = std::string(W1_CHIP_FAMILY_CODE_STRING_DS2438) + ".|" +
                               W1_CHIP_FAMILY_CODE_STRING_DS2413 + ".|" +
                               W1_CHIP_FAMILY_CODE_STRING_18B20 + ".";
  std::vector<std::string> ids;
  size_t start = 0;
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // One past the size ends the loop after the last line; an empty line after a final newline
    // matches no family and is skipped.
    start = nl == std::string::npos ? out.size() + 1 : nl + 1;
    if (!host::search(families, line)) continue;
    // The text between the first and the second '/'.
    size_t a = line.find('/');
    if (a == std::string::npos) continue;
    size_t b = line.find('/', a + 1);
    std::string name = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (!name.empty()) ids.push_back(name);
  }
  return ids;
}

void ServiceOneWireMonitor::w1_search_devices() {
  onewire::ToolResult r = onewire::run_tool(settings_.cmd_owdir, {}, settings_.tool_limit);
  const std::vector<std::string> lines = filter_listing(r.out);
  HOST_LOG_DEBUG(logger_, "OneWire service: current bus state: " + lines_text(lines));
  std::string owid;
  // The try block encloses the whole loop, so a failure on one device leaves the rest of the list
  // to the next round. `owid` is declared outside it for the log text to name that device.
  try {
    for (const auto& line : lines) {
      owid = line.substr(0, LEN_DEVICE_ID - 1);
      if (!sensor_registered(owid)) w1_add_device(owid);
    }
  } catch (...) {
    logger_.exception("OneWire service exception while try to add new sensor with owid '" + owid + "'");
  }
}

// Says whether a sensor already stands for the device, and may change one: when the stored id is
// only a pattern or prefix that fits, that sensor is given the full id and counts as the device's
// own.
bool ServiceOneWireMonitor::sensor_registered(const std::string& owid) {
  sentrel::SensorHub& hub = *serviceman.sensman;
  const Json::Value views = hub.get_all_sensors_views();
  for (const std::string& sid : views.getMemberNames()) {
    try {
      const Json::Value& view = views[sid];
      if (!view.isObject() || !view["iface_spec"].isObject()) continue;
      const Json::Value& stored = view["iface_spec"]["owid"];
      if (!stored.isString()) continue;
      // The stored id may be a pattern (or a prefix) that the device's id fits.
      if (!host::match_start(stored.asString(), owid, host::kCallerLimits)) continue;
      if (stored.asString() == owid) return true;
      auto sensor = std::dynamic_pointer_cast<sensors::OneWireSensor>(hub.get_sensor_by_id(sid));
      if (!sensor) continue;
      sensor->set_owid(owid);
      return true;
    } catch (...) {
      // A view that does not suit the test is passed over.
    }
  }
  return false;
}

std::vector<std::string> ServiceOneWireMonitor::get_free_indexes() {
  std::vector<std::string> free;
  for (int i = 1; i <= 255; ++i) free.push_back(std::to_string(i));
  const Json::Value views = serviceman.sensman->get_all_sensors_views();
  for (const std::string& sid : views.getMemberNames()) {
    try {
      const Json::Value& alias = views[sid]["alias"];
      if (!alias.isString()) continue;
      auto m = host::find_match(kAliasIndexPattern, alias.asString(), host::Anchor::kStart);
      if (!m || !m->group("idx")) continue;
      // Going through a number drops leading zeros, so "007" becomes "7" and is found in the list.
      // Numbers are shared by all families: OW28.001 uses up 1 for the others too. One outside 1
      // to 255 removes nothing.
      const std::string idx = std::to_string(std::stoi(*m->group("idx")));
      auto it = std::find(free.begin(), free.end(), idx);
      if (it != free.end()) free.erase(it);
    } catch (...) {
    }
  }
  return free;
}

// Returns a sensor only when the alias turns out to be taken; after a successful addition the
// result is null, as it is for a family with no class here. Throws when no number is free or the
// class cannot be made.
sentrel::SensorPtr ServiceOneWireMonitor::w1_add_device(const std::string& owid) {
  logger_.info("OneWire service: adding new sensor with owid '" + owid + "'");
  const std::vector<std::string> free = get_free_indexes();
  if (free.empty()) throw std::runtime_error("no free alias number for a 1-Wire sensor");
  char num[8];
  // The lowest free number, padded to three digits: "7" becomes "007", and an id beginning "28."
  // then gets the alias "OW28.007".
  std::snprintf(num, sizeof num, "%03d", std::stoi(free.front()));
  const std::string alias = "OW" + owid.substr(0, 3) + num;

  sentrel::SensorHub& hub = *serviceman.sensman;
  try {
    // The lookup throws when nobody holds the alias, so the catch below is the usual way on.
    sentrel::SensorPtr holder = hub.get_sensor_by_alias(alias);
    logger_.warning("OneWire service: try to add new sensor with owid '" + owid +
                    "', but it allready in config");
    return holder;
  } catch (...) {
    // No sensor holds the alias.
  }

  std::string cls, name;
  if (owid.find(std::string(W1_CHIP_FAMILY_CODE_STRING_DS2413) + ".") != std::string::npos) {
    cls = host::SensorW1relay::kClassName;
    name = "relay_" + owid;
  } else if (owid.find(std::string(W1_CHIP_FAMILY_CODE_STRING_18B20) + ".") != std::string::npos) {
    cls = host::SensorW1temperature::kClassName;
    name = "termo_" + owid;
  } else {
    return nullptr;
  }
  auto c = host::sensor_classes().find(cls);
  if (!c) throw std::runtime_error("sensor class '" + cls + "' is not registered");
  // This object serves to set the attributes and the name; the sensor that stays in use is loaded
  // by the hub at the end.
  auto sensor = std::dynamic_pointer_cast<sensors::BaseSensor>(
      c->factory(hub.confstore, hub, std::nullopt));
  if (!sensor) throw std::runtime_error("sensor class '" + cls + "' made no sensor");
  sensor->set_attr("sensor_class", cls);
  sensor->set_attr("alias", alias);
  sensor->set_attr("owid", owid);
  host::rename_sensor(*sensor, name);
  // Copied after the rename and before the object is released, since the hub loads the sensor by
  // this id.
  const std::string id = sensor->id();
  sensor->stop();
  sensor->delete_();
  sensor.reset();
  hub.load_new_sensor(id, cls);
  return nullptr;
}

}  // namespace services
