/*
 * Gives analog sensors their states: a reading is passed to states_, which derives the state from
 * its range table and hysteresis, and the pair of value and state goes to the sensor hub.
 * on_init() has to run first, because it gives states_ the real id and the global hysteresis and
 * subscribes to configuration changes. After that, on_config_change_done() keeps the global
 * hysteresis current, while the sensor's own hysteresis is handed over again before each
 * evaluation. process_new_view() swaps the range table only after the whole new table has passed
 * its checks.
 */
#include "sensors/templates/analog_sensor_base.h"

#include <cmath>

#include "sentrel/events.h"
#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace sensors {

namespace {

std::mutex g_global_mu;
// Shared by all analog sensors in the process. Null means that no value has been read yet.
Json::Value g_global_hysteresis;  // guarded by g_global_mu

constexpr const char* kConfigSource = "ConfigStore";
constexpr const char* kConfigEvent = "EventConfigChangeDone";

}  // namespace

const sentrel::ConfigPath AnalogSensorBase::GLOBAL_HYSTERESIS_PATH{"system", "hysteresis"};

// The id is unknown until init(), so states_ starts with the placeholder kNoId and on_init()
// replaces it.
AnalogSensorBase::AnalogSensorBase(sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                                   std::function<Json::Value()> get_value,
                                   std::string view_name_)
    : BaseSensor(c, h, std::move(view_name_)),
      get_value_method_(std::move(get_value)),
      states_(kNoId, &host::log::get_logger("analogtpl")) {}

AnalogSensorBase::~AnalogSensorBase() = default;

Json::Value AnalogSensorBase::class_global_hysteresis() {
  std::lock_guard<std::mutex> g(g_global_mu);
  return g_global_hysteresis;
}

// Makes the next on_init() read the setting again; sensors already built keep the value they
// passed to states_.
void AnalogSensorBase::reset_class_global_hysteresis() {
  std::lock_guard<std::mutex> g(g_global_mu);
  g_global_hysteresis = Json::Value();
}

void AnalogSensorBase::on_init() {
  auto& log = host::log::get_logger("analogtpl");
  set_logger(log);
  states_.set_id(id());
  states_.set_logger(&log);
  log.info("Created analog sensor id '" + id() + "'");
  subscribe_config_changes();
  Json::Value global;
  {
    std::lock_guard<std::mutex> g(g_global_mu);
    // Read once and reused by later sensors, with the lock held so that two sensors being created
    // do not both read it. A setting that is itself null is read again each time.
    if (g_global_hysteresis.isNull())
      g_global_hysteresis = confstore.read_config(GLOBAL_HYSTERESIS_PATH);
    global = g_global_hysteresis;
  }
  states_.set_global_hysteresis(global);
}

sentrel::Handler AnalogSensorBase::config_handler() {
  // The handler holds only a weak pointer, so a subscription does not keep the sensor alive, and a
  // message that arrives after its end returns null. weak_from_this() needs an owning shared_ptr,
  // so this cannot be called from the constructor.
  std::weak_ptr<sentrel::Sensor> weak = weak_from_this();
  return sentrel::make_handler(this, "AnalogSensorBase.on_config_change_done",
                               [weak](sentrel::Message& m) -> Json::Value {
                                 auto self =
                                     std::dynamic_pointer_cast<AnalogSensorBase>(weak.lock());
                                 if (!self) return Json::Value();
                                 return self->on_config_change_done(m);
                               });
}

void AnalogSensorBase::subscribe_config_changes() {
  sensorhub.subscribe(kConfigSource, kConfigEvent, config_handler());
}

void AnalogSensorBase::unsubscribe_config_changes() {
  sensorhub.queue_event.unsubscribe(kConfigSource, kConfigEvent, config_handler());
}

void AnalogSensorBase::start() {
  // on_init() has subscribed already; repeating it here restores the subscription after a stop(),
  // which removes it.
  subscribe_config_changes();
  BaseSensor::start();
}

void AnalogSensorBase::stop() {
  unsubscribe_config_changes();
  BaseSensor::stop();
}

void AnalogSensorBase::delete_() {
  unsubscribe_config_changes();
  BaseSensor::delete_();
}

Json::Value AnalogSensorBase::get_value() { return states_.get_value(get_value_method_); }

Json::Value AnalogSensorBase::process_state(const Json::Value& value, bool full_form) {
  // Copied before each evaluation so that a changed "hysteresis" attribute applies from the next
  // value on.
  states_.set_hysteresis(get_attr("hysteresis"));
  return states_.process_state(value, full_form);
}

void AnalogSensorBase::put_value(const Json::Value& value, bool default_,
                                 std::optional<int> priority) {
  const std::string sid = id();
  HOST_LOG_DEBUG(logger(), "Analog sensor id '" + sid + "' put value " + host::py_str(value));
  // The first value after the flag is set goes out as a default, whatever the caller passed. The
  // flag is cleared before the attempt, so a failed put uses it up too.
  if (consider_val_default()) {
    default_ = true;
    set_consider_val_default(false);
  }
  try {
    Json::Value state = process_state(value);
    // Evaluation and delivery share one try block: if the state cannot be computed, nothing is
    // sent, and the caller sees only the log entry.
    sensorhub.put_value_pair(sid, sentrel::ValuePair(value, state), default_, priority);
  } catch (...) {
    logger().exception("Exception while put analog value for sensor id '" + sid + "'");
  }
}

// Returns true if the table was adopted and false if its ranges were refused; a view without a
// "states" array throws instead. Refusal leaves the previous table in force.
Json::Value AnalogSensorBase::process_new_view(const Json::Value& nview) {
  if (!nview.isObject() || !nview.isMember("states") || !nview["states"].isArray())
    throw std::invalid_argument("the view has no list of states");
  const Json::Value& table = nview["states"];
  bool all_float = true, got_inf_range = false, too_much_inf_ranges = false;
  for (const Json::Value& e : table) {
    double lo = 0, hi = 0;
    bool ok = e.isObject();
    try {
      if (ok) lo = AnalogStates::to_float(e["ValueMin"]);
    } catch (const std::exception&) {
      ok = false;
    }
    try {
      if (ok) hi = AnalogStates::to_float(e["ValueMax"]);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      // Checking goes on after a bad row so that the warning can list every kind of problem found.
      all_float = false;
      continue;
    }
    // Exactly one row must run from -inf to +inf, and the others must be finite. Rows [-inf,
    // +inf], [0, 10] and [10, 20] pass; changing the last to [20, +inf] sets too_much_inf_ranges,
    // as does a second [-inf, +inf].
    const bool lo_inf = std::isinf(lo) && lo < 0, hi_inf = std::isinf(hi) && hi > 0;
    if (lo_inf && hi_inf) {
      if (got_inf_range) too_much_inf_ranges = true;
      got_inf_range = true;
    } else if (lo_inf || hi_inf) {
      too_much_inf_ranges = true;
    }
  }
  if (!all_float || !got_inf_range || too_much_inf_ranges) {
    logger().warning("The range table of sensor id '" + id() + "' is not adopted: " +
                   std::string(!all_float ? "Not all values are float-point convertable. " : "") +
                       (!got_inf_range ? "No range [-inf...+inf]. " : "") +
                       (too_much_inf_ranges ? "Too much infinite ranges (only one range "
                                              "[-inf...+inf] acceptable). "
                                            : ""));
    return false;
  }
  states_.set_states(table);
  return true;
}

Json::Value AnalogSensorBase::on_config_change_done(sentrel::Message& event) {
  // The cast is to a reference, so an event of another type throws std::bad_cast.
  auto& done = dynamic_cast<sentrel::EventConfigChangeDone&>(event);
  HOST_LOG_DEBUG(logger(), "Analog sensors configuration change done event " + host::py_repr(done.path));
  for (const Json::Value& rec : done.path) {
    if (!rec.isObject() || !rec.isMember("path"))
      throw std::invalid_argument("change record without a path");
    const Json::Value& p = rec["path"];
    // Only a path of the same length can match, so ["system", "hysteresis", "x"] is passed over
    // before its elements are compared.
    if (!p.isArray() || p.size() != GLOBAL_HYSTERESIS_PATH.size()) continue;
    bool match = true;
    for (Json::ArrayIndex i = 0; i < p.size(); ++i)
      match = match && p[i] == GLOBAL_HYSTERESIS_PATH[i];
    if (!match) continue;
    // A removed setting means no global hysteresis from now on.
    Json::Value nv = rec.isMember("new_value") ? rec["new_value"] : Json::Value();
    states_.set_global_hysteresis(nv);
    HOST_LOG_DEBUG(logger(), "Analog sensors configuration change accepted, new global hysteresis " +
                                 host::py_str(nv));
    // The first matching record decides; later ones in the same event are not examined.
    break;
  }
  return Json::Value();
}

}  // namespace sensors
