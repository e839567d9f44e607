/*
 * Runs real threads with counting callbacks in place of the heap trim, checking repetition, prompt
 * stopping and survival of an exception.
 */
#include "base/heap_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/wait_until.h"

namespace host {
namespace {

using namespace std::chrono_literals;

TEST(HeapReleaser, ReleasesEveryPeriodAndNotAfterStop) {
  std::atomic<int> calls{0};
  HeapReleaser releaser(10ms, [&calls] { ++calls; });
  ASSERT_TRUE(releaser.start());
  EXPECT_TRUE(testsupport::wait_until([&] { return calls.load() >= 3; }, 10s));
  releaser.stop();
  // stop() has joined the thread, so this count is final; the 50 ms below would fit about five
  // more periods.
  const int at_stop = calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), at_stop);
}

TEST(HeapReleaser, StopIsPromptWithALongPeriodAndAFailingReleaseKeepsTheThread) {
  std::atomic<int> calls{0};
  {
    HeapReleaser failing(5ms, [&calls] {
      ++calls;
      throw std::runtime_error("no");
    });
    ASSERT_TRUE(failing.start());
    // A second call shows that the first exception did not end the loop.
    EXPECT_TRUE(testsupport::wait_until([&] { return calls.load() >= 2; }, 10s));
  }  // the destructor stops it
  HeapReleaser idle(std::chrono::hours(1), [&calls] { ++calls; });
  ASSERT_TRUE(idle.start());
  const auto t0 = std::chrono::steady_clock::now();
  // Nearly an hour of the wait is left, so returning within 5 s means stop() interrupted it.
  idle.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace host
