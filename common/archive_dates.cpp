#include "common/archive_dates.h"

#include <climits>
#include <ctime>

namespace archive_dates {

namespace {

bool Leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar; the month may
// lie outside 1..12 and the day outside the month (they run on as mktime runs them on).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year += (month - 1 >= 0 ? (month - 1) / 12 : -((12 - month) / 12));
  month = ((month - 1) % 12 + 12) % 12 + 1;
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of the proleptic Gregorian calendar `days` after 1970-01-01 (the inverse of
// DaysFromCivil): year, month 1..12, day 1..31.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

// Seconds in 28 years of the Gregorian calendar between 1901 and 2099 (1461 whole weeks).
constexpr int64_t kCycleSeconds = 10227LL * 86400;

// The latest year whose every date a 32-bit time_t holds, with a year to spare for the fields
// that run on (month 13, hour 24).
constexpr int kLastYearOf32BitTime = 2036;

}  // namespace

int64_t LocalSecondsShiftingAfter(struct tm* fields, int last_direct_year) {
  // The day the fields name once run on (month 13, hour 24, erased memory's 0xFF fields).
  const int64_t year = static_cast<int64_t>(fields->tm_year) + 1900;
  const int64_t within = static_cast<int64_t>(fields->tm_hour) * 3600 + static_cast<int64_t>(fields->tm_min) * 60 +
                         fields->tm_sec;
  const int64_t extra_days = within >= 0 ? within / 86400 : -((86399 - within) / 86400);
  auto day_of = [&](int64_t y) { return DaysFromCivil(y, fields->tm_mon + 1, fields->tm_mday) + extra_days; };
  const int64_t last_direct_day = DaysFromCivil(static_cast<int64_t>(last_direct_year) + 1, 1, 1) - 1;
  if (day_of(year) <= last_direct_day) return static_cast<int64_t>(mktime(fields));
  int64_t cycles = (day_of(year) - last_direct_day) / 10227;  // days in 28 years, less a leap day at most
  while (day_of(year - 28 * cycles) > last_direct_day) ++cycles;
  struct tm earlier = *fields;
  earlier.tm_year = static_cast<int>(year - 28 * cycles - 1900);
  const int64_t t = static_cast<int64_t>(mktime(&earlier));
  if (t == -1) return -1;
  const int64_t days = day_of(year) - day_of(year - 28 * cycles);
  *fields = earlier;
  fields->tm_year = static_cast<int>(earlier.tm_year + 28 * cycles);
  return t + days * 86400;
}

int64_t LocalSeconds(struct tm* fields) {
  if (sizeof(time_t) >= sizeof(int64_t)) return static_cast<int64_t>(mktime(fields));
  return LocalSecondsShiftingAfter(fields, kLastYearOf32BitTime);
}

bool LocalFieldsShiftingAfter(int64_t t, struct tm* out, int last_direct_year) {
  // A day short of the year's end, so that no zone's offset carries a direct time past it.
  const int64_t last_direct = (DaysFromCivil(static_cast<int64_t>(last_direct_year) + 1, 1, 1) - 1) * 86400;
  const int64_t cycles = t > last_direct ? (t - last_direct + kCycleSeconds - 1) / kCycleSeconds : 0;
  const int64_t shifted = t - cycles * kCycleSeconds;
  const time_t when = static_cast<time_t>(shifted);
  struct tm fields = {};
  if (static_cast<int64_t>(when) != shifted || !localtime_r(&when, &fields)) return false;
  if (cycles > 0) {
    // The zone's offset and summer time of the earlier moment; the date from the days.
    const int64_t local = t + static_cast<int64_t>(fields.tm_gmtoff);
    const int64_t days = local >= 0 ? local / 86400 : -((86399 - local) / 86400);
    int64_t year = 0;
    int month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    if (year - 1900 > INT_MAX) return false;
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    fields.tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
  }
  *out = fields;
  return true;
}

bool LocalFields(int64_t t, struct tm* out) {
  if (sizeof(time_t) >= sizeof(int64_t)) {
    const time_t when = static_cast<time_t>(t);
    return localtime_r(&when, out) != nullptr;
  }
  return LocalFieldsShiftingAfter(t, out, kLastYearOf32BitTime);
}

long RecordTimeAsLong(int64_t t) {
  if (t < 0) return -1;
  const int64_t latest = static_cast<int64_t>(LONG_MAX) - 366LL * 86400;
  if (t <= latest) return static_cast<long>(t);
  // Only where long is 32-bit: a date that cannot be stays one that cannot be.
  return t >= kLatestPossible ? -1 : static_cast<long>(latest);
}

bool FieldsCanBe(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1970 || year > 2099) return false;
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > DaysIn(year, month)) return false;
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

bool BoardClockIsSet(int64_t board_clock) { return board_clock >= kBuildTime; }

Verdict Check(int64_t record, int64_t meter_clock, int64_t interval) { return Check(record, meter_clock, 0, interval); }

Verdict Check(int64_t record, int64_t meter_clock, int64_t board_clock, int64_t interval) {
  if (record <= 0 || record >= kLatestPossible) return Verdict::kCannotBe;
  const int64_t margin = interval > 0 ? interval : 0;
  if (meter_clock > 0 && record > meter_clock + margin) return Verdict::kFuture;
  if (BoardClockIsSet(board_clock) && record > board_clock + margin) return Verdict::kAheadOfBoard;
  return Verdict::kFits;
}

bool ResumePointPastClock(int64_t point, int64_t meter_clock) {
  return ResumePointVerdict(point, meter_clock, 0, 0) != Verdict::kFits;
}

int64_t ClampResumePoint(int64_t point, int64_t meter_clock) { return ClampResumePoint(point, meter_clock, 0, 0); }

int64_t LatestResumePoint(int64_t meter_clock, int64_t board_clock, int64_t interval) {
  int64_t latest = meter_clock > 0 ? meter_clock : 0;
  if (BoardClockIsSet(board_clock)) {
    const int64_t board = board_clock + (interval > 0 ? interval : 0);
    if (latest == 0 || board < latest) latest = board;
  }
  return latest;
}

Verdict ResumePointVerdict(int64_t point, int64_t meter_clock, int64_t board_clock, int64_t interval) {
  const int64_t latest = LatestResumePoint(meter_clock, board_clock, interval);
  if (latest == 0 || point <= latest) return Verdict::kFits;
  return meter_clock > 0 && latest == meter_clock ? Verdict::kFuture : Verdict::kAheadOfBoard;
}

int64_t ClampResumePoint(int64_t point, int64_t meter_clock, int64_t board_clock, int64_t interval) {
  return ResumePointVerdict(point, meter_clock, board_clock, interval) == Verdict::kFits
             ? point
             : LatestResumePoint(meter_clock, board_clock, interval);
}

bool ClocksApart(int64_t meter_clock, int64_t board_clock) {
  if (!BoardClockIsSet(board_clock) || Check(meter_clock, 0, 0) != Verdict::kFits) return false;
  const int64_t apart = meter_clock > board_clock ? meter_clock - board_clock : board_clock - meter_clock;
  return apart > 86400;
}

bool ClockDriftEpisodes::Begins(int64_t meter_clock, int64_t board_clock) {
  if (!BoardClockIsSet(board_clock) || Check(meter_clock, 0, 0) != Verdict::kFits) return false;
  const bool was = m_apart;
  m_apart = ClocksApart(meter_clock, board_clock);
  return m_apart && !was;
}

const char* VerdictWord(Verdict v) {
  switch (v) {
    case Verdict::kFits: return "fitting";
    case Verdict::kFuture:
    case Verdict::kAheadOfBoard: return "future";
    case Verdict::kCannotBe: return "impossible";
  }
  return "impossible";
}

std::string DateText(int64_t t) {
  // time_t may be 32-bit on the board: a date past its range is shown as the number.
  const time_t when = static_cast<time_t>(t);
  struct tm l = {};
  if (static_cast<int64_t>(when) != t || !localtime_r(&when, &l)) return std::to_string(t);
  char text[32];
  if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &l) == 0) return std::to_string(t);
  return text;
}

}  // namespace archive_dates
