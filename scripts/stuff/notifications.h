// The notification store and the buzzer time-out of the operator's tools.
//
// Notifications lists, looks up by name, creates, saves and deletes notification entries
// under ['notifications', 'notifications'] (keyed by identifier; the identifier is not part
// of the entry), handing out NotificationData records parsed by NotificationConfParser.
// Listing, name checks and deletion see only "user_defined" entries unless a caller asks
// for other types; deletion goes by name. Nothing is kept between calls: every listing
// reads afresh, every change is one write block. A stored entry of an accepted type that the
// parser refuses ends the listing with the parser's error.
//
// BuzzerTimeout reads and writes ['system', 'buzzer_alarm_time'], a whole number of at least
// 0, 120 when the tree holds none. Writing converts the value first (int() rules: a number
// with a fraction is cut toward zero, a text must spell a whole number): a value that does
// not convert throws host::ValueError, a negative one BuzzerValueError; nothing is written
// then. Single-threaded: the operator's console.
#pragma once

#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/opcli/config_helper.h"
#include "scripts/stuff/receivers.h"

namespace alerttool {

class NotificationsConfig : public opcli::ConfigStoreHelper {
 public:
  NotificationsConfig()
      : ConfigStoreHelper({"notifications", "notifications"}, Json::Value(Json::objectValue)) {}
};

class Notifications {
 public:
  using Types = std::vector<std::string>;

  Json::Value get_config();
  std::unique_ptr<NotificationData> create_notification(const std::string& id_);
  std::unique_ptr<NotificationData> new_notification();
  void save(const NotificationData& notification);
  // The stored notifications of `types`, in the stored mapping's order; with a non-null
  // `name` only those with exactly that name.
  std::vector<std::unique_ptr<NotificationData>> get_notifications(
      const Json::Value& name = Json::Value(), const Types& types = {"user_defined"});
  bool is_name_exist(const Json::Value& name);
  // Removes the user-defined notifications with this name (all when null).
  void delete_(const Json::Value& notification_name = Json::Value());

  NotificationsConfig config_manager;
};

// A negative buzzer time-out.
class BuzzerValueError : public std::runtime_error {
 public:
  BuzzerValueError() : std::runtime_error("") {}
};

class BuzzerConfig : public opcli::ConfigStoreHelper {
 public:
  static constexpr int kDefaultAlarmTime = 120;
  BuzzerConfig();
};

class BuzzerTimeout {
 public:
  Json::Value get_config();
  Json::Value alarm_time();
  void set_alarm_time(const Json::Value& value);

  BuzzerConfig config_manager;
};

}  // namespace alerttool
