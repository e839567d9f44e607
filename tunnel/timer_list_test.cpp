/*
 * Exercises the timer list in virtual time, checking order, clock wrap, rescheduling, cancellation
 * and self-unlinking. Timers carry the address of a tag element as data, and drain returns these
 * addresses in firing order for comparison. One test at the end reads the real clock.
 */
#include "tunnel/timer_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The clock lambda reads the member clock through this. A change to clock reaches now() after
// updateNow(), not by itself.
struct FakeClockList : TimerList {
  uint32_t clock = 0;
  FakeClockList(uint32_t start = 1000) {
    clock = start;
    setClock([this] { return clock; });
  }
  // Empties the list and frees its timers, so a test can call it as its last check.
  std::vector<void*> drain() {
    std::vector<void*> order;
    while (Timer* t = popFirst()) {
      order.push_back(t->data);
      delete t;
    }
    return order;
  }
};

// Just distinct addresses; the values are never read.
int tag[8];

TEST(TimerList, EmptyListBlocksAndPastTimerIsDueAtOnce) {
  FakeClockList list;
  EXPECT_EQ(-1, list.pollTimeout());
  // Due at 950 with now at 1000: the difference of -50 is raised to 0.
  list.schedule(list.now() - 50, nullptr, nullptr);
  EXPECT_EQ(0, list.pollTimeout());
}

TEST(TimerList, EqualDueTimesFireInScheduleOrder) {
  FakeClockList list;
  list.schedule(list.now() + 100, nullptr, &tag[0]);
  list.schedule(list.now() + 50, nullptr, &tag[1]);
  list.schedule(list.now() + 100, nullptr, &tag[2]);
  list.schedule(list.now() + 100, nullptr, &tag[3]);
  EXPECT_EQ(50, list.pollTimeout());
  EXPECT_EQ((std::vector<void*>{&tag[1], &tag[0], &tag[2], &tag[3]}), list.drain());
}

TEST(TimerList, OrderSurvivesClockWrap) {
  FakeClockList list(0xFFFFFFFFu - 255);  // 256 ms before the wrap
  // The sum wraps to 744, which a plain unsigned comparison would sort ahead of the timer due
  // before the wrap.
  list.schedule(list.now() + 1000, nullptr, &tag[0]);  // due after the wrap (small value)
  list.schedule(list.now() + 100, nullptr, &tag[1]);   // due before the wrap
  EXPECT_EQ(100, list.pollTimeout());
  // now becomes 44, leaving one timer 200 ms overdue and the other 700 ms away.
  list.clock += 300;  // now past the wrap
  list.updateNow();
  EXPECT_EQ(0, list.pollTimeout());
  EXPECT_EQ((std::vector<void*>{&tag[1], &tag[0]}), list.drain());
}

TEST(TimerList, RescheduleKeepsPlaceOrMovesBehindEqualTimers) {
  FakeClockList list;
  Timer* only = list.schedule(list.now() + 10, nullptr, &tag[0]);
  // A lone timer has no neighbours to violate, so it keeps its place and just gets a new due time.
  list.reschedule(only, list.now() + 500);
  EXPECT_EQ(500, list.pollTimeout());

  Timer* b = list.schedule(list.now() + 600, nullptr, &tag[1]);
  list.schedule(list.now() + 700, nullptr, &tag[2]);
  (void)b;
  // Move the head past its successors to a due time equal to the last one.
  list.reschedule(only, list.now() + 700);
  EXPECT_EQ((std::vector<void*>{&tag[1], &tag[2], &tag[0]}), list.drain());
}

TEST(TimerList, RescheduleOfForeignTimerIsIgnored) {
  FakeClockList a, b;
  Timer* t = b.schedule(b.now() + 10, nullptr, nullptr);
  // The timer belongs to b, so a must change neither its due time nor its links.
  a.reschedule(t, a.now() + 99);
  EXPECT_EQ(10, b.pollTimeout());
  EXPECT_EQ(-1, a.pollTimeout());
  a.cancel(nullptr);
}

TEST(TimerList, CancelOwnedByLeavesOtherOwnersAlone) {
  FakeClockList list;
  // Made-up owners: the list compares these pointers and does not dereference them.
  auto* s1 = reinterpret_cast<KTLTransportLayer*>(&tag[4]);
  auto* s2 = reinterpret_cast<KTLTransportLayer*>(&tag[5]);
  list.schedule(list.now() + 1, s1, &tag[0]);
  list.schedule(list.now() + 2, s2, &tag[1]);
  list.schedule(list.now() + 3, s1, &tag[2]);
  list.schedule(list.now() + 4, nullptr, &tag[3]);
  list.cancelOwnedBy(s1);
  EXPECT_EQ((std::vector<void*>{&tag[1], &tag[3]}), list.drain());
}

TEST(TimerList, DeletingLinkedTimerUnlinksIt) {
  FakeClockList list;
  Timer* a = list.schedule(list.now() + 1, nullptr, &tag[0]);
  list.schedule(list.now() + 2, nullptr, &tag[1]);
  // The destructor must move the head to the second timer, or the list would keep a dangling
  // pointer.
  delete a;
  EXPECT_EQ(2, list.pollTimeout());
  EXPECT_EQ((std::vector<void*>{&tag[1]}), list.drain());
}

TEST(TimerList, RealClockAdvances) {
  uint32_t a = nowMs();
  uint32_t b = nowMs();
  // The signed difference keeps the check valid if the clock wraps between the two readings.
  EXPECT_LE(static_cast<int32_t>(b - a), 1000);
  EXPECT_GE(static_cast<int32_t>(b - a), 0);
}

}  // namespace
