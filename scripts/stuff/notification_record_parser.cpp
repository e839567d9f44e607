/*
 * Rebuilds a notification record from its stored JSON. parse hands the trigger and the optional
 * condition to parse_condition, which calls itself for nested lists and ends in
 * build_condition_obj, while receivers go one by one to parse_receiver. Both routes end in a table
 * lookup by alias, and the factory found there receives the arguments.
 */
#include "scripts/stuff/notification_record_parser.h"

#include "base/pyvalue.h"

namespace alerttool {

namespace {

// Only absence is an error: a key stored with null is returned, and the caller judges its type.
// The reference points into `entry`.
const Json::Value& required(const Json::Value& entry, const char* key) {
  if (!entry.isObject()) throw KeyError("entry is no mapping");
  if (!entry.isMember(key)) throw KeyError(std::string("'") + key + "'");
  return entry[key];
}

}  // namespace

std::unique_ptr<NotificationData> NotificationConfParser::parse() const {
  auto record = std::make_unique<NotificationData>(id);
  if (!conf.isObject()) throw KeyError("entry is no mapping");
  record->name = conf.get("name", Json::Value());
  record->type = conf.get("type", Json::Value());
  record->trigger = parse_condition(required(conf, "trigger"));
  const Json::Value condition = conf.get("condition", Json::Value());
  // An absent condition reads as null here, whereas the trigger is parsed unconditionally.
  if (host::py_truth(condition)) record->state_condition = parse_condition(condition);
  const Json::Value& receivers = required(conf, "receivers");
  if (!receivers.isArray()) throw ArgumentError("'receivers' is no list");
  for (const Json::Value& r : receivers) record->receivers.push_back(parse_receiver(r));
  return record;
}

Condition NotificationConfParser::parse_condition(const Json::Value& list) const {
  if (!list.isArray()) throw ArgumentError("a condition is no list");
  if (list.empty()) throw ArgumentError("empty condition list");
  std::vector<ConditionArg> args;
  // Element 0 is the alias and the rest are arguments. For ["A", ["B", 5], "x"] the nested list is
  // built first, from B with the plain value 5, then "x" is added as a plain value, and only then
  // is A looked up.
  for (Json::ArrayIndex i = 1; i < list.size(); ++i) {
    if (list[i].isArray())
      args.push_back({parse_condition(list[i]), Json::Value()});
    else
      args.push_back({nullptr, list[i]});
  }
  const Json::Value& alias = list[0];
  if (alias.isArray() || alias.isObject()) throw ArgumentError("a condition alias is no text");
  // A number, boolean or null alias counts as unknown, while a list or object was already refused
  // with ArgumentError.
  if (!alias.isString()) throw NotificationConfException("unknown condition alias");
  return build_condition_obj(alias.asString(), args);
}

Condition NotificationConfParser::build_condition_obj(
    const std::string& alias, const std::vector<ConditionArg>& args) const {
  const auto& table = condition_factories();
  auto it = table.find(alias);
  if (it == table.end()) throw NotificationConfException("unknown condition alias");
  return it->second(args);
}

Receiver NotificationConfParser::parse_receiver(const Json::Value& entry) const {
  const Json::Value& alias = required(entry, "class");
  // A receiver stored without "args" is built from an empty list.
  const Json::Value args = entry.get("args", Json::Value(Json::arrayValue));
  if (alias.isArray() || alias.isObject()) throw ArgumentError("a receiver class is no text");
  const auto& table = receiver_factories();
  // A class that is no string skips the lookup, because asString() could turn a number into text,
  // and is reported as unknown.
  auto it = alias.isString() ? table.find(alias.asString()) : table.end();
  if (it == table.end()) throw NotificationConfException("unknown receiver alias");
  return it->second(args);
}

}  // namespace alerttool
