/*
 * Connects a trigger tree to a list of receivers. Registration hands the tree a callback; a firing
 * comes back through it to on_trigger(), which asks the state condition and, if that holds, goes
 * through the receivers. The trigger has to be set before registering or unregistering, and the
 * object must be owned by a shared_ptr, since the callback reaches it through a weak reference.
 */
#include "services/notification/notification.h"

#include <stdexcept>

#include "services/notification/notification_triggers.h"
#include "base/pyvalue.h"

namespace services {

Notification::Notification(std::string id_) : logger(alert_logger()), id(std::move(id_)) {
  logger.debug("init Notification " + id);
}

void Notification::on_trigger(const Json::Value& event_vars) {
  // Evaluated once and reused, so the logged answer is the one acted on.
  Json::Value verified = verify();
  HOST_LOG_DEBUG(logger, "on trigger " + str() + " vars=" + host::py_repr(event_vars) +
                             " verified=" + host::py_str(verified));
  if (host::py_truth(verified)) notify(event_vars);
}

Json::Value Notification::verify() {
  if (!state_condition) return true;
  return state_condition->verify();
}

void Notification::notify(const Json::Value& event_vars) {
  HOST_LOG_DEBUG(logger, "Notification notify " + receivers_str());
  for (const ReceiverPtr& receiver : receivers) {
    // The try sits inside the loop, so a failure skips one receiver and not the rest.
    try {
      receiver->notify(name, event_vars);
    } catch (...) {
      logger.exception("notify receiver exception");
    }
  }
}

void Notification::set_trigger(ConditionPtr t) {
  // Stored first because register_triggers() reads the member. If registering throws, the trigger
  // stays set.
  trigger = std::move(t);
  register_triggers();
}

// If no shared_ptr owned this object, the weak reference would be empty and firings would be
// dropped silently.
void Notification::register_triggers() {
  logger.debug("register_triggers");
  if (!trigger) throw std::logic_error("notification " + id + " has no trigger");
  // The trigger tree refers to the notification without owning it.
  std::weak_ptr<Notification> weak = weak_from_this();
  TriggerCallback cb = [weak](const Json::Value& vars) {
    if (auto self = weak.lock()) self->on_trigger(vars);
  };
  // BaseCondition has no register_(), so the kind is found by cast; a condition of neither kind is
  // refused.
  if (auto composite = std::dynamic_pointer_cast<BaseCompositeCondition>(trigger)) {
    composite->register_(cb);
  } else if (auto single = std::dynamic_pointer_cast<BaseTrigger>(trigger)) {
    single->register_(cb);
  } else {
    throw std::logic_error(trigger->class_name() + " cannot be registered");
  }
}

void Notification::unregister_triggers() {
  logger.debug("unregister_triggers");
  if (!trigger) throw std::logic_error("notification " + id + " has no trigger");
  if (auto composite = std::dynamic_pointer_cast<BaseCompositeCondition>(trigger)) {
    composite->unregister();
  } else if (auto single = std::dynamic_pointer_cast<BaseTrigger>(trigger)) {
    single->unregister();
  } else {
    throw std::logic_error(trigger->class_name() + " cannot be unregistered");
  }
}

std::string Notification::receivers_str() const {
  std::string list = "[";
  for (size_t i = 0; i < receivers.size(); ++i) list += (i ? ", " : "") + receivers[i]->str();
  return list + "]";
}

std::string Notification::str() const {
  return "Notification ( id = " + id + ", name = " + host::py_str(name) +
         ", trigger = " + (trigger ? trigger->str() : "None") +
         ", state_condition = " + (state_condition ? state_condition->str() : "None") +
         ", receivers = " + receivers_str() + " )";
}

}  // namespace services
