#include "common/stop_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

// A wait far longer than any test may take: it can only end through the stop.
const int kLongMs = 600000;

class StopRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stopreq::install());
    stopreq::resetForTest();
    ASSERT_EQ(::pipe(silent_), 0);
  }
  void TearDown() override {
    stopreq::resetForTest();
    ::close(silent_[0]);
    ::close(silent_[1]);
  }
  int silent_[2];
};

// Each wait, started before the request on another thread, ends once the stop is asked for.
TEST_F(StopRequestTest, WaitsInProgressEndOnTheRequest) {
  struct Case {
    const char* name;
    std::function<bool(int fd)> wait;  // true when the wait reported the stop
  };
  const Case cases[] = {
      {"poll with a time-out",
       [](int fd) {
         struct pollfd p = {fd, POLLIN, 0};
         return stopreq::poll(&p, 1, kLongMs) == stopreq::kStopped;
       }},
      {"poll without a limit",
       [](int fd) {
         struct pollfd p = {fd, POLLIN, 0};
         return stopreq::poll(&p, 1, -1) == stopreq::kStopped;
       }},
      {"sleep", [](int) { return !stopreq::sleepMs(kLongMs); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopreq::resetForTest();
    std::promise<void> started;
    auto done = std::async(std::launch::async, [&] {
      started.set_value();
      return c.wait(silent_[0]);
    });
    started.get_future().wait();
    stopreq::request();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
}

TEST_F(StopRequestTest, AfterTheRequestNoWaitBeginsAndStoppedIsThrown) {
  stopreq::request();
  stopreq::request();  // twice is harmless
  struct pollfd p = {silent_[0], POLLIN, 0};
  EXPECT_EQ(stopreq::poll(&p, 1, kLongMs), stopreq::kStopped);
  EXPECT_FALSE(stopreq::sleepMs(kLongMs));
  EXPECT_TRUE(stopreq::requested());
  EXPECT_THROW(stopreq::throwIfRequested(), stopreq::Stopped);
}

TEST_F(StopRequestTest, WithoutARequestPollReportsDataAndTimeOuts) {
  struct pollfd p = {silent_[0], POLLIN, 0};
  EXPECT_EQ(stopreq::poll(&p, 1, 10), 0);
  ASSERT_EQ(::write(silent_[1], "x", 1), 1);
  p.revents = 0;
  EXPECT_EQ(stopreq::poll(&p, 1, kLongMs), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  EXPECT_TRUE(stopreq::sleepMs(1));
  EXPECT_NO_THROW(stopreq::throwIfRequested());
}

}  // namespace
