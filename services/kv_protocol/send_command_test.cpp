// Rate-limited commands in virtual time: the clock is the test's, passes are made by hand.
#include "services/kv_protocol/send_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using kv_protocol::SendCommand;
using kv_protocol::SendCommandBuffer;

// The clock captures the fixture, so TearDown has to take it out before the fixture goes. Starting
// at 1000 puts a last_time of 0 further back than the longest spacing used here, 10, so first
// requests are due at once.
class SendCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { kv_protocol::set_clock([this] { return t; }); }
  void TearDown() override { kv_protocol::set_clock(nullptr); }
  double t = 1000;
  SendCommandBuffer buffer;  // never started: passes are made by the test
  int sent = 0;
  std::function<void()> count() {
    return [this] { ++sent; };
  }
};

TEST_F(SendCommandTest, FirstRequestGoesAtTheNextPassThenSpacingIsStrict) {
  SendCommand info(5, "send_info");
  info.request(count(), buffer);
  buffer.pass();
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(info.pending());
  // Five requests within one second coalesce into one execution.
  for (int i = 0; i < 5; ++i) {
    t += 0.2;
    info.request(count(), buffer);
    buffer.pass();
  }
  EXPECT_EQ(sent, 1);
  t = 1005;  // exactly the spacing after the last send: not yet
  buffer.pass();
  EXPECT_EQ(sent, 1);
  t = 1005.001;
  buffer.pass();
  EXPECT_EQ(sent, 2);
  // Same instant, but the mark was cleared by the run before, so nothing is sent.
  buffer.pass();
  EXPECT_EQ(sent, 2);
}

TEST_F(SendCommandTest, ClockSetBackMakesAPendingCommandDue) {
  SendCommand history(10, "send_history");
  history.request(count(), buffer);
  buffer.pass();
  history.request(count(), buffer);
  // The clock now reads -2600 against a last run at 1000: the distance of 3600 exceeds 10.
  t -= 3600;
  buffer.pass();
  EXPECT_EQ(sent, 2);
}

TEST_F(SendCommandTest, FailingSendStaysPendingAndKeepsLastTime) {
  SendCommand sensors(5, "send_sensors");
  int attempts = 0;
  sensors.request([&] {
    // The first two attempts throw and pass() swallows it. last_time stays 0, so retries are not
    // held back by the spacing of 5.
    if (++attempts < 3) throw std::runtime_error("connection closed");
  }, buffer);
  buffer.pass();
  buffer.pass();
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(sensors.pending());
  EXPECT_EQ(sensors.last_time(), 0);
  t += 0.5;
  buffer.pass();
  EXPECT_EQ(attempts, 3);
  EXPECT_FALSE(sensors.pending());
  EXPECT_EQ(sensors.last_time(), t);
  buffer.pass();
  EXPECT_EQ(attempts, 3);
}

TEST_F(SendCommandTest, OneCommandOverTwoBuffersRunsTheLatestRequestOnce) {
  SendCommandBuffer other;
  SendCommand ping(1, "send_ping");
  std::string who;
  ping.request([&] { who += "old"; }, buffer);
  buffer.pass();
  ping.request([&] { who += "old"; }, buffer);
  ping.request([&] { who += "new"; }, other);  // a new connection, within the spacing
  buffer.pass();
  other.pass();
  EXPECT_EQ(who, "old");
  // At 1001.5 the first pass runs the action bound last and clears the mark, so the other buffer,
  // which holds the same command, finds nothing to do.
  t += 1.5;
  buffer.pass();
  other.pass();
  EXPECT_EQ(who, "oldnew");
}

TEST_F(SendCommandTest, TextShowsSpacingMarkAndLastTime) {
  SendCommand info(5, "send_info");
  info.request([] {}, buffer);
  // A request alone executes nothing, so the last time is still 0; the format drops trailing
  // zeros.
  EXPECT_EQ(info.text(), "send_info 5 True 0");
}

TEST(SendCommandBufferThread, StopEndsThePassesPromptly) {
  SendCommandBuffer buffer;
  SendCommand c(0, "c");
  std::atomic<int> runs{0};
  buffer.start();
  c.request([&] { ++runs; }, buffer);
  // Waits at most about two seconds for the real thread, in steps of 20 ms.
  for (int i = 0; i < 100 && runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs, 1);
  auto t0 = std::chrono::steady_clock::now();
  buffer.stop();
  buffer.join();
  // The run was noticed soon after it happened, so most of the 500 ms wait was still ahead; ending
  // within 400 ms shows that stop() cuts it short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  c.request([&] { ++runs; }, buffer);
  // Longer than one period, so a thread still alive would have run the new request.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(runs, 1);
}

}  // namespace
