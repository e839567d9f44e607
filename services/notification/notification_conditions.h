// Conditions of the notification rules: the root of every condition and trigger, and the
// composites "and", "or" and "not" that join triggers and other composites into a tree.
//
// A composite used as a notification's trigger registers every trigger below it, at any
// depth, with its own on_trigger; when one of them fires it evaluates the whole tree again
// and passes the firing (with the event variables of the trigger that fired) to its own
// callback only when the tree holds. A composite used as a state condition is only asked
// verify(). Nested composites are never registered themselves.
//
// verify() answers a value whose truth counts (null for "no answer"); truth() is that
// truth. A child that is no condition object (a plain value of a condition list) adds no
// trigger and counts by its own truth.
//
// Ownership: conditions are made with std::make_shared (callbacks and queue handlers hold
// weak references to them); a composite owns its children, a notification its tree.
// Threads: register_()/unregister() run on the rebuilding thread under the service's update
// lock; on_trigger() and verify() on the thread of the trigger that fired. The callback is
// guarded, so an unregister while a firing runs elsewhere is safe; a firing that already
// took the callback finishes with it.
//
// Failures: verify() of an empty "not" throws std::out_of_range; errors of verify() and of
// the callback propagate to the trigger that fired. register_()/unregister() of a composite
// log each trigger's failure as a warning and go on.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/pyvalue.h"

namespace services {

class ServiceNotification;
class BaseTrigger;

// What a trigger calls with the event variables of a firing.
using TriggerCallback = std::function<void(const Json::Value& event_vars)>;

class BaseCondition : public std::enable_shared_from_this<BaseCondition> {
 public:
  // `class_name` is the most derived class's name (logged as "init condition {0}").
  BaseCondition(ServiceNotification& notification_service, std::string class_name);
  virtual ~BaseCondition() = default;
  BaseCondition(const BaseCondition&) = delete;
  BaseCondition& operator=(const BaseCondition&) = delete;

  const std::string& class_name() const { return class_name_; }
  // The base answer is false.
  virtual Json::Value verify() { return false; }
  bool truth() { return host::py_truth(verify()); }
  // Every trigger of the subtree, depth first, left to right; none for a plain condition.
  virtual std::vector<std::shared_ptr<BaseTrigger>> get_triggers() { return {}; }
  // "[ Condition: {class} ] "
  virtual std::string str() const;

  host::log::Logger& logger;
  ServiceNotification& notification_service;

 private:
  const std::string class_name_;
};

using ConditionPtr = std::shared_ptr<BaseCondition>;

// One argument of a condition list once built: a condition object for a nested list, or
// the plain value as stored.
struct ConditionArg {
  ConditionPtr condition;
  Json::Value value;

  bool truth() const;
  std::string str() const;
};
using ConditionArgs = std::vector<ConditionArg>;

class BaseCompositeCondition : public BaseCondition {
 public:
  BaseCompositeCondition(ServiceNotification& notification_service, std::string class_name,
                         ConditionArgs conditions);

  // No answer (null); each composite class replaces it.
  Json::Value verify() override { return Json::Value(); }
  std::vector<std::shared_ptr<BaseTrigger>> get_triggers() override;
  void on_trigger(const Json::Value& event_vars);
  // `register` in the rules' words; the callback is required.
  void register_(TriggerCallback callback);
  void unregister();
  // "[ Condition: {class}( {child}, {child} ) ] "
  std::string str() const override;

  const ConditionArgs conditions;

 private:
  TriggerCallback callback() const;
  mutable std::mutex callback_mu_;
  TriggerCallback callback_;
};

class AndCondition : public BaseCompositeCondition {
 public:
  AndCondition(ServiceNotification& s, ConditionArgs c)
      : BaseCompositeCondition(s, "AndCondition", std::move(c)) {}
  Json::Value verify() override;
};

class OrCondition : public BaseCompositeCondition {
 public:
  OrCondition(ServiceNotification& s, ConditionArgs c)
      : BaseCompositeCondition(s, "OrCondition", std::move(c)) {}
  Json::Value verify() override;
};

class NotCondition : public BaseCompositeCondition {
 public:
  NotCondition(ServiceNotification& s, ConditionArgs c)
      : BaseCompositeCondition(s, "NotCondition", std::move(c)) {}
  // The opposite of the first child; children after it are never asked.
  Json::Value verify() override;
};

// The module's logger ("alertsvc").
host::log::Logger& alert_logger();

}  // namespace services
