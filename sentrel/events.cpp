/*
 * Builds typed event messages from a class name and JSON arguments. A registered factory binds the
 * positional list and the named object to the class's argument names through Args, then hands the
 * result to a small builder that picks each argument by index and calls the typed constructor.
 * Counts and names are checked while binding, kinds only when the builder asks for an argument;
 * both fail with std::invalid_argument. The registry starts empty, so register_event_classes has
 * to run before a class can be found by name.
 */
#include "sentrel/events.h"

#include <stdexcept>
#include <vector>

namespace sentrel {
namespace {

// The constructor arguments of one class after the sender: each is given by position or
// by name; a missing one, an unknown name or a wrong kind is an error.
class Args {
 public:
  // Refers to `names`, `args` and `kwargs` without copying: they outlive the Args.
  Args(const char* cls, const std::vector<const char*>& names, const Json::Value& args,
       const Json::Value& kwargs)
      : cls_(cls), names_(names) {
    // Null stands for "none given" in both forms; another kind is refused before anything is
    // bound.
    if (!args.isNull() && !args.isArray()) fail("positional arguments must be a list");
    if (!kwargs.isNull() && !kwargs.isObject()) fail("named arguments must be an object");
    size_t npos = args.isArray() ? args.size() : 0;
    // Must come before the binding loop, which would otherwise write past the end of values_.
    if (npos > names_.size())
      fail("takes " + std::to_string(names_.size()) + " arguments after the sender (" +
           std::to_string(npos) + " given)");
    // A null pointer marks an argument not given yet; the duplicate and missing checks below both
    // rely on it.
    values_.assign(names_.size(), nullptr);
    // Keeps pointers into the caller's JSON instead of copies.
    for (Json::ArrayIndex i = 0; i < npos; ++i) values_[i] = &args[i];
    if (kwargs.isObject()) {
      for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
        const std::string key = it.name();
        size_t i = index_of(key);
        // A JSON object holds a key once, so this means an argument given both ways: for
        // EventIncomingTrap, ["a"] with {"source": "b"} finds slot 0 already filled.
        if (values_[i]) fail("got multiple values for argument '" + key + "'");
        values_[i] = &*it;
      }
    }
    // There are no default values here, so EventSyslog with only [3] fails for 'text'. An explicit
    // JSON null counts as given, because its slot points at that null.
    for (size_t i = 0; i < names_.size(); ++i)
      if (!values_[i]) fail(std::string("missing argument '") + names_[i] + "'");
  }

  // No check of the kind: null, numbers, texts and containers all pass.
  const Json::Value& any(size_t i) const { return *values_.at(i); }
  std::string text(size_t i) const {
    if (!values_[i]->isString()) fail(std::string("argument '") + names_[i] + "' must be a text");
    return values_[i]->asString();
  }
  // Whole numbers are accepted too, 0 as false and others as true; texts such as "true" are
  // refused.
  bool boolean(size_t i) const {
    if (!values_[i]->isBool() && !values_[i]->isIntegral())
      fail(std::string("argument '") + names_[i] + "' must be true or false");
    return values_[i]->asBool();
  }
  int integer(size_t i) const {
    // The first test refuses true, null and 2.5 but lets 3.0 through as 3. The second refuses
    // whole numbers outside the range of int, for which asInt would throw jsoncpp's own error
    // instead.
    if (!values_[i]->isIntegral() || !values_[i]->isConvertibleTo(Json::intValue))
      fail(std::string("argument '") + names_[i] + "' must be an integer");
    return values_[i]->asInt();
  }
  // Returns a reference into the caller's JSON; the message constructors take their own copy.
  const Json::Value& list(size_t i) const {
    if (!values_[i]->isArray()) fail(std::string("argument '") + names_[i] + "' must be a list");
    return *values_[i];
  }

 private:
  size_t index_of(const std::string& key) const {
    for (size_t i = 0; i < names_.size(); ++i)
      if (key == names_[i]) return i;
    fail("got an unexpected argument '" + key + "'");
    // Never reached, since fail always throws.
    return 0;
  }
  // Puts the class name in front, so the caller sees which event was given wrong arguments.
  [[noreturn]] void fail(const std::string& why) const {
    throw std::invalid_argument(std::string(cls_) + ": " + why);
  }

  const char* cls_;
  // Refers to the list held by the registered factory, which exists for the whole call that
  // creates the Args.
  const std::vector<const char*>& names_;
  std::vector<const Json::Value*> values_;  // never null once constructed
};

// Registers T under its kClassName. `names` gives the positional order as well as the accepted
// argument names, and `make` builds the message from the bound arguments.
template <class T, class Make>
void add(EventRegistry& reg, const char* description, std::vector<const char*> names, Make make) {
  // Keeps the first registration, which makes repeated calls of register_event_classes harmless.
  if (reg.find(T::kClassName)) return;  // registered before
  reg.register_class(T::kClassName, description,
                     [names, make](const Sender& s, const Json::Value& args,
                                   const Json::Value& kwargs) -> MessagePtr {
                       // Binding comes first, so `make` runs only when each argument is present;
                       // it may still throw for a wrong kind.
                       Args a(T::kClassName, names, args, kwargs);
                       return make(s, a);
                     });
}

}  // namespace

EventRegistry& event_classes() {
  // Created on first use, which the language makes thread-safe, and never deleted, so it stays
  // usable while other static objects are destroyed at exit.
  static EventRegistry* registry = new EventRegistry();
  return *registry;
}

// The indexes used in each builder must follow the order of the names beside it. Swapping two
// names of the same kind would still compile and would silently exchange the values.
void register_event_classes(EventRegistry& reg) {
  add<EventValueChange>(reg, "sensor value change", {"old_value", "current", "state"},
                        [](const Sender& s, const Args& a) {
                          return std::make_shared<EventValueChange>(s, a.any(0), a.any(1), a.any(2));
                        });
  // `current` is the new state here and the value comes last, the reverse of EventValueChange,
  // where `current` is the new value.
  add<EventStateChange>(reg, "sensor state change", {"old_state", "current", "value"},
                        [](const Sender& s, const Args& a) {
                          return std::make_shared<EventStateChange>(s, a.any(0), a.any(1), a.any(2));
                        });
  add<EventConfigChangeStart>(reg, "event_configchange_start: running configuration about to change",
                              {"path"}, [](const Sender& s, const Args& a) {
                                return std::make_shared<EventConfigChangeStart>(s, a.list(0));
                              });
  add<EventConfigChangeDone>(reg, "event_configchange_done: running configuration changed",
                             {"path"}, [](const Sender& s, const Args& a) {
                               return std::make_shared<EventConfigChangeDone>(s, a.list(0));
                             });
  // With no names, any argument is refused: [1] fails with "takes 0 arguments after the sender (1
  // given)".
  add<EventHistoryUpdate>(reg, "event_history_update: a history record was written", {},
                          [](const Sender& s, const Args&) {
                            return std::make_shared<EventHistoryUpdate>(s);
                          });
  add<EventServerProtocol>(reg, "event_server_protocol: central-server client state", {"state"},
                           [](const Sender& s, const Args& a) {
                             return std::make_shared<EventServerProtocol>(s, a.text(0));
                           });
  add<EventLowMemory>(reg, "event_low_memory: low-memory state changed", {"state"},
                      [](const Sender& s, const Args& a) {
                        return std::make_shared<EventLowMemory>(s, a.boolean(0));
                      });
  add<EventTest>(reg, "event_test: queue health probe", {},
                 [](const Sender& s, const Args&) { return std::make_shared<EventTest>(s); });
  // The sender is passed on explicitly, so the constructor's default sender does not apply to
  // messages made by name.
  add<EventRoruzIruvOnline>(reg, "event_roruziruv_online", {}, [](const Sender& s, const Args&) {
    return std::make_shared<EventRoruzIruvOnline>(s);
  });
  add<EventBoot>(reg, "the monitor has started", {},
                 [](const Sender& s, const Args&) { return std::make_shared<EventBoot>(s); });
  // The trailing underscore belongs to the argument name: callers must write "from_", and "from"
  // is refused as unexpected.
  add<EventAuth>(reg, "an authorization attempt", {"success", "from_", "username"},
                 [](const Sender& s, const Args& a) {
                   return std::make_shared<EventAuth>(s, a.boolean(0), a.text(1), a.text(2));
                 });
  add<EventIncomingTrap>(reg, "an SNMP trap was received", {"source", "name"},
                         [](const Sender& s, const Args& a) {
                           return std::make_shared<EventIncomingTrap>(s, a.text(0), a.text(1));
                         });
  add<EventSyslog>(reg, "event_syslog: write a system-log line", {"priority", "text"},
                   [](const Sender& s, const Args& a) {
                     return std::make_shared<EventSyslog>(s, a.integer(0), a.text(1));
                   });
  // The number must be a text; a JSON number is refused, as it could not carry a leading plus sign
  // or zero.
  add<EventGSM_SendSMS>(reg, "event_gsmSendSMS: send an SMS", {"number", "text"},
                        [](const Sender& s, const Args& a) {
                          return std::make_shared<EventGSM_SendSMS>(s, a.text(0), a.text(1));
                        });
  add<EventSendEmail>(reg, "event_send_email: send an e-mail", {"address", "subject", "text"},
                      [](const Sender& s, const Args& a) {
                        return std::make_shared<EventSendEmail>(s, a.text(0), a.text(1), a.text(2));
                      });
  // Only the outer list of `values` is checked here; its elements are passed on as they came.
  add<EventSendTrap>(reg, "event_trap: send an SNMP trap or inform",
                     {"recipient", "oid", "values", "inform"}, [](const Sender& s, const Args& a) {
                       return std::make_shared<EventSendTrap>(s, a.text(0), a.text(1), a.list(2),
                                                              a.boolean(3));
                     });
  // The named argument is "_relay" although the message's field is `relay`; {"state": 1, "relay":
  // "r"} is refused.
  add<EventRelay>(reg, "event_relay: switch a relay", {"state", "_relay"},
                  [](const Sender& s, const Args& a) {
                    return std::make_shared<EventRelay>(s, a.any(0), a.text(1));
                  });
  // `sequence` and `_final_state` are taken in any kind, so their form is left to whoever handles
  // the message.
  add<EventRelaySequence>(reg, "event_relaysq: run a relay switching sequence",
                          {"sequence", "_relay", "_final_state"}, [](const Sender& s, const Args& a) {
                            return std::make_shared<EventRelaySequence>(s, a.any(0), a.text(1), a.any(2));
                          });
}

}  // namespace sentrel
