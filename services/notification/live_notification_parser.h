// NotificationConfParser: builds one live Notification from one notification entry.
//
// Entry: {"name": text, "trigger": condition list, "condition": condition list or empty,
// "receivers": [receiver entry...]}. A condition list is [alias, arg...]; an argument that
// is a list is built first (depth first, left to right), any other is passed unchanged.
// A receiver entry is {"class": alias, "args": [...], "condition": kept, never read}.
//
// CONDITION_CLASS_ALIAS: "or", "and", "not", "auth", "boot", "sensor_state", "sensor_value",
// "controller_value", "periodic".
// RECEIVER_CLASS_ALIAS: "group", "relay", "event".
//
// The parser catches nothing: an unknown alias throws NotificationException ("unknown
// condition alias", "unknown RECEIVER alias"); a missing key MissingKey; an empty list
// std::out_of_range; a value of the wrong kind WrongType; a wrong number of arguments
// ArgumentCountError. Triggers register only as the last step, so an entry that fails
// leaves no subscription behind. The entry is only read.
//
// Runs on the rebuilding thread under the service's update lock.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <string>

#include "base/logging.h"
#include "services/notification/notification.h"
#include "services/notification/notification_conditions.h"
#include "services/notification/notification_receivers.h"

namespace services {

class ServiceNotification;

class NotificationConfParser {
 public:
  using ConditionFactory =
      std::function<ConditionPtr(ServiceNotification&, const ConditionArgs&)>;
  using ReceiverFactory = std::function<ReceiverPtr(ServiceNotification&, const Json::Value&)>;
  static const std::map<std::string, ConditionFactory>& CONDITION_CLASS_ALIAS();
  static const std::map<std::string, ReceiverFactory>& RECEIVER_CLASS_ALIAS();

  NotificationConfParser(ServiceNotification& notification_service, std::string id,
                         const Json::Value& conf);

  ConditionPtr build_condition_obj(const Json::Value& alias, const ConditionArgs& args);
  ConditionPtr parse_condition(const Json::Value& conf);
  ReceiverPtr parse_receiver(const Json::Value& conf);
  // The whole entry built, its trigger registered.
  NotificationPtr parse();

  host::log::Logger& logger;
  ServiceNotification& notification_service;
  const std::string id;
  const Json::Value& conf;
};

}  // namespace services
