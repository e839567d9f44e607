#include "common/archive_dates.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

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

// Dates past a 32-bit time_t, on every board: reckoned through an earlier 28-year cycle they
// give the seconds a 64-bit mktime gives (UTC, and a zone with summer time on either side of
// its changes), and the fields come back normalised as mktime leaves them.
TEST(ArchiveDates, LocalSecondsPastA32BitClock) {
  struct Case {
    const char* zone;
    int y, mo, d, h, mi;
    int64_t want;  // as a 64-bit mktime gives it
  } cases[] = {
      {"UTC0", 2099, 1, 1, 0, 0, 4070908800LL},
      {"UTC0", 2096, 2, 29, 13, 30, 3981360600LL},
      {"UTC0", 2038, 1, 19, 3, 14, 2147483640LL},
      {"UTC0", 2099, 13, 1, 0, 0, 4102444800LL},  // month 13 runs on into 2100
      {"UTC0", 2099, 12, 31, 24, 0, 4102444800LL},  // hour 24 as well
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2099, 1, 15, 12, 0, 4072158000LL},  // winter: UTC+1
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2099, 7, 15, 12, 0, 4087792800LL},  // summer: UTC+2
      {"MSK-3", 2099, 3, 9, 15, 0, 4076740800LL},
  };
  const char* before = getenv("TZ");
  const std::string saved = before ? before : "";
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    struct tm fields = {};
    fields.tm_year = c.y - 1900;
    fields.tm_mon = c.mo - 1;
    fields.tm_mday = c.d;
    fields.tm_hour = c.h;
    fields.tm_min = c.mi;
    fields.tm_isdst = -1;
    EXPECT_EQ(archive_dates::LocalSecondsShiftingAfter(&fields, 2036), c.want) << c.zone << " " << c.y << "-" << c.mo;
    const int64_t local = c.want + static_cast<int64_t>(fields.tm_gmtoff);
    const int64_t days = local / 86400;
    EXPECT_EQ(fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec, local % 86400) << c.zone << " " << c.y;
    EXPECT_EQ(fields.tm_wday, (days + 4) % 7) << "1970-01-01 was a Thursday";
    struct tm again = fields;
    EXPECT_EQ(archive_dates::LocalSeconds(&again), c.want);
  }
  if (before) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(ArchiveDates, RecordTimesAsLong) {
  EXPECT_EQ(archive_dates::RecordTimeAsLong(1765000000), 1765000000L);
  EXPECT_EQ(archive_dates::RecordTimeAsLong(-1), -1L);
  const long t = archive_dates::RecordTimeAsLong(4070908800LL);
  if (sizeof(long) >= 8) {
    EXPECT_EQ(t, 4070908800L);
  } else {
    // Later than any clock a 32-bit board can read, with room for an interval on top.
    EXPECT_EQ(archive_dates::Check(t, kClock, 3600), Verdict::kFuture);
    EXPECT_LE(static_cast<int64_t>(t) + 366LL * 86400, static_cast<int64_t>(LONG_MAX));
  }
}

}  // namespace
