// What the record decoders of the TEM-104 and TEM-106 share: their BCD bytes and the
// meter's calendar times.
//
// A BCD byte holds two decimal digits, the tens in the upper four bits; it is taken as
// (high nibble x 10) + low nibble without a check of the digits (0xA5 gives 105). A meter
// time is local time with daylight saving marked as not in force; an impossible date is
// normalised by the C library (month 99 runs on into a later year), not refused.
#pragma once

#include <ctime>

#include "common/archive_dates.h"

inline unsigned char FromBcd(unsigned char b) { return static_cast<unsigned char>((b >> 4) * 10 + (b & 0x0F)); }

// Seconds since 1970 of a meter time; `year` is the year within the century (2000 + year).
inline long TemLocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_sec = second;
  t.tm_min = minute;
  t.tm_hour = hour;
  t.tm_mday = day;
  t.tm_mon = month - 1;
  t.tm_year = year + 100;
  t.tm_isdst = 0;
  return archive_dates::RecordTimeAsLong(archive_dates::LocalSeconds(&t));
}

// The time of an archive record's stamp (minutes and seconds 0); -1 for a stamp whose fields
// cannot be a date (erased memory, month 0 or 13, hour 24), which the archive writer refuses
// rather than let the C library run it on into another date.
inline long TemRecordTime(int year, int month, int day, int hour) {
  if (!archive_dates::FieldsCanBe(2000 + year, month, day, hour, 0, 0)) return -1;
  return TemLocalTime(year, month, day, hour, 0, 0);
}
