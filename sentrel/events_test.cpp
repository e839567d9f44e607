/*
 * Checks the event classes from both ends: made by name through a registry, then dispatched
 * through message queues. The fixture fills a new registry before each test, and its helper looks
 * a class up and calls the factory with a sender, positional arguments and named ones. The
 * dispatch test calls consume itself, so handlers run on the test's own thread and can write to a
 * plain vector without a lock.
 */
#include "sentrel/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <syslog.h>

#include "sentrel/msgqueue.h"

using namespace sentrel;

namespace {

// Starts from an explicit array value, so an empty list gives [] and not null.
Json::Value list(std::initializer_list<Json::Value> items) {
  Json::Value v(Json::arrayValue);
  for (const auto& i : items) v.append(i);
  return v;
}

// A sender object whose class name is chosen per instance. It leaves as_sensor() alone, so it
// exercises the object branch of Sender without being a real sensor.
class SensorLike : public Named {
 public:
  explicit SensorLike(std::string cls) : cls_(std::move(cls)) {}
  std::string class_name() const override { return cls_; }
  std::string cls_;
};

class EventCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { register_event_classes(reg); }
  // An unknown name throws std::runtime_error, which is not a std::invalid_argument, so a misspelt
  // class in the refusal test fails there instead of passing as a refusal.
  MessagePtr make(const std::string& name, const Sender& s, const Json::Value& args,
                  const Json::Value& kwargs = Json::Value()) {
    auto cls = reg.find(name);
    if (!cls) throw std::runtime_error("no class " + name);
    return cls->factory(s, args, kwargs);
  }
  EventRegistry reg;
};

TEST_F(EventCatalogueTest, EveryClassIsMadeByNameWithItsArguments) {
  struct Case {
    std::string name;
    Sender sender;
    Json::Value args;
    Json::Value kwargs;
    std::string source;
  };
  auto sensor = std::make_shared<SensorLike>("SensorW1temperature");
  // The rows cover the three kinds of sender: an object gives its class name, a text gives itself,
  // and an empty Sender gives "NoneType". A {} in the kwargs column is a null value, meaning no
  // named arguments.
  std::vector<Case> cases = {
      {"EventValueChange", Sender(sensor), list({1, 2.5, "norm"}), {}, "SensorW1temperature"},
      {"EventStateChange", Sender(sensor), list({"norm", "almaj", 40}), {}, "SensorW1temperature"},
      {"EventConfigChangeStart", Sender("ConfigStore"), list({Json::Value(Json::arrayValue)}), {}, "ConfigStore"},
      {"EventConfigChangeDone", Sender("ConfigStore"), list({Json::Value(Json::arrayValue)}), {}, "ConfigStore"},
      {"EventHistoryUpdate", Sender(), list({}), {}, "NoneType"},
      {"EventServerProtocol", Sender(), list({"CLOSED"}), {}, "NoneType"},
      {"EventLowMemory", Sender(), list({true}), {}, "NoneType"},
      {"EventTest", Sender(), list({}), {}, "NoneType"},
      {"EventRoruzIruvOnline", Sender("ServiceRoruzIruv"), list({}), {}, "ServiceRoruzIruv"},
      {"EventSyslog", Sender(), list({LOG_ERR, "disk full"}), {}, "NoneType"},
      {"EventGSM_SendSMS", Sender(), list({"+100", "hello"}), {}, "NoneType"},
      {"EventSendEmail", Sender("ServiceEmail"), list({"a@b", "subj", "text"}), {}, "ServiceEmail"},
      {"EventSendTrap", Sender(), list({"10.0.0.1", "1.3.6.1.4.1", list({}), false}), {}, "NoneType"},
      {"EventAuth", Sender(), list({true, "console", "admin"}), {}, "NoneType"},
      {"EventIncomingTrap", Sender(), list({"host", "linkDown"}), {}, "NoneType"},
      {"EventBoot", Sender(), list({}), {}, "NoneType"},
  };
  Json::Value relay_kw;
  relay_kw["_relay"] = "RELAY1";
  cases.push_back({"EventRelay", Sender("SensorW1relay"), list({1}), relay_kw, "SensorW1relay"});
  Json::Value seq_kw;
  seq_kw["_relay"] = "RELAY1";
  seq_kw["_final_state"] = 0;
  // The outer list holds the positional arguments and the inner one is the first of them, so the
  // factory receives [[1, 0]]: one argument that is itself a list.
  cases.push_back({"EventRelaySequence", Sender("SensorW1relay"), list({list({1, 0})}), seq_kw,
                   "SensorW1relay"});
  for (const Case& c : cases) {
    MessagePtr m = make(c.name, c.sender, c.args, c.kwargs);
    EXPECT_EQ(m->class_name(), c.name);
    EXPECT_EQ(m->sender().source_name(), c.source) << c.name;
    // Current epoch time in seconds is above this bound, while an unset time or one counted from
    // boot would fall below it.
    EXPECT_GT(m->time, 1.5e9) << c.name;
    // Nothing has dispatched the message yet, so it has no results and its completion is not
    // signalled.
    EXPECT_TRUE(m->results().empty());
    EXPECT_FALSE(m->waitable_event().is_set());
  }
}

TEST_F(EventCatalogueTest, ArgumentsLandInTheAttributesConsumersRead) {
  auto v = std::dynamic_pointer_cast<EventValueChange>(
      make("EventValueChange", Sender("S"), list({1, 2.5, "almin"})));
  EXPECT_EQ(v->old_value, 1);
  EXPECT_EQ(v->current, 2.5);
  EXPECT_EQ(v->state, "almin");
  auto t = std::dynamic_pointer_cast<EventSendTrap>(
      make("EventSendTrap", Sender(), list({"h", "1.3", list({"x"}), true})));
  EXPECT_EQ(t->recipient, "h");
  EXPECT_EQ(t->oid, "1.3");
  EXPECT_EQ(t->values.size(), 1u);
  EXPECT_TRUE(t->inform);
  // A named argument may also come by position.
  auto r = std::dynamic_pointer_cast<EventRelay>(make("EventRelay", Sender("X"), list({0, "R2"})));
  EXPECT_EQ(r->relay, "R2");
}

TEST_F(EventCatalogueTest, WrongArgumentsAreRefused) {
  // The positional 1 already fills the relay event's state, so naming it again supplies the same
  // argument twice.
  Json::Value dup;
  dup["state"] = 1;
  Json::Value unknown;
  unknown["colour"] = "red";
  struct Case {
    std::string name;
    Json::Value args, kwargs;
  };
  std::vector<Case> cases = {
      {"EventValueChange", list({1, 2}), {}},                  // too few
      {"EventHistoryUpdate", list({1}), {}},                   // too many
      {"EventGSM_SendSMS", list({100, "text"}), {}},          // number must be a text
      {"EventSendTrap", list({"h", "o", "notalist", false}), {}},
      {"EventRelay", list({1}), dup},                          // twice
      {"EventTest", list({}), unknown},
      {"EventTest", Json::Value("notalist"), {}},
  };
  for (const Case& c : cases)
    EXPECT_THROW(make(c.name, Sender(), c.args, c.kwargs), std::invalid_argument) << c.name;
  // Looking up an unknown name throws nothing; it returns an empty result the caller has to test.
  EXPECT_FALSE(reg.find("EventNoSuchThing"));
}

TEST_F(EventCatalogueTest, ClassesAreFoundByPattern) {
  // A pattern may match just the beginning of a name, so the longer class is found too; ending it
  // with \Z leaves the exact name.
  auto names = reg.class_by_regexp("EventRelay");
  EXPECT_EQ(names.size(), 2u);  // EventRelay and EventRelaySequence
  EXPECT_EQ(reg.class_by_regexp("EventRelay\\Z").size(), 1u);
}

TEST_F(EventCatalogueTest, SensorChangeEventsReachTheirSubscribersInOrder) {
  // Two queues show that a subscription belongs to the queue it was made on.
  MessageQueue events("events"), actions("actions");
  auto sensor = std::make_shared<SensorLike>("SensorAnalog");
  std::vector<std::string> got;
  // Only the address matters: it identifies the handlers' owner.
  int owner = 0;
  auto h = make_handler(&owner, "h", [&](Message& m) {
    got.push_back(m.class_name());
    return Json::Value();
  });
  events.subscribe("SensorAnalog", "EventValueChange", h);
  events.subscribe("SensorAnalog", "EventStateChange", h);
  // An EventTest without a sender has the source "NoneType", which \w+ matches.
  events.subscribe("\\w+", "EventTest", h);
  actions.subscribe("\\w+", "EventTest", make_handler(&owner, "action", [&](Message& m) {
                      got.push_back("action:" + m.class_name());
                      return Json::Value();
                    }));
  events.put(std::make_shared<EventValueChange>(sensor, 1, 2, "almin"));
  events.put(std::make_shared<EventStateChange>(sensor, "norm", "almin", 2));
  events.put(std::make_shared<EventTest>());
  // With false, consume goes on until the lists are empty. The three messages share one priority,
  // so they leave in the order they were put.
  events.consume(false);
  actions.consume(false);
  // The action handler is absent, since its queue was still empty when consumed.
  EXPECT_THAT(got, ::testing::ElementsAre("EventValueChange", "EventStateChange", "EventTest"));
  actions.put(std::make_shared<EventTest>());
  actions.consume(false);
  EXPECT_EQ(got.back(), "action:EventTest");
}

}  // namespace
