/*
 * Checks when the sensor triggers fire, what they hand to their callback and what verify()
 * answers. Most tests put value pairs through the sensor hub, drain the event queue on the test
 * thread and then read `fired`, to which the callback set by listening() appends the variables of
 * each firing. Since `fired` is shared by the triggers of a test, a phase unregisters its trigger
 * and clears the list before the next one counts. One test runs a producer and a consumer thread
 * instead, and takes the service's update lock to register and unregister.
 */
#include "services/notification/sensor_triggers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "services/notification/testing/alertsvc_fixture.h"

namespace services {
namespace {

using testing::AlertFixture;
using testing::parse;

class SensorTriggersTest : public AlertFixture {
 protected:
  void SetUp() override {
    AlertFixture::SetUp();
    set_tree(R"({"notifications": {"notifications": {}}})");
    t1 = load_sensor("t1", "T1", 0, "norm");
    // The caption belongs to 41.5, a value that a later test sends only inside an event while the
    // sensor itself keeps 0. "sc" then reads "0" and not "hot", which shows that the caption comes
    // from the sensor and not from the event.
    t1->captions["41.5"] = "hot";
  }
  // Makes a trigger and registers it with a callback that runs inside pump() on the test thread,
  // so `fired` needs no lock there. The caller keeps the returned pointer and unregisters the
  // trigger.
  template <class T, class... A>
  std::shared_ptr<T> listening(A&&... args) {
    auto t = std::make_shared<T>(*service, std::forward<A>(args)...);
    t->register_([this](const Json::Value& vars) { fired.push_back(vars); });
    return t;
  }
  // Puts the pair through the sensor manager (which queues the change events) and runs them.
  void put(const std::string& id, const Json::Value& value, const Json::Value& state = "norm") {
    // Without the third argument the change events are queued; load_sensor() passes true and sends
    // none, so loading a sensor fires nothing.
    hub->put_value_pair(id, sentrel::ValuePair(value, state));
    pump();
  }
  std::vector<std::string> fired_values() {
    std::vector<std::string> out;
    for (const auto& v : fired) out.push_back(v["sv"].asString());
    return out;
  }
  std::shared_ptr<sentrel::testing::TestSensor> t1;
  std::vector<Json::Value> fired;
};

using Texts = std::vector<std::string>;

// A case reads from right to left: cmp() puts the event's value on the left and the configured one
// on the right. {5, "<", 4.5} asks whether 4.5 < 5, and {"almaj", "<", "alm"} whether "alm" <
// "almaj".
TEST_F(SensorTriggersTest, ComparisonsAndTheOrderOfValues) {
  const double nan = std::nan("");
  struct Case {
    Json::Value attr;
    const char* func;
    Json::Value value;
    Json::Value expected;
  };
  // A state trigger converts nothing, so these are the raw order rules.
  const std::vector<Case> cases = {
      {5, "==", 5.0, true},        {5, "!=", 5, false},        {5, "<", 4.5, true},
      {5, "<=", 5, true},          {5, ">", 6, true},          {5, ">=", 4, false},
      {nan, "==", nan, false},     {nan, "!=", nan, true},     {nan, "<", nan, false},
      {nan, ">=", nan, false},     {5, "<", Json::Value(), true},   // absent is least
      {Json::Value(), "==", Json::Value(), true},  {"a", "<", 1e9, true},  // numbers below texts
      {"almaj", "==", "almaj", true}, {"almaj", "<", "alm", true},      // a prefix is less
      {"b", "<", "a", true},       {"a", ">=", "a", true},       {5, "eq", 5, Json::Value()}, {5, "=>", 5, Json::Value()},
      {5, " == ", 5, Json::Value()},
  };
  for (const Case& k : cases) {
    SensorStateTrigger t(*service, "T1", k.attr, k.func);
    EXPECT_EQ(t.cmp(k.value), k.expected)
        << host::py_repr(k.value) << " " << k.func << " " << host::py_repr(k.attr);
  }
  // The three are "eq", "=>" and " == ": names must match exactly, and blanks are not trimmed.
  EXPECT_EQ(count("unknown compare function"), 3u);
}

TEST_F(SensorTriggersTest, ValueTriggerFiresWhenTheComparisonTurnsTrue) {
  auto t = listening<SensorValueTrigger>("T1", 25, ">");
  // Against > 25 the results are false, true, true, false, true. 31 stays silent because the
  // result before it was already true; the 20 after it records false, which lets 26 fire.
  for (double v : {20.0, 30.0, 31.0, 20.0, 26.0}) put("t1", v);
  EXPECT_EQ(fired_values(), (Texts{"30.0", "26.0"}));

  // A trigger left registered would go on appending to `fired` and spoil the lists expected below.
  t->unregister();

  // A text that is no number compares as absent: not > 25, so the next 30 fires again.
  fired.clear();
  auto fresh = listening<SensorValueTrigger>("T1", 25, ">");
  put("t1", 30);
  put("t1", "n/a", "offline");
  put("t1", 30);
  EXPECT_EQ(fired_values(), (Texts{"30", "30"}));
  EXPECT_EQ(count("could not convert string 'n/a' to float "), 1u);
  fresh->unregister();

  // "<" 10 after 15: the unreadable text is less than every number.
  fired.clear();
  // 15 < 10 records false; "n/a" then compares as absent, which is below 10, so the result turns
  // true and the trigger fires.
  auto below = listening<SensorValueTrigger>("T1", 10, "<");
  put("t1", 15);
  put("t1", "n/a", "offline");
  EXPECT_EQ(fired_values(), (Texts{"n/a"}));
  below->unregister();

  // The first event after construction fires when it matches; a configured text counts.
  fired.clear();
  // The configured "25" has to be converted as well: numbers sort below texts, so an unconverted
  // 30 > "25" would be false.
  auto first = listening<SensorValueTrigger>("T1", "25", ">");
  put("t1", 30);
  EXPECT_EQ(fired_values(), (Texts{"30"}));
  first->unregister();
}

TEST_F(SensorTriggersTest, StateAndControllerTriggersFireOnEveryMatchingEvent) {
  auto state = listening<SensorStateTrigger>("T1", "almaj");
  // Straight onto the queue: two events with the same new state both fire.
  for (const char* s : {"almaj", "almaj", "norm", "almaj"})
    qe.put(std::make_shared<sentrel::EventStateChange>(t1, "norm", s, 41.5));
  pump();
  EXPECT_EQ(fired.size(), 3u);
  ASSERT_FALSE(fired.empty());
  Json::Value vars = fired[0];
  EXPECT_EQ(vars["sa"], "T1");
  EXPECT_EQ(vars["ss"], "almaj");
  EXPECT_EQ(vars["sv"], "41.5");
  EXPECT_EQ(vars["sn"], "test T1");
  EXPECT_EQ(vars["sc"], "0") << "the caption of the sensor's current value, looked up afresh";
  state->unregister();

  fired.clear();
  auto controller = listening<ControllerValueTrigger>("2");
  // Text forms are compared: 2 and "2" both read "2" and match, 2.0 and 1 do not. The result of
  // the previous event plays no part here.
  for (Json::Value v : {Json::Value(2), Json::Value(2.0), Json::Value("2"), Json::Value(1),
                        Json::Value(2)})
    put("cnt", v);
  EXPECT_EQ(fired_values(), (Texts{"2", "2", "2"})) << "2.0 reads 2.0, not 2";
  EXPECT_EQ(fired[0]["sa"], "CNT");
  controller->unregister();

  fired.clear();
  // 1 and 2 both fire although the comparison stays true between them; a SensorValueTrigger would
  // fire on 1 only.
  auto any = listening<ControllerValueTrigger>("0", "!=");
  for (int v : {0, 1, 2, 0}) put("cnt", v);
  EXPECT_EQ(fired_values(), (Texts{"1", "2"}));
  any->unregister();
}

TEST_F(SensorTriggersTest, OtherSensorsOfTheClassAndUnknownComparisons) {
  // T2 has the same class as T1, so its events come under the class name that the T1 trigger
  // subscribes to, and only the alias tells them apart.
  load_sensor("t2", "T2", 0, "norm");
  auto t = listening<SensorValueTrigger>("T1", 25, ">");
  put("t2", 30);
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(t->state().isNull()) << "another sensor's event changes nothing";
  t->unregister();

  auto word = listening<SensorValueTrigger>("T1", 25, "gt");
  put("t1", 30);
  put("t1", 31);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(count("unknown compare function"), 2u);
  EXPECT_TRUE(word->verify().isNull()) << "no answer, which counts as false";
  // The null answers left the recorded state absent, so verify() compares the current value again
  // and logs a third time.
  EXPECT_EQ(count("unknown compare function"), 3u);
  word->unregister();

  auto any = listening<SensorValueTrigger>("T1", Json::Value(), "gt");
  put("t1", 32);
  put("t1", 33);
  EXPECT_EQ(fired.size(), 2u) << "no value to compare with: every event fires";
  any->unregister();
}

// Without debug texts, events of other sensors of the class end before the trigger is
// reached; the alias is still the sensor's at the time of each event.
TEST_F(SensorTriggersTest, OtherSensorsAtEachLevelAndRenamedSensors) {
  auto t2 = load_sensor("t2", "T2", 0, "norm");
  for (auto level : {host::log::DEBUG, host::log::INFO}) {
    SCOPED_TRACE(level);
    alert_logger().set_level(level);
    // The round before ended with t2 renamed to T1 and with other values. Alias and pairs are put
    // back before the triggers exist, so the puts below change both value and state in each round.
    t2->set_alias("T2");
    put("t1", 0);
    put("t2", 0);
    fired.clear();
    log->clear();
    auto value = listening<SensorValueTrigger>("T1", 25, ">");
    auto state = listening<SensorStateTrigger>("T1");
    // Value and state both change, which gives one event for each trigger; hence two log lines at
    // DEBUG.
    put("t2", 30, "almin");
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(value->state().isNull());
    EXPECT_TRUE(state->state().isNull());
    // Debug texts: every delivered event is logged, another sensor's too.
    size_t logged = 0;
    for (const auto& r : log->records()) logged += r.msg.rfind("event_callback <", 0) == 0;
    EXPECT_EQ(logged, level == host::log::DEBUG ? 2u : 0u);

    put("t1", 30, "almin");
    EXPECT_EQ(fired_values(), (Texts{"30", "30"}));

    t2->set_alias("T1");
    // State norm fires the state trigger with 20, while 20 > 25 records false for the value
    // trigger. 40 with almaj then fires both, which gives "20", "40", "40".
    put("t2", 20, "norm");
    put("t2", 40, "almaj");
    EXPECT_EQ(fired_values(), (Texts{"30", "30", "20", "40", "40"}))
        << "the renamed sensor's events are the trigger's";
    value->unregister();
    state->unregister();
  }
}

// Events of another sensor and of the watched one flow on the consumer while this thread
// registers, unregisters and drops triggers on their class (some dropped still subscribed).
TEST_F(SensorTriggersTest, EventsFlowWhileTriggersComeAndGo) {
  // At INFO the prefilter drops the events of other sensors before the update lock is taken, and
  // that is the path to be run against registration.
  alert_logger().set_level(host::log::INFO);
  load_sensor("t2", "T2", 0, "norm");
  std::atomic<int> state_fired{0};
  auto steady = std::make_shared<SensorStateTrigger>(*service, "T2");
  {
    std::lock_guard<std::mutex> lock(service->get_update_lock());
    steady->register_([&](const Json::Value&) { ++state_fired; });
  }
  std::atomic<bool> running{true};
  std::thread consumer([&] {
    while (running) qe.wait();
  });
  std::thread producer([&] {
    for (int i = 1; i <= 300; ++i) {
      // t2 starts at "norm" and i = 1 gives "almin", so the state changes at each of the 300
      // steps, as the final count needs.
      hub->put_value_pair("t2", sentrel::ValuePair(i, i % 2 ? "almin" : "norm"));
      // Gives 30 for odd i and 20 for even i, crossing the limit of 25 at each step.
      hub->put_value_pair("t1", sentrel::ValuePair(20 + (i % 2) * 10, "norm"));
      std::this_thread::yield();
    }
  });
  std::atomic<int> value_fired{0};
  for (int round = 0; round < 100; ++round) {
    // Declared before the lock, so it is destroyed after the lock is released: triggers 2 and 3,
    // still subscribed, are dropped while events may be flowing.
    std::vector<std::shared_ptr<SensorValueTrigger>> triggers;
    std::lock_guard<std::mutex> lock(service->get_update_lock());
    for (int i = 0; i < 4; ++i) {
      triggers.push_back(std::make_shared<SensorValueTrigger>(*service, i % 2 ? "T1" : "T2", 25, ">"));
      triggers.back()->register_([&](const Json::Value&) { ++value_fired; });
    }
    triggers[0]->unregister();
    triggers[1]->unregister();
  }
  // The order matters: once the producer is joined its events are all queued, the waitable event
  // goes in behind them, and only then is the consumer told to end. Clearing `running` earlier
  // could leave state changes uncounted.
  producer.join();
  qe.put_waitable(std::make_shared<sentrel::EventTest>());
  running = false;
  qe.event().set();
  consumer.join();
  EXPECT_EQ(state_fired.load(), 300) << "every state change of the watched sensor";
  {
    std::lock_guard<std::mutex> lock(service->get_update_lock());
    steady->unregister();
  }
}

TEST_F(SensorTriggersTest, VerifyBeforeAndAfterEvents) {
  put("t1", 30);
  SensorValueTrigger t(*service, "T1", 25, ">");
  EXPECT_EQ(t.verify(), true) << "from the current value before any event";
  auto listened = listening<SensorValueTrigger>("T1", 25, ">");
  put("t1", 20);
  put("t1", 30, "almaj");
  // The sensor now holds 10, for which > 25 is false, yet the result recorded for 30 still stands
  // because no event came.
  hub->put_value_pair("t1", sentrel::ValuePair(10, "norm"), true);  // no event
  EXPECT_EQ(listened->verify(), true) << "the last recorded result";
  listened->unregister();

  load_sensor("t3", "T3", Json::Value(), Json::Value());
  // Both failures end as a logged false: the null value of T3 makes convert_value() throw, and
  // "NOPE" names no sensor. Constructing a trigger for a missing sensor is allowed.
  SensorValueTrigger no_value(*service, "T3", 25, ">");
  EXPECT_EQ(no_value.verify(), false);
  SensorValueTrigger missing(*service, "NOPE", 25, ">");
  EXPECT_EQ(missing.verify(), false);
  EXPECT_EQ(count("verify"), 2u);
  SensorStateTrigger state(*service, "T1", "norm");
  EXPECT_EQ(state.verify(), true) << "from the current state";
}

TEST_F(SensorTriggersTest, RegistrationNeedsTheSensorAndTextFormsShowIt) {
  auto t = std::make_shared<SensorValueTrigger>(*service, "T9", 25, ">");
  EXPECT_EQ(t->str(), "[ Condition: SensorValueTrigger( (T9) > 25 ) ] ");
  try {
    t->register_();
    FAIL() << "registered without a sensor";
  } catch (const sentrel::SensorNotFound& e) {
    EXPECT_STREQ(e.what(), "sensor T9 not found");
  }
  load_sensor("t9", "T9", 0, "norm");
  // The same object registers once the sensor exists, so the failed lookup was not kept; the count
  // of one shows that the first attempt left no subscription behind.
  t->register_();
  EXPECT_EQ(subscriptions("EventValueChange"), 1u);
  EXPECT_EQ(t->str(), "[ Condition: SensorValueTrigger( -> (T9) > 25 ) ] ");
  t->unregister();
  EXPECT_EQ(subscriptions("EventValueChange"), 0u);
  EXPECT_EQ(SensorStateTrigger(*service, "T2", "almaj").str(),
            "[ Condition: SensorStateTrigger( (T2) == almaj ) ] ");
  EXPECT_EQ(SensorStateTrigger(*service, "T2").str(),
            "[ Condition: SensorStateTrigger( (T2) == None ) ] ");
}

TEST_F(SensorTriggersTest, ValueTriggerEventVariables) {
  auto t = listening<SensorValueTrigger>("T1");
  put("t1", 25.0);
  auto controller = listening<ControllerValueTrigger>();
  // CNT is of the same class as T1, so the T1 trigger, which accepts any value, must still pass
  // this event over; a third entry in `fired` would show that it did not.
  put("cnt", "disarmed");
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0]["sv"], "25.0");
  EXPECT_EQ(fired[0]["ss"], "norm");
  EXPECT_EQ(fired[0]["sa"], "T1");
  EXPECT_EQ(fired[0].size(), 14u);
  EXPECT_EQ(fired[1]["sa"], "CNT");
  EXPECT_EQ(fired[1]["sv"], "disarmed");
  EXPECT_EQ(fired[1]["cs"], "disarmed");
  t->unregister();
  controller->unregister();
}

}  // namespace
}  // namespace services
