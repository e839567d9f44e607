// The catalogue of event and action messages that travel on the monitor's two queues.
//
// Each class's name is its event name. In-process producers build them with the typed
// constructors; producers that name a class as text go through the event class registry
// (register_event_classes), whose factories take the constructor arguments after the
// sender as a JSON list (and named arguments as a JSON object), check their count and
// kinds, and throw std::invalid_argument on a mismatch.
//
// Events: EventValueChange, EventStateChange, EventConfigChangeStart, EventConfigChangeDone,
// EventHistoryUpdate, EventServerProtocol, EventLowMemory, EventTest, EventRoruzIruvOnline,
// EventBoot, EventAuth, EventLogRecord, EventIncomingTrap.
// Actions: EventSyslog, EventGSM_SendSMS, EventSendEmail, EventSendTrap, EventRelay,
// EventRelaySequence.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

#include "base/class_registry.h"
#include "base/logging.h"
#include "sentrel/message.h"

namespace sentrel {

#define SENTREL_EVENT_NAME(cls)                                  \
  static constexpr const char* kClassName = #cls;                \
  std::string class_name() const override { return kClassName; } \
  const std::string* fixed_class_name() const override {         \
    static const std::string name(kClassName);                   \
    return &name;                                                \
  }

// A sensor's value changed: sender is the sensor.
class EventValueChange : public Message {
 public:
  SENTREL_EVENT_NAME(EventValueChange)
  EventValueChange(Sender sensor, Json::Value old_value, Json::Value current, Json::Value state)
      : Message(std::move(sensor)), old_value(std::move(old_value)), current(std::move(current)),
        state(std::move(state)) {}
  Json::Value old_value;
  Json::Value current;  // the new value
  Json::Value state;    // the new state name
};

// A sensor's state changed: sender is the sensor.
class EventStateChange : public Message {
 public:
  SENTREL_EVENT_NAME(EventStateChange)
  EventStateChange(Sender sensor, Json::Value old_state, Json::Value current, Json::Value value)
      : Message(std::move(sensor)), old_state(std::move(old_state)), current(std::move(current)),
        value(std::move(value)) {}
  Json::Value old_state;
  Json::Value current;  // the new state name
  Json::Value value;    // the new value
};

class EventConfigChangeStart : public Message {
 public:
  SENTREL_EVENT_NAME(EventConfigChangeStart)
  explicit EventConfigChangeStart(Sender store, Json::Value path = Json::Value(Json::arrayValue))
      : Message(std::move(store)), path(std::move(path)) {}
  Json::Value path;  // always an empty list
};

// The running configuration changed; `path` is the difference, a list of change records.
class EventConfigChangeDone : public Message {
 public:
  SENTREL_EVENT_NAME(EventConfigChangeDone)
  EventConfigChangeDone(Sender store, Json::Value path)
      : Message(std::move(store)), path(std::move(path)) {}
  Json::Value path;
};

class EventHistoryUpdate : public Message {
 public:
  SENTREL_EVENT_NAME(EventHistoryUpdate)
  explicit EventHistoryUpdate(Sender s = Sender()) : Message(std::move(s)) {}
};

class EventServerProtocol : public Message {
 public:
  SENTREL_EVENT_NAME(EventServerProtocol)
  EventServerProtocol(Sender s, std::string state) : Message(std::move(s)), state(std::move(state)) {}
  std::string state;
};

class EventLowMemory : public Message {
 public:
  SENTREL_EVENT_NAME(EventLowMemory)
  EventLowMemory(Sender s, bool state) : Message(std::move(s)), state(state) {}
  bool state;
};

class EventTest : public Message {
 public:
  SENTREL_EVENT_NAME(EventTest)
  explicit EventTest(Sender s = Sender()) : Message(std::move(s)) {}
};

class EventRoruzIruvOnline : public Message {
 public:
  SENTREL_EVENT_NAME(EventRoruzIruvOnline)
  explicit EventRoruzIruvOnline(Sender s = Sender("ServiceRoruzIruv")) : Message(std::move(s)) {}
};

class EventBoot : public Message {
 public:
  SENTREL_EVENT_NAME(EventBoot)
  explicit EventBoot(Sender s = Sender()) : Message(std::move(s)) {}
};

class EventAuth : public Message {
 public:
  SENTREL_EVENT_NAME(EventAuth)
  EventAuth(Sender s, bool success, std::string from_, std::string username)
      : Message(std::move(s)), success(success), from_(std::move(from_)), username(std::move(username)) {}
  bool success;
  std::string from_;
  std::string username;
};

class EventLogRecord : public Message {
 public:
  SENTREL_EVENT_NAME(EventLogRecord)
  EventLogRecord(Sender s, host::log::Record record) : Message(std::move(s)), record(std::move(record)) {}
  host::log::Record record;
};

class EventIncomingTrap : public Message {
 public:
  SENTREL_EVENT_NAME(EventIncomingTrap)
  EventIncomingTrap(Sender s, std::string source, std::string name)
      : Message(std::move(s)), source(std::move(source)), name(std::move(name)) {}
  std::string source;
  std::string name;
};

// Action: write a line to the system log. `priority` is a syslog severity (LOG_CRIT...).
class EventSyslog : public Message {
 public:
  SENTREL_EVENT_NAME(EventSyslog)
  EventSyslog(Sender s, int priority, std::string text)
      : Message(std::move(s)), priority(priority), text(std::move(text)) {}
  int priority;
  std::string text;
};

class EventGSM_SendSMS : public Message {
 public:
  SENTREL_EVENT_NAME(EventGSM_SendSMS)
  EventGSM_SendSMS(Sender s, std::string number, std::string text)
      : Message(std::move(s)), number(std::move(number)), text(std::move(text)) {}
  std::string number;
  std::string text;
};

class EventSendEmail : public Message {
 public:
  SENTREL_EVENT_NAME(EventSendEmail)
  EventSendEmail(Sender s, std::string address, std::string subject, std::string text)
      : Message(std::move(s)), address(std::move(address)), subject(std::move(subject)),
        text(std::move(text)) {}
  std::string address;
  std::string subject;
  std::string text;
};

class EventSendTrap : public Message {
 public:
  SENTREL_EVENT_NAME(EventSendTrap)
  EventSendTrap(Sender s, std::string recipient, std::string oid, Json::Value values, bool inform)
      : Message(std::move(s)), recipient(std::move(recipient)), oid(std::move(oid)),
        values(std::move(values)), inform(inform) {}
  std::string recipient;
  std::string oid;
  Json::Value values;  // list of variable bindings
  bool inform;
};

// Action: switch a relay; the sender is the relay sensor's class name.
class EventRelay : public Message {
 public:
  SENTREL_EVENT_NAME(EventRelay)
  EventRelay(Sender s, Json::Value state, std::string _relay)
      : Message(std::move(s)), state(std::move(state)), relay(std::move(_relay)) {}
  Json::Value state;  // the final state
  std::string relay;  // the relay sensor's alias
};

class EventRelaySequence : public Message {
 public:
  SENTREL_EVENT_NAME(EventRelaySequence)
  EventRelaySequence(Sender s, Json::Value sequence, std::string _relay, Json::Value _final_state)
      : Message(std::move(s)), sequence(std::move(sequence)), relay(std::move(_relay)),
        final_state(std::move(_final_state)) {}
  Json::Value sequence;
  std::string relay;
  Json::Value final_state;
};

#undef SENTREL_EVENT_NAME

// Makes a message from its sender, its positional arguments after the sender (a JSON
// list) and its named arguments (a JSON object or null).
using EventFactory =
    std::function<MessagePtr(const Sender&, const Json::Value& args, const Json::Value& kwargs)>;
using EventRegistry = host::ClassRegistry<EventFactory>;

// The process-wide registry of event classes.
EventRegistry& event_classes();

// Registers every class of the catalogue (idempotent). The host calls it at start-up.
void register_event_classes(EventRegistry& registry = event_classes());

}  // namespace sentrel
