/*
 * Turns a reading into the state of a value range, damping changes near a border with the help of
 * recent readings. get_value() fills the cache and process_state() consults it, so a reading must
 * be fetched before it is classified if hysteresis is to take it into account. process_state()
 * first decides which number counts, the given one or an earlier one, and classify() then looks
 * that number up in the table. The private helpers take no lock themselves and rely on
 * process_state() holding the mutex.
 */
#include "sensors/templates/analog_states.h"

#include <cmath>
#include <limits>
#include <map>

#include "base/pyvalue.h"

namespace sensors {

namespace {

// Bounds are stored as texts so that open ends can be written as "-inf" and "+inf", which
// classify() also compares as texts.
Json::Value range_entry(const char* lo, const char* hi, const char* state, const char* caption) {
  Json::Value e(Json::objectValue);
  e["ValueMin"] = lo;
  e["ValueMax"] = hi;
  e["state"] = state;
  e["caption"] = caption;
  e["flag"] = 0;
  return e;
}

std::string floats_text(const std::vector<double>& v) {
  Json::Value a(Json::arrayValue);
  for (double d : v) a.append(d);
  return host::py_repr(a);
}

// Other texts are not caught here: "21.5" is parsed as a number later, while "abc" makes
// to_float() throw and ends as "none".
bool is_no_number(const Json::Value& v) {
  if (v.isNull()) return true;
  if (!v.isString()) return false;
  const std::string s = v.asString();
  return s == "offline" || s == "n/a" || s.empty();
}

}  // namespace

// Built once on first use, which C++ makes thread-safe for a local static, and valid until the
// program ends. The ranges are nested, so 45 lies in three of them and the narrowest, 5..60,
// decides.
const Json::Value& AnalogStates::default_states() {
  static const Json::Value table = [] {
    Json::Value t(Json::arrayValue);
    t.append(range_entry("20.0", "40.0", "norm", "normal"));
    t.append(range_entry("5.0", "60.0", "almin", "deviation"));
    t.append(range_entry("-40.0", "100.0", "almaj", "limit"));
    t.append(range_entry("-inf", "+inf", "offline", "out-of-bound"));
    return t;
  }();
  return table;
}

const Json::Value& AnalogStates::state_template() {
  static const Json::Value tpl = [] {
    Json::Value t(Json::objectValue);
    t["ValueMin"] = "Value of minimal boundary";
    t["ValueMax"] = "Value of maximal boundary";
    t["state"] = "State of ADC";
    t["caption"] = "Caption of state";
    return t;
  }();
  return tpl;
}

double AnalogStates::to_float(const Json::Value& v) {
  // A bound missing from a range entry reads as null, so it ends here as an exception instead of
  // passing for a number.
  if (v.isNull()) throw host::ValueError("float() argument is None");
  return host::py_float(v);
}

AnalogStates::AnalogStates(std::string id, host::log::Logger* logger)
    : id_(std::move(id)),
      logger_(logger),
      states_(std::make_shared<const Json::Value>(default_states())) {}

void AnalogStates::set_id(std::string id) {
  std::lock_guard<std::mutex> g(mu_);
  id_ = std::move(id);
}

void AnalogStates::set_logger(host::log::Logger* logger) {
  std::lock_guard<std::mutex> g(mu_);
  logger_ = logger;
}

std::shared_ptr<const Json::Value> AnalogStates::states() const {
  std::lock_guard<std::mutex> g(mu_);
  return states_;
}

// The new table is complete before the lock is taken and only the pointer is swapped. A caller
// still holding the old pointer keeps an unchanged table.
void AnalogStates::set_states(Json::Value table) {
  auto t = std::make_shared<const Json::Value>(std::move(table));
  std::lock_guard<std::mutex> g(mu_);
  states_ = std::move(t);
}

// Stored unchecked. A value that is no number shows only in process_state(), which then logs the
// failure and gives "none".
void AnalogStates::set_hysteresis(const Json::Value& h) {
  std::lock_guard<std::mutex> g(mu_);
  hysteresis_ = h;
}

void AnalogStates::set_global_hysteresis(const Json::Value& gh) {
  std::lock_guard<std::mutex> g(mu_);
  global_hysteresis_ = gh;
}

Json::Value AnalogStates::hysteresis() const {
  std::lock_guard<std::mutex> g(mu_);
  return hysteresis_;
}

Json::Value AnalogStates::global_hysteresis() const {
  std::lock_guard<std::mutex> g(mu_);
  return global_hysteresis_;
}

Json::Value AnalogStates::convert_value(const Json::Value& value) {
  try {
    if (host::py_int(value) == -2147483648LL) return Json::Value("offline");
  } catch (const std::exception&) {
    // Not an integer: the reading stays as it is.
  }
  return value;
}

Json::Value AnalogStates::get_value(const std::function<Json::Value()>& get_value_method) {
  // Called before locking, so a slow device read does not hold up process_state(), and an
  // exception leaves the cache untouched.
  Json::Value v = get_value_method();
  std::lock_guard<std::mutex> g(mu_);
  // An "offline" entry makes the cache unusable for hysteresis until eight newer readings have
  // pushed it out.
  value_cache_.push_back(convert_value(v));
  while (value_cache_.size() > VALUE_CACHE_SIZE) value_cache_.erase(value_cache_.begin());
  return v;
}

std::vector<Json::Value> AnalogStates::value_cache() const {
  std::lock_guard<std::mutex> g(mu_);
  return value_cache_;
}

std::optional<Json::Value> AnalogStates::last_non_hysteresis() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_non_hysteresis_;
}

void AnalogStates::push_cache_for_test(const Json::Value& v) {
  // Goes through get_value() so that marker conversion and the size limit apply here too.
  get_value([&v] { return v; });
}

// Rebuilds the numeric copy of the cache and tells whether it may be used. On false the copy still
// holds older numbers, so the border helpers must only run after true. The debug line is written
// before the rebuild and shows the previous numbers.
bool AnalogStates::is_cache_float() {
  HOST_LOG_DEBUG(*logger_, "Analog sensor id '" + id_ + "' - cache:" + floats_text(float_cache_));
  if (value_cache_.empty()) return false;
  std::vector<double> floats;
  floats.reserve(value_cache_.size());
  try {
    for (const auto& v : value_cache_) floats.push_back(to_float(v));
  } catch (const std::exception&) {
    return false;
  }
  float_cache_ = std::move(floats);
  return true;
}

// Returns the border that the cached readings do not all lie strictly on one side of; a reading
// equal to a border counts as crossing it. The lower border is tested first: for 20..40, readings
// 19 and 21 give 20, 39 and 41 give 40, and 19 and 41 give 20. Finite readings never cross an
// infinite bound.
std::optional<double> AnalogStates::cache_cross_borders(double thA, double thB) const {
  bool all_above_a = true, all_below_a = true, all_above_b = true, all_below_b = true;
  for (double f : float_cache_) {
    all_above_a = all_above_a && f > thA;
    all_below_a = all_below_a && f < thA;
    all_above_b = all_above_b && f > thB;
    all_below_b = all_below_b && f < thB;
  }
  if (!all_above_a && !all_below_a) return thA;
  if (all_above_b || all_below_b) return std::nullopt;
  return thB;
}

// Searches from the newest reading back, so the latest one clearly outside the band wins. A
// reading exactly on the band's edge counts as inside.
std::optional<double> AnalogStates::cache_break_borders(double thA, double thB) const {
  for (auto it = float_cache_.rbegin(); it != float_cache_.rend(); ++it) {
    if (*it < thA || *it > thB) return *it;
  }
  return std::nullopt;
}

Json::Value AnalogStates::classify(const Json::Value& value, const Json::Value& table,
                                   bool full_form) {
  if (is_no_number(value)) {
    if (!full_form) return Json::Value("offline");
    for (const auto& e : table) {
      const Json::Value& lo = e["ValueMin"];
      const Json::Value& hi = e["ValueMax"];
      // The bounds must be exactly these texts; if no entry has them, the full form is an empty
      // map.
      if (lo.isString() && lo.asString() == "-inf" && hi.isString() && hi.asString() == "+inf")
        return e;
    }
    return Json::Value(Json::objectValue);
  }
  const double f = to_float(value);
  HOST_LOG_DEBUG(*logger_, "Analog sensor id '" + id_ + "' - test states '" + host::py_repr(table) +
                               "' for value " + host::py_str(Json::Value(f)));
  // Width -> candidate; a later entry of the same width replaces an earlier one.
  std::map<double, Json::Value> candidates;
  for (const auto& e : table) {
    if (!e.isObject()) throw host::ValueError("range entry is not a map");
    const double lo = to_float(e["ValueMin"]);
    const double hi = to_float(e["ValueMax"]);
    if (f >= lo && f <= hi) {
      if (!e.isMember("state")) throw host::ValueError("range entry without state");
      double width = std::fabs(hi - lo);
      // Two equal infinities subtract to NaN, which cannot be ordered as a map key.
      if (std::isnan(width)) width = std::numeric_limits<double>::infinity();
      candidates[width] = full_form ? e : e["state"];
    }
  }
  if (logger_->debug_text_wanted()) {
    std::string text;
    for (const auto& [w, c] : candidates) {
      if (!text.empty()) text += ", ";
      text += host::py_str(Json::Value(w)) + ": " + host::py_repr(c);
    }
    logger_->debug("Analog sensor id '" + id_ + "' - result states : {" + text + "}");
  }
  // Reached when the table has no range open at both ends, or for NaN, which fails every
  // comparison. process_state() turns the exception into its failure result.
  if (candidates.empty()) throw host::ValueError("value " + host::py_str(value) + " is in no range");
  // The map is sorted by width, so its first entry is the narrowest: for 45 in the default table
  // the keys are 55, 140 and infinity, giving "almin".
  Json::Value result = candidates.begin()->second;
  HOST_LOG_DEBUG(*logger_, "Analog sensor id '" + id_ + "' - select state : " + host::py_repr(result));
  return result;
}

Json::Value AnalogStates::process_state(const Json::Value& value_in, bool full_form) {
  // Held to the end, and the mutex is not recursive, so the code below reads the members directly;
  // calling hysteresis() or states() here would deadlock.
  std::lock_guard<std::mutex> g(mu_);
  Json::Value value = value_in;
  const std::shared_ptr<const Json::Value> table = states_;
  try {
    bool use_hysteresis;
    // False is tested before the conversion because it switches hysteresis off even with a global
    // setting, whereas 0.0 hands the decision to the global one.
    if (hysteresis_.isBool() && !hysteresis_.asBool()) {
      use_hysteresis = false;
    } else if (to_float(hysteresis_) != 0.0) {
      use_hysteresis = true;
    } else {
      // No global setting in the configuration means no hysteresis.
      use_hysteresis = !global_hysteresis_.isNull() && to_float(global_hysteresis_) != 0.0;
    }

    if (use_hysteresis && is_cache_float()) {
      HOST_LOG_DEBUG(*logger_, "Analog sensor id '" + id_ + "' - test states '" + host::py_repr(*table) +
                                   "' for value " + host::py_str(value) + " with hysteresis.");
      std::vector<double> crossed;
      for (const auto& e : *table) {
        auto b = cache_cross_borders(to_float(e["ValueMin"]), to_float(e["ValueMax"]));
        if (b) crossed.push_back(*b);
      }
      HOST_LOG_DEBUG(*logger_, "Analog sensor id '" + id_ + "' - cross borders " + floats_text(crossed));
      // Readings that cross several borders, such as 4 and 21 crossing both 5 and 20, are a real
      // jump, so the given reading is classified directly.
      if (crossed.size() == 1) {
        const double b = crossed[0];
        const double own = to_float(hysteresis_);
        // The global percentage is taken of the border's magnitude, so the band keeps
        // its lower limit below its upper one also for borders below zero.
        const double d = own != 0.0 ? own : std::fabs(b * to_float(global_hysteresis_)) / 200.0;
        const double hyst_min = b - d, hyst_max = b + d;
        // With that band and cached readings 19 then 20.5, the newest is inside and is passed
        // over, so 19 decides and the state stays "almin".
        auto brk = cache_break_borders(hyst_min, hyst_max);
        if (brk) {
          HOST_LOG_DEBUG(*logger_, "Analog sensor id '" + id_ +
                                       "' - break-through-border value detected: " +
                                       host::py_str(Json::Value(*brk)) + ", bounds: " +
                                       floats_text({hyst_min, hyst_max}));
          value = *brk;
        } else if (last_non_hysteresis_) {
          HOST_LOG_DEBUG(*logger_, "Analog sensor id '" + id_ +
                                       "' - selecting last non-hysteresis value: " +
                                       host::py_str(*last_non_hysteresis_));
          // Taken when the whole cache is inside the band. If 19.9 was classified first and 20.1
          // follows, the remembered 19.9 is used again and the state does not flip to "norm".
          value = *last_non_hysteresis_;
        }
        // With no reading classified without hysteresis yet, the reading decides.
      } else {
        last_non_hysteresis_ = value;
      }
    } else if (!use_hysteresis) {
      // Skipped when hysteresis is on but the cache is empty or holds a non-number; the remembered
      // reading then stays as it was.
      last_non_hysteresis_ = value;
    }
    return classify(value, *table, full_form);
  } catch (const std::exception&) {
    // Logs the number being classified, which may be a cached or remembered one instead of the
    // argument.
    logger_->exception("Exception while processing analog state for sensor id '" + id_ +
                       "' value = '" + host::py_str(value) + "'");
  }
  return full_form ? Json::Value(Json::objectValue) : Json::Value("none");
}

}  // namespace sensors
