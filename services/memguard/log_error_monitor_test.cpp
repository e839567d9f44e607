/*
 * Drives the monitor mostly by hand: feed() moves a virtual clock and calls the handler on the
 * test's own thread, so the gap between two records is set exactly and takes no real time. Results
 * are read from the counters, the captured log and the flag file. Only the last two tests start
 * the service, one to watch the monitor's thread over a minute, the other to send logged records
 * through the forwarder and the event queue.
 */
#include "services/memguard/log_error_monitor.h"

#include "host/log_record_forwarder.h"
#include "services/memguard/testing/memguard_test_support.h"
#include "tests/support/wait_until.h"

namespace services {
namespace {

using testing::Consumer;
using testing::exists;
using testing::MemguardTest;

constexpr const char* kMemory = "Cannot allocate memory";

host::log::Record record(int level, std::string msg, std::string exc_text = "") {
  host::log::Record r;
  r.name = "app";
  r.levelno = level;
  r.levelname = host::log::level_name(level);
  r.msg = std::move(msg);
  r.exc_text = std::move(exc_text);
  return r;
}

TEST(LogErrorMonitorTest, MemoryErrorTexts) {
  struct Case {
    std::string msg;
    std::string exc_text;
    bool memory;
  };
  const std::vector<Case> cases = {
      {"write failed: Cannot allocate memory", "", true},
      {"GSM-channel lost", "", true},
      {"plain failure", "", false},
      {"plain failure", "OSError: [Errno 12] Cannot allocate memory", true},
      {"plain failure", "RuntimeError: GSM-channel", true},
      {"plain failure", "RuntimeError: something else", false},
      {"cannot allocate memory", "", false},  // case matters
      {"GSM channel", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LogErrorMonitor::is_memory_error(record(host::log::ERROR, c.msg, c.exc_text)), c.memory)
        << c.msg << " / " << c.exc_text;
}

class LogErrors : public MemguardTest {
 protected:
  void SetUp() override {
    MemguardTest::SetUp();
    make_service();
    // Index 1 is the log monitor because the service's constructor adds EventQueueMonitor first.
    // The static_cast checks nothing at run time, so a change of that order must be followed here.
    monitor = static_cast<LogErrorMonitor*>(service->err_monitors()[1].get());
  }
  // Hands one record to the handler `gap` seconds after the previous one.
  void feed(double gap, int level, const std::string& msg, const std::string& exc_text = "") {
    // The clock moves before the call, since on_system_error() takes the record's time from the
    // clock and not from the event.
    clock->advance(gap);
    sentrel::EventLogRecord event(sentrel::Sender(), record(level, msg, exc_text));
    monitor->on_system_error(event);
  }
  // The verdicts the monitor reported, in order.
  std::vector<std::string> reports() const {
    return log->only({"set_qx_error True", "set_qx_error False"});
  }
  std::string qx() const { return path(ServiceLowMemory::QX_ERROR_PATH); }

  LogErrorMonitor* monitor = nullptr;
};

TEST_F(LogErrors, TheFourthMemoryErrorWithinTwentySecondsRaisesTheFlag) {
  std::vector<int> counts;
  for (int i = 0; i < 4; ++i) {
    // Each gap is measured from the previous record, not from the first, so this run spans 57 s
    // and still reaches 3. Gaps of 19 s lie outside the 1 s error window, so only the memory limit
    // can raise the flag.
    feed(19, host::log::ERROR, kMemory);
    counts.push_back(monitor->mem_err_count());
    EXPECT_EQ(exists(qx()), i == 3);
  }
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(reports(), (std::vector<std::string>{"set_qx_error False", "set_qx_error False",
                                                 "set_qx_error False", "set_qx_error True"}));
  EXPECT_EQ(log->count("log memory error limit"), 1u);
  EXPECT_TRUE(monitor->has_error());
}

TEST_F(LogErrors, TheWindowIsStrictAndMeasuredBothWays) {
  struct Case {
    double gap;
    int count;
  };
  const std::vector<Case> cases = {{19.999, 1}, {20, 0}, {25, 0}, {-19, 1}, {-20, 0}};
  for (const Case& c : cases) {
    // Each case needs a new service, because the counters and last times live in its monitor; the
    // pointer to the old monitor is replaced with it.
    clock = std::make_shared<testing::VirtualWaitClock>();
    make_service();
    monitor = static_cast<LogErrorMonitor*>(service->err_monitors()[1].get());
    feed(100, host::log::ERROR, kMemory);
    // The first record restarted the run at 0, so the count shows what this one did: a step of -19
    // s is a gap of 19 and adds 1, a step of -20 s is a gap of 20 and restarts the run.
    feed(c.gap, host::log::ERROR, kMemory);
    EXPECT_EQ(monitor->mem_err_count(), c.count) << "gap " << c.gap;
  }
}

TEST_F(LogErrors, SixtyOneMemoryErrorsHalfASecondApartReachBothLimitsMemoryFirst) {
  std::vector<std::string> warnings;
  for (int i = 1; i <= 61; ++i) {
    log->clear();
    // Half a second is inside both windows, so each record counts in both runs. The log was
    // cleared just before, which leaves only this record's warnings in w.
    feed(0.5, host::log::ERROR, kMemory);
    const auto w = log->only({"log memory error limit", "log error limit"});
    if (i < 4) {
      EXPECT_TRUE(w.empty()) << i;
    } else if (i == 4) {
      EXPECT_EQ(w, std::vector<std::string>{"log memory error limit"});
    }
    // Record 61 brings the error count to 60. The memory run, at its limit since record 4, warns
    // again, and does so first because the handler checks it first.
    if (i == 61) warnings = w;
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"log memory error limit", "log error limit"}));
  EXPECT_EQ(monitor->err_count(), 60);
}

TEST_F(LogErrors, AnErrorStormOfSixtyOneRecordsRaisesTheFlagForOneSecond) {
  for (int i = 1; i <= 61; ++i) {
    feed(0.9, host::log::CRITICAL, "disk gone");
    // The first record sets the count to 0, so it takes record 61 to make it 60.
    EXPECT_EQ(exists(qx()), i == 61) << i;
  }
  EXPECT_EQ(log->count("log error limit"), 1u);
  clock->advance(0.5);
  EXPECT_TRUE(monitor->has_error());
  // This makes a full second since the last record, and as the comparison is strict the storm is
  // over.
  clock->advance(0.5);
  EXPECT_FALSE(monitor->has_error());
}

TEST_F(LogErrors, BelowErrorCountsNothing) {
  feed(1, host::log::WARNING, kMemory);
  EXPECT_EQ(monitor->mem_err_count(), 0);
  EXPECT_EQ(monitor->err_count(), 0);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(log->only({"on_system_error", "log error limit: False", "log error limit: True"}),
            (std::vector<std::string>{"on_system_error", "log error limit: False"}));
  // Nor does it break a run: the next memory errors continue it.
  for (int i = 0; i < 3; ++i) feed(5, host::log::ERROR, kMemory);
  feed(5, host::log::WARNING, kMemory);
  // The three errors left the count at 2 and the warning did not move the run's last time, so this
  // record makes it 3.
  feed(5, host::log::ERROR, kMemory);
  EXPECT_EQ(monitor->mem_err_count(), 3);  // the gap of 10 s is inside the window
}

TEST_F(LogErrors, AMemoryRunKeepsTheVerdictForTwentySecondsAfterItsLastRecord) {
  // A gap of 1 s is not less than the error window of 1 s, so the error run stays at 0 and
  // has_error() depends on the memory run alone.
  for (int i = 0; i < 4; ++i) feed(1, host::log::ERROR, kMemory);
  ASSERT_TRUE(exists(qx()));
  // An ordinary error 1 s later reports "no error", but the run still holds the file.
  feed(1, host::log::ERROR, "plain failure");
  EXPECT_EQ(reports().back(), "set_qx_error False");
  EXPECT_TRUE(monitor->has_error());
  EXPECT_TRUE(exists(qx()));
  // 1 + 18.5 = 19.5 s since the last memory record is still inside the window; the half second
  // after it makes 20 and ends the verdict.
  clock->advance(18.5);
  EXPECT_TRUE(monitor->has_error());
  clock->advance(0.5);
  EXPECT_FALSE(monitor->has_error());
  // An ordinary error 30 s after the run leaves the memory run as it was.
  clock->advance(10);
  feed(0, host::log::ERROR, "plain failure");
  EXPECT_EQ(monitor->mem_err_count(), 3);
  EXPECT_EQ(monitor->err_count(), 0);
  // The file goes only with this last report: has_error() had turned false earlier, but no report
  // had come since to act on it.
  EXPECT_FALSE(exists(qx()));
}

TEST_F(LogErrors, AStormWithAnUnchangedVerdictTouchesNoFile) {
  for (int i = 0; i < 10000; ++i) feed(0.001, host::log::ERROR, "boom");
  // Unknown -> clear with the first record, set with the 61st; nothing after.
  EXPECT_EQ(service->flag_file_actions(), 2u);
  EXPECT_TRUE(exists(qx()));
}

TEST_F(LogErrors, TheThreadReportsAtOnceAndEveryMinute) {
  service->start();
  ASSERT_TRUE(clock->wait_sleepers(kSleepers));
  // Until the first minute ends, only this monitor's thread has reported.
  ASSERT_EQ(reports(), std::vector<std::string>{"set_qx_error False"});
  std::thread::id thread;
  for (const auto& l : log->lines())
    if (l.msg == "set_qx_error False") thread = l.thread;
  // These records are fed from the test's thread, so their log lines carry a different thread id
  // from the monitor's own reports.
  for (int i = 0; i < 4; ++i) feed(1, host::log::ERROR, kMemory);
  ASSERT_TRUE(monitor->has_error());
  log->clear();
  // The verdict turns false 20 s after the run; the thread's report a minute after its first
  // one says so.
  std::vector<std::string> thread_reports;
  // Twelve steps of 5 s make up the 60 s of DELAY, so the monitor's thread reports once more, when
  // the run is well over 20 s old.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(clock->step(ServiceLowMemory::PASS_DELAY, kSleepers));
  for (const auto& l : log->lines())
    if (l.thread == thread) thread_reports.push_back(l.msg);
  EXPECT_EQ(thread_reports, (std::vector<std::string>{"set_qx_error False",
                                                      "ServiceLowMemory set_qx_error: False"}));
  EXPECT_FALSE(monitor->has_error());
}

TEST_F(LogErrors, RecordsLoggedInTheProcessReachTheMonitorThroughTheEventQueue) {
  Consumer consumer(events);
  auto forwarder = std::make_shared<host::LogRecordForwarder>(
      events, std::vector<std::string>{ServiceLowMemory::kLoggerName});
  forwarder->start();
  host::log::Logger& app = host::log::get_logger("memguard_test_app");
  app.set_propagate(false);
  app.add_handler(forwarder);
  service->start();
  // start() only launches the loop thread, which subscribes the monitor later. A record logged
  // before that would find no monitor to reach.
  ASSERT_TRUE(testsupport::wait_until([&] { return testing::subscribed(events, "EventLogRecord"); }));
  for (int i = 0; i < 4; ++i) app.error(std::string("send failed: ") + kMemory);
  EXPECT_TRUE(testsupport::wait_until([&] { return exists(qx()); }));
  // The logger is fetched by name and not owned by the test, so the handler is taken off it again,
  // and before the forwarder stops, so that later records are not handed to a stopped one.
  app.remove_handler(forwarder);
  forwarder->stop();
}

}  // namespace
}  // namespace services
