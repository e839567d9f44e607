// Decoding of the SA-94 meter's archive records (hourly, daily and error) into dated
// values, without I/O: the archive reader (SA94Archives.cpp) writes what comes out, the
// fuzz targets feed it arbitrary bytes.
//
// Dates are packed BCD and are converted as local time with daylight saving not in
// effect. Every field is checked to lie inside the record before it is read.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "vistpoller/sa94/SA94Naming.h"
#include "vistpoller/sa94/SA94Tables.h"

namespace sa94 {

// Local time of the broken-down time with tm_isdst 0 (mktime of a copy); -1 when it
// cannot be represented.
int64_t meterLocalTime(struct tm when);

// The time a search reads from a record: bytes 1..3 day, month, year - 2000; hourly
// records add the hour at byte 5, error records hour, minute, second at bytes 5..7.
// `record` holds at least 8 bytes.
int64_t recordTime(int archiveKind, const uint8_t* record);

struct DecodedValue {
  std::string name;  // as in the layout (placeholders not yet resolved)
  float value;
};

struct DecodedRecord {
  struct tm when;
  int64_t time = 0;        // meterLocalTime(when)
  bool implausible = false;  // dated too far ahead or behind `now`: drop it and its block
  std::vector<DecodedValue> values;
};

// Plausibility windows around the controller's clock.
const int64_t kHourlyAhead = 3600;
const int64_t kDailyAhead = 86400;
const int64_t kRecordBehind = 32140800;  // 372 days
const int64_t kErrorWindow = 64281600;   // 744 days

// Decodes one hourly or daily record of `recordSize` bytes with `layout` (null: nothing
// decoded). Rows not in use are passed over; a row that would reach past the record ends
// the layout. The temperature "A22"/"A50" of a 16-bit field is dropped when the meter has
// no third sensor or the value is below -63.
DecodedRecord decodeRecord(int archiveKind, const RecordLayout* layout, const uint8_t* record, int recordSize,
                           bool supportT3, int64_t now);

struct ErrorEvent {
  int code = 0;       // byte 0 bits 0..6
  int quality = 192;  // 192 start of the error, 0 its end (byte 0 bit 7)
  struct tm when;
  int64_t time = 0;
  bool implausible = false;
};

// One 8-byte error record: byte 0 end flag and code, 1..3 date, 5..7 time.
ErrorEvent decodeErrorRecord(const uint8_t* record, int64_t now);

}  // namespace sa94
