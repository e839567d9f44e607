// The TSRV-042 and TSRV-024M heat calculators as metersim simulates them (tsrv-042.cpp,
// tsrv-024m.cpp).
//
// TSRV-042: two heat systems,
// holding and input registers of the meter's map answered by libmodbus's server side,
// report slave ID (function 17) with a chosen largest request in data byte 40, and the
// archive records of the vendor function 0x41 (172-byte system records, 246-byte
// integral records, 188-byte sensors records, numbers most significant byte first).
// Records are kept for the last `hours` hours and `days` days; others come with an
// empty time (all zero). The meter's clock counts local time as if it were UTC.
#pragma once

#include <cstring>
#include <ctime>

#include "standins/metersim/modbus_server.h"
#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"

namespace metersim {

class Tsrv042Meter : public Meter {
 public:
  explicit Tsrv042Meter(const MeterOptions& options);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  // Current values at meter time t.
  static float Temperature(int channel, time_t t) { return 60.5f + channel * 10 + Hour(t) * 0.25f; }
  static float Pressure(int channel) { return 0.5f + channel * 0.125f; }  // MPa
  static uint16_t Contingency(int system) { return system ? 0x0084 : 0x0010; }
  static uint32_t WorkMinutes(int system, time_t t) { return 600 + 60 * system + Hour(t); }
  static double Heat(int system, time_t t) { return 1000 + 100 * system + Hour(t) + 0.25 + 2.5; }
  // Archive record values of the hour or day stamped `stamp` (local).
  static uint32_t RecordHeatInt(int system, time_t stamp) { return 10 + system + Hour(stamp); }
  static uint16_t RecordTemperature(int channel, time_t stamp) {
    return static_cast<uint16_t>(7000 + 100 * channel + 10 * Hour(stamp));
  }
  static int Hour(time_t t);

  uint32_t Serial() const { return 42000u + static_cast<uint32_t>(m_options.address); }
  static const char* Model() { return "TSRV-042"; }
  time_t Now() const;
  // The largest request the identification names (data byte 40).
  void SetMaxRegisters(int n) { m_maxRegisters = n; }

 private:
  void Fill(time_t t);
  Bytes Record(int archive, time_t stamp, time_t t) const;

  MeterOptions m_options;
  ModbusServer m_server;
  int m_maxRegisters = 16;
};

class Tsrv042Make : public RtuMake {
 public:
  std::string Key() const override { return "tsrv-042"; }
  int FrameLength(const uint8_t* buf, size_t len) const override;
  int AddressOf(const Bytes& request) const override { return request[0]; }
  std::string CommandOf(const Bytes& request) const override;
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override;
};

// TSRV-024M: heat systems 0 and 1 in use (of three), channels 0 and 1 of each; its
// registers on libmodbus's server side, slave ID with data byte 40, the 0x41 archive
// records (172 bytes per system, 78 bytes of heat totals, empty times outside the kept
// hours and days) and the contingency journals (rings of 500 six-byte records: four
// events half an hour before the last four kept hours, at positions 10 to 13, the newest at
// 13; each event's code fixed by its time, EventCode).
class Tsrv024Meter : public Meter {
 public:
  explicit Tsrv024Meter(const MeterOptions& options);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  static float Temperature(int system, int channel, time_t t) { return 55.5f + 10 * system + channel + Tsrv042Meter::Hour(t) * 0.5f; }
  static uint32_t Contingency(int system) { return system ? 0x300 : 0x24; }
  static uint16_t RecordWorkMinutes(int system, time_t stamp) { return static_cast<uint16_t>(50 + system + Tsrv042Meter::Hour(stamp)); }
  static int16_t RecordTemperature(int channel, time_t stamp) {
    return static_cast<int16_t>(6000 + 100 * channel + 10 * Tsrv042Meter::Hour(stamp));
  }
  // Journal event i (0: the newest) at meter clock t: its time, fixed at half past an hour.
  time_t EventTime(int i, time_t t) const { return t / 3600 * 3600 - 3600 * (i + 1) - 1800; }
  // The code of a system's event of time `when`, fixed by its hour h (UTC): system * 4 + 1 +
  // (2 - h) mod 4, bit 7 set where (2 - h) mod 4 is odd (system 0: 10:30 reads 1, 09:30
  // 2 | 0x80, 08:30 3, 07:30 4 | 0x80, 11:30 as 07:30), so that it reads the same at every
  // clock.
  static uint16_t EventCode(int system, time_t when) {
    const int k = PlaceMod(2 - EventPlace(when, 3600, 1800), 4);
    return static_cast<uint16_t>((k % 2 ? 0x80 : 0) | (system * 4 + k + 1));
  }
  static const char* Model() { return "TSRV-024M"; }
  uint32_t Serial() const { return 24000u + static_cast<uint32_t>(m_options.address); }
  time_t Now() const;

 private:
  void Fill(time_t t);
  Bytes Record(int archive, time_t stamp, time_t t) const;
  Bytes Journal(int system, int position, time_t t) const;

  MeterOptions m_options;
  ModbusServer m_server;
};

class Tsrv024Make : public RtuMake {
 public:
  std::string Key() const override { return "tsrv-024m"; }
  int FrameLength(const uint8_t* buf, size_t len) const override;
  int AddressOf(const Bytes& request) const override { return request[0]; }
  std::string CommandOf(const Bytes& request) const override;
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override;
};

// What the TSRV makes share: the meter's clock (local calendar fields counted as if they
// were UTC), an answer of address, function, byte count, data and CRC, and whether the
// record of `stamp` is kept (hourly: the last `hours` complete hours; daily: the last
// `days` complete days).
uint32_t TsrvMeterSeconds(time_t t);
namespace tsrvsim {
// 32-bit values as two registers, the first the high half; integral pairs (whole part,
// fraction) in registers and in record bytes.
inline void Put32(uint16_t* regs, int at, uint32_t v) {
  regs[at] = static_cast<uint16_t>(v >> 16);
  regs[at + 1] = static_cast<uint16_t>(v & 0xFFFF);
}
inline void PutF(uint16_t* regs, int at, float f) { Put32(regs, at, FloatBits(f)); }
inline void PutPair(uint16_t* regs, int at, uint32_t whole, float frac) { Put32(regs, at, whole), PutF(regs, at + 2, frac); }
inline void B32(Bytes& d, size_t at, uint32_t v) { PutBe32(&d[at], v); }
inline void B16(Bytes& d, size_t at, uint16_t v) { PutBe16(&d[at], v); }
inline void BPair(Bytes& d, size_t at, uint32_t whole, float frac) { PutBe32(&d[at], whole), PutBeFloat(&d[at + 4], frac); }
}  // namespace tsrvsim
Bytes TsrvCounted(int address, uint8_t function, const Bytes& data);
// The identification answer: the model text, and `maxRegisters` in data byte 40.
Bytes TsrvSlaveId(int address, const char* model, int maxRegisters);
bool TsrvKept(bool daily, time_t stamp, time_t t, const MeterOptions& options);
time_t TsrvRequestTime(const Bytes& request);

}  // namespace metersim
