/*
 * Carries an event from the queue to a notification. Registering stores the callback and
 * subscribes a handler; for each message the handler pins service and trigger and calls
 * event_callback(), which matches the event, builds its variables and passes them to the callback.
 * Each class level adds its keys to the map of the level below.
 */
#include "services/notification/notification_triggers.h"

#include <stdexcept>

#include "services/notification/event_vars.h"
#include "sentrel/events.h"
#include "services/notification/notification_service.h"

namespace services {

BaseTrigger::BaseTrigger(ServiceNotification& service, std::string class_name)
    : BaseCondition(service, std::move(class_name)) {}

TriggerCallback BaseTrigger::callback() const {
  std::lock_guard<std::mutex> lock(callback_mu_);
  return callback_;
}

bool BaseTrigger::has_callback() const { return static_cast<bool>(callback()); }

// Works on a copy taken under the lock and calls it after the lock is released, so a long callback
// blocks no registration and may itself register again.
void BaseTrigger::notify(const Json::Value& event_vars) {
  TriggerCallback cb = callback();
  if (cb) cb(event_vars);
}

void BaseTrigger::register_(TriggerCallback cb) {
  logger.debug("register trigger " + class_name());
  {
    std::lock_guard<std::mutex> lock(callback_mu_);
    callback_ = std::move(cb);
  }
  // Set after the callback is stored, so whoever sees the trigger registered also finds its
  // callback.
  registered_ = true;
}

void BaseTrigger::unregister() { registered_ = false; }

// Needs a trigger owned by a shared_ptr; otherwise shared_from_this() throws.
std::vector<std::shared_ptr<BaseTrigger>> BaseTrigger::get_triggers() {
  return {std::static_pointer_cast<BaseTrigger>(shared_from_this())};
}

Json::Value BaseTrigger::get_event_vars(const sentrel::Message* event) {
  (void)event;
  return common_event_vars(notification_service, logger);
}

sentrel::Handler BaseEventTrigger::handler() {
  // Weak references: a dispatch that already took this handler may still run it after a
  // rebuild dropped the trigger or the host stopped the service.
  std::weak_ptr<BaseCondition> weak_trigger = weak_from_this();
  std::weak_ptr<ServiceNotification> weak_service = notification_service.weak_from_this();
  // The handler is built anew for each call, and a lambda cannot be compared. Unsubscribing
  // therefore depends on the trigger's address and the name given here being the same as at
  // registration.
  return sentrel::make_handler(
      this, class_name() + ".event_callback",
      [weak_trigger, weak_service, wanted = event_prefilter()](sentrel::Message& m) -> Json::Value {
        if (wanted && !wanted(m)) return Json::Value();
        // The service is locked first and so released last: if these are the last references, the
        // trigger still dies before the service it refers to.
        auto service = weak_service.lock();
        auto trigger = weak_trigger.lock();
        if (service && trigger) static_cast<BaseEventTrigger&>(*trigger).event_callback(m);
        return Json::Value();
      });
}

void BaseEventTrigger::register_(TriggerCallback cb) {
  BaseTrigger::register_(std::move(cb));
  // Subscribed last, because an event may arrive at once and must find the callback in place.
  notification_service.subscribe(get_event_sender(), get_event_name(), handler());
}

void BaseEventTrigger::unregister() {
  BaseTrigger::unregister();
  // Sender and event name must be the same as at registration, or the subscription would stay
  // behind.
  notification_service.unsubscribe(get_event_sender(), get_event_name(), handler());
}

Json::Value BaseEventTrigger::get_event_vars(const sentrel::Message* event) {
  Json::Value vars = BaseTrigger::get_event_vars(event);
  vars["sa"] = get_event_name();
  std::string trigger_name = event_trigger_name();
  vars["sn"] = trigger_name.empty() ? vars["sa"] : Json::Value(trigger_name);
  vars["ss"] = "-";
  vars["sv"] = "-";
  vars["sc"] = "-";
  return vars;
}

void BaseEventStateTrigger::event_callback(sentrel::Message& event) {
  // The match lies outside the guard: its failure is the queue's to log.
  bool matched = verify_event(event);
  // Stored before notifying, so that a condition evaluated inside the callback sees the result of
  // this event. It also stays when the callback fails.
  state_ = matched;
  if (!matched) return;
  try {
    notify(get_event_vars(&event));
  } catch (...) {
    logger.exception("notify excption");
  }
}

Json::Value BootTrigger::verify() { return notification_service.boot_complete(); }

bool AuthTrigger::verify_event(sentrel::Message& event) {
  const auto& auth = dynamic_cast<const sentrel::EventAuth&>(event);
  // Both sides are compared as truth values: a configured text "false" is not empty, hence true,
  // and matches successful logins.
  return auth.success == success.truth();
}

Json::Value AuthTrigger::get_event_vars(const sentrel::Message* event) {
  // Other triggers accept a null event, but the keys below are read from the event itself.
  if (!event) throw std::invalid_argument("AuthTrigger needs the authorization event");
  Json::Value vars = BaseEventTrigger::get_event_vars(event);
  const auto& auth = dynamic_cast<const sentrel::EventAuth&>(*event);
  vars["sn"] = "authorization monitor";
  vars["ss"] = auth.success ? auth.username + " authorized" : "bad authorization attempt";
  vars["sv"] = auth.from_;
  return vars;
}

}  // namespace services
