// Archive dates a meter may be lying about, shared by both meter daemons.
//
// A meter's archive record is stamped by the meter; a record stamped after the meter's own
// clock (read in the same pass) or with a date that cannot be (fields out of range, erased
// memory that reads all ones) must never be written nor move a resume point: a resume point
// past the clock makes every later start lie past every record the meter holds, and no
// archive of that kind is read again. These pure functions give the verdicts; the daemons
// log, skip and mend with them. Times are 64-bit seconds on every board. Any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace archive_dates {

// The latest date a meter record can carry: the start of 2100 (UTC).
constexpr int64_t kLatestPossible = 4102444800LL;

enum class Verdict {
  kFits,       // a date before the meter's clock (plus one record interval)
  kFuture,     // a date that can be, but later than the meter's clock allows
  kCannotBe,   // no date at all: not positive, or past kLatestPossible (erased memory)
};

// The broken-down fields of a record's date are all within their ranges (month 1..12, day
// within that month of that year, hour 0..23, minute and second 0..59) and the year lies
// in 1970..2099. Erased memory (0xFF fields) and zeroed fields fail.
bool FieldsCanBe(int year, int month, int day, int hour, int minute, int second);

// The verdict on a record stamped `record` (seconds since 1970) against the meter's clock
// `meter_clock` read in the same pass, with a margin of `interval` seconds (one record
// interval). A clock of 0 or less means no clock is known: only kCannotBe is then found.
Verdict Check(int64_t record, int64_t meter_clock, int64_t interval);

// True when `point` (a stored resume point, 0 when none) lies after the meter's clock, so
// that reading from it would skip everything the meter has. A clock of 0 or less is not
// known and never makes a point suspect.
bool ResumePointPastClock(int64_t point, int64_t meter_clock);

// A resume point about to be stored: never later than the meter's clock (when known).
int64_t ClampResumePoint(int64_t point, int64_t meter_clock);

// Seconds since 1970 of the local date in `fields`, as mktime gives them (the fields are
// normalised in place, tm_isdst is honoured), also where time_t is 32-bit: a date after 2036
// is then reckoned from the same fields whole 28-year cycles earlier (the same weekdays and
// leap days, so the same summer-time rules) plus the days between. -1 when even that date
// cannot be converted.
int64_t LocalSeconds(struct tm* fields);
// The same, reckoning every year after `last_direct_year` through the earlier cycle (any
// board can so check the reckoning against mktime).
int64_t LocalSecondsShiftingAfter(struct tm* fields, int last_direct_year);

// A record time for the `long` times of the first meter daemon's records. Where long is
// 32-bit a time past its range cannot be a date the board's clock has reached: it becomes a
// year before the end of that range, later than any meter clock there (so found future), and
// a record interval or a day added to it stays in range; a time past kLatestPossible (no date
// at all) and a time before 1970 become -1.
long RecordTimeAsLong(int64_t t);

// "future" / "impossible": the word the daemons' log lines use for a verdict.
const char* VerdictWord(Verdict v);

// The record time as local "YYYY-MM-DD HH:MM:SS" for log lines; the bare number when the
// time cannot be shown as a date.
std::string DateText(int64_t t);

}  // namespace archive_dates
