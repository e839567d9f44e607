// metersim's VIST meters on Modbus RTU ("vis-t-modbus"): the register map of the meter's
// general, heat-system and archive specifications (holding registers, function 3), the
// current values of up to three heat systems (input registers, function 4, 1024 apart per
// heat system) and the hourly archive files read with Read File Record (function 20): file
// s is heat system s, record 0 its header, records 1.. the slots of a ring of
// kVistMbMaxRecords hours. Functions 3 and 4 are answered by libmodbus (modbus_server.h).
//
// The meter has kept `hours` complete hours (--hours) before the current one; the record
// of the current hour is being filled and sits in the slot the header names as next.
#pragma once

#include <cstdint>
#include <ctime>

#include "standins/metersim/sim_bytes.h"

namespace metersim {

const int kVistMbMaxRecords = 1000;

// The archive layout every simulated meter uses: operating time, volume and mass of
// channels 1 and 2, four temperatures, two pressures, heat energy, status, one byte of
// bit 16, the skipped fields of bits 20 and 21, and bit 22.
const uint32_t kVistMbArchiveMask = 0x1u | 0x6u | 0x30u | 0x780u | 0x1800u | 0x4000u | 0x8000u | 0x10000u |
                                    0x300000u | 0x400000u;
// Decimal exponents e0..e3 of the archive values.
const uint8_t kVistMbExponents[4] = {2, 3, 2, 3};

// The values a heat system's archive record holds for the hour that starts at `hour`.
struct VistMbRecordValues {
  uint8_t workHundredths;
  int32_t volume[2];  // scaled by e0, e1
  int32_t mass[2];
  int16_t temperature[4];  // tenths of a degree; -1000 for no value
  uint8_t pressure[2];     // tenths
  int32_t energy;          // scaled by e3
  uint32_t status;
  uint8_t bit16;
  uint8_t bit22;
};
VistMbRecordValues VistMbRecord(int system, int64_t hour);

class VistModbusMake : public RtuMake {
 public:
  std::string Key() const override { return "vis-t-modbus"; }
  int FrameLength(const uint8_t* buf, size_t len) const override;
  int AddressOf(const Bytes& request) const override { return request[0]; }
  // "03.0063", "04.0202", "14.<file>.<record>".
  std::string CommandOf(const Bytes& request) const override;
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override;
};

}  // namespace metersim
