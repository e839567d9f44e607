/*
 * Checks boot and authorization triggers on a real event queue: a trigger is registered with a
 * callback, events are queued, pump() delivers them, and the collected variables and the trigger's
 * state are compared. Triggers are unregistered at the end of a test or loop round, since a
 * leftover subscription would react to later events. One test calls a handler directly, to imitate
 * a delivery that overlaps a rebuild.
 */
#include "services/notification/notification_triggers.h"

#include <gtest/gtest.h>

#include "services/notification/testing/alertsvc_fixture.h"

namespace services {
namespace {

using testing::AlertFixture;
using testing::parse;

class TriggersTest : public AlertFixture {
 protected:
  void SetUp() override {
    AlertFixture::SetUp();
    // The site id set here returns as "id" in the expected maps; the other site entries are left
    // out and read "?".
    set_tree(R"({"notifications": {"notifications": {}}, "info": {"id": "site-7"}})");
  }
  // Registers `t` with a callback that keeps every firing's event variables.
  void listen(const std::shared_ptr<BaseTrigger>& t) {
    // All triggers of a test write to the same list, so its order is the order of the firings.
    t->register_([this](const Json::Value& vars) { fired.push_back(vars); });
  }
  void auth(bool success, const std::string& from = "10.0.0.5", const std::string& user = "admin") {
    qe.put(std::make_shared<sentrel::EventAuth>("WebAuth", success, from, user));
  }
  std::vector<Json::Value> fired;
};

TEST_F(TriggersTest, AuthTriggerFollowsTheOutcomeByTruthOnBothSides) {
  struct Case {
    Json::Value success;
    bool follows_success;
  };
  // Truth follows emptiness for texts: "false" and "x" count as true, "" as false, and so does
  // null.
  const std::vector<Case> cases = {
      {true, true},  {1, true},   {"false", true},         {"x", true},
      {false, false}, {0, false}, {"", false},             {Json::Value(), false},
  };
  for (const Case& k : cases) {
    auto t = std::make_shared<AuthTrigger>(*service, ConditionArg{nullptr, k.success});
    fired.clear();
    listen(t);
    auth(true);
    auth(true);
    auth(false);
    pump();
    // No edge detection: every matching event notifies; state is the last event's match.
    EXPECT_EQ(fired.size(), k.follows_success ? 2u : 1u) << host::py_repr(k.success);
    // The last event is a failure. A trigger for successes ends unmatched after two firings, one
    // for failures ends matched after a single firing.
    EXPECT_EQ(t->state(), !k.follows_success) << host::py_repr(k.success);
    EXPECT_EQ(t->truth(), !k.follows_success);
    // Without this the next round's events would still reach the old trigger, and the final count
    // would not be 0.
    t->unregister();
  }
  EXPECT_EQ(subscriptions("EventAuth"), 0u) << "each unregister removed its own pair";
}

TEST_F(TriggersTest, AuthEventVariablesForAFailedAndASuccessfulAttempt) {
  auto failed = std::make_shared<AuthTrigger>(*service, ConditionArg{nullptr, false});
  auto ok = std::make_shared<AuthTrigger>(*service, ConditionArg{nullptr, true});
  // Both triggers see both events, but each matches just one, so two entries result, in the order
  // of the events.
  listen(failed);
  listen(ok);
  auth(false, "192.0.2.9", "mallory");
  auth(true, "192.0.2.1", "admin");
  pump();
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], parse(R"({"cs": "Armed", "td": "05.03.2024", "tt": "09:07:03",
      "id": "site-7", "ad": "?", "cr": "?", "co": "?", "ci": "?", "cc": "?",
      "sa": "EventAuth", "sn": "authorization monitor", "ss": "bad authorization attempt",
      "sv": "192.0.2.9", "sc": "-"})"));
  EXPECT_EQ(fired[1]["ss"], "admin authorized");
  EXPECT_EQ(fired[1]["sv"], "192.0.2.1");
}

TEST_F(TriggersTest, BootTriggerSeesTheBootFlagAlreadySetAndFiresOnEveryBoot) {
  // The service's own boot handler sets the flag and must be subscribed before the trigger;
  // without start() the flag would stay false.
  service->start();
  auto t = std::make_shared<BootTrigger>(*service);
  std::vector<bool> seen;
  // The trigger is captured by reference. A captured shared_ptr would make it own itself through
  // its callback, which unregister() does not clear.
  t->register_([&](const Json::Value& vars) {
    seen.push_back(t->truth());
    fired.push_back(vars);
  });
  EXPECT_FALSE(t->truth()) << "no boot event handled yet";
  qe.put(std::make_shared<sentrel::EventBoot>());
  // Another sender, which the default sender pattern matches too.
  qe.put(std::make_shared<sentrel::EventBoot>("Host"));
  pump();
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], parse(R"({"cs": "Armed", "td": "05.03.2024", "tt": "09:07:03",
      "id": "site-7", "ad": "?", "cr": "?", "co": "?", "ci": "?", "cc": "?",
      "sa": "EventBoot", "sn": "Controller boot", "ss": "-", "sv": "-", "sc": "-"})"));
  t->unregister();
}

TEST_F(TriggersTest, AFailingCallbackIsLoggedAndTheNextEventIsHandled) {
  auto t = std::make_shared<AuthTrigger>(*service, ConditionArg{nullptr, true});
  int calls = 0;
  t->register_([&](const Json::Value&) {
    // Only the first call fails, so a count of 2 shows that the trigger stayed subscribed.
    if (++calls == 1) throw std::runtime_error("receiver down");
  });
  auth(true);
  auth(true);
  pump();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(count("notify excption"), 1u);
  // The match is stored before the callback runs, so its failure does not change the state.
  EXPECT_TRUE(t->state());

  // Event variables that cannot be built (no controller sensor) end the same way.
  hub->delete_sensor("cnt");
  auth(true);
  pump();
  // The event matched, but building the variables failed before the callback was reached: the log
  // count rises, the call count does not.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(count("notify excption"), 2u);
  t->unregister();
}

TEST_F(TriggersTest, UnregisterStopsDeliveryAndKeepsTheCallback) {
  auto t = std::make_shared<AuthTrigger>(*service, ConditionArg{nullptr, true});
  listen(t);
  EXPECT_TRUE(t->registered());
  EXPECT_EQ(t->get_triggers(), (std::vector<std::shared_ptr<BaseTrigger>>{t}));
  t->unregister();
  EXPECT_FALSE(t->registered());
  EXPECT_TRUE(t->has_callback());
  auth(true);
  pump();
  EXPECT_TRUE(fired.empty());
  // The state is still its initial false: after unregistering, the event no longer reaches the
  // trigger at all.
  EXPECT_FALSE(t->state());

  // Registered without a callback: it still follows the events but notifies nothing.
  auto silent = std::make_shared<AuthTrigger>(*service, ConditionArg{nullptr, true});
  // With no callback, notify() does nothing, while the state is still updated by each event.
  silent->register_();
  auth(true);
  pump();
  EXPECT_TRUE(silent->state());
  silent->unregister();
}

TEST_F(TriggersTest, AHandlerInFlightAfterTheTriggerWasDroppedDoesNothing) {
  auto t = std::make_shared<AuthTrigger>(*service, ConditionArg{nullptr, true});
  listen(t);
  // Takes the handler out of the queue's list while the trigger is subscribed, as a running
  // dispatch would.
  auto subs = qe.subscribers();
  sentrel::Handler h;
  for (const auto& kv : subs)
    for (const auto& s : kv.second)
      if (s.event == "EventAuth") h = s.handler;
  t->unregister();
  // Drops the last owner, so the handler's weak reference can no longer be locked and it returns
  // without touching the trigger.
  t.reset();
  sentrel::EventAuth event("WebAuth", true, "h", "u");
  EXPECT_NO_THROW(h.fn(event));  // a dispatch that took the handler before the rebuild
  EXPECT_TRUE(fired.empty());
}

TEST_F(TriggersTest, CommonKeysComeFromOneClockReadingAndTheSiteEntries) {
  auto t = std::make_shared<BootTrigger>(*service);
  struct Case {
    std::string info;  // the node ['info'], "" for none
    Json::Value expected;  // id, ad, co of the map
  };
  // Only a missing key becomes "?". Present values pass unchanged, so 17 stays a number and null
  // and "" are kept. A node that is no map counts as having no keys.
  const std::vector<Case> cases = {
      {R"({"id": "17", "address": "Main St"})", parse(R"(["17", "Main St", "?"])")},
      {R"({"id": 17, "owner": ""})", parse(R"([17, "?", ""])")},
      {R"({"id": null, "owner": "ACME"})", parse(R"([null, "?", "ACME"])")},
      {R"("not a map")", parse(R"(["?", "?", "?"])")},
      {"", parse(R"(["?", "?", "?"])")},
  };
  for (const Case& k : cases) {
    set_tree(k.info.empty() ? parse("{}") : parse(R"({"info": )" + k.info + "}"));
    // A null event is accepted here, since the boot trigger reads nothing from the event.
    Json::Value vars = t->get_event_vars(nullptr);
    Json::Value got(Json::arrayValue);
    got.append(vars["id"]);
    got.append(vars["ad"]);
    got.append(vars["co"]);
    EXPECT_EQ(got, k.expected) << k.info;
    EXPECT_EQ(vars["cr"], "?");
    // Nine common keys and the five that describe the event: "sa", "sn", "ss", "sv" and "sc".
    EXPECT_EQ(vars.size(), 14u);
  }
  // Date and time come from one reading, also across midnight: 23:30:00 UTC is
  // 00:30:00 of the next day in CET-1.
  clock->set(std::chrono::system_clock::from_time_t(1709681400));
  Json::Value vars = t->get_event_vars(nullptr);
  EXPECT_EQ(vars["td"], "06.03.2024");
  EXPECT_EQ(vars["tt"], "00:30:00");

  // Without a controller sensor no map is built.
  hub->delete_sensor("cnt");
  // The common keys include the controller's state, so its missing sensor stops the whole map
  // instead of leaving a gap in it.
  EXPECT_THROW(t->get_event_vars(nullptr), sentrel::SensorNotFound);
}

}  // namespace
}  // namespace services
