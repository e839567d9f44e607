/*
 * Drives the notification service through whole rounds: a rule tree is set, the service rebuilds
 * its notifications from it, events are queued and handled, and the resulting actions,
 * subscriptions and log lines are checked. Most tests do all this on one thread, handling the
 * queue by hand with pump(). The last two keep consumer threads running while this thread
 * rebuilds, to show that firings and rebuilds may overlap. Their shutdown has a fixed order:
 * producers end first, a waitable event follows everything queued, then the running flag falls and
 * the consumers are woken and joined.
 */
#include "services/notification/notification_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "services/notification/testing/alertsvc_fixture.h"

namespace services {
namespace {

using testing::AlertFixture;
using testing::parse;
using Names = std::vector<std::string>;

// A boot rule (held only once the boot is complete) and a failed-login rule; both send an
// SMS to the group "ops".
const char* const kRules = R"({"notifications": {
  "groups": {"ops": {"name": "Ops", "sms": ["+100"], "email": ["ops@example.org"]}},
  "notifications": {
    "boot": {"name": "Boot", "trigger": ["boot"], "condition": ["boot"],
             "receivers": [{"class": "group", "args": ["ops", "%sn at %tt"]}]},
    "login": {"name": "Failed login", "trigger": ["or", ["auth", false]],
              "receivers": [{"class": "group", "args": ["ops", "%ss from %sv"]}]}}}})";

class ServiceTest : public AlertFixture {};

// The cases share one running service and their order matters: each rebuild must also remove what
// the case before it subscribed. The entry with one bad rule leaves one EventAuth subscription,
// and the next case expects 1 again, not 2.
TEST_F(ServiceTest, RebuildCases) {
  struct Case {
    std::string what;
    std::string tree;
    size_t held;
    size_t auth_subscriptions;
    // Lines that must appear exactly once. An empty list leaves the log of that case unchecked.
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"empty map", R"({"notifications": {"notifications": {}}})", 0, 0, {}},
      {"missing node", R"({})", 0, 0, {"notification update exception"}},
      {"node without its map", R"({"notifications": {"groups": {}}})", 0, 0,
       {"notification update exception"}},
      {"a map that is no map", R"({"notifications": {"notifications": ["boot"]}})", 0, 0,
       {"notification update exception"}},
      {"one bad entry among two", R"({"notifications": {"notifications": {
           "a": {"trigger": ["auth", false], "receivers": []},
           "b": {"trigger": ["sensor_value", "T1", 40, ">"], "receivers": []}}}})",
       1, 1, {"build notification exception"}},
      {"the rules", kRules, 2, 1, {}},
  };
  // Started before the first rebuild, so the service's own boot handler is subscribed throughout
  // and counts in the EventBoot total below.
  service->start();
  for (const Case& k : cases) {
    // Several cases in a row expect the same line; without clearing, the second of them would
    // count 2.
    log->clear();
    set_tree(parse(k.tree));
    service->update();
    EXPECT_EQ(service->notifications().size(), k.held) << k.what;
    EXPECT_EQ(subscriptions("EventAuth"), k.auth_subscriptions) << k.what;
    for (const auto& line : k.logged) EXPECT_EQ(count(line), 1u) << k.what << ": " << line;
  }
  // Rebuilt twice more: each trigger of the configuration is still subscribed once.
  service->update();
  service->update();
  EXPECT_EQ(subscriptions("EventAuth"), 1u);
  EXPECT_EQ(subscriptions("EventBoot"), 2u) << "the service's own handler and the rule's";

  // Stopping removes the service's own boot handler along with those of the rules, so EventBoot
  // falls from 2 to 0 and not to 1.
  service->stop();
  EXPECT_EQ(subscriptions("EventAuth"), 0u);
  EXPECT_EQ(subscriptions("EventBoot"), 0u);
  EXPECT_TRUE(service->notifications().empty());
}

// The boot rule's condition is the very flag that the boot event sets. Its two actions can only
// appear if the service's handler has set the flag before the rule's trigger runs for the same
// event.
TEST_F(ServiceTest, BootCompleteIsSetBeforeAnyBootTriggerRunsAlsoAfterRebuilds) {
  set_tree(kRules);
  service->start();
  service->update();
  EXPECT_FALSE(service->boot_complete());
  qe.put(std::make_shared<sentrel::EventBoot>());
  qe.put(std::make_shared<sentrel::EventAuth>("WebAuth", false, "192.0.2.9", "mallory"));
  // A successful login does not match the rule's ["auth", false], so this event must add no
  // action.
  qe.put(std::make_shared<sentrel::EventAuth>("WebAuth", true, "192.0.2.1", "admin"));
  pump();
  EXPECT_TRUE(service->boot_complete());
  auto got = actions();
  // Two firings with two messages each: the e-mail comes first (address and subject), the SMS
  // second (text). Boot gives entries 0 and 1, the failed login entries 2 and 3.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["address"], "ops@example.org");
  EXPECT_EQ(got[0]["subject"], "Boot");
  EXPECT_EQ(got[1]["text"], "Controller boot at 09:07:03");
  EXPECT_EQ(got[2]["subject"], "Failed login");
  EXPECT_EQ(got[3]["text"], "bad authorization attempt from 192.0.2.9");
}

TEST_F(ServiceTest, SensorLookups) {
  load_sensor("s1", "T1", 21.5, "norm");
  load_sensor("s2", "T2", 50, "almaj");
  load_sensor("s3", "T3", 1, "almin");
  load_sensor("s4", "T4", "n/a", "offline");
  load_sensor("s5", "T5", Json::Value(), Json::Value());
  // The third element is derived from the sensor's state: norm gives 1, almin 2, almaj 3, while
  // offline and an absent state both give 0. Values pass through with their type, so "n/a" stays
  // text and null stays null.
  EXPECT_EQ(service->get_all_values(),
            parse(R"([["CNT", "armed", 1], ["T1", 21.5, 1], ["T2", 50, 3], ["T3", 1, 2],
                      ["T4", "n/a", 0], ["T5", null, 0]])"));
  EXPECT_EQ(service->get_sensor_value_state_pair_by_alias("T2"),
            std::make_pair(Json::Value(50), Json::Value("almaj")));
  EXPECT_EQ(service->get_sensor_caption("T1"), "21.5");
  // A controller without a caption reads as "-", but a controller sensor that does not exist is an
  // error, as the throw below shows.
  cnt->no_caption = true;
  EXPECT_EQ(service->get_controller_state(), "-");
  hub->delete_sensor("cnt");
  EXPECT_THROW(service->get_controller_state(), sentrel::SensorNotFound);
}

// True needs one entry with status "A" whose path is the sensors node itself or a direct child of
// it. One such entry among others is enough, a deeper path such as an added alias does not count,
// and input that is no list gives false without throwing.
TEST(ServiceNotificationChanges, RebuildFollowsAddedSensorRecordsOnly) {
  struct Case {
    const char* changes;
    bool adds;
  };
  const std::vector<Case> cases = {
      {R"([{"status": "A", "path": ["sensors", "s9"]}])", true},
      {R"([{"status": "A", "path": ["sensors"]}])", true},
      {R"([{"status": "M", "path": ["system", "x"]}, {"status": "A", "path": ["sensors", "s9"]}])", true},
      {R"([{"status": "R", "path": ["sensors", "s9"]}])", false},
      {R"([{"status": "M", "path": ["sensors", "s9"]}])", false},
      {R"([{"status": "A", "path": ["sensors", "s9", "alias"]}])", false},
      {R"([{"status": "A", "path": ["sensorsX", "s9"]}])", false},
      {R"("garbage")", false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(ServiceNotification::adds_sensor(parse(k.changes)), k.adds) << k.changes;
}

// Trigger handlers reach the service through a weak reference. An object on the stack has no
// shared owner, so that reference could never be locked and events would be dropped silently;
// start() refuses with an exception instead.
TEST_F(ServiceTest, StartNeedsSharedOwnership) {
  ServiceNotification plain(sm);
  EXPECT_THROW(plain.start(), std::logic_error);
}

// Rebuilds by configuration change on the event consumer and by hand on this thread,
// while boot and authorization events fire on the consumer.
TEST_F(ServiceTest, RebuildsWhileBootAndAuthorizationEventsFire) {
  set_tree(kRules);
  // Connects the store to the queue, so that each write_config() below leads to a rebuild on the
  // consumer thread.
  store->set_events_queue(&qe);
  service->start();
  std::atomic<bool> running{true};
  std::thread consumer([&] {
    while (running) qe.wait();
  });
  std::thread producer([&] {
    // Odd rounds are failed logins, which match the login rule: 100 of the 200. Boot events come
    // at 0, 20, up to 180, ten in all.
    for (int i = 0; i < 200; ++i) {
      qe.put(std::make_shared<sentrel::EventAuth>("WebAuth", i % 2 == 0, "h", "u"));
      if (i % 20 == 0) qe.put(std::make_shared<sentrel::EventBoot>());
      std::this_thread::yield();
    }
  });
  Json::Value rules = parse(kRules)["notifications"];
  for (int i = 0; i < 20; ++i) {
    // A new name each round makes every written tree differ from the one before it.
    rules["notifications"]["login"]["name"] = "Failed login " + std::to_string(i);
    ASSERT_TRUE(store->write_config({"notifications"}, rules));  // rebuilt on the consumer
    service->update();                                           // and here
  }
  producer.join();
  // Behind every event put so far (same priority, first in first out).
  qe.put_waitable(std::make_shared<sentrel::EventTest>());
  // The flag must fall before the queue's event is set. The other way round, the consumer could
  // wake, still see true and go back to waiting, and join() would hang.
  running = false;
  qe.event().set();
  consumer.join();
  EXPECT_TRUE(service->boot_complete());
  EXPECT_EQ(subscriptions("EventAuth"), 1u);
  EXPECT_EQ(service->notifications().size(), 2u);
  EXPECT_EQ(count("notification update exception"), 0u);
  EXPECT_EQ(count("build notification exception"), 0u);
  // Only presence is checked: how many firings get through depends on how they fall between the
  // rebuilds.
  EXPECT_FALSE(actions().empty());
}

// A periodic cycle fires a composite of sensor triggers on its own thread while sensor
// events and rebuilds run on the event consumer and on this thread.
TEST_F(ServiceTest, PeriodicCyclesFireCompositesWhileRebuildsAndSensorEventsRun) {
  load_sensor("t1", "T1", 20, "norm");
  load_sensor("t2", "T2", 20, "norm");
  // "report" fires on each full minute or when T1 exceeds 25, unless T2 is in almaj. "t2" combines
  // two sensor triggers, so both rules read sensors while the other threads change them.
  Json::Value rules = parse(R"({"groups": {"ops": {"sms": ["+100"]}}, "notifications": {
      "report": {"name": "Report", "trigger": ["or", ["periodic", 60, 1], ["sensor_value", "T1", 25, ">"]],
                 "condition": ["not", ["sensor_state", "T2", "almaj"]],
                 "receivers": [{"class": "group", "args": ["ops", "%sv"]}]},
      "t2": {"trigger": ["and", ["sensor_state", "T2"], ["controller_value"]],
             "receivers": [{"class": "group", "args": ["ops", "%ss"]}]}}})");
  Json::Value tree(Json::objectValue);
  tree["notifications"] = rules;
  set_tree(tree);
  store->set_events_queue(&qe);
  service->start();
  std::atomic<bool> running{true};
  std::thread consumer([&] {
    while (running) qe.wait();
  });
  std::thread actions_consumer([&] {
    while (running) qa.wait();
  });
  std::thread producer([&] {
    for (int i = 0; i < 300; ++i) {
      // T1 runs through 20 to 29, so it is above the limit of 25 in four of every ten rounds. T2
      // is in almaj in every third round, which makes the condition of "report" change as well.
      hub->put_value_pair("t1", sentrel::ValuePair(20 + i % 10, "norm"));
      hub->put_value_pair("t2", sentrel::ValuePair(i, i % 3 ? "norm" : "almaj"));
      std::this_thread::yield();
    }
  });
  std::thread ticker([&] {
    for (int i = 1; i <= 300; ++i) {
      // Each step is one full period, so it passes a multiple of 60 seconds: from 09:07:03 the
      // worker waits for 09:08:00 and the first step reads 09:08:03. The short sleep gives the
      // worker time to run between steps.
      clock->set(testing::fixed_time() + std::chrono::seconds(60 * i));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 20; ++i) {
    rules["notifications"]["report"]["name"] = "Report " + std::to_string(i);
    ASSERT_TRUE(store->write_config({"notifications"}, rules));
    service->update();
  }
  producer.join();
  ticker.join();
  qe.put_waitable(std::make_shared<sentrel::EventTest>());
  // Stopped while both consumers still run, so that no periodic cycle fires during their shutdown.
  service->stop();
  running = false;
  qe.event().set();
  // Each consumer waits on its own queue, so both must be woken after the flag has fallen.
  qa.event().set();
  consumer.join();
  actions_consumer.join();
  // The number of actions depends on timing and is not checked. What counts is that every rebuild
  // succeeded and that all joins returned, so no lock was left waiting on another.
  EXPECT_EQ(count("build notification exception"), 0u);
  EXPECT_EQ(count("notification update exception"), 0u);
}

}  // namespace
}  // namespace services
