/*
 * Turns a firing rule into a message on one of the host's queues. The relay side parses its
 * sequence text once, at construction, into a final state and timed pairs; each firing then looks
 * the sensor up and chooses between a plain switch and a sequence. The event side resolves its
 * name to a factory at construction and calls that factory at each firing. A bad relay text leaves
 * the constructor as an exception, while a failure to build or queue a message is logged and goes
 * no further.
 */
#include "services/notification/relay_event_receivers.h"

#include <stdexcept>

#include "sentrel/events.h"
#include "services/notification/notification_errors.h"
#include "services/notification/notification_service.h"
#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace services {

namespace {

// Cuts at every separator and keeps empty pieces, so the result has at least one element: "" gives
// one empty text, and "1:500," gives "1:500" and "". parse_seq() needs this both for its back()
// call and to refuse empty elements.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

RelayNotificationReceiver::RelayNotificationReceiver(ServiceNotification& s,
                                                     const Json::Value& alias,
                                                     const Json::Value& seq_str)
    : NotificationReceiverBase(s, "RelayNotificationReceiver"), relay_alias(alias) {
  auto parsed = parse_seq(seq_str);
  final_state = parsed.first;
  seq = std::move(parsed.second);
  HOST_LOG_DEBUG(logger, [&] {
    std::string pairs = "[";
    for (size_t i = 0; i < seq.size(); ++i)
      pairs += (i ? ", (" : "(") + std::to_string(seq[i].first) + ", " +
               std::to_string(seq[i].second) + ")";
    return "RelayNotificationReceiver " + host::py_str(relay_alias) + " seq = " + pairs +
           "], final_state = " + std::to_string(final_state);
  }());
}

// The piece after the last comma is the final state and is converted first; the loop handles the
// pieces before it. A text of just "1" therefore gives final state 1 and no pairs, which _notify()
// sends as a plain EventRelay.
std::pair<std::int64_t, RelayNotificationReceiver::Sequence> RelayNotificationReceiver::parse_seq(
    const Json::Value& seq_str) {
  if (!seq_str.isString())
    throw WrongType("relay sequence is not a text: " + host::py_repr(seq_str));
  const std::vector<std::string> elements = split(seq_str.asString(), ',');
  const std::int64_t final_state = host::py_int(elements.back());
  Sequence seq;
  bool have_last = false;
  std::int64_t last_state = 0;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    const std::vector<std::string> pieces = split(elements[i], ':');
    std::vector<std::int64_t> numbers;
    for (const std::string& p : pieces) numbers.push_back(host::py_int(p));
    if (numbers.size() != 2)
      throw host::ValueError("relay sequence element '" + elements[i] + "' is not state:duration");
    const std::int64_t state = numbers[0], duration = numbers[1];
    // After a state of 1 the pair stays open, so that an off time can join its on time. After any
    // other state a change opens a new pair and a repeat adds to the current one:
    // "1:100,1:200,0:300,0:400,1" gives the single pair (300, 700). The first element must open a
    // pair, because back() below needs one.
    if (!have_last || (last_state != 1 && state != last_state)) seq.emplace_back(0, 0);
    if (state != 0)
      seq.back().first += duration;
    else
      seq.back().second += duration;
    last_state = state;
    have_last = true;
  }
  return {final_state, seq};
}

void RelayNotificationReceiver::_notify(const Json::Value&, const Json::Value& event_vars) {
  HOST_LOG_DEBUG(logger, "notify RelayNotificationReceiver " + host::py_str(relay_alias) +
                             " vars = " + host::py_repr(event_vars));
  try {
    // The constructor accepts an alias of any JSON type; one that is no text is reported here, at
    // each firing.
    if (!relay_alias.isString()) throw WrongType("relay alias is not a text");
    const std::string alias = relay_alias.asString();
    const std::string relay_class =
        notification_service.get_sensorhub().get_sensor_by_alias(alias)->class_name();
    sentrel::MessagePtr action;
    if (!seq.empty()) {
      Json::Value pairs(Json::arrayValue);
      for (const auto& p : seq) {
        Json::Value pair(Json::arrayValue);
        pair.append(Json::Int64(p.first));
        pair.append(Json::Int64(p.second));
        pairs.append(pair);
      }
      action = std::make_shared<sentrel::EventRelaySequence>(relay_class, pairs, alias,
                                                             Json::Int64(final_state));
    } else {
      action = std::make_shared<sentrel::EventRelay>(relay_class, Json::Int64(final_state), alias);
    }
    notification_service.put_action(action);
  } catch (...) {
    logger.exception("cant create event");
  }
}

const std::map<std::string, EventNotificationReceiver::EventFactory>&
EventNotificationReceiver::AVAILABLE_EVENTS() {
  // Built on the first call and shared by all receivers; the constructor copies the factory it
  // finds.
  static const std::map<std::string, EventFactory> table = {
      {"roruziruv_online",
       [](sentrel::Sender s) { return std::make_shared<sentrel::EventRoruzIruvOnline>(std::move(s)); }},
  };
  return table;
}

EventNotificationReceiver::EventNotificationReceiver(ServiceNotification& s,
                                                     const Json::Value& event_name)
    : NotificationReceiverBase(s, "EventNotificationReceiver") {
  HOST_LOG_DEBUG(logger, "EventNotificationReceiver event_name = " + host::py_str(event_name));
  if (event_name.isArray() || event_name.isObject())
    throw WrongType("event name cannot be a key: " + host::py_repr(event_name));
  const auto& table = AVAILABLE_EVENTS();
  // Only arrays and objects throw. A null, a number or a boolean is handled like an unknown name:
  // it is logged and event stays empty.
  auto it = event_name.isString() ? table.find(event_name.asString()) : table.end();
  if (it == table.end())
    logger.error("unknown event_name = " + host::py_str(event_name));
  else
    event = it->second;
}

void EventNotificationReceiver::_notify(const Json::Value&, const Json::Value&) {
  try {
    // Thrown only to reach the handler below, so an empty factory is logged in the same way as a
    // failing one.
    if (!event) throw std::runtime_error("no event class for this receiver");
    notification_service.put_event(event(sentrel::Sender("ServiceRoruzIruv")));
  } catch (...) {
    logger.exception("can't create event");
  }
}

}  // namespace services
