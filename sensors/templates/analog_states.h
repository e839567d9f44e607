// AnalogStates: the range states of an analog sensor, with hysteresis.
//
// A reading gets the state of the narrowest range entry that holds it (both bounds
// included); a reading that is no number ("offline", "n/a", "", null) gets "offline";
// anything that cannot be worked out gives "none". Readings fetched through get_value()
// go into a cache of the newest VALUE_CACHE_SIZE readings. When hysteresis is on and the
// cached readings straddle exactly one range border, the state is that of the newest
// cached reading outside a band around the border, or else of the last reading that was
// classified without hysteresis (the reading itself when there was none yet).
//
// The band: the sensor's own hysteresis is an absolute distance on each side of the
// border; otherwise the global hysteresis is a percentage of the border's magnitude, half
// of it on each side. A missing (null) global hysteresis counts as none.
//
// A range entry is a map with the texts ValueMin and ValueMax ("-inf", "+inf" for open
// ends), state, caption and flag. The table is replaced whole (set_states), never changed
// in place, so a state computation always sees one table.
//
// Thread-safe: one lock per object serialises get_value() and process_state(). Failures
// of the state computation are logged with the "Exception while processing analog state"
// line and give "none" (or an empty map in full form); nothing throws out of
// process_state(). get_value() passes on what the reading function throws.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"

namespace sensors {

class AnalogStates {
 public:
  static constexpr size_t VALUE_CACHE_SIZE = 8;

  // The default table: norm 20..40 inside almin 5..60 inside almaj -40..100 inside the
  // catch-all "offline".
  static const Json::Value& default_states();
  // Descriptions of the fields of a range entry, for the view layer.
  static const Json::Value& state_template();

  // Float parse of a bound or reading: numbers as they are, decimal texts, "-inf", "+inf";
  // throws host::ValueError for anything else.
  static double to_float(const Json::Value& v);

  // `id` and `logger` are used in log lines; the logger must outlive the object.
  AnalogStates(std::string id, host::log::Logger* logger);

  void set_id(std::string id);
  void set_logger(host::log::Logger* logger);

  // The table in use (the default until set_states()).
  std::shared_ptr<const Json::Value> states() const;
  void set_states(Json::Value table);

  // The sensor's own hysteresis (a number, or false for "never") and the global
  // percentage (a number, a number text or null).
  void set_hysteresis(const Json::Value& h);
  void set_global_hysteresis(const Json::Value& g);
  Json::Value hysteresis() const;
  Json::Value global_hysteresis() const;

  // Calls `get_value_method`, caches the reading (the raw offline marker as "offline")
  // and returns it unchanged.
  Json::Value get_value(const std::function<Json::Value()>& get_value_method);
  // The state name of `value`, or with `full_form` a copy of the matching range entry.
  Json::Value process_state(const Json::Value& value, bool full_form = false);

  // The raw offline marker -2147483648 (as number or text) becomes "offline".
  static Json::Value convert_value(const Json::Value& value);

  // For tests and diagnostics.
  std::vector<Json::Value> value_cache() const;
  std::optional<Json::Value> last_non_hysteresis() const;
  void push_cache_for_test(const Json::Value& v);

 private:
  bool is_cache_float();
  std::optional<double> cache_cross_borders(double thA, double thB) const;
  std::optional<double> cache_break_borders(double thA, double thB) const;
  Json::Value classify(const Json::Value& value, const Json::Value& table, bool full_form);

  mutable std::mutex mu_;
  std::string id_;
  host::log::Logger* logger_;
  std::shared_ptr<const Json::Value> states_;
  Json::Value hysteresis_{0.0};
  Json::Value global_hysteresis_;
  std::vector<Json::Value> value_cache_;
  std::vector<double> float_cache_;
  std::optional<Json::Value> last_non_hysteresis_;
};

}  // namespace sensors
