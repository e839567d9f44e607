// Meter times sent as six bytes: hour, minute, second, day, month, year - 2000, as the
// VIST-Modbus and SA-94 meters give them in local time.
//
// Pure functions, any thread; they read exactly six bytes at `bytes`.
#pragma once

#include <cstdint>
#include <ctime>

// Fills the fields of `out` from the six bytes (tm_mon = month - 1, tm_year = year byte +
// 100) and sets tm_isdst to -1; the other fields keep what the caller had in them.
void tmFromBytes(const uint8_t* bytes, struct tm* out);

// The unix time (as mktime reckons it, summer time decided by the conversion) of the six
// bytes, in 64 bits also where time_t is 32-bit (archive_dates::LocalSeconds); -1 when it
// cannot be reckoned.
int64_t timeFromBytes(const uint8_t* bytes);
