#include "common/archive_dates.h"

#include <ctime>

namespace archive_dates {

namespace {

bool Leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool FieldsCanBe(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1970 || year > 2099) return false;
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > DaysIn(year, month)) return false;
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

Verdict Check(int64_t record, int64_t meter_clock, int64_t interval) {
  if (record <= 0 || record >= kLatestPossible) return Verdict::kCannotBe;
  if (meter_clock > 0 && record > meter_clock + (interval > 0 ? interval : 0)) return Verdict::kFuture;
  return Verdict::kFits;
}

bool ResumePointPastClock(int64_t point, int64_t meter_clock) { return meter_clock > 0 && point > meter_clock; }

int64_t ClampResumePoint(int64_t point, int64_t meter_clock) {
  return ResumePointPastClock(point, meter_clock) ? meter_clock : point;
}

const char* VerdictWord(Verdict v) {
  switch (v) {
    case Verdict::kFits: return "fitting";
    case Verdict::kFuture: return "future";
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
