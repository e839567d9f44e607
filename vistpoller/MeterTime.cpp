/*
 * Converts six clock bytes to local calendar fields and on to seconds, without range checks.
 */
#include "vistpoller/MeterTime.h"

#include "common/archive_dates.h"

void tmFromBytes(const uint8_t* bytes, struct tm* out) {
  out->tm_hour = bytes[0];
  out->tm_min = bytes[1];
  out->tm_sec = bytes[2];
  out->tm_mday = bytes[3];
  out->tm_mon = bytes[4] - 1;
  // Byte 17 gives 117, meaning 2017.
  out->tm_year = bytes[5] + 100;
  out->tm_isdst = -1;
}

int64_t timeFromBytes(const uint8_t* bytes) {
  struct tm t = {};
  tmFromBytes(bytes, &t);
  return archive_dates::LocalSeconds(&t);
}
