/*
 * Evaluates condition trees and wires their triggers to the composite at the top. register_()
 * collects the leaves with get_triggers() and gives them one callback into on_trigger(), which
 * evaluates the tree afresh and passes the firing up if it holds. The upward callback is shared
 * between threads, so it is reached under its mutex.
 */
#include "services/notification/notification_conditions.h"

#include <stdexcept>

#include "services/notification/notification_triggers.h"

namespace services {

host::log::Logger& alert_logger() {
  // Looked up on the first call and kept; initialising a local static is thread safe.
  static host::log::Logger& logger = host::log::get_logger("alertsvc");
  return logger;
}

BaseCondition::BaseCondition(ServiceNotification& service, std::string class_name)
    : logger(alert_logger()), notification_service(service), class_name_(std::move(class_name)) {
  logger.debug("init condition " + class_name_);
}

std::string BaseCondition::str() const { return "[ Condition: " + class_name_ + " ] "; }

// A condition object wins over `value`. Its answer is not cached, so each call evaluates the
// subtree again.
bool ConditionArg::truth() const { return condition ? condition->truth() : host::py_truth(value); }

std::string ConditionArg::str() const { return condition ? condition->str() : host::py_str(value); }

BaseCompositeCondition::BaseCompositeCondition(ServiceNotification& service,
                                               std::string class_name, ConditionArgs children)
    : BaseCondition(service, std::move(class_name)), conditions(std::move(children)) {}

std::vector<std::shared_ptr<BaseTrigger>> BaseCompositeCondition::get_triggers() {
  std::vector<std::shared_ptr<BaseTrigger>> out;
  for (const ConditionArg& child : conditions) {
    // Plain values have no triggers: or(and(A, 1), B) gives A, B.
    if (!child.condition) continue;
    for (auto& t : child.condition->get_triggers()) out.push_back(std::move(t));
  }
  return out;
}

TriggerCallback BaseCompositeCondition::callback() const {
  std::lock_guard<std::mutex> lock(callback_mu_);
  // Returns a copy, so the callback runs without the lock and may itself call unregister() without
  // deadlock.
  return callback_;
}

void BaseCompositeCondition::on_trigger(const Json::Value& event_vars) {
  Json::Value verified = verify();
  HOST_LOG_DEBUG(logger, "on trigger " + str() + " vars=" + host::py_repr(event_vars) +
                             " verified=" + host::py_str(verified));
  // Fetched after verify(), so an unregister during the evaluation still stops the firing.
  TriggerCallback cb = callback();
  if (cb && host::py_truth(verified)) cb(event_vars);
}

void BaseCompositeCondition::register_(TriggerCallback cb) {
  logger.debug("register_triggers");
  {
    // Set before any trigger is registered, since one may fire as soon as it is subscribed.
    std::lock_guard<std::mutex> lock(callback_mu_);
    callback_ = std::move(cb);
  }
  // Every trigger below calls this top composite directly; the trigger holds it weakly.
  std::weak_ptr<BaseCondition> weak = weak_from_this();
  TriggerCallback to_self = [weak](const Json::Value& vars) {
    if (auto self = weak.lock()) static_cast<BaseCompositeCondition&>(*self).on_trigger(vars);
  };
  for (const auto& trigger : get_triggers()) {
    HOST_LOG_DEBUG(logger, "register " + trigger->str());
    try {
      trigger->register_(to_self);
    } catch (const std::exception& e) {
      logger.warning(std::string("exception while registering trigger: ") + e.what());
    }
  }
}

void BaseCompositeCondition::unregister() {
  logger.debug("unregister_triggers");
  {
    // Cleared first, so a firing that arrives while the triggers are still being removed goes
    // nowhere.
    std::lock_guard<std::mutex> lock(callback_mu_);
    callback_ = nullptr;
  }
  for (const auto& trigger : get_triggers()) {
    try {
      trigger->unregister();
    } catch (const std::exception& e) {
      logger.warning(std::string("exception while unregistering trigger: ") + e.what());
    }
  }
}

std::string BaseCompositeCondition::str() const {
  std::string children;
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i) children += ", ";
    children += conditions[i].str();
  }
  return "[ Condition: " + class_name() + "( " + children + " ) ] ";
}

Json::Value AndCondition::verify() {
  // Stops at the first false child; without children the answer is true.
  for (const ConditionArg& child : conditions)
    if (!child.truth()) return false;
  return true;
}

Json::Value OrCondition::verify() {
  // Stops at the first true child; without children the answer is false.
  for (const ConditionArg& child : conditions)
    if (child.truth()) return true;
  return false;
}

Json::Value NotCondition::verify() {
  // Checked because front() on an empty vector is undefined behaviour.
  if (conditions.empty()) throw std::out_of_range("NotCondition has no condition to negate");
  return !conditions.front().truth();
}

}  // namespace services
