// Receiver records and the notification record of the operator's notification tools.
//
// A receiver is how a notification acts: a relay sequence, a message to a contact group, or
// an event re-emitted. Like the condition records (conditions.h) these are plain data: they
// check nothing, write their receiver entry with serialize() ({"class": alias, "args": the
// constructor's arguments in order, "condition": null}) and show a console text.
//
// NotificationData bundles a notification: identifier (its key in the store, never part of
// its entry), name, type, trigger, optional state condition and receivers in acting order.
// Its text form is a block of lines: the name, "\tcondition:", the conditions,
// "\treceivers:", then one line per receiver indented by two tabs.
//
// The group receiver resolves its group through a new Groups store on every call.
// Single-threaded: the operator's console.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scripts/stuff/conditions.h"
#include "scripts/stuff/groups.h"

namespace alerttool {

class NotificationReceiverDataBase {
 public:
  virtual ~NotificationReceiverDataBase() = default;
  virtual std::string ALIAS() const { return ""; }
  // {"class": ALIAS(), "condition": null}; each receiver adds "args".
  virtual Json::Value serialize() const;
  virtual std::string str() const = 0;
};

using Receiver = std::shared_ptr<NotificationReceiverDataBase>;

class RelayNotificationDataReceiver : public NotificationReceiverDataBase {
 public:
  RelayNotificationDataReceiver(Json::Value relay_alias, Json::Value seq)
      : relay_alias(std::move(relay_alias)), seq(std::move(seq)) {}
  std::string ALIAS() const override { return "relay"; }
  Json::Value serialize() const override;
  // "{alias} sequence: [{seq}]"
  std::string str() const override;

  Json::Value relay_alias;
  Json::Value seq;  // the relay sequence string, unchecked
};

class GroupNotificationDataReceiver : public NotificationReceiverDataBase {
 public:
  GroupNotificationDataReceiver(Json::Value group_id, Json::Value text,
                                Json::Value oid = Json::Value())
      : group_id(std::move(group_id)), text(std::move(text)), oid(std::move(oid)) {}
  std::string ALIAS() const override { return "group"; }
  // "args": group_id, text, and oid only when it is not null.
  Json::Value serialize() const override;
  // "{group}, text: '{text}'[, OID: {oid}]", the group "'unknown group'" when its lookup
  // fails, every non-ASCII character of the text as one "?".
  std::string str() const override;
  // The group, from a fresh store, of any of the three types; null for another type.
  // Throws what the store throws (KeyError when no such group is stored).
  std::unique_ptr<Group> get_group() const;

  Json::Value group_id;
  Json::Value text;
  Json::Value oid;  // null: no SNMP message
};

class EventNotificationDataReceiver : public NotificationReceiverDataBase {
 public:
  explicit EventNotificationDataReceiver(Json::Value event_name)
      : event_name(std::move(event_name)) {}
  std::string ALIAS() const override { return "event"; }
  Json::Value serialize() const override;
  std::string str() const override;  // "event: {event_name}"

  Json::Value event_name;
};

// A receiver's constructor as the parser calls it with the entry's "args": throws
// ArgumentError for a number of arguments it does not take.
using ReceiverFactory = std::function<Receiver(const Json::Value& args)>;
// Alias -> constructor for "relay", "group", "event".
const std::map<std::string, ReceiverFactory>& receiver_factories();

// Every character outside 7-bit ASCII (a UTF-8 code point; a byte that starts none) as "?".
std::string replace_non_ascii(const std::string& text);

class NotificationData {
 public:
  explicit NotificationData(std::string id_) : id(std::move(id_)) {}

  // The notification entry: "name", "type", "receivers", and "trigger"/"condition" only when
  // set. Never a partial entry: a failing record's error reaches the caller.
  Json::Value serialize() const;
  // "[ -> {trigger} ]" or "[ -> {trigger} ] and [ {condition} ]" (a null trigger is None).
  std::string format_conditions() const;
  // "\t\t" + the receivers' texts joined by "\n\t\t".
  std::string format_receivers() const;
  // The groups its group receivers name, in order; failed look-ups are passed over.
  std::vector<std::unique_ptr<Group>> get_groups() const;
  std::string str() const;

  std::string id;
  Json::Value name;  // null until set
  Condition trigger;
  Condition state_condition;
  std::vector<Receiver> receivers;
  Json::Value type = "user_defined";
};

}  // namespace alerttool
