// Value pairs, change events and the event/action factory of the sensor manager.
#include "sentrel/sensorhub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/pyvalue.h"
#include "sentrel/testing/sensorhub_fixture.h"

namespace sentrel::testing {
namespace {

using ::testing::ElementsAre;

// Builds the [value, state] array that put_value_pair accepts in JSON form. The arguments convert
// to Json::Value by their C++ type, so 20 stays an integer, 20.0 a real and "1" a text, which the
// change detection cases rely on.
Json::Value jpair(Json::Value v, Json::Value s) {
  Json::Value p(Json::arrayValue);
  p.append(v);
  p.append(s);
  return p;
}

// Mostly the expected arguments of a change event: old, new, then the other half of the new pair
// (the state for a value change, the value for a state change). It also serves as a malformed pair
// with one entry too many.
Json::Value list3(Json::Value a, Json::Value b, Json::Value c) {
  Json::Value l(Json::arrayValue);
  l.append(a);
  l.append(b);
  l.append(c);
  return l;
}

TEST_F(HubTest, ConstructionLeavesRegistryEmptyAndSchedulersStopped) {
  EXPECT_TRUE(hub->list_sensor_ids().empty());
  EXPECT_EQ(hub->deviceman(), nullptr);
  for (const char* name : {"DEFAULT", "1W", "CONMAN"}) {
    EXPECT_EQ(hub->scheduler(name).name(), name);
    // Construction only creates the schedulers; start_scheduler() is what starts them.
    EXPECT_FALSE(hub->scheduler(name).started());
  }
  // scheduler() looks the name up with find and throws for an unknown one, so a mistyped name
  // cannot add an empty entry to the map.
  EXPECT_THROW(hub->scheduler("OTHER"), std::out_of_range);
  EXPECT_EQ(hub->HelperDeviceA::helper_confstore(), &conf);
  EXPECT_EQ(hub->HelperDeviceG::helper_confstore(), &conf);
  EXPECT_GT(hub->jsonrpc_port(), 0);
}

// start_sensor() stores a null/null pair as a default before it restarts the sensor. The first
// real reading is therefore compared with nulls, so both halves count as changed and both events
// carry null as the old value.
TEST_F(HubTest, FirstReadingAfterStartQueuesValueThenStateChange) {
  auto s = load("s1", "T001");
  hub->start_sensor("s1");
  EXPECT_EQ(s->starts, 1);
  EXPECT_EQ(qe.message_counts().size(), 0u) << "a default pair raises no event";

  hub->put_value_pair("s1", jpair(21.5, "norm"));
  // The counts are keyed by priority: a single key with 2 shows that both events were queued, and
  // that the default priority is the lowest.
  EXPECT_EQ(qe.message_counts(), (std::map<int, size_t>{{MessageQueue::PRIOR_LOWEST, 2}}));
  auto seen = drain(qe);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, "EventValueChange");
  EXPECT_EQ(seen[0].sender, s.get());
  EXPECT_EQ(seen[0].source, "SensorTest");
  // Old value null, new value 21.5, then the state that came with it. The state event below
  // mirrors this: old state, new state, then the value.
  EXPECT_EQ(seen[0].args, list3(Json::Value(), 21.5, "norm"));
  EXPECT_EQ(seen[1].event, "EventStateChange");
  EXPECT_EQ(seen[1].args, list3(Json::Value(), "norm", 21.5));
  EXPECT_EQ(hub->get_value_pair("s1"), ValuePair(21.5, "norm"));
}

// Each row: the cached pair, the new pair, and the events expected (in order).
struct PairCase {
  const char* name;
  // Stored with the default flag, so setting up a row raises no event of its own.
  Json::Value cached;
  Json::Value next;
  std::vector<std::string> events;
};

TEST_F(HubTest, ChangeDetectionTable) {
  // Numbers compare by value across integer and real, so 20 and 20.0 are no change, while 1 and
  // the text "1" are. When both halves change, the value event comes before the state event.
  const std::vector<PairCase> cases = {
      {"same pair twice", jpair(20, "norm"), jpair(20, "norm"), {}},
      {"20 then 20.0", jpair(20, "norm"), jpair(20.0, "norm"), {}},
      {"only the state", jpair(20, "norm"), jpair(20, "almin"), {"EventStateChange"}},
      {"only the value", jpair(20, "norm"), jpair(21, "norm"), {"EventValueChange"}},
      {"number to text", jpair(1, "norm"), jpair("1", "norm"), {"EventValueChange"}},
      {"to null", jpair(1, "norm"), jpair(Json::Value(), Json::Value()),
       {"EventValueChange", "EventStateChange"}},
  };
  auto s = load("s1", "A1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one sensor, so each must first set its own starting pair. Without this, the
    // row after "only the state" would start from (20, almin), and its (21, norm) would raise a
    // state change as well as the expected value change.
    hub->put_value_pair("s1", c.cached, true);
    drain(qe);
    hub->put_value_pair("s1", c.next);
    std::vector<std::string> got;
    for (const auto& m : drain(qe)) got.push_back(m.event);
    EXPECT_EQ(got, c.events);
  }
  // The unchanged value rides along in a state-only event.
  hub->put_value_pair("s1", jpair(5, "norm"), true);
  hub->put_value_pair("s1", jpair(5, "almaj"));
  auto seen = drain(qe);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, list3("norm", "almaj", 5));
}

// Nothing is drained between the two puts, so the old half has to come from the pair stored by the
// previous put, not from what handlers have already seen. The first put fills events 0 and 1 (from
// null), the second events 2 and 3.
TEST_F(HubTest, ChainedEventsCarryThePreviousNewValueAsOld) {
  load("s1", "A1");
  hub->start_sensor("s1");
  hub->put_value_pair("s1", jpair(1, "norm"));
  hub->put_value_pair("s1", jpair(2, "almin"));
  auto seen = drain(qe);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].args, list3(1, 2, "almin"));
  EXPECT_EQ(seen[3].args, list3("norm", "almin", 2));
}

// A change event is found by its class name like any other: a hub whose event registry
// lacks the class stores the new pair, logs the failed look-up and queues nothing, until
// the class is registered.
TEST_F(HubTest, AChangeWithoutItsEventClassIsStoredAndLoggedButQueuesNothing) {
  // The hub gets this registry by pointer, so it is declared before the hub and outlives it.
  // Filling it later through the same object is what makes the classes visible to the hub.
  EventRegistry empty;
  // Queues of its own keep this hub's events apart from those of the fixture's hub.
  MessageQueue events{"bare-events"}, actions{"bare-actions"};
  SensorHub::Options o;
  o.port = 0;
  o.sensor_modules = &sensor_reg;
  o.event_modules = &empty;
  SensorHub bare(conf, events, actions, o);
  // The record is written before loading because load_sensor() refuses a sensor that comes out
  // under another id, as happens when its record cannot be read.
  conf.write_config({"sensors", "s1"}, record("SensorTest", "A1"));
  ASSERT_TRUE(bare.load_sensor("s1", record("SensorTest", "A1")));
  bare.put_value_pair("s1", jpair(4, "almaj"));
  EXPECT_EQ(bare.get_value_pair("s1"), ValuePair(4, "almaj"));
  // The logged name already carries the end anchor, and the empty brackets are the list of classes
  // found. Each half of the pair does its own look-up, hence one line for each event class.
  EXPECT_EQ(log->count("Loading event EventValueChange\\Z - FAIL, no or too many classes ([])"), 1u);
  EXPECT_EQ(log->count("Loading event EventStateChange\\Z - FAIL, no or too many classes ([])"), 1u);
  EXPECT_TRUE(drain(events).empty());
  // Registered later: the next change finds its classes.
  register_event_classes(empty);
  bare.put_value_pair("s1", jpair(5, "norm"));
  auto seen = drain(events);
  ASSERT_EQ(seen.size(), 2u);
  // The old half is (4, almaj), the pair stored while no event could be made. That earlier change
  // is not sent afterwards: two events arrive, not four.
  EXPECT_EQ(seen[0].args, list3(4, 5, "norm"));
  EXPECT_EQ(seen[1].args, list3("almaj", "norm", 5));
}

// A pair the caller keeps is copied and stays as it was; one handed over is taken. Both
// store the same pair and raise the same events, the defaults too.
TEST_F(HubTest, AKeptPairIsCopiedAndAHandedOverOneTaken) {
  load("s1", "A1");
  // Being const, this pair can only be copied; the std::move below offers the other one for
  // taking, and it is not read again after that.
  const ValuePair kept(Json::Value("12.5"), Json::Value("almaj"));
  hub->put_value_pair("s1", kept);
  EXPECT_EQ(kept, ValuePair(Json::Value("12.5"), Json::Value("almaj")));
  EXPECT_EQ(hub->get_value_pair("s1"), kept);
  ValuePair given(Json::Value("13.5"), Json::Value("norm"));
  hub->put_value_pair("s1", std::move(given));
  EXPECT_EQ(hub->get_value_pair("s1"), ValuePair(Json::Value("13.5"), Json::Value("norm")));
  auto seen = drain(qe);
  ASSERT_EQ(seen.size(), 4u);
  // Events 0 and 1 belong to the first put, so the second put's value and state changes are at 2
  // and 3.
  EXPECT_EQ(seen[2].args, list3("12.5", "13.5", "norm"));
  EXPECT_EQ(seen[3].args, list3("almaj", "norm", "13.5"));

  hub->put_value_pair("s1", ValuePair(Json::Value("14.5"), Json::Value("almin")), true);
  EXPECT_EQ(hub->get_value_pair("s1"), ValuePair(Json::Value("14.5"), Json::Value("almin")));
  EXPECT_TRUE(drain(qe).empty());
}

TEST_F(HubTest, DefaultPairIsStoredWithoutEventsButLogged) {
  load("s1", "A1");
  hub->put_value_pair("s1", jpair(3, "norm"), true);
  hub->put_value_pair("s1", jpair(3, "norm"), true);  // again: still stored and logged
  EXPECT_TRUE(drain(qe).empty());
  // With the default flag the given pair also stands in for the old one, so even the first put, on
  // a freshly loaded sensor, logs 3 -> 3. The second put logs again because an equal pair is not
  // skipped here.
  EXPECT_EQ(log->count("Value change of 's1' detected: 3 -> 3"), 2u);
  EXPECT_EQ(log->count("Value change of 's1' detected: None -> 3"), 0u)
      << "default takes the given pair as the old one";
  EXPECT_EQ(log->count("State change of 's1' detected: norm -> norm"), 2u);
}

TEST_F(HubTest, PriorityReachesBothEvents) {
  load("s1", "A1");
  // This reading changes both halves; a count of 2 under the one key shows that neither event fell
  // back to the lowest priority.
  hub->put_value_pair("s1", jpair(1, "norm"), false, MessageQueue::PRIOR_HIGHEST);
  EXPECT_EQ(qe.message_counts(), (std::map<int, size_t>{{MessageQueue::PRIOR_HIGHEST, 2}}));
}

TEST_F(HubTest, UnknownIdAndBadPairChangeNothing) {
  load("s1", "A1");
  hub->put_value_pair("ghost", jpair(1, "norm"));
  EXPECT_TRUE(drain(qe).empty());
  EXPECT_TRUE(log->records().empty() || lines_with("ghost") == 0);
  // Reading an unknown id gives an empty pair instead of throwing, so a caller cannot tell it from
  // a sensor that has no reading yet.
  EXPECT_EQ(hub->get_value_pair("ghost"), ValuePair());

  // A known pair is stored first, so that the check after the two rejected puts can show that
  // neither overwrote it.
  hub->put_value_pair("s1", jpair(7, "norm"), true);
  EXPECT_THROW(hub->put_value_pair("s1", list3(1, "norm", 0)), std::invalid_argument);
  EXPECT_THROW(hub->put_value_pair("s1", Json::Value(1)), std::invalid_argument);
  EXPECT_EQ(hub->get_value_pair("s1"), ValuePair(7, "norm"));
  // The lock was never taken: a locked read goes through at once.
  EXPECT_TRUE(SensorHolder::sensors_lock.try_lock());
  // The successful try_lock took the mutex that the hub's look-ups also lock, so it must be
  // released here or a later look-up would block.
  SensorHolder::sensors_lock.unlock();
}

// ---------------------------------------------------------------------------------------
// The event and action factory

TEST_F(HubTest, CreateEventWithNullSenderIsSentByTheHub) {
  std::vector<std::string> from_hub, from_conf;
  qe.subscribe("SensorHub", "EventTest", make_handler(this, "hub", [&](Message& m) {
                 from_hub.push_back(m.sender().source_name());
                 return Json::Value();
               }));
  qe.subscribe("ConfigStore", "EventTest", make_handler(this, "conf", [&](Message& m) {
                 from_conf.push_back(m.sender().source_name());
                 return Json::Value();
               }));
  // An empty Sender is still an argument: the hub puts itself in its place. Passing no arguments
  // at all is a failure instead. The log line shows the sender as given, hence 'None'.
  hub->create_event("EventTest", SensorHub::MessageArgs(Sender()));
  EXPECT_EQ(qe.message_counts(), (std::map<int, size_t>{{MessageQueue::PRIOR_LOWEST, 1}}));
  qe.consume(false);
  EXPECT_THAT(from_hub, ElementsAre("SensorHub"));
  EXPECT_TRUE(from_conf.empty());
  EXPECT_EQ(log->count("Try to generate event 'EventTest\\Z' for 'None'..."), 1u);
}

TEST_F(HubTest, HighPriorityEventOvertakesWaitingOnes) {
  for (int i = 0; i < 3; ++i) hub->create_event("EventTest", SensorHub::MessageArgs("low"));
  hub->create_event_hiprior("EventTest", SensorHub::MessageArgs("high"));
  hub->create_event_custprior(std::nullopt, "EventTest", SensorHub::MessageArgs("cust"));
  // Expected order: high, low, low, low, cust. The last one shares the lowest priority with the
  // three before it, and equal priorities leave in the order they came.
  auto seen = drain(qe);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].source, "high");
  EXPECT_EQ(seen[4].source, "cust") << "a null priority is the lowest";
}

TEST_F(HubTest, ActionsGoToTheActionQueueWithTheirArgumentsInOrder) {
  Json::Value rest(Json::arrayValue);
  rest.append("+79001234567");
  rest.append("hello");
  std::vector<std::string> on_events, on_actions;
  // The same class name is registered on both sides with an empty source, which matches whatever
  // the sender is. Only the queue then decides which handler runs, and create_action must reach
  // the action taker alone.
  hub->subscribe("", "EventGSM_SendSMS", make_handler(this, "e", [&](Message&) {
                   on_events.push_back("x");
                   return Json::Value();
                 }));
  hub->action_taker("", "EventGSM_SendSMS", make_handler(this, "a", [&](Message& m) {
                      auto& sms = dynamic_cast<EventGSM_SendSMS&>(m);
                      on_actions.push_back(sms.number + "|" + sms.text + "|" +
                                           m.sender().source_name());
                      return Json::Value();
                    }));
  hub->create_action("EventGSM_SendSMS", SensorHub::MessageArgs(Sender(), rest));
  qe.consume(false);
  qa.consume(false);
  EXPECT_TRUE(on_events.empty());
  EXPECT_THAT(on_actions, ElementsAre("+79001234567|hello|SensorHub"));
}

TEST_F(HubTest, PutMessageFailuresAreLoggedAndQueueNothing) {
  // A second class whose name begins with EventTest gives the pattern "EventTest.*" two matches,
  // while the plain name, anchored at its end, still finds one.
  event_reg.register_class("EventTestTwo", "", [](const Sender& s, const Json::Value&,
                                                   const Json::Value&) -> MessagePtr {
    return std::make_shared<EventTest>(s);
  });
  hub->create_event("EventTest", SensorHub::MessageArgs());
  EXPECT_EQ(log->count("Not enough arguments to create event 'EventTest' - FAIL"), 1u);

  hub->create_event("EventTest.*", SensorHub::MessageArgs("x"));
  EXPECT_EQ(log->count("Loading event EventTest.*\\Z - FAIL, no or too many classes "
                       "(['EventTest', 'EventTestTwo'])"),
            1u);
  hub->create_event("EventNope", SensorHub::MessageArgs("x"));
  EXPECT_EQ(log->count("Loading event EventNope\\Z - FAIL, no or too many classes ([])"), 1u);

  // An anchor already there is not doubled.
  hub->create_event("EventTest\\Z", SensorHub::MessageArgs("x"));
  EXPECT_EQ(log->count("Try to generate event 'EventTest\\Z' for 'x'..."), 1u);
  // "EventValueChange" must not find a class whose name goes on after it.
  event_reg.register_class("EventValueChangeX", "", [](const Sender& s, const Json::Value&,
                                                        const Json::Value&) -> MessagePtr {
    return std::make_shared<EventTest>(s);
  });
  // A constructor that rejects its arguments.
  hub->create_event("EventValueChange", SensorHub::MessageArgs("x"));
  // This line proves two things: the look-up settled on one class although EventValueChangeX is
  // registered, and the failure came later, when the event was built from a sender without any
  // values.
  EXPECT_EQ(lines_with("Exception while creating event class 'EventValueChange\\Z'"), 1u);
  EXPECT_EQ(drain(qe).size(), 1u) << "only the anchored EventTest was queued";

  // A pattern that does not compile reaches the caller.
  EXPECT_THROW(hub->create_event("Event(", SensorHub::MessageArgs("x")), host::PatternError);
}

TEST_F(HubTest, ClassNameOfTwoCharactersIsNotAnchored) {
  hub->create_event("Ev", SensorHub::MessageArgs("x"));
  EXPECT_EQ(log->count("Try to generate event 'Ev' for 'x'..."), 1u);
  // Matched by its beginning only, since the list that follows depends on which classes are
  // registered.
  EXPECT_EQ(lines_with("Loading event Ev - FAIL, no or too many classes (['"), 1u)
      << "the bare prefix finds every Ev... class";
  EXPECT_TRUE(drain(qe).empty());
}

// Ready-made messages go straight to a queue, with no class look-up. Each queue is counted
// separately, which shows that the event and the action did not land in the same one.
TEST_F(HubTest, PutEventAndActionDefaultToLowestPriority) {
  hub->put_event(std::make_shared<EventTest>("a"));
  hub->put_action(std::make_shared<EventTest>("b"), MessageQueue::PRIOR_HIGH);
  EXPECT_EQ(qe.message_counts(), (std::map<int, size_t>{{MessageQueue::PRIOR_LOWEST, 1}}));
  EXPECT_EQ(qa.message_counts(), (std::map<int, size_t>{{MessageQueue::PRIOR_HIGH, 1}}));
}

}  // namespace
}  // namespace sentrel::testing
