/*
 * Reads and changes the stored notification entries and the buzzer time-out through
 * ConfigStoreHelper objects. Listing filters entries by type, parses the remaining ones and then
 * compares names, and the name check is built on that listing. Changes run as a callback inside
 * write_block() and edit the node they are given. A notification node that is no mapping reads as
 * an empty list, but makes a change throw KeyError.
 */
#include "scripts/stuff/notifications.h"

#include "scripts/stuff/notification_record_parser.h"
#include "base/pyvalue.h"
#include "base/uuid4.h"

namespace alerttool {

namespace {

// Separates a missing key, which gives null, from an entry that is no object, which throws before
// isMember() is asked.
Json::Value member_or_null(const Json::Value& entry, const char* key) {
  if (!entry.isObject()) throw KeyError("entry is no mapping");
  return entry.isMember(key) ? entry[key] : Json::Value();
}

// A type that is no string matches nothing, so an entry without "type" is passed over and not
// refused.
bool is_type(const Json::Value& type, const std::vector<std::string>& types) {
  if (!type.isString()) return false;
  for (const std::string& t : types)
    if (type.asString() == t) return true;
  return false;
}

}  // namespace

Json::Value Notifications::get_config() { return config_manager.read_config(); }

std::unique_ptr<NotificationData> Notifications::create_notification(const std::string& id_) {
  return std::make_unique<NotificationData>(id_);
}

std::unique_ptr<NotificationData> Notifications::new_notification() {
  return create_notification(base::new_uuid4());
}

void Notifications::save(const NotificationData& notification) {
  config_manager.write_block([&](Json::Value& mapping) {
    if (!mapping.isObject()) throw KeyError("stored notifications are no mapping");
    // Assigns the whole entry, so keys that serialize() no longer writes, such as a dropped
    // "condition", disappear from the store.
    mapping[notification.id] = notification.serialize();
  });
}

std::vector<std::unique_ptr<NotificationData>> Notifications::get_notifications(
    const Json::Value& name, const Types& types) {
  const Json::Value mapping = get_config();
  std::vector<std::unique_ptr<NotificationData>> found;
  if (!mapping.isObject()) return found;
  for (const std::string& id : mapping.getMemberNames()) {
    const Json::Value& entry = mapping[id];
    // Filtering comes before parsing, so an entry of another type cannot end the listing with a
    // parser error.
    if (!is_type(member_or_null(entry, "type"), types)) continue;
    std::unique_ptr<NotificationData> record = NotificationConfParser(id, entry).parse();
    if (name.isNull() || host::py_equal(record->name, name)) found.push_back(std::move(record));
  }
  return found;
}

bool Notifications::is_name_exist(const Json::Value& name) {
  // A null name matches every record, so the answer then means that at least one user-defined
  // notification is stored. An entry the parser refuses makes this throw too.
  return !get_notifications(name).empty();
}

void Notifications::delete_(const Json::Value& notification_name) {
  config_manager.write_block([&](Json::Value& mapping) {
    if (!mapping.isObject()) throw KeyError("stored notifications are no mapping");
    // Identifiers are collected first and removed after the full scan, so a KeyError from a
    // malformed entry leaves the mapping unaltered.
    std::vector<std::string> doomed;
    for (const std::string& id : mapping.getMemberNames()) {
      const Json::Value& entry = mapping[id];
      // Works on the raw entry without the parser, so an entry the parser would refuse can still
      // be deleted by name.
      const bool name_matches = notification_name.isNull() ||
                                host::py_equal(member_or_null(entry, "name"), notification_name);
      if (name_matches && is_type(member_or_null(entry, "type"), {"user_defined"}))
        doomed.push_back(id);
    }
    for (const std::string& id : doomed) mapping.removeMember(id);
  });
}

namespace {
Json::Value buzzer_defaults() {
  Json::Value d(Json::objectValue);
  d["buzzer_alarm_time"] = BuzzerConfig::kDefaultAlarmTime;
  return d;
}
}  // namespace

BuzzerConfig::BuzzerConfig() : ConfigStoreHelper({"system"}, buzzer_defaults()) {}

Json::Value BuzzerTimeout::get_config() { return config_manager.read_config(); }

Json::Value BuzzerTimeout::alarm_time() {
  // The read has to come first, because the lines below look at config_manager.config and not at
  // the returned value.
  get_config();
  const Json::Value& system = config_manager.config;
  // The system node always exists, so a missing key means "never set": the default.
  if (!system.isObject() || !system.isMember("buzzer_alarm_time"))
    return BuzzerConfig::kDefaultAlarmTime;
  return system["buzzer_alarm_time"];
}

void BuzzerTimeout::set_alarm_time(const Json::Value& value) {
  // Converted and checked before the write block is opened. The sign is tested after the cut: -0.5
  // becomes 0 and passes, -1 is refused.
  const std::int64_t seconds = host::py_int(value);
  if (seconds < 0) throw BuzzerValueError();
  config_manager.write_block([&](Json::Value& system) {
    if (!system.isObject()) throw KeyError("system settings are no mapping");
    system["buzzer_alarm_time"] = Json::Value(static_cast<Json::Int64>(seconds));
  });
}

}  // namespace alerttool
