/*
 * Turns raw archive bytes into dated values and judges the date against the clock the caller
 * passes in. decodeRecord walks the rows of a layout with a running byte offset, and a date
 * outside the window ends it at once with no values. decodeErrorRecord reads fixed byte positions
 * and only flags such a date. Both, like recordTime, build the date with dateOf and convert it
 * through meterLocalTime, so their times can be compared with each other.
 */
#include "vistpoller/sa94/SA94Records.h"

#include "vistpoller/sa94/SA94Codec.h"
#include "vistpoller/sa94/SA94Naming.h"

namespace sa94 {

namespace {

struct tm dateOf(const uint8_t* field) {
  struct tm when = {};
  when.tm_mday = fromBcd(field[1]);
  when.tm_mon = fromBcd(field[2]) - 1;
  when.tm_year = 100 + fromBcd(field[3]);
  when.tm_isdst = 0;
  return when;
}

bool outsideWindow(int64_t t, int64_t now, int64_t ahead, int64_t behind) {
  return t - now > ahead || now - t > behind;
}

float scaled(float value, const LayoutRow& row) {
  if (row.scaleOp == 0) return value * row.factor;
  if (row.scaleOp == 1) return value / row.factor;
  return value;
}

}  // namespace

int64_t meterLocalTime(struct tm when) {
  // With 0 here mktime reads the fields as standard time all year, so no hour is skipped or
  // repeated at a clock change.
  when.tm_isdst = 0;
  return static_cast<int64_t>(::mktime(&when));
}

int64_t recordTime(int archiveKind, const uint8_t* record) {
  struct tm when = dateOf(record);
  if (archiveKind == HOURLY_DB) when.tm_hour = fromBcd(record[5]);
  if (archiveKind == ERROR_DB) {
    when.tm_hour = fromBcd(record[5]);
    when.tm_min = fromBcd(record[6]);
    when.tm_sec = fromBcd(record[7]);
  }
  return meterLocalTime(when);
}

DecodedRecord decodeRecord(int archiveKind, const RecordLayout* layout, const uint8_t* record, int recordSize,
                           bool supportT3, int64_t now) {
  DecodedRecord out;
  out.when = tm();
  out.when.tm_isdst = 0;
  if (layout) {
    int offset = 0;
    for (const LayoutRow& row : layout->rows) {
      if (row.fieldSize < 0 || offset + row.fieldSize > recordSize) break;
      const uint8_t* field = record + offset;
      // Moves on before the inUse test, so a skipped row still holds its bytes' place for the rows
      // after it.
      offset += row.fieldSize;
      if (!row.inUse) continue;
      switch (row.fieldType) {
        case 0: {
          if (row.fieldSize < 4) break;
          out.when = dateOf(field);
          // In the tables the hour row follows the date, so midnight is judged here: at 23:30 an
          // hourly record dated tomorrow is 1800 s ahead and passes, at 22:30 it is 5400 s ahead
          // and does not.
          const int64_t day = meterLocalTime(out.when);
          const int64_t ahead = archiveKind == HOURLY_DB ? kHourlyAhead : kDailyAhead;
          if (outsideWindow(day, now, ahead, kRecordBehind)) {
            out.implausible = true;
            out.values.clear();
            return out;
          }
          break;
        }
        case 1:
          if (row.fieldSize >= 1) out.when.tm_hour = fromBcd(field[0]);
          break;
        case 2:
          if (row.fieldSize >= 4) out.values.push_back(DecodedValue{row.name, scaled(decodeMeterFloat(field), row)});
          break;
        case 3: {
          if (row.fieldSize < 2) break;
          const float value = scaled(decodeUInt16(field), row);
          const std::string name = row.name;
          const bool t3 = name == ArchiveCodes().at(21) || name == ArchiveCodes().at(49);
          // This break leaves only the switch; the rows after it are still decoded.
          if (t3 && (!supportT3 || value < -63.0f)) break;
          out.values.push_back(DecodedValue{name, value});
          break;
        }
        default:
          break;
      }
    }
  }
  out.time = meterLocalTime(out.when);
  return out;
}

ErrorEvent decodeErrorRecord(const uint8_t* record, int64_t now) {
  ErrorEvent event;
  event.code = record[0] & 0x7F;
  event.quality = (record[0] & 0x80) ? 0 : 192;
  event.when = dateOf(record);
  event.when.tm_hour = fromBcd(record[5]);
  event.when.tm_min = fromBcd(record[6]);
  event.when.tm_sec = fromBcd(record[7]);
  event.time = meterLocalTime(event.when);
  event.implausible = outsideWindow(event.time, now, kErrorWindow, kErrorWindow);
  return event;
}

}  // namespace sa94
