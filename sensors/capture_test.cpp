/*
 * Runs sensors through start(), stop() and restart() for each way of capturing and checks which
 * thread or scheduler does the work. ProbeSensor counts its process() calls and how many run at
 * once, so the tests can tell a joined thread from one still running. Each test sets param_rate
 * before start(), which picks the capture path from it. Waits on a condition come before timed
 * checks, so that stop() meets a call that has really begun.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "sensors/base_sensor.h"
#include "sensors/testing/hub_fixture.h"
#include "tests/support/wait_until.h"

namespace sensors {
namespace {

using namespace std::chrono_literals;

// A sensor whose process() behaves as a test tells it.
class ProbeSensor : public BaseSensor {
 public:
  // kWaits blocks in a wait that stop() can interrupt, while kSlow sleeps through a stop request;
  // the pair separates prompt stopping from waiting for a running call.
  enum class Mode { kDefault, kWaits, kThrows, kSlow };
  ProbeSensor(sentrel::ConfigAccess& c, sentrel::SensorHub& h, Mode mode)
      : BaseSensor(c, h, "probe"), mode_(mode) {}

  void process() override {
    // Counts calls in progress. One thread gives 1; a second thread entering before the first
    // leaves would give 2, and max_inside keeps that peak for the test to read later.
    int now = ++inside;
    max_inside = std::max(max_inside.load(), now);
    ++calls;
    // A destructor does the decrement so that it also happens when kThrows leaves by exception.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{inside};
    switch (mode_) {
      case Mode::kDefault:
        BaseSensor::process();
        break;
      case Mode::kWaits:
        // Ten seconds is far beyond the 2 s the tests allow for stop(), so a quick stop can only
        // come from the interruption.
        wait_for_stop(10s);
        break;
      case Mode::kThrows:
        throw std::runtime_error("broken probe");
      case Mode::kSlow:
        std::this_thread::sleep_for(300ms);  // does not look at stop requests
        break;
    }
  }

  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};

 private:
  Mode mode_;
};

class CaptureTest : public testing::HubFixture {
 protected:
  std::shared_ptr<ProbeSensor> probe(const Json::Value& capture_type,
                                     ProbeSensor::Mode mode = ProbeSensor::Mode::kWaits) {
    auto s = BaseSensor::make<ProbeSensor>(*config_, *hub_, std::nullopt, mode);
    // Starts from a copy of the defaults so that only capture_type differs. make() has already run
    // init(), hence the setting goes in through set_attr().
    Json::Value pr = BaseSensor::default_param_rate();
    pr["capture_type"] = capture_type;
    s->set_attr("param_rate", pr);
    return s;
  }
};

TEST_F(CaptureTest, PassiveSensorDoesNothingAndStopIsHarmless) {
  auto s = probe("none");
  s->start();
  EXPECT_FALSE(s->thread_used());
  s->stop();
  EXPECT_EQ(s->calls, 0);
  EXPECT_EQ(count_at(host::log::INFO, "Started sensor 'probe' as default, capture type: none"), 1u);
  EXPECT_EQ(count_at(host::log::INFO, "Stopped sensor 'probe' as default..."), 1u);
}

TEST_F(CaptureTest, PolledSensorRegistersWithItsSchedulerUntilStopped) {
  auto s = probe("poll");
  s->start();
  EXPECT_TRUE(hub_->scheduler("DEFAULT").is_registered(s.get()));
  EXPECT_FALSE(s->thread_used());
  s->stop();
  EXPECT_FALSE(hub_->scheduler("DEFAULT").is_registered(s.get()));
}

TEST_F(CaptureTest, AnyOtherCaptureTypeRunsOwnThreadUntilStop) {
  // Only the exact strings "none" and "poll" are special: other capitalisation, an empty string
  // and null all select the thread.
  for (const Json::Value& ct : {Json::Value("thread"), Json::Value("None"), Json::Value("Poll"),
                                Json::Value(""), Json::Value()}) {
    SCOPED_TRACE(ct.toStyledString());
    auto s = probe(ct);
    s->start();
    EXPECT_TRUE(s->thread_used());
    ASSERT_TRUE(testsupport::wait_until([&] { return s->calls >= 1; }, std::chrono::seconds(3)));
    auto t0 = std::chrono::steady_clock::now();
    s->stop();  // interrupts the waiting process()
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(s->thread_used());
    EXPECT_FALSE(hub_->scheduler("DEFAULT").is_registered(s.get()));
  }
  // Two of the five types print as None: the string "None" and the null value.
  EXPECT_EQ(count_at(host::log::INFO, "Started sensor 'probe' as default, capture type: None"), 2u);
}

TEST_F(CaptureTest, DefaultProcessRunsOnceAndTheThreadEndsByItself) {
  auto s = probe("thread", ProbeSensor::Mode::kDefault);
  s->start();
  ASSERT_TRUE(testsupport::wait_until([&] { return !s->thread_used(); }, std::chrono::seconds(3)));
  // Leaves time for an unwanted second pass to show up in the call count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s->calls, 1);
  EXPECT_EQ(count_at(host::log::INFO, "Process sensor 'probe' as default"), 1u);
  s->stop();  // finds no thread running: unregisters (harmless)
}

TEST_F(CaptureTest, FailingProcessIsLoggedAndRetriedCalmlyUntilStop) {
  auto s = probe("thread", ProbeSensor::Mode::kThrows);
  s->start();
  ASSERT_TRUE(testsupport::wait_until([&] { return s->calls >= 1; }, std::chrono::seconds(3)));
  // The pause after a failure is 1000 ms, so about one call fits in this 300 ms window.
  std::this_thread::sleep_for(300ms);
  // One failure per pause, not thousands in a tight loop.
  EXPECT_LE(s->calls, 3);
  auto t0 = std::chrono::steady_clock::now();
  s->stop();
  // The limit leaves room for a whole 1 s pause.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_GE(count_at(host::log::ERROR, "Exception while processing sensor '" + s->id() +
                                           "'. Thread processing canceled."),
            1u);
}

TEST_F(CaptureTest, StopWaitsForRunningProcessAndNoFurtherCall) {
  auto s = probe("thread", ProbeSensor::Mode::kSlow);
  s->start();
  // Ensures that stop() arrives in the middle of a 300 ms call, the case in which it has to wait.
  ASSERT_TRUE(testsupport::wait_until([&] { return s->inside == 1; }, std::chrono::seconds(3)));
  s->stop();
  EXPECT_EQ(s->inside, 0);  // the running call had returned
  const int calls = s->calls;
  // Longer than one 300 ms call, so a surviving thread would have begun another.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(s->calls, calls);
}

TEST_F(CaptureTest, RestartEndsTheOldThreadBeforeTheNewOne) {
  auto s = probe("thread", ProbeSensor::Mode::kSlow);
  s->start();
  // Each round restarts while a call is running. If the new thread began before the old one was
  // joined, both would be inside process() and max_inside would reach 2.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testsupport::wait_until([&] { return s->inside == 1; }, std::chrono::seconds(3)));
    s->restart();
  }
  s->stop();
  EXPECT_EQ(s->max_inside, 1);
}

TEST_F(CaptureTest, SecondStartKeepsOneThread) {
  auto s = probe("thread", ProbeSensor::Mode::kSlow);
  s->start();
  s->start();
  // Spans two full 300 ms calls, enough for a second thread to overlap the first.
  std::this_thread::sleep_for(700ms);
  s->stop();
  EXPECT_EQ(s->max_inside, 1);
}

// A sensor whose capture thread cannot be created (no memory for its stack).
class UnstartableSensor : public BaseSensor {
 public:
  UnstartableSensor(sentrel::ConfigAccess& c, sentrel::SensorHub& h) : BaseSensor(c, h, "unstartable") {}

 protected:
  // Most of the address space, on 32 and on 64 bits alike.
  std::size_t capture_stack_bytes() const override {
    // Dividing first keeps the product from overflowing: with 32 bits, 4294967295 / 16 * 15 is
    // 4026531825, about 15/16 of the address space.
    return std::numeric_limits<std::size_t>::max() / 16 * 15;
  }
};

TEST_F(CaptureTest, FailedThreadStartLeavesNothingForStopToWaitFor) {
  auto s = BaseSensor::make<UnstartableSensor>(*config_, *hub_, std::nullopt);
  Json::Value pr = BaseSensor::default_param_rate();
  pr["capture_type"] = "thread";
  s->set_attr("param_rate", pr);
  EXPECT_THROW(s->start(), std::system_error);
  // The flag must be down again after the failure, or stop() would treat a thread that never
  // existed as running.
  EXPECT_FALSE(s->thread_used());
  auto t0 = std::chrono::steady_clock::now();
  s->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(CaptureTest, CaptureTypeMissingFailsStart) {
  auto s = probe("none");
  // Replaces the entire setting with an empty object, so start() finds no capture_type and throws
  // before any thread is marked as used.
  s->set_attr("param_rate", Json::Value(Json::objectValue));
  EXPECT_THROW(s->start(), std::runtime_error);
  EXPECT_FALSE(s->thread_used());
  s->stop();  // nothing to wait for
}

TEST_F(CaptureTest, DefaultEntryPointsOnlyLog) {
  auto s = probe("none");
  EXPECT_TRUE(s->get_value().isNull());
  s->put_value(1);
  s->delete_();
  EXPECT_EQ(count_at(host::log::INFO, "Get value for sensor 'probe' as default..."), 1u);
  EXPECT_EQ(count_at(host::log::INFO, "Put value for sensor 'probe' as default..."), 1u);
  EXPECT_EQ(count_at(host::log::INFO, "Delete value for sensor 'probe' as default..."), 1u);
}

}  // namespace
}  // namespace sensors
