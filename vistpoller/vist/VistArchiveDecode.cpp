/*
 * Turns archive packets into item codes with scaled values and a quality. The header comes first:
 * its byte order, mask and exponents are needed to find and scale the fields of every record. One
 * table, indexed by mask bit, drives both the record decoding and the list of files a mask calls
 * for. Nothing is kept between calls, and a damaged packet shows only in checksumOk.
 */
#include "vistpoller/vist/VistArchiveDecode.h"

#include <cmath>

namespace {

double tenPower(uint8_t e) { return std::pow(10.0, static_cast<double>(e)); }

// The packet's end by its length byte: byte 3 counts the bytes after it.
size_t packetEnd(const VistBytes& packet) { return static_cast<size_t>(packet.at(3)) + 4; }

// Record fields by mask bit: size in bytes and how the value is stored.
enum FieldRule { kHundredths, kVolume, kTemperature, kSkip, kPressure, kEnergy, kStatus };
// The size matters even for a skipped field, because it moves the read position to the next one.
struct RecordField {
  int size;
  FieldRule rule;
  const char* code;
  int exponent;  // index into the header's exponents (kVolume, kEnergy)
};
// The row number is the mask bit, and a record holds its fields in this order, so a row cannot be
// moved or resized alone. The exponent column counts only for kVolume and kEnergy.
const RecordField kRecordFields[23] = {
    {1, kHundredths, "A3", 0},   // 0 operating time in the hour
    {4, kVolume, "A5", 0},       // 1 volume, channel 1
    {4, kVolume, "A7", 1},       // 2 volume, channel 2
    {4, kVolume, "A9", 2},       // 3 volume, channel 3
    {4, kVolume, "A11", 0},      // 4 mass, channel 1
    {4, kVolume, "A13", 1},      // 5 mass, channel 2
    {4, kVolume, "A15", 2},      // 6 mass, channel 3
    {2, kTemperature, "A20", 0}, // 7 temperature 1
    {2, kTemperature, "A21", 0}, // 8 temperature 2
    {2, kTemperature, "A22", 0}, // 9 temperature 3
    {2, kSkip, nullptr, 0},      // 10 temperature 4
    {1, kPressure, "A17", 0},    // 11 pressure 1
    {1, kPressure, "A18", 0},    // 12 pressure 2
    {1, kPressure, "A19", 0},    // 13 pressure 3
    {4, kEnergy, "A2", 3},       // 14 heat energy in the hour
    {4, kStatus, "A28", 0},      // 15 status word
    {1, kHundredths, "A25", 0},  // 16
    {1, kHundredths, "A26", 0},  // 17
    {1, kHundredths, "A24", 0},  // 18
    {1, kHundredths, "A23", 0},  // 19
    {3, kSkip, nullptr, 0},      // 20
    {1, kSkip, nullptr, 0},      // 21
    {1, kSkip, nullptr, 0},      // 22
};

}  // namespace

// Fills every field even when the checksum fails, so the caller must test checksumOk before using
// them.
VistArchiveHeader decodeArchiveHeader(const VistBytes& packet) {
  VistArchiveHeader h;
  // Has to be settled before the multi-byte fields below, which are all read with it.
  h.swap = (packet.at(10) & 0x80) == 0;
  h.mask = static_cast<uint32_t>(packet.field(12, 4, h.swap));
  h.recNum = static_cast<int>(packet.signedField(16, 2, h.swap));
  h.recNew = static_cast<int>(packet.signedField(18, 2, h.swap));
  h.recMax = static_cast<int>(packet.signedField(20, 2, h.swap));
  h.checksumOk = packet.at(7) == packet.sum(8, packetEnd(packet));
  for (int i = 0; i < 6; ++i) h.time[i] = packet.at(22 + static_cast<size_t>(i));
  for (int i = 0; i < 4; ++i) h.exponents[i] = packet.at(64 + static_cast<size_t>(i));
  double totals[7];
  // Seven 4-byte totals at offsets 28 to 52; the 8-byte energy follows at 56.
  for (int i = 0; i < 7; ++i) totals[i] = static_cast<double>(packet.field(28 + 4 * static_cast<size_t>(i), 4, h.swap));
  const double energy = static_cast<double>(packet.signedField(56, 8, h.swap));
  struct HeaderRow {
    const char* code;
    int bit;
    double value;
  };
  // Mass totals share the exponent of their channel's volume. With exponent 3, a raw 12345 becomes
  // 12.345.
  const HeaderRow rows[] = {
      {"A6", 1, totals[0] / tenPower(h.exponents[0])},  {"A8", 2, totals[1] / tenPower(h.exponents[1])},
      {"A10", 3, totals[2] / tenPower(h.exponents[2])}, {"A12", 4, totals[3] / tenPower(h.exponents[0])},
      {"A14", 5, totals[4] / tenPower(h.exponents[1])}, {"A16", 6, totals[5] / tenPower(h.exponents[2])},
      {"A1", 14, energy / tenPower(h.exponents[3])},    {"A4", 0, totals[6] / 100.0},
  };
  for (const HeaderRow& row : rows)
    if ((h.mask >> row.bit) & 1u) h.values.push_back({row.code, row.value, 192, kQueueDouble});
  return h;
}

VistArchiveRecord decodeArchiveRecord(const VistBytes& packet, const VistArchiveHeader& header) {
  VistArchiveRecord r;
  r.received = packet.at(12);
  r.computed = packet.sum(13, packetEnd(packet));
  r.checksumOk = r.received == r.computed;
  for (int i = 0; i < 6; ++i) r.time[i] = packet.at(6 + static_cast<size_t>(i));
  // A damaged record keeps its time bytes but carries no values.
  if (!r.checksumOk) return r;
  // Stamps are cut to the full hour, 14:03:20 to 14:00:00, since flushArchiveData takes a step of
  // more than 3600 s for a gap.
  r.time[1] = 0;
  r.time[2] = 0;
  size_t at = 13;
  for (int bit = 0; bit < 23; ++bit) {
    // A field whose bit is clear takes no bytes. With mask 0x82 the volume of bit 1 sits at 13 to
    // 16 and the temperature of bit 7 starts at 17.
    if (!((header.mask >> bit) & 1u)) continue;
    const RecordField& f = kRecordFields[bit];
    const uint64_t raw = packet.field(at, f.size, header.swap);
    at += static_cast<size_t>(f.size);
    switch (f.rule) {
      case kHundredths:
        r.values.push_back({f.code, static_cast<double>(raw) / 100.0, 192, kQueueDouble});
        break;
      case kVolume:
        r.values.push_back({f.code, static_cast<double>(raw) / tenPower(header.exponents[f.exponent]), 192,
                            kQueueDouble});
        break;
      case kTemperature: {
        const double v = static_cast<double>(raw) / 10.0;
        // Raw 653 gives 65.3 with quality 192; raw 5000 gives 500.0, which is kept but marked with
        // quality 0.
        r.values.push_back({f.code, v, v < 500 ? 192 : 0, kQueueQualified});
        break;
      }
      case kPressure: {
        const double v = static_cast<double>(raw) / 10.0;
        // A pressure of exactly zero is still stored, with quality 0.
        r.values.push_back({f.code, v, v != 0 ? 192 : 0, kQueueQualified});
        break;
      }
      case kEnergy:
        // The cast restores the sign: raw 0xFFFFFFF6 is -10, or -0.01 with exponent 3.
        r.values.push_back({f.code, static_cast<double>(static_cast<int32_t>(raw)) /
                                        tenPower(header.exponents[f.exponent]),
                            192, kQueueDouble});
        break;
      case kStatus:
        r.values.push_back(
            {f.code, static_cast<double>(vistStatusToErrorBits(static_cast<uint32_t>(raw), true)), 192, kQueueInt});
        break;
      case kSkip:
        break;
    }
  }
  return r;
}

// Skipped fields have no code and so no file: mask 0x402 (bits 1 and 10) yields only "A5".
std::vector<std::string> vistRecordFiles(uint32_t mask) {
  std::vector<std::string> codes;
  for (int bit = 0; bit < 23; ++bit)
    if (((mask >> bit) & 1u) && kRecordFields[bit].code) codes.push_back(kRecordFields[bit].code);
  return codes;
}

// Clock bytes come first, date bytes from index 3.
int64_t archiveTime(const uint8_t time[6]) { return mktimeFromBytes(time, time + 3); }

int32_t archiveStartIndex(int64_t lastStored, int64_t oldest, int32_t recordCount) {
  // Distance in whole hours, as records are hourly: 18000 s gives 5.
  const int64_t behind = (lastStored - oldest) / 3600;
  // Compared unsigned: a negative distance (nothing stored) counts as very far behind.
  if (static_cast<uint32_t>(behind) > static_cast<uint32_t>(recordCount - 2)) return recordCount;
  return recordCount - static_cast<int32_t>(behind) + 2;
}
