// Condition and trigger records of the operator's notification tools.
//
// A notification fires on a trigger and may be restricted by a state condition; the
// operator's tools hold both as these small records. Each record carries its arguments
// exactly as given (any value, unchecked), writes itself into a stored condition list with
// serialize() (its alias, then its constructor's arguments in order) and shows a one-line
// text form for the console. Records check and evaluate nothing: the notification service
// evaluates the stored form.
//
// The one rule tying the three sides together: a record's stored list is its ALIAS()
// followed by exactly its constructor's arguments, so the parser (notification_parser.h)
// rebuilds an equal record from what serialize() wrote. The parser reaches the constructors
// through condition_factories(), which checks only the number of arguments (and that
// composites get records, sensors values), as the records' constructors do.
//
// Records are plain values shared by reference (a record may sit in a composite and with its
// builder at once). Single-threaded: the operator's console thread.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace alerttool {

// A constructor called with a number of arguments it does not take.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConditionDataBase {
 public:
  virtual ~ConditionDataBase() = default;
  // The word that names the record's kind in a stored condition list ("" for the bases).
  virtual std::string ALIAS() const { return ""; }
  // A new stored condition list: the alias, then the arguments.
  virtual Json::Value serialize() const;
  // The console text.
  virtual std::string str() const = 0;
};

using Condition = std::shared_ptr<ConditionDataBase>;

class CompositeConditionDataBase : public ConditionDataBase {
 public:
  explicit CompositeConditionDataBase(std::vector<Condition> conditions = {})
      : conditions(std::move(conditions)) {}
  Json::Value serialize() const override;
  // "( A and B )"; "(  )" without sub-conditions.
  std::string str() const override;

  std::vector<Condition> conditions;
};

class AndConditionData : public CompositeConditionDataBase {
 public:
  using CompositeConditionDataBase::CompositeConditionDataBase;
  std::string ALIAS() const override { return "and"; }
};

class OrConditionData : public CompositeConditionDataBase {
 public:
  using CompositeConditionDataBase::CompositeConditionDataBase;
  std::string ALIAS() const override { return "or"; }
};

class SensorConditionDataBase : public ConditionDataBase {
 public:
  explicit SensorConditionDataBase(Json::Value sensor_alias,
                                   Json::Value sensor_attr_value = Json::Value(),
                                   Json::Value cmp_func = "==")
      : sensor_alias(std::move(sensor_alias)),
        sensor_attr_value(std::move(sensor_attr_value)),
        cmp_func(std::move(cmp_func)) {}
  // The word the text form shows for the compared attribute.
  virtual std::string ATTR() const { return ""; }
  Json::Value serialize() const override;
  // What the text form shows for sensor_attr_value: "Any" for null, else its text form.
  virtual std::string get_formated_attr() const;
  // "{alias} {attr} {cmp_func} {formatted value}"
  std::string str() const override;

  Json::Value sensor_alias;       // "CNT" for the controller
  Json::Value sensor_attr_value;  // null: any value or state
  Json::Value cmp_func;           // "==", "!=", "<", "<=", ">", ">="
};

class SensorStateConditionData : public SensorConditionDataBase {
 public:
  using SensorConditionDataBase::SensorConditionDataBase;
  std::string ALIAS() const override { return "sensor_state"; }
  std::string ATTR() const override { return "state"; }
  // The state name in upper case ("almaj" -> "ALMAJ"); "Any" for null.
  std::string get_formated_attr() const override;
};

class SensorValueConditionData : public SensorConditionDataBase {
 public:
  using SensorConditionDataBase::SensorConditionDataBase;
  std::string ALIAS() const override { return "sensor_value"; }
  std::string ATTR() const override { return "value"; }
};

class ControllerValueConditionData : public SensorConditionDataBase {
 public:
  explicit ControllerValueConditionData(Json::Value controller_state_value = Json::Value(),
                                        Json::Value cmp_func = "==")
      : SensorConditionDataBase("CNT", std::move(controller_state_value),
                                std::move(cmp_func)) {}
  std::string ALIAS() const override { return "controller_value"; }
  std::string ATTR() const override { return "state"; }
  // No sensor alias in the list: the reader supplies "CNT" itself.
  Json::Value serialize() const override;
  // The texts "0", "1", "2" as "off-guard", "on-guard", "alarm"; other values "unknown".
  std::string get_formated_attr() const override;
};

class AuthEventTrigger : public ConditionDataBase {
 public:
  explicit AuthEventTrigger(Json::Value success) : success(std::move(success)) {}
  std::string ALIAS() const override { return "auth"; }
  Json::Value serialize() const override;
  std::string str() const override;

  Json::Value success;
};

class BootEventTrigger : public ConditionDataBase {
 public:
  std::string ALIAS() const override { return "boot"; }
  std::string str() const override { return "controller boot"; }
};

class PeriodicUpdateTrigger : public ConditionDataBase {
 public:
  explicit PeriodicUpdateTrigger(Json::Value period) : period(std::move(period)) {}
  std::string ALIAS() const override { return "periodic"; }
  Json::Value serialize() const override;
  std::string str() const override;

  Json::Value period;  // seconds, held unchanged
};

// One positional constructor argument as the parser hands it over: a nested condition
// record (from a nested list) or a plain value.
struct ConditionArg {
  Condition condition;  // set for a nested list
  Json::Value value;    // otherwise
};

// A record class's constructor as the parser calls it: throws ArgumentError for a number
// (or kind) of arguments the constructor does not take.
using ConditionFactory = std::function<Condition(const std::vector<ConditionArg>&)>;

// Alias -> constructor, for the eight stored kinds ("or", "and", "sensor_state",
// "sensor_value", "controller_value", "auth", "boot", "periodic").
const std::map<std::string, ConditionFactory>& condition_factories();

}  // namespace alerttool
