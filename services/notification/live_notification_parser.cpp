/*
 * Turns the stored JSON of one notification into live objects: a trigger, an optional state
 * condition and a list of receivers. parse() drives the work; parse_condition() recurses into
 * nested lists and parse_receiver() handles one map, and each looks up an alias in a static table
 * whose factory constructs the object. Malformed input is reported by exceptions, so parse()
 * returns a notification only when every part was built. Trigger registration comes last, once the
 * whole entry has been parsed.
 */
#include "services/notification/live_notification_parser.h"

#include <stdexcept>

#include "services/notification/notification_errors.h"
#include "services/notification/notification_triggers.h"
#include "services/notification/periodic_trigger.h"
#include "services/notification/relay_event_receivers.h"
#include "services/notification/sensor_triggers.h"
#include "base/pyvalue.h"

namespace services {

namespace {

// Tells an absent key (null pointer) from a stored JSON null (pointer to a null value). The
// pointer refers into `map` and is valid only while that map lives unchanged.
const Json::Value* member(const Json::Value& map, const char* key) {
  return map.isObject() ? map.find(key, key + std::char_traits<char>::length(key)) : nullptr;
}

// Only absence fails; a stored null is returned like any other value. The reference points into
// `map`.
const Json::Value& required(const Json::Value& map, const char* key) {
  const Json::Value* v = member(map, key);
  if (!v) throw MissingKey(key);
  return *v;
}

// A plain (not nested) argument of a trigger.
const Json::Value& plain(const ConditionArgs& args, size_t i, const char* cls) {
  // A nested list arrives with `condition` set and an empty `value`, so without this test the
  // trigger would silently get null in its place. The index is not checked here: callers make sure
  // that i is below args.size(). The message counts arguments from 1.
  if (args[i].condition)
    throw WrongType(std::string(cls) + " takes no condition list as argument " + std::to_string(i + 1));
  return args[i].value;
}

// Goes through plain() first, so a nested list is reported as such and not as an alias of the
// wrong type.
std::string alias_arg(const ConditionArgs& args, size_t i, const char* cls) {
  const Json::Value& v = plain(args, i, cls);
  if (!v.isString()) throw WrongType(std::string(cls) + ": the sensor alias is not a text");
  return v.asString();
}

// Argument i when given, else `def`.
Json::Value opt(const ConditionArgs& args, size_t i, const char* cls, Json::Value def) {
  // The default stands in only for an argument left off the end; an explicit null is passed on as
  // null.
  return i < args.size() ? plain(args, i, cls) : def;
}

// Shared by the triggers that take an alias, an optional value and an optional comparison:
// ["sensor_value", "T1"] gives T the alias "T1", null and "==". `cls` is captured as a bare
// pointer, so it must outlive the factory; the table passes string literals.
template <class T>
NotificationConfParser::ConditionFactory sensor_trigger(const char* cls) {
  return [cls](ServiceNotification& s, const ConditionArgs& args) -> ConditionPtr {
    // Has to come before alias_arg(), which reads args[0] without looking at the size.
    ArgumentCountError::check(cls, 1, 3, args.size());
    return std::make_shared<T>(s, alias_arg(args, 0, cls), opt(args, 1, cls, Json::Value()),
                               opt(args, 2, cls, "=="));
  };
}

// Hands over the whole argument list, nested conditions and plain values alike, without checking
// count or kind here.
template <class T>
NotificationConfParser::ConditionFactory composite() {
  return [](ServiceNotification& s, const ConditionArgs& args) -> ConditionPtr {
    return std::make_shared<T>(s, args);
  };
}

}  // namespace

// Built once, on first use. An alias added here must be longer than one character, because
// parse_condition() rejects a bare text without consulting the table.
const std::map<std::string, NotificationConfParser::ConditionFactory>&
NotificationConfParser::CONDITION_CLASS_ALIAS() {
  static const std::map<std::string, ConditionFactory> table = {
      {"or", composite<OrCondition>()},
      {"and", composite<AndCondition>()},
      {"not", composite<NotCondition>()},
      {"auth",
       [](ServiceNotification& s, const ConditionArgs& args) -> ConditionPtr {
         ArgumentCountError::check("AuthTrigger", 1, 1, args.size());
         // Passes the argument element itself and not its plain() value, so a nested condition
         // list reaches the constructor too.
         return std::make_shared<AuthTrigger>(s, args[0]);
       }},
      {"boot",
       [](ServiceNotification& s, const ConditionArgs& args) -> ConditionPtr {
         ArgumentCountError::check("BootTrigger", 0, 0, args.size());
         return std::make_shared<BootTrigger>(s);
       }},
      {"sensor_state", sensor_trigger<SensorStateTrigger>("SensorStateTrigger")},
      {"sensor_value", sensor_trigger<SensorValueTrigger>("SensorValueTrigger")},
      {"controller_value",
       [](ServiceNotification& s, const ConditionArgs& args) -> ConditionPtr {
         const char* cls = "ControllerValueTrigger";
         ArgumentCountError::check(cls, 0, 2, args.size());
         // There is no alias argument here, so value and comparison sit at positions 0 and 1, one
         // earlier than in the sensor triggers.
         return std::make_shared<ControllerValueTrigger>(s, opt(args, 0, cls, Json::Value()),
                                                         opt(args, 1, cls, "=="));
       }},
      {"periodic",
       [](ServiceNotification& s, const ConditionArgs& args) -> ConditionPtr {
         const char* cls = "PeriodicUpdateTrigger";
         ArgumentCountError::check(cls, 1, 2, args.size());
         // The first argument is mandatory; a missing second one becomes 32.
         return std::make_shared<PeriodicUpdateTrigger>(s, plain(args, 0, cls),
                                                        opt(args, 1, cls, 32));
       }},
  };
  return table;
}

// Receiver factories get the raw JSON list, as receivers have no nested conditions among their
// arguments. They index it after checking only the count, so parse_receiver() must have made sure
// that it is a list.
const std::map<std::string, NotificationConfParser::ReceiverFactory>&
NotificationConfParser::RECEIVER_CLASS_ALIAS() {
  static const std::map<std::string, ReceiverFactory> table = {
      {"group",
       [](ServiceNotification& s, const Json::Value& args) -> ReceiverPtr {
         ArgumentCountError::check("GroupNotificationReceiver", 2, 3, args.size());
         // A missing third argument and a stored null look the same to the receiver.
         return std::make_shared<GroupNotificationReceiver>(s, args[0], args[1],
                                                            args.size() > 2 ? args[2] : Json::Value());
       }},
      {"relay",
       [](ServiceNotification& s, const Json::Value& args) -> ReceiverPtr {
         ArgumentCountError::check("RelayNotificationReceiver", 2, 2, args.size());
         return std::make_shared<RelayNotificationReceiver>(s, args[0], args[1]);
       }},
      {"event",
       [](ServiceNotification& s, const Json::Value& args) -> ReceiverPtr {
         ArgumentCountError::check("EventNotificationReceiver", 1, 1, args.size());
         return std::make_shared<EventNotificationReceiver>(s, args[0]);
       }},
  };
  return table;
}

NotificationConfParser::NotificationConfParser(ServiceNotification& service, std::string id_,
                                               const Json::Value& conf_)
    : logger(alert_logger()), notification_service(service), id(std::move(id_)), conf(conf_) {}

ConditionPtr NotificationConfParser::build_condition_obj(const Json::Value& alias,
                                                         const ConditionArgs& args) {
  const auto& table = CONDITION_CLASS_ALIAS();
  // An alias that is no text is treated like an unknown name; asString() would throw JsonCpp's own
  // error for a list or a map.
  auto it = alias.isString() ? table.find(alias.asString()) : table.end();
  if (it == table.end()) throw NotificationException("unknown condition alias");
  return it->second(notification_service, args);
}

// Element 0 is the alias and the rest are arguments. For ["and", ["sensor_state", "T1"], ["boot"]]
// the two inner lists are built first, each by its own recursive call, and the "and" factory then
// receives two finished conditions.
ConditionPtr NotificationConfParser::parse_condition(const Json::Value& list) {
  if (list.isString()) {
    // A text stands for a list of its characters: no alias is one character long.
    if (list.asString().empty()) throw std::out_of_range("condition list is empty");
    throw NotificationException("unknown condition alias");
  }
  if (list.isObject()) throw MissingKey("0");
  if (!list.isArray()) throw WrongType("condition is not a list: " + host::py_repr(list));
  // Without this test list[0] would read as null and an empty list would be reported as an unknown
  // alias.
  if (list.empty()) throw std::out_of_range("condition list is empty");
  ConditionArgs args;
  for (Json::ArrayIndex i = 1; i < list.size(); ++i) {
    const Json::Value& element = list[i];
    // Exactly one side of each argument is filled: the condition for a nested list, the value for
    // everything else, maps included.
    if (element.isArray())
      args.push_back({parse_condition(element), Json::Value()});
    else
      args.push_back({nullptr, element});
  }
  return build_condition_obj(list[0], args);
}

ReceiverPtr NotificationConfParser::parse_receiver(const Json::Value& entry) {
  if (!entry.isObject()) throw WrongType("receiver entry is not a map: " + host::py_repr(entry));
  const Json::Value& alias = required(entry, "class");
  const Json::Value* stored_args = member(entry, "args");
  // Absent arguments count as an empty list, which the factory's count check then judges. A stored
  // null is not replaced and fails the list test below.
  const Json::Value args = stored_args ? *stored_args : Json::Value(Json::arrayValue);
  const auto& table = RECEIVER_CLASS_ALIAS();
  auto it = alias.isString() ? table.find(alias.asString()) : table.end();
  if (it == table.end()) throw NotificationException("unknown RECEIVER alias");
  if (!args.isArray()) throw WrongType("receiver arguments are not a list: " + host::py_repr(args));
  ReceiverPtr receiver = it->second(notification_service, args);
  const Json::Value* condition = member(entry, "condition");
  // Kept as stored JSON and not parsed into a condition object, unlike the notification's own
  // "condition". Absent and null are the same here.
  receiver->condition_state = condition ? *condition : Json::Value();
  return receiver;
}

NotificationPtr NotificationConfParser::parse() {
  logger.debug("build notification " + id);
  if (!conf.isObject()) throw WrongType("notification entry is not a map: " + host::py_repr(conf));
  auto notification = std::make_shared<Notification>(id);
  const Json::Value* name = member(conf, "name");
  notification->name = name ? *name : Json::Value();
  notification->trigger = parse_condition(required(conf, "trigger"));
  const Json::Value* condition = member(conf, "condition");
  // A condition that host::py_truth() finds false counts as absent: it is not parsed, and
  // state_condition stays as the constructor left it.
  if (condition && host::py_truth(*condition))
    notification->state_condition = parse_condition(*condition);
  const Json::Value& receivers = required(conf, "receivers");
  // Iterating a JSON map would walk its values, so a map is refused explicitly. An empty list
  // passes and gives a notification without receivers.
  if (!receivers.isArray())
    throw WrongType("receivers are not a list: " + host::py_repr(receivers));
  for (const Json::Value& entry : receivers)
    notification->receivers.push_back(parse_receiver(entry));
  // Must stay after the parsing steps: an exception in any of them leaves before this call, so a
  // half-built notification never registers its triggers.
  notification->register_triggers();
  return notification;
}

}  // namespace services
