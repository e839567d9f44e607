// The relay and event receivers of notification rules.
//
// RelayNotificationReceiver ("relay", args: relay alias, relay sequence string) asks the
// host to switch a relay: at every firing it looks the sensor up by alias and puts
// EventRelay (sender: the sensor's class name, the final state, _relay the alias) or, when
// the string has timed elements, EventRelaySequence (the (on ms, off ms) pairs, _relay,
// _final_state) on the action queue. A missing sensor logs "cant create event" and sends
// nothing; the next firing looks again.
//
// Relay sequence string: "state:ms,state:ms,...,final" (for example "1:500,0:500,1:200,0":
// on 500 ms, off 500 ms, on 200 ms, then off). parse_seq() folds the timed elements into
// (on, off) pairs: a new pair at the first element and at every element whose state
// differs from a previous state that was not 1; a state other than 0 counts as on time.
// Numbers are decimal integers with optional sign and blanks. A malformed string (empty
// element, no or two ":", no number, no text) throws host::ValueError or WrongType, which
// rejects the whole notification entry.
//
// EventNotificationReceiver ("event", args: event name) puts the event of AVAILABLE_EVENTS
// ("roruziruv_online": EventRoruzIruvOnline, sender "ServiceRoruzIruv") on the event queue
// at every firing. An unknown name logs "unknown event_name = {0}" once at construction
// and "can't create event" at every firing.
//
// Both change nothing after construction; one receiver may act on two threads at once.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/message.h"
#include "services/notification/notification_receivers.h"

namespace services {

class RelayNotificationReceiver : public NotificationReceiverBase {
 public:
  using Sequence = std::vector<std::pair<std::int64_t, std::int64_t>>;

  RelayNotificationReceiver(ServiceNotification& s, const Json::Value& relay_alias,
                            const Json::Value& seq_str);
  // (final state, (on, off) pairs).
  static std::pair<std::int64_t, Sequence> parse_seq(const Json::Value& seq_str);
  void _notify(const Json::Value& notification_name, const Json::Value& event_vars) override;

  const Json::Value relay_alias;
  std::int64_t final_state = 0;
  Sequence seq;
};

class EventNotificationReceiver : public NotificationReceiverBase {
 public:
  using EventFactory = std::function<sentrel::MessagePtr(sentrel::Sender)>;
  static const std::map<std::string, EventFactory>& AVAILABLE_EVENTS();

  EventNotificationReceiver(ServiceNotification& s, const Json::Value& event_name);
  void _notify(const Json::Value& notification_name, const Json::Value& event_vars) override;

  // Unset (empty) for a name the table does not hold.
  EventFactory event;
};

}  // namespace services
