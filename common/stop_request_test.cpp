#include "common/stop_request.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/wait_until.h"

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

// One wait under test on a thread of its own, and what the test learns of it. The thread
// holds the record too, so that a thread the test had to leave behind (detached after a
// failure) never touches freed memory; the record's line is its own for the same reason.
struct WaitRun {
  WaitRun() {
    if (::pipe(line) != 0) line[0] = line[1] = -1;
  }
  ~WaitRun() {
    for (int fd : line)
      if (fd >= 0) ::close(fd);
  }
  int line[2];                   // a line on which nothing comes unless the test ends the wait
  std::atomic<long> tid{0};      // set by the thread just before it begins the wait
  std::atomic<int> outcome{-1};  // -1: waiting; 1: the wait reported the stop; 0: it did not
};

// What /proc says of a thread of this process: its state letter ('S': asleep in a wait)
// and its wait channel (the kernel function it sleeps in; empty or "0" where the kernel
// does not tell).
char ThreadState(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');  // the name may hold blanks and parentheses
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}
std::string ThreadWaitChannel(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string channel;
  std::getline(in, channel);
  return channel;
}

// True once the thread sleeps in the kernel's poll (all the waits of stop_request.h are
// polls once the pipe is installed). Where the kernel gives no wait channel, a thread
// seen asleep five times in a row, 10 ms apart, without a return, counts as in its wait.
bool SeenInItsWait(const WaitRun& run, std::string* seen) {
  const long tid = run.tid.load();
  char state = '?';
  std::string channel;
  int asleep = 0;
  const bool in_wait = testsupport::wait_until(
      [&] {
        if (run.outcome.load() != -1) return false;
        state = ThreadState(tid);
        channel = ThreadWaitChannel(tid);
        if (state != 'S') {
          asleep = 0;
          return false;
        }
        if (!channel.empty() && channel != "0") return channel.find("poll") != std::string::npos;
        return ++asleep >= 5;
      },
      std::chrono::seconds(20));
  *seen = std::string("state ") + state + ", wait channel \"" + channel + "\", outcome " +
          std::to_string(run.outcome.load());
  return in_wait && run.outcome.load() == -1;
}

// Each wait, seen blocked on another thread before the request, ends once the stop is
// asked for: the request itself must wake it (a flag alone is seen only when the wait
// ends on its own, here after ten minutes or never).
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
    auto run = std::make_shared<WaitRun>();
    ASSERT_GE(run->line[0], 0);
    std::thread waiter([run, wait = c.wait] {
      run->tid.store(static_cast<long>(::syscall(SYS_gettid)));
      run->outcome.store(wait(run->line[0]) ? 1 : 0);
    });
    // The handshake, then the thread seen asleep in the wait itself.
    std::string seen;
    const bool started = testsupport::wait_until([&] { return run->tid.load() != 0; }, std::chrono::seconds(20));
    const bool waiting = started && SeenInItsWait(*run, &seen);
    EXPECT_TRUE(waiting) << "the wait was not seen in progress: " << seen;
    stopreq::request();
    const bool ended = testsupport::wait_until([&] { return run->outcome.load() != -1; }, std::chrono::seconds(10),
                                               std::chrono::milliseconds(1));
    EXPECT_TRUE(ended) << "the wait did not end within 10 s of the request";
    if (!ended) {
      // End it as far as the test can (the polls see their line), and leave behind what
      // still waits (the sleep) rather than hang: the thread owns all it touches.
      const char byte = 1;
      if (::write(run->line[1], &byte, 1) != 1) {
      }
      if (!testsupport::wait_until([&] { return run->outcome.load() != -1; }, std::chrono::seconds(2))) {
        waiter.detach();
        continue;
      }
    }
    waiter.join();
    EXPECT_EQ(run->outcome.load(), 1) << "the wait ended without reporting the stop";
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
