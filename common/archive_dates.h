// Archive dates a meter may be lying about, shared by both meter daemons.
//
// A meter's archive record is stamped by the meter; a record stamped after the meter's own
// clock (read in the same pass) or with a date that cannot be (fields out of range, erased
// memory that reads all ones) must never be written nor move a resume point: a resume point
// past the clock makes every later start lie past every record the meter holds, and no
// archive of that kind is read again. A meter whose clock itself runs ahead (it reads 2099,
// or five days on) stamps its records alike, so while the board's own clock is set a record
// must also not lie past the board's clock: such a record is read again once its time has
// come. These pure functions give the verdicts; the daemons log, skip and mend with them.
// Times are 64-bit seconds on every board. Any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace archive_dates {

// The latest date a meter record can carry: the start of 2100 (UTC).
constexpr int64_t kLatestPossible = 4102444800LL;

// When this software was made: 2026-12-01 00:00:00 UTC. No board whose clock is set can read
// an earlier time, since the board runs this software; a board clock before it has not been
// set (a board without a clock battery starts in 1970, or at the date of its image) and
// bounds no record.
constexpr int64_t kBuildTime = 1796083200LL;

// True when the board's clock reads kBuildTime or later: it has been set.
bool BoardClockIsSet(int64_t board_clock);

enum class Verdict {
  kFits,          // a date before the clocks (plus one record interval)
  kFuture,        // a date that can be, but later than the meter's clock allows
  kAheadOfBoard,  // a date the meter's clock allows, but later than the board's clock allows
  kCannotBe,      // no date at all: not positive, or past kLatestPossible (erased memory)
};

// The broken-down fields of a record's date are all within their ranges (month 1..12, day
// within that month of that year, hour 0..23, minute and second 0..59) and the year lies
// in 1970..2099. Erased memory (0xFF fields) and zeroed fields fail.
bool FieldsCanBe(int year, int month, int day, int hour, int minute, int second);

// The verdict on a record stamped `record` (seconds since 1970) against the meter's clock
// `meter_clock` read in the same pass, with a margin of `interval` seconds (one record
// interval). A clock of 0 or less means no clock is known: only kCannotBe is then found.
Verdict Check(int64_t record, int64_t meter_clock, int64_t interval);
// The same, and while the board's clock `board_clock` is set (BoardClockIsSet) a record
// later than that clock plus `interval` is kAheadOfBoard. A record past both clocks is
// kFuture: the meter's own clock already tells it is no date to write.
Verdict Check(int64_t record, int64_t meter_clock, int64_t board_clock, int64_t interval);

// True when `point` (a stored resume point, 0 when none) lies after the meter's clock, so
// that reading from it would skip everything the meter has. A clock of 0 or less is not
// known and never makes a point suspect.
bool ResumePointPastClock(int64_t point, int64_t meter_clock);

// A resume point about to be stored: never later than the meter's clock (when known).
int64_t ClampResumePoint(int64_t point, int64_t meter_clock);

// The latest resume point of archives of record interval `interval`: the meter's clock
// (when known) and, while the board's clock is set, no later than the board's clock plus
// `interval`; 0 when neither clock is known. The board's clock gets the records' margin:
// a meter a few minutes ahead of the board stamps its newest record past the board's clock,
// and a point held below that record would have it read and written once more. It is also
// the clock an archive walk reads up to: records past it would never be written.
int64_t LatestResumePoint(int64_t meter_clock, int64_t board_clock, int64_t interval);
// kFits for a resume point not later than LatestResumePoint (or 0, none); else kFuture when
// the meter's clock is the bound it passes, kAheadOfBoard when the board's clock is.
Verdict ResumePointVerdict(int64_t point, int64_t meter_clock, int64_t board_clock, int64_t interval);
// `point` when it fits (ResumePointVerdict), else LatestResumePoint.
int64_t ClampResumePoint(int64_t point, int64_t meter_clock, int64_t board_clock, int64_t interval);

// True when the meter's clock (a date that can be) is more than a day away from the board's
// clock (while set), ahead or behind.
bool ClocksApart(int64_t meter_clock, int64_t board_clock);

// One meter's episodes of a clock more than a day away from the board's, so that each is
// logged once: Begins is true when the clocks are apart and were not at the last call that
// knew both (or at none). A call that does not know both clocks changes nothing. One
// meter's thread.
class ClockDriftEpisodes {
 public:
  bool Begins(int64_t meter_clock, int64_t board_clock);

 private:
  bool m_apart = false;
};

// Seconds since 1970 of the local date in `fields`, as mktime gives them (the fields are
// normalised in place, tm_isdst is honoured), also where time_t is 32-bit: a date after 2036
// is then reckoned from the same fields whole 28-year cycles earlier (the same weekdays and
// leap days, so the same summer-time rules) plus the days between. -1 when even that date
// cannot be converted.
int64_t LocalSeconds(struct tm* fields);
// The same, reckoning every year after `last_direct_year` through the earlier cycle (any
// board can so check the reckoning against mktime).
int64_t LocalSecondsShiftingAfter(struct tm* fields, int last_direct_year);

// The local date of `t` (seconds since 1970) in `out`, as localtime_r gives it, also where
// time_t is 32-bit: a time after 2036 takes its zone offset and summer time from the same
// moment whole 28-year cycles earlier (as LocalSeconds does), and its date, weekday and day
// of the year are reckoned from the days since 1970. False (and `out` untouched) when even
// that time cannot be converted.
bool LocalFields(int64_t t, struct tm* out);
// The same, reckoning every time after the year `last_direct_year` through the earlier cycle.
bool LocalFieldsShiftingAfter(int64_t t, struct tm* out, int last_direct_year);

// A record time for the `long` times of the first meter daemon's records. Where long is
// 32-bit a time past its range cannot be a date the board's clock has reached: it becomes a
// year before the end of that range, later than any meter clock there (so found future), and
// a record interval or a day added to it stays in range; a time past kLatestPossible (no date
// at all) and a time before 1970 become -1.
long RecordTimeAsLong(int64_t t);

// "future" / "impossible": the word the daemons' log lines use for a verdict (kFuture and
// kAheadOfBoard are both "future").
const char* VerdictWord(Verdict v);

// The record time as local "YYYY-MM-DD HH:MM:SS" for log lines; the bare number when the
// time cannot be shown as a date.
std::string DateText(int64_t t);

}  // namespace archive_dates
