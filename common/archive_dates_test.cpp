/*
 * Checks date verdicts, resume point bounds, clock drift and local time conversions against fixed
 * numbers, so that no result depends on when the tests run. Tables hold the inputs with the
 * expected answer, and a loop over each names the failing row. Limits are tested on both sides,
 * the last value allowed and the first one past it. The conversion tests change the time zone of
 * the whole process, so a guard object puts it back, and they pass 2036 as the last direct year to
 * force the 28-year reckoning even where time_t is 64-bit.
 */
#include "common/archive_dates.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using archive_dates::Verdict;

// It lies before kBuildTime, so as a board clock it would count as not set; the cases use it as a
// meter clock only.
const int64_t kClock = 1765000000;  // 2025-12-06, the meter's clock in these cases

// Sets the time zone case by case and puts the test's own back at the end.
class Zones {
 public:
  // The test for null comes first because a std::string must not be built from a null pointer. The
  // value is copied since a later setenv may overwrite or free the text getenv points to.
  Zones() : had_(getenv("TZ") != nullptr), saved_(had_ ? getenv("TZ") : "") {}
  ~Zones() {
    // A TZ that was absent is removed rather than set to an empty text: the C library reads an
    // absent TZ as the system's own zone and an empty one as UTC.
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  void use(const char* zone) {
    // The C library keeps the zone rules it last read; tzset makes it read the new TZ before the
    // next conversion.
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Members are initialised in the order they are declared, and saved_ is built from had_, so had_
  // must stay first.
  const bool had_;
  const std::string saved_;
};

TEST(ArchiveDates, VerdictsAgainstTheMetersClock) {
  // The margin is inclusive: with an interval of 3600 a record at kClock + 3600 still fits and one
  // at kClock + 3601 is kFuture. A date past kLatestPossible is kCannotBe whatever the clock, so
  // that row gives the same verdict with a clock of 0, while 2099 then fits.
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

// The leap year rows cover the century rule: 2000 divides by 400 and has a 29 February, 2025 has
// none, and 2100 fails by its year as well. The last second of 2099 is the latest date accepted.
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
  // A point of 0 means none is stored, and a point equal to the clock is not past it; one second
  // more is.
  EXPECT_FALSE(archive_dates::ResumePointPastClock(0, kClock));
  EXPECT_FALSE(archive_dates::ResumePointPastClock(kClock, kClock));
  EXPECT_TRUE(archive_dates::ResumePointPastClock(kClock + 1, kClock));
  EXPECT_TRUE(archive_dates::ResumePointPastClock(4070908800LL, kClock));
  EXPECT_FALSE(archive_dates::ResumePointPastClock(4070908800LL, 0)) << "no clock known";
  EXPECT_EQ(archive_dates::ClampResumePoint(4070908800LL, kClock), kClock);
  EXPECT_EQ(archive_dates::ClampResumePoint(kClock - 3600, kClock), kClock - 3600);
  // With no clock known there is no bound to clamp to, so even a point in 2099 comes back
  // unchanged.
  EXPECT_EQ(archive_dates::ClampResumePoint(4070908800LL, 0), 4070908800LL);
}

// The board's clock in the cases below: 2026-12-18 09:00 UTC, after the build time.
const int64_t kBoard = 1797584400LL;
// A year of 365 days below kLatestPossible, so it is a date that can be: only a clock can reject
// it, never the range check.
const int64_t kYear2099 = 4070908800LL;  // 2099-01-01 00:00 UTC

TEST(ArchiveDates, TheBuildTimeIsTheFirstSetBoardClock) {
  EXPECT_EQ(archive_dates::kBuildTime, 1796083200LL) << "2026-12-01 00:00:00 UTC";
  EXPECT_TRUE(archive_dates::BoardClockIsSet(archive_dates::kBuildTime));
  EXPECT_TRUE(archive_dates::BoardClockIsSet(kBoard));
  // The limit itself counts as set; one second less does not, and such a clock then bounds no
  // record.
  EXPECT_FALSE(archive_dates::BoardClockIsSet(archive_dates::kBuildTime - 1));
  EXPECT_FALSE(archive_dates::BoardClockIsSet(0)) << "a board without its clock battery";
  EXPECT_FALSE(archive_dates::BoardClockIsSet(946684800LL)) << "2000-01-01, an image's date";
}

// A record is checked against the board's clock, with the margin the meter's clock gets,
// only while the board's clock is set; past both clocks, the meter's is named.
TEST(ArchiveDates, VerdictsAgainstTheMetersClockAndTheBoards) {
  // The latest board clock that still counts as not set, so the rows using it also test the edge
  // of that rule.
  const int64_t unset = archive_dates::kBuildTime - 1;
  const int64_t ahead5 = kBoard + 5 * 86400;  // a meter clock five days ahead
  // Both bounds carry the interval. With the meter at kYear2099 + 1800 a record at kYear2099
  // passes the meter's bound but lies far beyond kBoard + 3600, hence kAheadOfBoard. A record two
  // days before the board's clock is still kFuture when the meter's clock is three days behind,
  // since the meter's bound is tested in its own right.
  struct Case {
    const char* what;
    int64_t record, meter, board, interval;
    Verdict want;
  } cases[] = {
      {"meter 2099: its 2099 hour", kYear2099, kYear2099 + 1800, kBoard, 3600, Verdict::kAheadOfBoard},
      {"meter 2099: its 2099 day", kYear2099, kYear2099 + 1800, kBoard, 86400, Verdict::kAheadOfBoard},
      {"meter 2099: a true record of today", kBoard - 3600, kYear2099, kBoard, 3600, Verdict::kFits},
      {"meter five days ahead: its last hour", ahead5 - 3600, ahead5, kBoard, 3600, Verdict::kAheadOfBoard},
      {"within the hour's margin of the board", kBoard + 3600, ahead5, kBoard, 3600, Verdict::kFits},
      {"a second past the hour's margin", kBoard + 3601, ahead5, kBoard, 3600, Verdict::kAheadOfBoard},
      {"within the day's margin of the board", kBoard + 86400, ahead5, kBoard, 86400, Verdict::kFits},
      {"a second past the day's margin", kBoard + 86401, ahead5, kBoard, 86400, Verdict::kAheadOfBoard},
      {"a month's margin", kBoard + 31 * 86400, kYear2099, kBoard, 31 * 86400, Verdict::kFits},
      {"past a month's margin", kBoard + 32 * 86400, kYear2099, kBoard, 31 * 86400, Verdict::kAheadOfBoard},
      {"no meter clock known", kBoard + 7200, 0, kBoard, 3600, Verdict::kAheadOfBoard},
      {"past both clocks: the meter's", kYear2099, kBoard, kBoard, 3600, Verdict::kFuture},
      {"meter behind the board", kBoard - 2 * 86400, kBoard - 3 * 86400, kBoard, 3600, Verdict::kFuture},
      {"board at the build time is set", archive_dates::kBuildTime + 3601, kYear2099, archive_dates::kBuildTime,
       3600, Verdict::kAheadOfBoard},
      {"board not set: the meter's rule", kYear2099, kYear2099 + 1800, unset, 3600, Verdict::kFits},
      {"board not set, meter right", kYear2099, kBoard, unset, 3600, Verdict::kFuture},
      {"board at 0: the meter's rule", ahead5 - 3600, ahead5, 0, 3600, Verdict::kFits},
      {"no clock at all", kYear2099, 0, 0, 3600, Verdict::kFits},
      {"erased memory stays no date", 6554217600LL, kYear2099, kBoard, 3600, Verdict::kCannotBe},
      {"no date (mktime failed)", -1, kYear2099, kBoard, 3600, Verdict::kCannotBe},
  };
  for (const Case& c : cases)
    EXPECT_EQ(archive_dates::Check(c.record, c.meter, c.board, c.interval), c.want) << c.what;
  // Without a board clock the rule is the meter's alone, as before.
  EXPECT_EQ(archive_dates::Check(kYear2099, kYear2099 + 1800, 3600), Verdict::kFits);
}

// Resume points: never past the meter's clock, nor (while set) past the board's clock plus
// the records' margin, so that a record written within the margin is not read again.
TEST(ArchiveDates, ResumePointsAgainstTheMetersClockAndTheBoards) {
  const int64_t unset = archive_dates::kBuildTime - 1;
  // Unlike a record, a point gets no margin over the meter's clock: kBoard - 7200 against a meter
  // at kBoard - 7201 is one second late, so it is kFuture and is cut to the meter's clock. Five
  // days ahead, the point kBoard + 428400 passes the meter's clock but is cut to kBoard + 3600. A
  // point of 0 stays 0 and is not raised to the bound.
  struct Case {
    const char* what;
    int64_t point, meter, board, interval;
    Verdict want;
    int64_t clamped;
  } cases[] = {
      {"2099, meter 2099", kYear2099, kYear2099, kBoard, 3600, Verdict::kAheadOfBoard, kBoard + 3600},
      {"2099 daily, meter 2099", kYear2099, kYear2099, kBoard, 86400, Verdict::kAheadOfBoard, kBoard + 86400},
      {"five days ahead", kBoard + 5 * 86400 - 3600, kBoard + 5 * 86400, kBoard, 3600, Verdict::kAheadOfBoard,
       kBoard + 3600},
      {"a meter minutes ahead: its newest hour", kBoard + 240, kBoard + 300, kBoard, 3600, Verdict::kFits,
       kBoard + 240},
      {"at the board's margin", kBoard + 3600, kYear2099, kBoard, 3600, Verdict::kFits, kBoard + 3600},
      {"past the meter's clock, before the board's", kBoard - 7200, kBoard - 7201, kBoard, 3600, Verdict::kFuture,
       kBoard - 7201},
      {"2099, meter right", kYear2099, kBoard, kBoard, 3600, Verdict::kFuture, kBoard},
      {"no meter clock known", kYear2099, 0, kBoard, 3600, Verdict::kAheadOfBoard, kBoard + 3600},
      {"none stored", 0, kYear2099, kBoard, 3600, Verdict::kFits, 0},
      {"board not set: the meter's rule", kYear2099, kYear2099, unset, 3600, Verdict::kFits, kYear2099},
      {"board not set, past the meter's clock", kYear2099, kBoard, unset, 3600, Verdict::kFuture, kBoard},
      {"no clock at all", kYear2099, 0, 0, 3600, Verdict::kFits, kYear2099},
  };
  for (const Case& c : cases) {
    // The two calls must agree: a point that fits comes back unchanged, and one that does not
    // comes back as the bound it passed.
    EXPECT_EQ(archive_dates::ResumePointVerdict(c.point, c.meter, c.board, c.interval), c.want) << c.what;
    EXPECT_EQ(archive_dates::ClampResumePoint(c.point, c.meter, c.board, c.interval), c.clamped) << c.what;
  }
  // The lower of the two bounds wins: kBoard + 3600 against a meter in 2099, but kBoard + 60 when
  // the meter is just a minute ahead.
  EXPECT_EQ(archive_dates::LatestResumePoint(kYear2099, kBoard, 3600), kBoard + 3600);
  EXPECT_EQ(archive_dates::LatestResumePoint(kBoard + 60, kBoard, 3600), kBoard + 60);
  EXPECT_EQ(archive_dates::LatestResumePoint(kYear2099, unset, 3600), kYear2099);
  // Here 0 says that no bound is known, not that points are bounded at 0; the table's row without
  // clocks keeps its point in 2099.
  EXPECT_EQ(archive_dates::LatestResumePoint(0, unset, 3600), 0);
}

// A meter clock more than a day away from the board's, ahead or behind, begins an episode
// once; it begins again only after the clocks were within a day of each other.
TEST(ArchiveDates, ClockDriftEpisodesBeginOnce) {
  const int64_t unset = archive_dates::kBuildTime - 1;
  // The rows are one sequence, not separate cases, since each answer depends on the calls before
  // it. The two rows with an unknown clock leave the episode open, so the next row is still part
  // of it. Going from three days behind to three days ahead begins nothing, because no call in
  // between found the clocks within a day.
  struct Step {
    const char* what;
    int64_t meter, board;
    bool begins;
  } steps[] = {
      {"within a day", kBoard + 3600, kBoard, false},
      {"exactly a day ahead", kBoard + 86400, kBoard, false},
      {"two days ahead: begins", kBoard + 2 * 86400, kBoard, true},
      {"still ahead", kYear2099, kBoard, false},
      {"board not set: nothing known", kYear2099, unset, false},
      {"meter clock unknown", 0, kBoard, false},
      {"still ahead after the gaps", kYear2099, kBoard, false},
      {"back within a day", kBoard - 600, kBoard, false},
      {"two days behind: begins again", kBoard - 2 * 86400, kBoard, true},
      {"still behind", kBoard - 3 * 86400, kBoard, false},
      {"ahead now, never back within a day", kBoard + 3 * 86400, kBoard, false},
  };
  // One object takes all the steps, as it carries the state from one call to the next; a new one
  // for each step would report every drift as a beginning.
  archive_dates::ClockDriftEpisodes episodes;
  for (const Step& s : steps) EXPECT_EQ(episodes.Begins(s.meter, s.board), s.begins) << s.what;
  // The day itself is still allowed: 86400 seconds in the steps above is not apart, 86401 is, in
  // either direction.
  EXPECT_TRUE(archive_dates::ClocksApart(kBoard + 86401, kBoard));
  EXPECT_TRUE(archive_dates::ClocksApart(kBoard - 86401, kBoard));
  EXPECT_FALSE(archive_dates::ClocksApart(kBoard + 86401, unset));
  EXPECT_FALSE(archive_dates::ClocksApart(6554217600LL, kBoard)) << "erased memory is no clock";
}

// Dates past a 32-bit time_t, on every board: reckoned through an earlier 28-year cycle they
// give the seconds a 64-bit mktime gives (UTC, and a zone with summer time on either side of
// its changes), and the fields come back normalised as mktime leaves them.
TEST(ArchiveDates, LocalSecondsPastA32BitClock) {
  // In a POSIX zone text the sign is reversed: CET-1 is one hour east of Greenwich, so noon on 15
  // January is 11:00 UTC, and noon in July, under summer time, is 10:00 UTC. From 2099 it takes
  // three cycles of 28 years to get below 2036, to 2015.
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
  Zones zones;
  for (const Case& c : cases) {
    zones.use(c.zone);
    struct tm fields = {};
    // struct tm counts years from 1900 and months from 0, so month 13 becomes tm_mon 12, one past
    // December, which has to be carried into the next year.
    fields.tm_year = c.y - 1900;
    fields.tm_mon = c.mo - 1;
    fields.tm_mday = c.d;
    fields.tm_hour = c.h;
    fields.tm_min = c.mi;
    // A negative value leaves it to the zone's rules whether summer time holds. With 0 the July
    // noon would be taken as winter time and come out an hour later.
    fields.tm_isdst = -1;
    EXPECT_EQ(archive_dates::LocalSecondsShiftingAfter(&fields, 2036), c.want) << c.zone << " " << c.y << "-" << c.mo;
    // Adding the zone offset gives local time counted as if it were UTC, so plain division splits
    // it into days and seconds of the day. For the January row 4072158000 + 3600 leaves 43200,
    // which is 12:00, after 47131 days; (47131 + 4) % 7 is 4, a Thursday.
    const int64_t local = c.want + static_cast<int64_t>(fields.tm_gmtoff);
    const int64_t days = local / 86400;
    EXPECT_EQ(fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec, local % 86400) << c.zone << " " << c.y;
    EXPECT_EQ(fields.tm_wday, (days + 4) % 7) << "1970-01-01 was a Thursday";
    // The conversion writes into its argument, so it gets a copy. Fields already normalised, with
    // tm_isdst now settled, must give the same seconds again.
    struct tm again = fields;
    EXPECT_EQ(archive_dates::LocalSeconds(&again), c.want);
  }
}

// The other way, on every board: the local date of a time past a 32-bit time_t, as a 64-bit
// localtime_r gives it, and back through LocalSeconds to the same time.
TEST(ArchiveDates, LocalFieldsPastA32BitClock) {
  // Weekdays count from Sunday as 0 and days of the year from 0, so 365 is the last day of the
  // leap year 2040. The New Year row is 23:00 on 31 December 2098 in UTC but already 2099 locally,
  // which catches a year taken before the zone offset is added.
  struct Case {
    const char* zone;
    int64_t t;
    int y, mo, d, h, mi, s, wday, yday, isdst;
  } cases[] = {
      {"UTC0", 4070908800LL, 2099, 1, 1, 0, 0, 0, 4, 0, 0},
      {"UTC0", 3981360600LL, 2096, 2, 29, 13, 30, 0, 3, 59, 0},
      {"UTC0", 2147483647LL, 2038, 1, 19, 3, 14, 7, 2, 18, 0},
      {"UTC0", 2240611199LL, 2040, 12, 31, 23, 59, 59, 1, 365, 0},  // a leap year's last second
      {"UTC0", 2240611200LL, 2041, 1, 1, 0, 0, 0, 2, 0, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 4072158000LL, 2099, 1, 15, 12, 0, 0, 4, 14, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 4087792800LL, 2099, 7, 15, 12, 0, 0, 3, 195, 1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 4070905200LL, 2099, 1, 1, 0, 0, 0, 4, 0, 0},  // New Year, UTC+1
      {"MSK-3", 4076740800LL, 2099, 3, 9, 15, 0, 0, 1, 67, 0},
      {"UTC0", 1782388800LL, 2026, 6, 25, 12, 0, 0, 4, 175, 0},  // a date read directly
  };
  // The assertions in the loop leave the test at once on failure; the destructor still runs then
  // and restores the zone for the tests that follow.
  Zones zones;
  for (const Case& c : cases) {
    zones.use(c.zone);
    struct tm f = {};
    // On failure the fields would stay zeroed and every check below would fail too, so the test
    // stops here.
    ASSERT_TRUE(archive_dates::LocalFieldsShiftingAfter(c.t, &f, 2036)) << c.t;
    EXPECT_EQ(f.tm_year + 1900, c.y) << c.zone << " " << c.t;
    EXPECT_EQ(f.tm_mon + 1, c.mo) << c.zone << " " << c.t;
    EXPECT_EQ(f.tm_mday, c.d) << c.zone << " " << c.t;
    EXPECT_EQ(f.tm_hour, c.h) << c.zone << " " << c.t;
    EXPECT_EQ(f.tm_min, c.mi) << c.zone << " " << c.t;
    EXPECT_EQ(f.tm_sec, c.s) << c.zone << " " << c.t;
    EXPECT_EQ(f.tm_wday, c.wday) << c.zone << " " << c.t;
    EXPECT_EQ(f.tm_yday, c.yday) << c.zone << " " << c.t;
    EXPECT_EQ(f.tm_isdst, c.isdst) << c.zone << " " << c.t;
    struct tm back = f;
    EXPECT_EQ(archive_dates::LocalSecondsShiftingAfter(&back, 2036), c.t) << c.zone;
    struct tm board = {};
    ASSERT_TRUE(archive_dates::LocalFields(c.t, &board));
    // Year and day are packed into one number for a single comparison; the day stays below 1000,
    // so two different dates cannot give the same value.
    EXPECT_EQ(board.tm_yday + 1000 * board.tm_year, f.tm_yday + 1000 * f.tm_year) << c.t;
    EXPECT_EQ(board.tm_hour * 60 + board.tm_min, f.tm_hour * 60 + f.tm_min) << c.t;
  }
}

TEST(ArchiveDates, RecordTimesAsLong) {
  EXPECT_EQ(archive_dates::RecordTimeAsLong(1765000000), 1765000000L);
  EXPECT_EQ(archive_dates::RecordTimeAsLong(-1), -1L);
  // The expected value depends on the width of long, so the same input is checked in two ways.
  const long t = archive_dates::RecordTimeAsLong(4070908800LL);
  if (sizeof(long) >= 8) {
    EXPECT_EQ(t, 4070908800L);
  } else {
    // Later than any clock a 32-bit board can read, with room for an interval on top.
    EXPECT_EQ(archive_dates::Check(t, kClock, 3600), Verdict::kFuture);
    // The sum is made in 64 bits, since it could overflow a 32-bit long before being compared. The
    // longest interval tried is a leap year, 31622400 seconds.
    EXPECT_LE(static_cast<int64_t>(t) + 366LL * 86400, static_cast<int64_t>(LONG_MAX));
  }
}

}  // namespace
