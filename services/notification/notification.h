// Notification: one live notification rule, built by the parser from one entry of
// ['notifications', 'notifications'] and held by the service until its next rebuild.
//
// Its trigger (one trigger or a composite) calls on_trigger() with the event variables of
// a firing; when the state condition holds (or there is none) every receiver is handed the
// name and the same event variables map, in order. A receiver that fails is logged
// ("notify receiver exception") and the others still act. An error of the state
// condition propagates to the trigger that fired.
//
// Ownership: made with std::make_shared; the trigger tree holds it only weakly, so a
// firing in flight keeps it alive while a rebuild drops it. Fields are set by the parser
// before register_triggers() and never changed afterwards.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "services/notification/notification_conditions.h"
#include "services/notification/notification_receivers.h"

namespace services {

class Notification : public std::enable_shared_from_this<Notification> {
 public:
  explicit Notification(std::string id);
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void on_trigger(const Json::Value& event_vars);
  // The state condition's answer as it gives it; true without one.
  Json::Value verify();
  void notify(const Json::Value& event_vars);
  // Stores the trigger and registers it.
  void set_trigger(ConditionPtr trigger);
  // Register (unregister) the trigger with this notification's on_trigger; throw
  // std::logic_error without a trigger, and pass the trigger's own errors on.
  void register_triggers();
  void unregister_triggers();
  // "Notification ( id = ..., name = ..., trigger = ..., state_condition = ..., receivers = [...] )"
  std::string str() const;

  host::log::Logger& logger;
  const std::string id;
  Json::Value name;
  ConditionPtr trigger;
  ConditionPtr state_condition;
  std::vector<ReceiverPtr> receivers;

 private:
  std::string receivers_str() const;
};

using NotificationPtr = std::shared_ptr<Notification>;

}  // namespace services
