/*
 * Turns condition and trigger records into nested JSON arrays and into one-line text, and builds
 * records from parsed arguments. Writing starts from the base serialize(), which puts the virtual
 * ALIAS() first; derived classes append their fields, and composites recurse into their
 * sub-records. Reading goes the other way: condition_factories() maps the same alias to a function
 * that checks the arguments and calls the constructor. The two directions agree only while fields
 * are appended in the order of the constructor's parameters.
 */
#include "scripts/stuff/conditions.h"

#include <cctype>

#include "base/pyvalue.h"
#include "scripts/stuff/shown.h"

namespace alerttool {

// Used unchanged by records without arguments: a boot trigger is stored as ["boot"].
Json::Value ConditionDataBase::serialize() const {
  Json::Value list(Json::arrayValue);
  list.append(ALIAS());
  return list;
}

// Each sub-record becomes a nested array, for example ["or", ["boot"], ["auth", true]]. The
// pointers are followed without a test, so conditions must hold no null.
Json::Value CompositeConditionDataBase::serialize() const {
  Json::Value list = ConditionDataBase::serialize();
  for (const Condition& c : conditions) list.append(c->serialize());
  return list;
}

// The brackets are written at every level, so a nested composite keeps its grouping in the text.
// With one sub-condition no separator appears: "( A )".
std::string CompositeConditionDataBase::str() const {
  const std::string sep = " " + ALIAS() + " ";
  std::string inner;
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i) inner += sep;
    inner += conditions[i]->str();
  }
  return "( " + inner + " )";
}

Json::Value SensorConditionDataBase::serialize() const {
  Json::Value list = ConditionDataBase::serialize();
  list.append(sensor_alias);
  list.append(sensor_attr_value);
  list.append(cmp_func);
  return list;
}

std::string SensorConditionDataBase::get_formated_attr() const {
  if (sensor_attr_value.isNull()) return "Any";
  return host::py_str(sensor_attr_value);
}

// ATTR() and get_formated_attr() are virtual, so a subclass changes its wording through them and
// leaves the layout to this method.
std::string SensorConditionDataBase::str() const {
  return shown(sensor_alias) + " " + ATTR() + " " + shown(cmp_func) + " " +
         shown(get_formated_attr());
}

std::string SensorStateConditionData::get_formated_attr() const {
  if (sensor_attr_value.isNull()) return "Any";
  std::string text = host::py_str(sensor_attr_value);
  // Only texts are upper-cased; a number or boolean keeps its usual text form. The cast to
  // unsigned char is needed because toupper() is undefined for negative char values, such as bytes
  // of UTF-8 text where char is signed.
  if (sensor_attr_value.isString())
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Starts from ConditionDataBase::serialize() and bypasses the sensor version, which would add
// "CNT" as a first argument. The result is ["controller_value", "2", "=="]; with the alias there
// would be three arguments, and the factory accepts at most two.
Json::Value ControllerValueConditionData::serialize() const {
  Json::Value list = ConditionDataBase::serialize();
  list.append(sensor_attr_value);
  list.append(cmp_func);
  return list;
}

std::string ControllerValueConditionData::get_formated_attr() const {
  if (sensor_attr_value.isNull()) return "Any";
  // Codes match as texts only: the number 1 is not "1".
  if (sensor_attr_value.isString()) {
    const std::string code = sensor_attr_value.asString();
    if (code == "0") return "off-guard";
    if (code == "1") return "on-guard";
    if (code == "2") return "alarm";
  }
  return "unknown";
}

Json::Value AuthEventTrigger::serialize() const {
  Json::Value list = ConditionDataBase::serialize();
  list.append(success);
  return list;
}

// success may be any JSON value when it comes from a stored list, so its truth value is taken
// instead of reading it as a boolean.
std::string AuthEventTrigger::str() const {
  return host::py_truth(success) ? "successful authorization" : "unsuccessful authorization";
}

Json::Value PeriodicUpdateTrigger::serialize() const {
  Json::Value list = ConditionDataBase::serialize();
  list.append(period);
  return list;
}

std::string PeriodicUpdateTrigger::str() const {
  return "periodic update " + shown(period) + "sec";
}

namespace {

// Both bounds are inclusive, and the message shows a range only when they differ: a sensor state
// without arguments reports "SensorStateConditionData takes 1 to 3 arguments (0 given)".
void check_count(const std::string& cls, const std::vector<ConditionArg>& args, size_t min,
                 size_t max) {
  if (args.size() < min || args.size() > max)
    throw ArgumentError(cls + " takes " +
                        (min == max ? std::to_string(min)
                                    : std::to_string(min) + " to " + std::to_string(max)) +
                        " arguments (" + std::to_string(args.size()) + " given)");
}

// A value argument; a nested condition where a value is expected cannot be held.
Json::Value value_at(const std::string& cls, const std::vector<ConditionArg>& args, size_t i,
                     Json::Value fallback = Json::Value()) {
  // The fallback stands in for an argument left off the end. A null that was given explicitly is
  // kept as null.
  if (i >= args.size()) return fallback;
  if (args[i].condition) throw ArgumentError(cls + " takes no condition as argument " +
                                             std::to_string(i + 1));
  return args[i].value;
}

// The number of conditions is not limited, and none at all gives an empty composite. A null
// condition pointer marks a plain value, which is refused, so the composite built here never holds
// a null.
template <class Composite>
Condition make_composite(const std::vector<ConditionArg>& args) {
  std::vector<Condition> subs;
  for (const ConditionArg& a : args) {
    if (!a.condition) throw ArgumentError("a composite condition takes conditions only");
    subs.push_back(a.condition);
  }
  return std::make_shared<Composite>(std::move(subs));
}

// Only the alias is required. ["sensor_state", "BAT"] becomes BAT with a null value and "==",
// meaning any state; these fallbacks must stay equal to the constructor's defaults.
template <class Sensor>
Condition make_sensor(const std::string& cls, const std::vector<ConditionArg>& args) {
  check_count(cls, args, 1, 3);
  return std::make_shared<Sensor>(value_at(cls, args, 0), value_at(cls, args, 1),
                                  value_at(cls, args, 2, "=="));
}

}  // namespace

// The table is built on the first call and then kept, so the returned reference stays valid. Each
// key must equal the ALIAS() of the class its function builds, or stored lists of that kind can no
// longer be read back.
const std::map<std::string, ConditionFactory>& condition_factories() {
  static const std::map<std::string, ConditionFactory> table = {
      {"or", make_composite<OrConditionData>},
      {"and", make_composite<AndConditionData>},
      {"sensor_state",
       [](const std::vector<ConditionArg>& a) {
         return make_sensor<SensorStateConditionData>("SensorStateConditionData", a);
       }},
      {"sensor_value",
       [](const std::vector<ConditionArg>& a) {
         return make_sensor<SensorValueConditionData>("SensorValueConditionData", a);
       }},
      {"controller_value",
       [](const std::vector<ConditionArg>& a) -> Condition {
         const char* cls = "ControllerValueConditionData";
         // Zero to two arguments, one fewer than for other sensors, because the alias is not
         // stored.
         check_count(cls, a, 0, 2);
         return std::make_shared<ControllerValueConditionData>(value_at(cls, a, 0),
                                                               value_at(cls, a, 1, "=="));
       }},
      {"auth",
       [](const std::vector<ConditionArg>& a) -> Condition {
         check_count("AuthEventTrigger", a, 1, 1);
         return std::make_shared<AuthEventTrigger>(value_at("AuthEventTrigger", a, 0));
       }},
      {"boot",
       [](const std::vector<ConditionArg>& a) -> Condition {
         check_count("BootEventTrigger", a, 0, 0);
         return std::make_shared<BootEventTrigger>();
       }},
      {"periodic",
       [](const std::vector<ConditionArg>& a) -> Condition {
         check_count("PeriodicUpdateTrigger", a, 1, 1);
         return std::make_shared<PeriodicUpdateTrigger>(value_at("PeriodicUpdateTrigger", a, 0));
       }},
  };
  return table;
}

}  // namespace alerttool
