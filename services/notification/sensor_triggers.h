// Sensor and controller triggers: each watches one sensor (by alias) and compares one of
// its attributes with a configured value.
//
//   SensorStateTrigger      "EventStateChange"; the state name, as text.
//   SensorValueTrigger      "EventValueChange"; the value as a number; fires only when
//                           the comparison turns true (or on the sensor's first event).
//   ControllerValueTrigger  "EventValueChange" of the sensor "CNT"; the text forms.
//
// Registration subscribes under the class name of the watched sensor (looked up once, by
// alias, through the sensor manager; a missing alias throws sentrel::SensorNotFound), so
// the handler sees the events of every sensor of that class and keeps those of its alias.
// A configured value that is absent (null) means "any": every event of the sensor fires.
//
// Comparison names: "==", "!=", "<", "<=", ">", ">="; another name logs "unknown compare
// function" at every comparison and gives no answer. Order of converted values: absent <
// numbers < texts; NaN equals nothing. A value text that is no number logs "could not
// convert string '{0}' to float " and compares as absent.
//
// verify(): the result recorded for the last event of the sensor; before the first one,
// the comparison on the sensor's current value pair (a failure logs "verify", false).
//
// Threads: event_callback() runs on the event consumer holding the service's update lock
// for the whole firing (an event of another sensor is dropped before it, see
// event_prefilter()); verify() may run on a periodic trigger's thread. `state` is an
// atomic tri-state.
#pragma once

#include <json/value.h>

#include <atomic>
#include <mutex>
#include <string>

#include "services/notification/notification_triggers.h"

namespace services {

class BaseSensorTrigger : public BaseEventTrigger {
 public:
  BaseSensorTrigger(ServiceNotification& s, std::string class_name, std::string sensor_alias,
                    Json::Value sensor_attr_value = Json::Value(), Json::Value cmp_func = "==");

  virtual Json::Value convert_value(const Json::Value& value) { return value; }
  // True or false; null when cmp_func is unknown. Conversion failures propagate.
  Json::Value cmp(const Json::Value& value);
  virtual Json::Value get_prev_state() { return Json::Value(); }
  void event_callback(sentrel::Message& event) override;
  // Common keys, then "sn" (the sender's view name, null without one), "sa", "sc".
  Json::Value get_event_vars(const sentrel::Message* event) override;
  virtual Json::Value get_sensor_attr_value() { return Json::Value(); }
  Json::Value verify() override;
  // The watched sensor's class name, looked up once.
  std::string get_event_sender() const override;
  // Keeps the events of this trigger's sensor (all of them while debug texts are wanted:
  // event_callback() logs each one it is given); the others of the watched class, most of
  // what a class with many triggers delivers, end there without the update lock.
  EventPrefilter event_prefilter() const override;
  std::string str() const override;

  // The recorded result: null (absent), true or false.
  Json::Value state() const;

  const std::string sensor_alias;
  const Json::Value sensor_attr_value;
  const Json::Value cmp_func;

 protected:
  // The event's `current` (EventStateChange or EventValueChange).
  static const Json::Value& current_of(const sentrel::Message& event);

 private:
  static constexpr int kAbsent = -1;
  std::atomic<int> state_{kAbsent};
  mutable std::mutex class_name_mu_;
  mutable std::string sensor_class_name_;
};

class SensorStateTrigger : public BaseSensorTrigger {
 public:
  SensorStateTrigger(ServiceNotification& s, std::string alias, Json::Value value = Json::Value(),
                     Json::Value cmp_func = "==")
      : BaseSensorTrigger(s, "SensorStateTrigger", std::move(alias), std::move(value),
                          std::move(cmp_func)) {}
  std::string event_name_constant() const override { return "EventStateChange"; }
  Json::Value get_sensor_attr_value() override;
  // "ss" the new state, "sv" the value.
  Json::Value get_event_vars(const sentrel::Message* event) override;
};

class SensorValueTrigger : public BaseSensorTrigger {
 public:
  SensorValueTrigger(ServiceNotification& s, std::string alias, Json::Value value = Json::Value(),
                     Json::Value cmp_func = "==")
      : SensorValueTrigger(s, "SensorValueTrigger", std::move(alias), std::move(value),
                           std::move(cmp_func)) {}
  std::string event_name_constant() const override { return "EventValueChange"; }
  Json::Value get_prev_state() override { return state(); }
  Json::Value get_sensor_attr_value() override;
  // "sv" the new value, "ss" the state.
  Json::Value get_event_vars(const sentrel::Message* event) override;
  // Numbers as doubles; a number text read as one (else logged, null); null or another
  // kind throws WrongType.
  Json::Value convert_value(const Json::Value& value) override;

 protected:
  SensorValueTrigger(ServiceNotification& s, std::string class_name, std::string alias,
                     Json::Value value, Json::Value cmp_func)
      : BaseSensorTrigger(s, std::move(class_name), std::move(alias), std::move(value),
                          std::move(cmp_func)) {}
};

class ControllerValueTrigger : public SensorValueTrigger {
 public:
  ControllerValueTrigger(ServiceNotification& s, Json::Value value = Json::Value(),
                         Json::Value cmp_func = "==")
      : SensorValueTrigger(s, "ControllerValueTrigger", "CNT", std::move(value),
                           std::move(cmp_func)) {}
  Json::Value get_prev_state() override { return Json::Value(); }
  Json::Value convert_value(const Json::Value& value) override;
};

}  // namespace services
