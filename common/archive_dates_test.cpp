#include "common/archive_dates.h"

#include <gtest/gtest.h>

namespace {

using archive_dates::Verdict;

const int64_t kClock = 1765000000;  // 2025-12-06, the meter's clock in these cases

TEST(ArchiveDates, VerdictsAgainstTheMetersClock) {
  struct Case {
    const char* what;
    int64_t record, clock, interval;
    Verdict want;
  } cases[] = {
      {"an hour before the clock", kClock - 3600, kClock, 3600, Verdict::kFits},
      {"at the clock", kClock, kClock, 3600, Verdict::kFits},
      {"within one interval after", kClock + 3600, kClock, 3600, Verdict::kFits},
      {"a second past the margin", kClock + 3601, kClock, 3600, Verdict::kFuture},
      {"a daily record a day ahead", kClock + 86400, kClock, 86400, Verdict::kFits},
      {"stamped 2099", 4070908800LL, kClock, 3600, Verdict::kFuture},
      {"erased memory read as 2179", 6554217600LL, kClock, 3600, Verdict::kCannotBe},
      {"erased memory, no clock known", 6554217600LL, 0, 3600, Verdict::kCannotBe},
      {"2099 with no clock known", 4070908800LL, 0, 3600, Verdict::kFits},
      {"no date (mktime failed)", -1, kClock, 3600, Verdict::kCannotBe},
      {"zero", 0, kClock, 3600, Verdict::kCannotBe},
      {"negative margin counts as none", kClock + 1, kClock, -5, Verdict::kFuture},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_dates::Check(c.record, c.clock, c.interval), c.want) << c.what;
}

TEST(ArchiveDates, FieldsThatCannotBe) {
  struct Case {
    int y, mo, d, h, mi, s;
    bool can;
  } cases[] = {
      {2025, 12, 6, 13, 0, 0, true},   {2024, 2, 29, 0, 0, 0, true},   {2025, 2, 29, 0, 0, 0, false},
      {2100, 2, 29, 0, 0, 0, false},   {2000, 2, 29, 23, 59, 59, true}, {2255, 255, 255, 255, 255, 255, false},
      {2179, 15, 45, 25, 65, 65, false}, {2025, 0, 1, 0, 0, 0, false},  {2025, 1, 0, 0, 0, 0, false},
      {2025, 4, 31, 0, 0, 0, false},   {2025, 1, 1, 24, 0, 0, false},  {2025, 1, 1, 0, 60, 0, false},
      {2025, 1, 1, 0, 0, 60, false},   {1969, 12, 31, 0, 0, 0, false}, {2099, 12, 31, 23, 59, 59, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(archive_dates::FieldsCanBe(c.y, c.mo, c.d, c.h, c.mi, c.s), c.can)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
}

TEST(ArchiveDates, ResumePoints) {
  EXPECT_FALSE(archive_dates::ResumePointPastClock(0, kClock));
  EXPECT_FALSE(archive_dates::ResumePointPastClock(kClock, kClock));
  EXPECT_TRUE(archive_dates::ResumePointPastClock(kClock + 1, kClock));
  EXPECT_TRUE(archive_dates::ResumePointPastClock(4070908800LL, kClock));
  EXPECT_FALSE(archive_dates::ResumePointPastClock(4070908800LL, 0)) << "no clock known";
  EXPECT_EQ(archive_dates::ClampResumePoint(4070908800LL, kClock), kClock);
  EXPECT_EQ(archive_dates::ClampResumePoint(kClock - 3600, kClock), kClock - 3600);
  EXPECT_EQ(archive_dates::ClampResumePoint(4070908800LL, 0), 4070908800LL);
}

}  // namespace
