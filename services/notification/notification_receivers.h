// Receivers: the acting end of a notification. A receiver turns a firing (the
// notification's name and the event variables) into host actions handed to the service's
// put_action(); it never carries an action out itself.
//
// NotificationReceiverBase::notify() asks the receiver's own state condition (none unless
// set; the parser never sets one) and then runs _notify() under a catch-all that logs
// "notification failed".
//
// GroupNotificationReceiver ("group") sends to a contact group of ['notifications',
// 'groups'], looked up afresh at every firing: one EventSendTrap per "trap" host, one per
// "inform" host (inform true) when the receiver has an OID, then one EventSendEmail per
// "email" address and one EventGSM_SendSMS per "sms" number, in this order and each in
// list order. Trap values are built once per firing, the message text once. A recipient
// that cannot become an action (not a text) is logged "cant create event" and the others
// still go; a group list that is present but no list is logged and skipped. An unknown
// group logs "unknown group"; any other failure "GroupNotificationReceiver notify
// exception", keeping what was already queued.
//
// Threads: notify() runs on the thread of the firing; receivers change nothing after
// construction, so one receiver may act on two threads at once.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "services/notification/notification_conditions.h"

namespace services {

class ServiceNotification;

class NotificationReceiverBase {
 public:
  NotificationReceiverBase(ServiceNotification& notification_service, std::string class_name);
  virtual ~NotificationReceiverBase() = default;
  NotificationReceiverBase(const NotificationReceiverBase&) = delete;
  NotificationReceiverBase& operator=(const NotificationReceiverBase&) = delete;

  // `notification_name` is the notification's name (null when it has none).
  void notify(const Json::Value& notification_name, const Json::Value& event_vars);
  // The receiver's action; nothing in the base.
  virtual void _notify(const Json::Value& notification_name, const Json::Value& event_vars);
  const std::string& class_name() const { return class_name_; }
  // The receiver's default representation, as lists of receivers show it.
  std::string str() const;

  host::log::Logger& logger;
  ServiceNotification& notification_service;
  ConditionPtr state_condition;  // never set by the parser
  Json::Value condition_state;   // the entry's "condition", kept and never read

 private:
  const std::string class_name_;
};

using ReceiverPtr = std::shared_ptr<NotificationReceiverBase>;

class GroupNotificationReceiver : public NotificationReceiverBase {
 public:
  // `oid` null (or empty): neither traps nor informs.
  GroupNotificationReceiver(ServiceNotification& notification_service, Json::Value group_name,
                            Json::Value text, Json::Value oid = Json::Value());

  // Each queues one action; a recipient (or OID) that is no text is logged "cant create
  // event" and nothing is queued.
  void send_sms(const Json::Value& recipient, const std::string& text);
  void send_email(const Json::Value& recipient, const std::string& subject,
                  const std::string& text);
  void send_trap(const Json::Value& recipient, const Json::Value& oid, const Json::Value& values,
                 bool inform = false);
  static std::string prepare_text(const Json::Value& text, const Json::Value& event_vars);
  Json::Value prepare_snmp_values(const std::string& notification_name,
                                  const Json::Value& event_vars);
  void _notify(const Json::Value& notification_name, const Json::Value& event_vars) override;

  const Json::Value group_name;
  const Json::Value text;
  const Json::Value oid;

 private:
  // The group's list under `key`: empty when missing; logged and empty when no list.
  Json::Value recipients(const Json::Value& group, const char* key) const;
};

}  // namespace services
