// The SA-94 meter family's firmware, current-parameter and archive-record tables.
//
//   Versions     which firmware the meter runs, by the prefix of its firmware text
//   CURRENT_DB   per firmware id, the current parameters requested one by one
//   HOURLY_DB    per firmware id, the layout of one hourly record
//   DAILY_DB     per firmware id, the layout of one daily record
//
// Constant data, read by the driver on the daemon's thread (names are resolved into the
// reader's own copies, see SA94Naming.h). Placeholder names "T3", "p1", "p2", "p3" are
// resolved per read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sa94 {

struct Version {
  int firmwareId;
  const char* name;  // prefix of the firmware text, spaces removed
  const char* model;
  bool extendedStatistics;
};

// valueKind: 0 date (BCD day, month, year - 2000 in reply bytes 1..3), 1 time (BCD hour,
// minute, second in bytes 1..3), 2 meter float in bytes 0..3; 3 nothing.
// scaleOp: 0 multiply by factor, 1 divide by it, other: as read.
struct CurrentRow {
  bool inUse;
  int valueKind;
  float factor;
  int scaleOp;
  const char* name;
  uint8_t paramNumber;  // sent as 0x80 | number
};

struct CurrentSet {
  int firmwareId;
  std::vector<CurrentRow> rows;
};

// fieldType: 0 date (field bytes 1..3 BCD day, month, year - 2000), 1 hour (byte 0 BCD),
// 2 meter float (4 bytes), 3 unsigned 16-bit big-endian; other types are skipped.
struct LayoutRow {
  const char* name;
  bool inUse;
  float factor;
  int scaleOp;
  int fieldSize;
  int fieldType;
};

struct RecordLayout {
  int firmwareId;
  std::vector<LayoutRow> rows;  // in byte order from record byte 0
};

const std::vector<Version>& Versions();
const std::vector<CurrentSet>& CURRENT_DB();
const std::vector<RecordLayout>& HOURLY_DB_LAYOUTS();
const std::vector<RecordLayout>& DAILY_DB_LAYOUTS();

// The first Versions entry whose name begins `firmwareText` (already stripped of spaces);
// null when none does. An empty name would match any text.
const Version* findVersion(const std::string& firmwareText);
// The first set / layout of that firmware id, or null.
const CurrentSet* currentSetFor(int firmwareId);
const RecordLayout* layoutFor(int archiveKind, int firmwareId);

}  // namespace sa94
