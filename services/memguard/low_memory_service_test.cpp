#include "services/memguard/low_memory_service.h"

#include <unistd.h>

#include <fstream>

#include "services/memguard/error_monitor.h"
#include "services/memguard/testing/memguard_test_support.h"
#include "tests/support/wait_until.h"

namespace services {
namespace {

using testing::Consumer;
using testing::exists;
using testing::MemguardTest;
using testing::RecordingService;

void touch(const std::string& path) { std::ofstream(path) << "ignored content"; }

// Collects the EventLowMemory events the event queue delivers.
struct LowMemoryEvents {
  explicit LowMemoryEvents(sentrel::MessageQueue& q) {
    q.subscribe("\\w+", "EventLowMemory",
                sentrel::make_handler(this, "events", [this](sentrel::Message& m) {
                  auto& e = dynamic_cast<sentrel::EventLowMemory&>(m);
                  std::lock_guard<std::mutex> g(mu);
                  states.push_back(e.state);
                  senders.push_back(e.sender().source_name());
                  return Json::Value();
                }));
  }
  std::vector<bool> seen() {
    std::lock_guard<std::mutex> g(mu);
    return states;
  }
  std::mutex mu;
  std::vector<bool> states;
  std::vector<std::string> senders;
};

class LowMemoryWatch : public MemguardTest {
 protected:
  void SetUp() override {
    MemguardTest::SetUp();
    recorder.start();
  }
  void TearDown() override {
    MemguardTest::TearDown();
    recorder.stop();
  }
  // Runs `passes` passes of the loop.
  void passes(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(clock->step(ServiceLowMemory::PASS_DELAY, kSleepers));
  }
  // Lets the consumer deliver what the service put so far.
  void drain() {
    auto marker = std::make_shared<sentrel::EventTest>();
    events.put_waitable(marker);
  }
  std::string flag() const { return path(ServiceLowMemory::LOW_MEMORY_FLAG_PATH); }

  RecordingService recorder{sm};
  LowMemoryEvents seen{events};
};

TEST_F(LowMemoryWatch, FlagPresentAtStartIsOneChangeOnTheFirstPassThenRemovalIsAnother) {
  Consumer consumer(events);
  touch(flag());
  start_service();
  // The first pass, with no pause before it.
  EXPECT_EQ(recorder.calls(), std::vector<bool>{true});
  EXPECT_TRUE(sm.is_low_memory_mode());
  drain();
  EXPECT_EQ(seen.seen(), std::vector<bool>{true});
  EXPECT_EQ(seen.senders, std::vector<std::string>{"NoneType"});

  passes(3);
  drain();
  EXPECT_EQ(recorder.calls(), std::vector<bool>{true});
  EXPECT_EQ(seen.seen(), std::vector<bool>{true});

  ASSERT_EQ(::unlink(flag().c_str()), 0);
  passes(1);
  drain();
  EXPECT_EQ(recorder.calls(), (std::vector<bool>{true, false}));
  EXPECT_EQ(seen.seen(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(sm.is_low_memory_mode());
  passes(2);
  drain();
  EXPECT_EQ(recorder.calls().size(), 2u);
  EXPECT_EQ(seen.seen().size(), 2u);
  EXPECT_EQ(log->count("low-memory mode on"), 1u);
  EXPECT_EQ(log->count("low-memory mode off"), 1u);
}

TEST_F(LowMemoryWatch, OnlyWhatAPassSeesCounts) {
  Consumer consumer(events);
  start_service();
  passes(2);
  // Created and removed within one pause: never seen.
  touch(flag());
  ::unlink(flag().c_str());
  passes(1);
  // A dangling link counts as absent.
  ASSERT_EQ(::symlink("/nonexistent/target", flag().c_str()), 0);
  passes(1);
  drain();
  EXPECT_TRUE(recorder.calls().empty());
  EXPECT_TRUE(seen.seen().empty());
  // A link to a file that exists is the flag.
  ::unlink(flag().c_str());
  touch(path("/tmp/elsewhere"));
  ASSERT_EQ(::symlink(path("/tmp/elsewhere").c_str(), flag().c_str()), 0);
  passes(1);
  drain();
  EXPECT_EQ(recorder.calls(), std::vector<bool>{true});
  EXPECT_EQ(seen.seen(), std::vector<bool>{true});
}

TEST_F(LowMemoryWatch, HealthComesFirstInAPassAndTheManagerHearsBeforeTheEventIsPut) {
  // No consumer: what is put waits on the queue. The manager's call leaves a mark on the
  // queue, so the order of the two shows on it.
  recorder.on_call = [&](bool) {
    events.put(std::make_shared<sentrel::EventBoot>(sentrel::Sender("mark")));
  };
  touch(flag());
  start_service();
  std::vector<std::string> order;
  for (const char* name : {"EventBoot", "EventLowMemory"})
    events.subscribe("\\w+", name, sentrel::make_handler(&order, name, [&order](sentrel::Message& m) {
                       order.push_back(m.class_name());
                       return Json::Value();
                     }));
  events.consume(false);
  EXPECT_EQ(order, (std::vector<std::string>{"EventBoot", "EventLowMemory"}));

  // The loop thread is the one that logged the mode change; its lines of the pass.
  std::thread::id loop;
  for (const auto& l : log->lines())
    if (l.msg == "low-memory mode on") loop = l.thread;
  std::vector<std::string> loop_lines;
  for (const auto& l : log->lines())
    if (l.thread == loop) loop_lines.push_back(l.msg);
  const std::vector<std::string> expected = {"EventQueueMonitor start...", "LogErrorMonitor start",
                                             "ServiceLowMemory set_qx_error: False",
                                             "low-memory mode on"};
  EXPECT_EQ(loop_lines, expected);
}

TEST_F(LowMemoryWatch, AFailedModeChangePutsNoEventKeepsTheStateAndIsTriedAgain) {
  Consumer consumer(events);
  recorder.fail_next = true;
  touch(flag());
  ServiceLowMemory& s = start_service();
  drain();
  EXPECT_TRUE(seen.seen().empty());
  EXPECT_FALSE(s.state());
  EXPECT_EQ(log->count("ServiceLowMemory low-memory error"), 1u);
  // The loop lives on and the next pass makes the change.
  passes(1);
  drain();
  EXPECT_EQ(recorder.calls(), std::vector<bool>{true});
  EXPECT_EQ(seen.seen(), std::vector<bool>{true});
  EXPECT_TRUE(s.state());
}

TEST_F(LowMemoryWatch, EveryPassReportsHealth) {
  start_service();
  size_t before = log->count("ServiceLowMemory set_qx_error: False");
  passes(4);
  // The loop's four reports; the monitors sleep their minute meanwhile.
  EXPECT_EQ(log->count("ServiceLowMemory set_qx_error: False"), before + 4);
}

// ---------------------------------------------------------------------------------------
// The error flag file

class ErrorFlag : public MemguardTest {
 protected:
  std::string qx() const { return path(ServiceLowMemory::QX_ERROR_PATH); }
  ErrorMonitor& queue_monitor() { return *service->err_monitors()[0]; }
};

TEST_F(ErrorFlag, ALeftoverFileIsRemovedByTheFirstPass) {
  touch(qx());
  start_service();
  EXPECT_FALSE(exists(qx()));
}

TEST_F(ErrorFlag, FollowsTheCombinedVerdictAndTouchesTheDiskOnlyOnChanges) {
  ServiceLowMemory& s = make_service();
  s.set_qx_error(false);  // unknown -> false: one removal (nothing there)
  EXPECT_EQ(s.flag_file_actions(), 1u);
  s.set_qx_error(false);
  EXPECT_EQ(s.flag_file_actions(), 1u);

  queue_monitor().set_qx_error(true);
  EXPECT_TRUE(exists(qx()));
  EXPECT_EQ(testing::read_file(qx()), "");
  queue_monitor().set_qx_error(true);
  EXPECT_EQ(s.flag_file_actions(), 2u);
  // A report of "no error" while a monitor still has one leaves the file.
  s.set_qx_error(false);
  EXPECT_TRUE(exists(qx()));
  queue_monitor().set_qx_error(false);
  EXPECT_FALSE(exists(qx()));
  EXPECT_EQ(s.flag_file_actions(), 3u);
  // The debug line names the value reported.
  EXPECT_EQ(log->count("ServiceLowMemory set_qx_error: True"), 2u);
  EXPECT_EQ(log->count("set_qx_error True"), 2u);
}

TEST_F(ErrorFlag, AMissingFileToRemoveIsNoError) {
  ServiceLowMemory& s = make_service();
  queue_monitor().set_qx_error(true);
  ASSERT_EQ(::unlink(qx().c_str()), 0);
  queue_monitor().set_qx_error(false);
  EXPECT_FALSE(exists(qx()));
  EXPECT_EQ(s.flag_file_actions(), 2u);
}

TEST_F(ErrorFlag, APlantedLinkIsRefusedAndTheLowMemoryWatchGoesOn) {
  touch(path("/tmp/target"));
  ASSERT_EQ(::symlink(path("/tmp/target").c_str(), qx().c_str()), 0);
  touch(path(ServiceLowMemory::LOW_MEMORY_FLAG_PATH));
  ServiceLowMemory& s = make_service();
  // A monitor with an error: the failure goes back to the reporter.
  EXPECT_THROW(queue_monitor().set_qx_error(true), std::system_error);
  s.start();
  ASSERT_TRUE(clock->wait_sleepers(kSleepers));
  EXPECT_EQ(log->count("ServiceLowMemory health error"), 1u);
  EXPECT_TRUE(s.state());  // the same pass still saw the low-memory flag
  // Tried again on the next pass, and refused again.
  ASSERT_TRUE(clock->step(ServiceLowMemory::PASS_DELAY, kSleepers));
  EXPECT_EQ(log->count("ServiceLowMemory health error"), 2u);
  EXPECT_EQ(testing::read_file(path("/tmp/target")), "ignored content");
  struct stat st;
  ASSERT_EQ(::lstat(qx().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ErrorFlag, AMonitorThatCannotStartIsLoggedAndTheOthersRun) {
  sm.queue_event = nullptr;  // the log monitor cannot subscribe
  start_service();
  EXPECT_EQ(log->count("start err_mon error"), 1u);
  EXPECT_EQ(log->count("EventQueueMonitor start..."), 1u);
  size_t before = log->count("ServiceLowMemory set_qx_error: False");
  ASSERT_TRUE(clock->step(ServiceLowMemory::PASS_DELAY, kSleepers));
  EXPECT_EQ(log->count("ServiceLowMemory set_qx_error: False"), before + 1);
}

TEST_F(ErrorFlag, ReportsFromFourThreadsKeepTheFileAndTheStoredValueTogether) {
  ServiceLowMemory& s = make_service();
  ErrorMonitor& m = queue_monitor();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (t == 0)
          m.set_qx_error(i % 2 == 0);
        else
          s.set_qx_error(i % 2 == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Whatever the interleaving, one more report makes the file follow the verdict.
  m.set_qx_error(true);
  EXPECT_TRUE(exists(qx()));
  m.set_qx_error(false);
  EXPECT_FALSE(exists(qx()));
}

TEST(ServiceLowMemoryStop, StopsPromptlyOnTheSystemClock) {
  sentrel::testutil::TempRoot root;
  sentrel::MessageQueue events{"events"}, actions{"actions"};
  host::ServiceManager sm;
  sm.queue_event = &events;
  sm.queue_action = &actions;
  ServiceLowMemory never_started(sm);
  never_started.stop();
  ServiceLowMemory s(sm);
  s.start();
  s.start();
  // Both monitors have subscribed once their threads ran.
  ASSERT_TRUE(testsupport::wait_until([&] {
    return testing::subscribed(actions, "EventTest") && testing::subscribed(events, "EventTest") &&
           testing::subscribed(events, "EventLogRecord");
  }));
  s.stop();
  s.stop();
  // The handlers are withdrawn: the queues can go before the service.
  EXPECT_FALSE(testing::subscribed(events, "EventTest"));
  EXPECT_FALSE(testing::subscribed(events, "EventLogRecord"));
  EXPECT_FALSE(testing::subscribed(actions, "EventTest"));
}

}  // namespace
}  // namespace services
