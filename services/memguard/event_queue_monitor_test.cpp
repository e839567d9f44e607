#include "services/memguard/event_queue_monitor.h"

#include <sys/time.h>

#include <fstream>

#include "services/memguard/testing/memguard_test_support.h"
#include "tests/support/wait_until.h"

namespace services {
namespace {

using testing::Consumer;
using testing::exists;
using testing::MemguardTest;
using testing::read_file;

double wall_now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// What the monitor relies on of the host's queues: a test event with no sender reaches a
// "\w+" subscriber on either queue, carries the time it was made, and put never raises.
TEST(QueueContract, ASenderlessTestEventReachesAnySourceSubscriberWithItsTime) {
  for (const char* caption : {"events", "actions"}) {
    sentrel::MessageQueue q(caption);
    std::vector<double> times;
    q.subscribe("\\w+", "EventTest", sentrel::make_handler(&times, "h", [&](sentrel::Message& m) {
                  times.push_back(m.time);
                  return Json::Value();
                }));
    const double before = wall_now();
    auto probe = std::make_shared<sentrel::EventTest>();
    const double after = wall_now();
    EXPECT_NO_THROW(q.put(probe));
    EXPECT_NO_THROW(q.put(nullptr));
    q.consume(false);
    ASSERT_EQ(times.size(), 1u) << caption;
    EXPECT_EQ(times[0], probe->time);
    EXPECT_GE(probe->time, before);
    EXPECT_LE(probe->time, after);
  }
}

// Holds a queue's consumer inside a handler until released (put before the service's
// probes, at the highest priority). Declare it after the queue's consumer, so it lets go
// before the consumer is joined.
class Stall {
 public:
  explicit Stall(sentrel::MessageQueue& q) : q_(q) {
    auto released = released_;
    q_.subscribe("stall", "EventBoot", sentrel::make_handler(this, "stall", [released](sentrel::Message&) {
                   released->wait();
                   return Json::Value();
                 }));
    q_.put(std::make_shared<sentrel::EventBoot>(sentrel::Sender("stall")),
           sentrel::MessageQueue::PRIOR_HIGHEST);
  }
  ~Stall() {
    release();
    q_.unsubscribe("stall", "EventBoot", sentrel::Handler{this, "stall", nullptr});
  }
  void release() { released_->set(); }

 private:
  sentrel::MessageQueue& q_;
  std::shared_ptr<host::ManualResetEvent> released_ = std::make_shared<host::ManualResetEvent>();
};

class QueueHealth : public MemguardTest {
 protected:
  void SetUp() override {
    MemguardTest::SetUp();
    std::ofstream(qevent()) << "old";
    std::ofstream(qaction()) << "old";
  }
  EventQueueMonitor& monitor() { return *static_cast<EventQueueMonitor*>(service->err_monitors()[0].get()); }
  // Ends the first minute: the monitor judges its first probes.
  void first_minute() { ASSERT_TRUE(clock->step(EventQueueMonitor::DELAY, kSleepers)); }
  std::string qevent() const { return path(EventQueueMonitor::QUEUE_EVENT_FLAG_PATH); }
  std::string qaction() const { return path(EventQueueMonitor::QUEUE_ACTION_FLAG_PATH); }
  std::string qx() const { return path(ServiceLowMemory::QX_ERROR_PATH); }
  // Waits until `q` has delivered what was put on it so far (its consumer must be free).
  static void delivered(sentrel::MessageQueue& q) {
    q.put_waitable(std::make_shared<sentrel::EventHistoryUpdate>());
  }
  std::vector<std::string> warnings() const {
    return log->only({"event queue error", "event action error"});
  }
};

TEST_F(QueueHealth, EachQueueIsJudgedByItsOwnAnswer) {
  struct Case {
    bool events_answer;
    bool actions_answer;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {true, true, {}},
      {false, true, {"event queue error"}},
      {true, false, {"event action error"}},
      {false, false, {"event queue error", "event action error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.events_answer) + std::to_string(c.actions_answer));
    std::ofstream(qevent()) << "old";
    std::ofstream(qaction()) << "old";
    log->clear();
    clock = std::make_shared<testing::VirtualWaitClock>();  // a stopped service stops its clock
    {
      Consumer event_consumer(events), action_consumer(actions);
      std::unique_ptr<Stall> stall_events, stall_actions;
      if (!c.events_answer) stall_events = std::make_unique<Stall>(events);
      if (!c.actions_answer) stall_actions = std::make_unique<Stall>(actions);
      make_service();
      EXPECT_EQ(monitor().event_time(), 0);
      EXPECT_EQ(monitor().action_time(), 0);
      service->start();
      ASSERT_TRUE(clock->wait_sleepers(kSleepers));
      ASSERT_TRUE(testsupport::wait_until([&] {
        return (monitor().event_time() > 0) == c.events_answer &&
               (monitor().action_time() > 0) == c.actions_answer;
      }));
      EXPECT_FALSE(monitor().has_error());  // no verdict before the first minute ends
      first_minute();
      EXPECT_EQ(warnings(), c.warnings);
      // A queue that answered has its file rewritten empty; the other's is left alone.
      EXPECT_EQ(read_file(qevent()), c.events_answer ? "" : "old");
      EXPECT_EQ(read_file(qaction()), c.actions_answer ? "" : "old");
      const bool error = !c.events_answer || !c.actions_answer;
      EXPECT_EQ(monitor().has_error(), error);
      EXPECT_EQ(exists(qx()), error);
      service.reset();
    }
  }
}

TEST_F(QueueHealth, ALateAnswerCountsForTheNextCycle) {
  Consumer action_consumer(actions), event_consumer(events);
  Stall stall(events);
  start_service();
  delivered(actions);
  first_minute();
  EXPECT_EQ(warnings(), std::vector<std::string>{"event queue error"});
  EXPECT_TRUE(exists(qx()));
  // The stall ends: the first probe arrives late, and the second, put as the first minute
  // ended, right after it.
  stall.release();
  delivered(events);
  delivered(actions);
  log->clear();
  ASSERT_TRUE(clock->step(EventQueueMonitor::DELAY, kSleepers));
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(read_file(qevent()), "");
  EXPECT_FALSE(monitor().has_error());
  EXPECT_FALSE(exists(qx()));
  service.reset();
}

TEST_F(QueueHealth, AnAnswerToAnEarlierProbeIsNoAnswer) {
  // The event queue answers the first probe, then stalls before the second.
  Consumer action_consumer(actions);
  Consumer event_consumer(events);
  start_service();
  delivered(events);
  delivered(actions);
  const double first = monitor().event_time();
  Stall stall(events);
  first_minute();  // judged fine, the second probes go out behind the stall
  EXPECT_TRUE(warnings().empty());
  delivered(actions);
  ASSERT_TRUE(clock->step(EventQueueMonitor::DELAY, kSleepers));
  EXPECT_EQ(monitor().event_time(), first);
  EXPECT_EQ(warnings(), std::vector<std::string>{"event queue error"});
  stall.release();
  service.reset();
}

TEST_F(QueueHealth, APlantedLinkIsNotFollowedAndTheQueueStillCountsAsAnswered) {
  std::ofstream(path("/tmp/target")) << "keep";
  ASSERT_EQ(::unlink(qaction().c_str()), 0);
  ASSERT_EQ(::symlink(path("/tmp/target").c_str(), qaction().c_str()), 0);
  Consumer event_consumer(events), action_consumer(actions);
  start_service();
  delivered(events);
  delivered(actions);
  first_minute();
  EXPECT_EQ(read_file(path("/tmp/target")), "keep");
  EXPECT_EQ(log->count("cannot write " + qaction() + ": Too many levels of symbolic links"), 1u);
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(monitor().has_error());
  EXPECT_EQ(read_file(qevent()), "");
  service.reset();
}

TEST_F(QueueHealth, WithoutQueuesEveryCycleFailsAndTheThreadLivesOn) {
  sm.queue_action = nullptr;
  start_service();
  EXPECT_EQ(log->count("EventQueueMonitor cycle error"), 1u);
  first_minute();
  EXPECT_EQ(log->count("EventQueueMonitor cycle error"), 2u);
  EXPECT_FALSE(monitor().has_error());
  EXPECT_FALSE(testing::subscribed(events, "EventTest"));
}

}  // namespace
}  // namespace services
