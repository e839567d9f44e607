#include "base/due_timer.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

const int64_t kDay = 86400;

// A deadline armed at 1000 for 600 s (due at 1600); the clock went on to `before`, then was
// set to `now`.
TEST(DueTimer, ClockForwardBackAndEqual) {
  struct Case {
    const char* name;
    int64_t before;
    int64_t now;
    bool due;
  };
  const Case cases[] = {
      {"just armed: the deadline lies its interval ahead (equal), not due", 1000, 1000, false},
      {"half way", 1000, 1300, false},
      {"a second before the deadline", 1000, 1599, false},
      {"at the deadline (equal)", 1000, 1600, true},
      {"clock forward by days", 1000, 1000 + 3 * kDay, true},
      {"set back by more than the interval", 1300, 1300 - 700, true},
      {"set back by days", 1300, 1300 - 3 * kDay, true},
      {"set back by less than the interval, past the arming", 1300, 1300 - 400, true},
      {"set back by less than the time since the arming: the deadline stays", 1300, 1300 - 200, false},
      {"set back to the arming (deadline exactly its interval ahead)", 1300, 1000, false},
      {"set back a second past the arming", 1300, 999, true},
      // A clock reading no caller looked at is not remembered: the deadline lies ahead again,
      // within its interval.
      {"forward past the deadline unseen, then back by less than the interval", 2000, 2000 - 500, false},
  };
  for (const Case& c : cases) {
    DueTimer t;
    t.ArmIn(1000, 600);
    EXPECT_EQ(t.Deadline(), 1600);
    EXPECT_EQ(t.Since(), 1000);
    (void)t.Due(c.before);
    EXPECT_EQ(t.Due(c.now), c.due) << c.name;
    EXPECT_EQ(t.SetBack(c.now), c.now < 1000) << c.name;
  }
}

TEST(DueTimer, NeverArmedOrClearedIsDueAtOnce) {
  DueTimer t;
  EXPECT_TRUE(t.Due(0));
  EXPECT_TRUE(t.Due(1782500000));
  t.ArmIn(1782500000, 360);
  EXPECT_FALSE(t.Due(1782500001));
  t.Clear();
  EXPECT_TRUE(t.Due(1782500001));
}

TEST(DueTimer, ADeadlineWorkedOutFromTheClock) {
  DueTimer t;
  // One minute after the coming hour: armed at 10:20, due at 11:01.
  t.ArmAt(10 * 3600 + 1200, 11 * 3600 + 60);
  EXPECT_FALSE(t.Due(11 * 3600));
  EXPECT_TRUE(t.Due(11 * 3600 + 60));
  EXPECT_TRUE(t.Due(10 * 3600));  // set back before 10:20
  EXPECT_FALSE(t.Due(10 * 3600 + 1200));
  // A deadline not after its clock reading is due at once; a negative interval counts as 0.
  t.ArmAt(5000, 4990);
  EXPECT_TRUE(t.Due(5000));
  t.ArmIn(5000, -10);
  EXPECT_TRUE(t.Due(5000));
  EXPECT_EQ(t.Deadline(), 5000);
}

// A mark of the last run at 1000 and a period of 360 s: the time passed, as the callers
// compare it with their period ("now - last >= period" or "> period").
TEST(SecondsSince, ClockForwardBackAndEqual) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t now;
    int64_t passed;
    bool dueReached;  // passed >= 360
    bool duePassed;   // passed > 360
  };
  const Case cases[] = {
      {"at the mark", 1000, 0, false, false},
      {"within the period", 1200, 200, false, false},
      {"the period exactly (equal)", 1360, 360, true, false},
      {"clock forward by days", 1000 + 3 * kDay, 3 * kDay, true, true},
      {"set back by less than the period, past the mark", 1000 - 100, kMax, true, true},
      {"set back by more than the period", 1000 - 400, kMax, true, true},
      {"set back by days", 1000 - 3 * kDay, kMax, true, true},
      {"set back a second past the mark", 999, kMax, true, true},
  };
  for (const Case& c : cases) {
    const int64_t passed = SecondsSince(c.now, 1000);
    EXPECT_EQ(passed, c.passed) << c.name;
    EXPECT_EQ(passed >= 360, c.dueReached) << c.name;
    EXPECT_EQ(passed > 360, c.duePassed) << c.name;
    // Compared as a real number, as some callers do.
    EXPECT_EQ(static_cast<double>(passed) >= 360.0, c.dueReached) << c.name;
  }
  // A mark of 0 (never run) is long past.
  EXPECT_EQ(SecondsSince(1782500000, 0), 1782500000);
}

}  // namespace
}  // namespace base
