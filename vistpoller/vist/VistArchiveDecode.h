// Decoders of the VIST archive packets: the archive header (reply to "/ARC/DLD H") and one
// hourly record (reply to "/ARC/DLD +", "-" and "="). The header sets the byte order, the
// field mask and the exponents by which the records that follow it are read.
//
// Both read a whole packet as it lies in the reply buffer and never past that buffer (a
// packet shorter than its length byte promises reads zeros). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vistpoller/vist/VistBytes.h"

// How a decoded value is queued in the archive holder.
enum VistArchiveQueue { kQueueDouble, kQueueInt, kQueueQualified };

struct VistArchiveValue {
  const char* code;
  double value;
  int32_t quality;
  VistArchiveQueue queue;
};

struct VistArchiveHeader {
  bool swap = false;  // multi-byte fields big-endian
  uint32_t mask = 0;
  int recNum = 0, recNew = 0, recMax = 0;
  uint8_t time[6] = {0, 0, 0, 0, 0, 0};  // hour, minute, second, day, month, year - 2000
  uint8_t exponents[4] = {0, 0, 0, 0};
  bool checksumOk = false;
  // The header's totals whose mask bit is set, in the order they are queued.
  std::vector<VistArchiveValue> values;
};
VistArchiveHeader decodeArchiveHeader(const VistBytes& packet);

struct VistArchiveRecord {
  bool checksumOk = false;
  uint8_t received = 0, computed = 0;
  uint8_t time[6] = {0, 0, 0, 0, 0, 0};  // minute and second set to 0: records close full hours
  std::vector<VistArchiveValue> values;
};
// The record's fields as the header's mask, byte order and exponents give them; values are
// decoded only when the checksum is right.
VistArchiveRecord decodeArchiveRecord(const VistBytes& packet, const VistArchiveHeader& header);

// The staging files (archive codes) that a record of header mask `mask` goes to, in
// mask-bit order.
std::vector<std::string> vistRecordFiles(uint32_t mask);

// The index "/ARC/DLD SET" is sent with: records back from the newest, so that the download
// resumes just before the newest stored record; a stored archive older than the meter's
// oldest record (or none, 0) starts at the record count.
int32_t archiveStartIndex(int64_t lastStored, int64_t oldest, int32_t recordCount);

// The local time of six time bytes (minute and second as given).
int64_t archiveTime(const uint8_t time[6]);
