// Triggers: the leaves of a notification's condition tree that start the notification.
//
// Once registered with a callback (the notification's or the top composite's on_trigger),
// a trigger calls it with the event variables of each firing. Event triggers subscribe a
// handler on the event queue under the sender pattern get_event_sender() and the event
// name get_event_name(); the handler holds the trigger and the service only weakly, so a
// message in flight never reaches a freed trigger.
//
//   BootTrigger   "EventBoot"; verify() is the service's boot_complete flag.
//   AuthTrigger   "EventAuth"; matches when the truth of the event's `success` equals the
//                 truth of the trigger's own `success`; verify() is the last match.
//
// Every matching event notifies (no edge detection). An error while the event variables
// are built or inside the callback chain is logged as "notify excption" and the trigger
// stays subscribed; an error of the match itself (an event of another kind) goes to the
// queue, which logs it.
//
// Threads: register_()/unregister() on the rebuilding thread under the update lock;
// event_callback() on the event queue's consumer. `registered` and `state` are atomics and
// the callback is guarded, so firings may overlap a rebuild (boot and authorization
// firings take no lock of the service).
#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "sentrel/message.h"
#include "services/notification/notification_conditions.h"

namespace services {

class BaseTrigger : public BaseCondition {
 public:
  BaseTrigger(ServiceNotification& notification_service, std::string class_name);

  // Calls the callback once, when there is one; its errors propagate.
  void notify(const Json::Value& event_vars);
  // `register` in the rules' words: keeps the callback and marks the trigger registered.
  virtual void register_(TriggerCallback callback = nullptr);
  // Marks the trigger unregistered; the callback stays.
  virtual void unregister();
  std::vector<std::shared_ptr<BaseTrigger>> get_triggers() override;
  // The event variables of a firing (the common keys here). `event` is null for a
  // periodic firing.
  virtual Json::Value get_event_vars(const sentrel::Message* event);

  bool registered() const { return registered_.load(); }
  bool has_callback() const;

 protected:
  TriggerCallback callback() const;

 private:
  mutable std::mutex callback_mu_;
  TriggerCallback callback_;
  std::atomic<bool> registered_{false};
};

class BaseEventTrigger : public BaseTrigger {
 public:
  using BaseTrigger::BaseTrigger;

  // EVENT_NAME, EVENT_SENDER and EVENT_TRIGGER_NAME of the class ("" matches no event;
  // an empty trigger name means "absent": the event name stands in for it).
  virtual std::string event_name_constant() const { return ""; }
  virtual std::string event_sender_constant() const { return "\\w+"; }
  virtual std::string event_trigger_name() const { return ""; }

  virtual std::string get_event_name() const { return event_name_constant(); }
  virtual std::string get_event_sender() const { return event_sender_constant(); }
  // A test the handler runs first, on the event alone: false drops an event that surely
  // changes nothing in this trigger (and would log nothing), before any lock or reference
  // is taken. It may use only what it holds itself, as the trigger may be gone by then.
  // Null (here): every event goes on to event_callback().
  using EventPrefilter = std::function<bool(const sentrel::Message&)>;
  virtual EventPrefilter event_prefilter() const { return nullptr; }
  // The handler given to the event queue; does nothing here.
  virtual void event_callback(sentrel::Message& event) { (void)event; }
  void register_(TriggerCallback callback = nullptr) override;
  void unregister() override;
  // Common keys, then "sa" (the event name), "sn" (the trigger name, else "sa"), and "-"
  // for "ss", "sv" and "sc".
  Json::Value get_event_vars(const sentrel::Message* event) override;

 protected:
  // Subscribes (or unsubscribes) this trigger's handler on the event queue.
  sentrel::Handler handler();
};

class BaseEventStateTrigger : public BaseEventTrigger {
 public:
  using BaseEventTrigger::BaseEventTrigger;

  virtual bool verify_event(sentrel::Message& event) {
    (void)event;
    return true;
  }
  Json::Value verify() override { return state_.load(); }
  // state := verify_event(event); on a match, notify with the event variables.
  void event_callback(sentrel::Message& event) override;

  bool state() const { return state_.load(); }

 private:
  std::atomic<bool> state_{false};
};

class BootTrigger : public BaseEventStateTrigger {
 public:
  explicit BootTrigger(ServiceNotification& s) : BaseEventStateTrigger(s, "BootTrigger") {}
  std::string event_name_constant() const override { return "EventBoot"; }
  std::string event_trigger_name() const override { return "Controller boot"; }
  // The service's boot_complete flag, whatever the last event was.
  Json::Value verify() override;
};

class AuthTrigger : public BaseEventStateTrigger {
 public:
  AuthTrigger(ServiceNotification& s, ConditionArg success)
      : BaseEventStateTrigger(s, "AuthTrigger"), success(std::move(success)) {}
  std::string event_name_constant() const override { return "EventAuth"; }
  // Throws std::bad_cast for an event that is no EventAuth.
  bool verify_event(sentrel::Message& event) override;
  // "sn" "authorization monitor"; "ss" "{username} authorized" or "bad authorization
  // attempt"; "sv" the event's from_.
  Json::Value get_event_vars(const sentrel::Message* event) override;

  const ConditionArg success;
};

}  // namespace services
