/*
 * Turns receivers and notifications into configuration entries and console text, and rebuilds
 * receivers from stored argument lists. Each receiver extends the common base entry with
 * positional "args", and receiver_factories() reads them back by index, so the two orders have to
 * change together. NotificationData assembles its entry and its text from those of its conditions
 * and receivers. Group receivers hold only an identifier and look the group up when it is needed,
 * so a group may be gone by then.
 */
#include "scripts/stuff/receivers.h"

#include "base/pyvalue.h"
#include "scripts/stuff/shown.h"

namespace alerttool {

Json::Value NotificationReceiverDataBase::serialize() const {
  Json::Value e(Json::objectValue);
  // ALIAS() is virtual, so the derived class's alias lands here, and it is the key under which
  // receiver_factories() lists the constructor.
  e["class"] = ALIAS();
  e["condition"] = Json::Value();
  return e;
}

Json::Value RelayNotificationDataReceiver::serialize() const {
  Json::Value e = NotificationReceiverDataBase::serialize();
  e["args"] = Json::Value(Json::arrayValue);
  e["args"].append(relay_alias);
  e["args"].append(seq);
  return e;
}

std::string RelayNotificationDataReceiver::str() const {
  return shown(relay_alias) + " sequence: [" + shown(seq) + "]";
}

Json::Value GroupNotificationDataReceiver::serialize() const {
  Json::Value e = NotificationReceiverDataBase::serialize();
  e["args"] = Json::Value(Json::arrayValue);
  e["args"].append(group_id);
  e["args"].append(text);
  // A null OID is left out, giving two arguments. The "group" factory accepts two or three and
  // fills the missing one with null, so the record survives a round trip.
  if (!oid.isNull()) e["args"].append(oid);
  return e;
}

std::unique_ptr<Group> GroupNotificationDataReceiver::get_group() const {
  Groups store;
  return store.get_group(host::py_str(group_id), nullptr, {"user_defined", "predefined", "web"});
}

// Copies ASCII bytes and folds each multi-byte character into one mark: the bytes 43 C3 A9 ("C"
// and an accented letter) become "C?".
std::string replace_non_ascii(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the expected length: C2 to DF two bytes, E0 to EF three, F0 to F4 four.
    // Bytes 80 to C1 start no character and count alone.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    size_t n = 1;
    while (n < len && i + n < text.size() &&
           (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
      ++n;
    if (n != len) n = 1;  // not a whole code point: this byte alone
    out += '?';
    i += n;
  }
  return out;
}

std::string GroupNotificationDataReceiver::str() const {
  std::string group_part;
  // Showing a receiver must not fail because its group is gone, so a throwing lookup gives a
  // placeholder. A lookup that returns null is shown as "None" instead.
  try {
    std::unique_ptr<Group> g = get_group();
    group_part = g ? g->str() : "None";
  } catch (const std::exception&) {
    group_part = "'unknown group'";
  }
  std::string line = group_part + ", text: '" + shown(replace_non_ascii(host::py_str(text))) + "'";
  if (!oid.isNull()) line += ", OID: " + shown(oid);
  return line;
}

Json::Value EventNotificationDataReceiver::serialize() const {
  Json::Value e = NotificationReceiverDataBase::serialize();
  e["args"] = Json::Value(Json::arrayValue);
  e["args"].append(event_name);
  return e;
}

std::string EventNotificationDataReceiver::str() const {
  return "event: " + shown(event_name);
}

namespace {

void check_args(const char* cls, const Json::Value& args, Json::ArrayIndex min,
                Json::ArrayIndex max) {
  // Tested before the size, because an object also has a size() and one with two members would
  // pass the count check.
  if (!args.isArray()) throw ArgumentError(std::string(cls) + " takes its arguments as a list");
  // The range appears only when the bounds differ: one argument for a group gives "takes 2 to 3
  // arguments (1 given)", three for a relay "takes 2 arguments (3 given)".
  if (args.size() < min || args.size() > max)
    throw ArgumentError(std::string(cls) + " takes " + std::to_string(min) +
                        (min == max ? "" : " to " + std::to_string(max)) + " arguments (" +
                        std::to_string(args.size()) + " given)");
}

}  // namespace

const std::map<std::string, ReceiverFactory>& receiver_factories() {
  // Built on the first call; later calls return a reference to the same table.
  static const std::map<std::string, ReceiverFactory> table = {
      {"relay",
       [](const Json::Value& a) -> Receiver {
         check_args("RelayNotificationDataReceiver", a, 2, 2);
         return std::make_shared<RelayNotificationDataReceiver>(a[0], a[1]);
       }},
      {"group",
       [](const Json::Value& a) -> Receiver {
         check_args("GroupNotificationDataReceiver", a, 2, 3);
         return std::make_shared<GroupNotificationDataReceiver>(a[0], a[1], a.get(2, Json::Value()));
       }},
      {"event",
       [](const Json::Value& a) -> Receiver {
         check_args("EventNotificationDataReceiver", a, 1, 1);
         return std::make_shared<EventNotificationDataReceiver>(a[0]);
       }},
  };
  return table;
}

Json::Value NotificationData::serialize() const {
  Json::Value e(Json::objectValue);
  e["name"] = name;
  e["type"] = type;
  // Created as an array up front, so a notification without receivers stores an empty list and not
  // a missing key.
  e["receivers"] = Json::Value(Json::arrayValue);
  if (trigger) e["trigger"] = trigger->serialize();
  if (state_condition) e["condition"] = state_condition->serialize();
  for (const Receiver& r : receivers) e["receivers"].append(r->serialize());
  return e;
}

std::string NotificationData::format_conditions() const {
  const std::string t = trigger ? trigger->str() : "None";
  if (!state_condition) return "[ -> " + t + " ]";
  return "[ -> " + t + " ] and [ " + state_condition->str() + " ]";
}

std::string NotificationData::format_receivers() const {
  std::string joined;
  // The separator precedes each receiver except the first, whose indent comes from the return
  // line. Without receivers the result is just the two tabs.
  for (size_t i = 0; i < receivers.size(); ++i)
    joined += (i ? "\n\t\t" : "") + receivers[i]->str();
  return "\t\t" + joined;
}

std::vector<std::unique_ptr<Group>> NotificationData::get_groups() const {
  std::vector<std::unique_ptr<Group>> groups;
  for (const Receiver& r : receivers) {
    auto* g = dynamic_cast<GroupNotificationDataReceiver*>(r.get());
    if (!g) continue;
    try {
      // A lookup that returns null is appended as well, so callers have to test each pointer. As
      // other receivers are skipped, positions here need not match those in receivers.
      groups.push_back(g->get_group());
    } catch (const std::exception&) {
      // A group that is no longer stored is passed over.
    }
  }
  return groups;
}

std::string NotificationData::str() const {
  return shown(name) + "\n\tcondition:\n\t\t" + format_conditions() + "\n\treceivers:\n" +
         format_receivers();
}

}  // namespace alerttool
