/*
 * Exercises the timer's thread from start to end: a normal run, a cancel, destruction from outside
 * and from inside the action, and a throwing action; the event the tests synchronise with is
 * checked last. Delays of an hour stand for "never fires", so a passing test depends on the cancel
 * and not on timing.
 */
#include "base/one_shot_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/logging.h"
#include "base/manual_reset_event.h"

using host::ManualResetEvent;
using host::OneShotTimer;

namespace {

TEST(OneShotTimer, RunsTheActionOnItsOwnThreadAfterTheDelay) {
  // Declared before the timer and so destroyed after it: the timer's destructor joins the thread
  // that uses them by reference.
  ManualResetEvent done, release;
  std::thread::id action_thread;
  OneShotTimer t(0.05, [&] {
    action_thread = std::this_thread::get_id();
    done.set();
    release.wait();
  });
  EXPECT_FALSE(t.is_alive());
  t.start();
  EXPECT_TRUE(t.is_alive());  // waiting out the delay, or held in the action
  ASSERT_TRUE(done.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(t.is_alive());
  release.set();
  t.join();
  EXPECT_FALSE(t.is_alive());
  EXPECT_TRUE(t.fired());
  EXPECT_NE(action_thread, std::this_thread::get_id());
}

TEST(OneShotTimer, CancelBeforeTheDelayKeepsTheActionFromRunningAndEndsTheThreadAtOnce) {
  std::atomic<int> runs{0};
  OneShotTimer t(3600, [&] { ++runs; });
  t.start();
  t.cancel();
  t.join();  // would take an hour without the wake-up
  EXPECT_FALSE(t.is_alive());
  EXPECT_FALSE(t.fired());
  EXPECT_EQ(runs.load(), 0);
}

TEST(OneShotTimer, ActionMayCancelItsOwnTimerAndDropItsLastOwner) {
  ManualResetEvent done;
  // The action holds a copy of `holder`, which owns the timer, which owns the action; the reset
  // inside the action breaks this ring. The code after the reset can still run because the thread
  // works on its own copy of the action.
  auto holder = std::make_shared<std::unique_ptr<OneShotTimer>>();
  *holder = std::make_unique<OneShotTimer>(0.0, [holder, &done] {
    (*holder)->cancel();  // on its own thread: must not join itself
    holder->reset();      // destroys the timer from inside its action
    done.set();
  });
  (*holder)->start();
  ASSERT_TRUE(done.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(*holder, nullptr);
}

TEST(OneShotTimer, DestroyingAWaitingTimerCancelsIt) {
  std::atomic<int> runs{0};
  {
    // Leaving the block runs the destructor, which cancels and joins, so the thread has ended
    // before `runs` is read.
    OneShotTimer t(3600, [&] { ++runs; });
    t.start();
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(OneShotTimer, ThrowingActionDoesNotEndTheProcess) {
  auto mem = std::make_shared<host::log::MemoryHandler>();
  host::log::get_logger().add_handler(mem);
  OneShotTimer t(0, [] { throw std::runtime_error("action failed"); });
  t.start();
  // The failure is logged before the thread ends, so after the join the record is in `mem` and the
  // handler can be taken off.
  t.join();
  host::log::get_logger().remove_handler(mem);
  EXPECT_TRUE(t.fired());
  EXPECT_FALSE(t.is_alive());
  // The failure is logged with its type and text.
  auto recs = mem->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].levelno, host::log::ERROR);
  EXPECT_EQ(recs[0].msg, "Exception in timer thread");
  EXPECT_EQ(recs[0].exc_text, "std::runtime_error: action failed");
}

TEST(ManualResetEvent, StaysSetForEveryWaiterUntilCleared) {
  ManualResetEvent e;
  EXPECT_FALSE(e.wait_for(std::chrono::milliseconds(1)));
  std::atomic<int> woke{0};
  std::thread a([&] { e.wait(); ++woke; });
  std::thread b([&] { e.wait(); ++woke; });
  // The waiters may not be waiting yet; one that comes later finds the event set and passes at
  // once, so either order works.
  e.set();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_TRUE(e.wait_for(std::chrono::milliseconds(0)));
  e.clear();
  EXPECT_FALSE(e.is_set());
}

}  // namespace
