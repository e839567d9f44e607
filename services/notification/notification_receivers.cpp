/*
 * Turns one firing into queued actions. notify() gates on the state condition; the group
 * receiver's _notify() then reads the configuration, finds its group and passes each recipient to
 * a send method, which builds one event for the service's put_action(). Failures are caught at
 * three depths: in the send method for one recipient, in _notify() for the rest of the group, and
 * in notify() for what a receiver's own _notify() lets through. The order of steps in _notify()
 * therefore decides what is already queued when a later step throws.
 */
#include "services/notification/notification_receivers.h"

#include <cstdio>

#include "services/notification/event_vars.h"
#include "sentrel/events.h"
#include "services/notification/notification_errors.h"
#include "services/notification/notification_service.h"
#include "base/pyvalue.h"

namespace services {

namespace {

// An action's text argument: a recipient or OID that is no text cannot become an action.
std::string action_text(const Json::Value& v, const char* what) {
  // This throws while the caller is still building its event, so put_action() is not reached for
  // that recipient. A JSON null or the number 5 ends here.
  if (!v.isString()) throw WrongType(std::string(what) + " is not a text: " + host::py_repr(v));
  return v.asString();
}

// The result points into the map, so it is valid only while the map lives unchanged, and null
// means the key is missing. The map must be a JSON object or null for find(), which is why callers
// test isObject() first.
const Json::Value* member(const Json::Value& map, const std::string& key) {
  return map.find(key.data(), key.data() + key.size());
}

}  // namespace

NotificationReceiverBase::NotificationReceiverBase(ServiceNotification& service,
                                                   std::string class_name)
    : logger(alert_logger()), notification_service(service), class_name_(std::move(class_name)) {
  logger.debug("init NotificationReceiver " + class_name_);
}

void NotificationReceiverBase::notify(const Json::Value& notification_name,
                                      const Json::Value& event_vars) {
  // A receiver without a condition goes straight on. The test stands outside the try, so an
  // exception from truth() would pass to the caller instead of being logged here.
  if (state_condition && !state_condition->truth()) return;
  try {
    _notify(notification_name, event_vars);
  } catch (...) {
    logger.exception("notification failed");
  }
}

void NotificationReceiverBase::_notify(const Json::Value&, const Json::Value&) {}

std::string NotificationReceiverBase::str() const {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(this));
  return "<alertsvc." + class_name_ + " object at " + addr + ">";
}

GroupNotificationReceiver::GroupNotificationReceiver(ServiceNotification& service,
                                                     Json::Value group_name_, Json::Value text_,
                                                     Json::Value oid_)
    : NotificationReceiverBase(service, "GroupNotificationReceiver"),
      group_name(std::move(group_name_)),
      text(std::move(text_)),
      oid(std::move(oid_)) {}

void GroupNotificationReceiver::send_sms(const Json::Value& recipient, const std::string& message) {
  HOST_LOG_DEBUG(logger, "send sms to " + host::py_str(recipient) + " " + message);
  try {
    notification_service.put_action(std::make_shared<sentrel::EventGSM_SendSMS>(
        sentrel::Sender(), action_text(recipient, "SMS recipient"), message));
  } catch (...) {
    logger.exception("cant create event");
  }
}

void GroupNotificationReceiver::send_email(const Json::Value& recipient, const std::string& subject,
                                           const std::string& message) {
  HOST_LOG_DEBUG(logger, "send email to " + host::py_str(recipient) + " " + message);
  try {
    // E-mail names its sender, "ServiceEmail", while SMS and trap actions carry a default Sender.
    notification_service.put_action(std::make_shared<sentrel::EventSendEmail>(
        sentrel::Sender("ServiceEmail"), action_text(recipient, "e-mail recipient"), subject,
        message));
  } catch (...) {
    logger.exception("cant create event");
  }
}

void GroupNotificationReceiver::send_trap(const Json::Value& recipient, const Json::Value& trap_oid,
                                          const Json::Value& values, bool inform) {
  HOST_LOG_DEBUG(logger, "send trap " + host::py_str(trap_oid) + " to " + host::py_str(recipient));
  try {
    // The OID is checked anew for each host: with OID 7 and two trap hosts, "cant create event" is
    // logged twice and the e-mails and SMS still follow.
    notification_service.put_action(std::make_shared<sentrel::EventSendTrap>(
        sentrel::Sender(), action_text(recipient, "trap recipient"),
        action_text(trap_oid, "trap OID"), values, inform));
  } catch (...) {
    logger.exception("cant create event");
  }
}

std::string GroupNotificationReceiver::prepare_text(const Json::Value& tmpl,
                                                    const Json::Value& event_vars) {
  // The qualification is needed: a plain prepare_text() would find this method itself and recurse
  // without end.
  return services::prepare_text(tmpl, event_vars);
}

Json::Value GroupNotificationReceiver::prepare_snmp_values(const std::string& notification_name,
                                                           const Json::Value& event_vars) {
  return services::prepare_snmp_values(notification_name, event_vars, logger);
}

// Returns a copy in each case. A missing key is normal and silent, but a key that is present with
// null, such as "trap": null, is logged like any other value that is no list.
Json::Value GroupNotificationReceiver::recipients(const Json::Value& group, const char* key) const {
  const Json::Value* list = member(group, key);
  if (!list) return Json::Value(Json::arrayValue);
  if (!list->isArray()) {
    logger.error("'" + std::string(key) + "' of group " + host::py_str(group_name) +
                 " is not a list");
    return Json::Value(Json::arrayValue);
  }
  return *list;
}

void GroupNotificationReceiver::_notify(const Json::Value& notification_name,
                                        const Json::Value& event_vars) {
  HOST_LOG_DEBUG(logger, "notify GroupNotificationReceiver " + host::py_str(group_name) +
                             " vars = " + host::py_repr(event_vars));
  try {
    // groups and group below point into this local copy, so it has to live until the last use of
    // the group.
    const Json::Value node = notification_service.read_config();
    if (!node.isObject()) throw WrongType("the notifications node is not a map");
    const Json::Value* groups = member(node, "groups");
    if (groups && !groups->isObject()) throw WrongType("'groups' is not a map");
    // A group name that is no text matches no key and ends as "unknown group", just as a node
    // without "groups" does; only a "groups" of the wrong kind throws.
    const Json::Value* group =
        groups && group_name.isString() ? member(*groups, group_name.asString()) : nullptr;
    if (!group) {
      logger.error("unknown group");
      return;
    }
    if (!group->isObject()) throw WrongType("group " + host::py_str(group_name) + " is not a map");

    const std::string name_text = host::py_str(notification_name);
    const Json::Value traps = recipients(*group, "trap");
    const Json::Value informs = recipients(*group, "inform");
    // A null or empty OID is false here, while the number 7 is true and is refused later in
    // send_trap(). The values are built only when at least one host will get them.
    if (host::py_truth(oid) && (!traps.empty() || !informs.empty())) {
      const Json::Value values = prepare_snmp_values(name_text, event_vars);
      for (const Json::Value& host_ : traps) send_trap(host_, oid, values, false);
      for (const Json::Value& host_ : informs) send_trap(host_, oid, values, true);
    }

    const Json::Value emails = recipients(*group, "email");
    const Json::Value phones = recipients(*group, "sms");
    // Leaving before the template is rendered means a bad template does no harm to a group with
    // traps alone: template 5 with only "trap" hosts logs nothing.
    if (emails.empty() && phones.empty()) return;
    // Rendering comes after the traps, so when it throws they stay queued, and no e-mail or SMS of
    // this firing goes out.
    const std::string message = prepare_text(text, event_vars);
    for (const Json::Value& address : emails) send_email(address, name_text, message);
    for (const Json::Value& number : phones) send_sms(number, message);
  } catch (...) {
    logger.exception("GroupNotificationReceiver notify exception");
  }
}

}  // namespace services
