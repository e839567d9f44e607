// The ESKO meters (MTR-06, TM-3E) as metersim simulates them.
//
// Requests are 14 bytes: 0x00, address, command letter, sub-command, parameters, and the
// sum modulo 256 of the 13 bytes before it. Answers repeat the request's bytes 0, 1, 3
// and 4, carry the command letter with bit 7 set in byte 2 and end with their own sum:
// 261 bytes (a 256-byte archive record from byte 4) for 'A' with a sub-command other than
// 3, else 14 (8 data bytes from byte 5). Commands: "R" parameter memory, "G" working
// memory, "L" archive memory, "TG" clock, "A" 3 record number of a date, "A" 4 record of
// a date (the oldest for a zero date), "A" 1 record by page number. The error answer
// carries the letter without bit 7.
//
// The meter's memory is computed from its clock at each request: integral totals rise
// with time, temperatures and flows move, and the archives hold one record per hour and
// per day over a window that ends with the last complete hour and day (records numbered
// in a ring: hourly record n at page n + 0x220, daily at n + 0x20, page p at address
// p * 32 of the archive memory).
#pragma once

#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_make.h"

namespace metersim {

// What tells the two makes apart in the simulator.
struct EskoTable {
  const char* key;
  int systems;          // heat systems with values (the others read as zero)
  uint8_t statVersion;  // statistics version byte
  const char* firmware;
  uint32_t serialBase;  // serial number = serialBase + address
};

struct EskoCurrent {
  uint8_t status;
  float P1, P2, P3, T1, T2, T3, Q1, Q2, M1, M2;
};

// Integral totals as the BCD digits the meter stores (IE1 in 1e-9 Gcal, masses and
// volumes in 1e-6 t or m3, times in hundredths of an hour).
struct EskoIntegrals {
  uint64_t IE1, IM1, IM2, IM3, IQ1, IQ2;
  uint32_t IT1, Tp;
};

// One archive record's values, as stored in the record.
struct EskoRecordValues {
  uint16_t T1, T2, T3, Ta;  // 1/256 degree
  uint8_t P1, P2, P3;       // 1/100 MPa
  uint8_t status;
  EskoIntegrals totals;
  uint32_t Tmin, Tmax, Tdt, Tf;  // hundredths of an hour
};

// The configuration as stored (EEPROM 0x50, 0x65, 0x6B, 0x81, 0x89, 0xA8, 0xB0).
struct EskoConfiguration {
  uint8_t konturType[3], modif[3], kontOn;
  uint16_t range1[3], range2[3];  // tenths of m3/h
  uint8_t min1[3], min2[3];       // 1/20 percent
  uint8_t max1[3], max2[3];       // percent
  uint16_t dn1[3], dn2[3];
};

class EskoMeter : public Meter {
 public:
  EskoMeter(const EskoTable& table, const MeterOptions& options);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  // The values the meter shows at meter time `t`.
  static EskoCurrent Current(int system, time_t t);
  static float Ta(time_t t);
  static EskoIntegrals Integrals(int system, time_t t);
  static EskoRecordValues RecordValues(int system, time_t stamp);
  static const EskoConfiguration& Configuration();
  uint32_t SerialNumber() const;
  time_t Now() const;
  // Stamps of the oldest and newest hourly (daily) records at meter time `t`.
  time_t OldestHourly(time_t t) const;
  time_t NewestHourly(time_t t) const;
  time_t OldestDaily(time_t t) const;
  time_t NewestDaily(time_t t) const;
  // The 256-byte record of a stamp, as the meter stores it.
  Bytes Record(time_t stamp, bool daily) const;

 private:
  Bytes Eeprom(unsigned address, time_t t) const;
  Bytes Ram(unsigned address, time_t t) const;
  Bytes Flash(unsigned address, time_t t) const;
  // The record held by a page, or all zero.
  Bytes Page(unsigned page, time_t t) const;
  time_t RecordNumberStamp(unsigned number, bool daily, time_t t) const;
  unsigned RecordNumber(time_t stamp, bool daily) const;

  const EskoTable& m_table;
  MeterOptions m_options;
};

class EskoMake : public Make {
 public:
  explicit EskoMake(const EskoTable& table) : m_table(table) {}
  std::string Key() const override { return m_table.key; }
  int FrameLength(const uint8_t* buf, size_t len) const override;
  int AddressOf(const Bytes& request) const override { return request[1]; }
  std::string CommandOf(const Bytes& request) const override;
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override;
  void BreakChecksum(Bytes& answer) const override;
  void SetAddress(Bytes& answer, int address) const override;

 private:
  const EskoTable& m_table;
};

// The sum modulo 256 of `len` bytes.
uint8_t EskoSum(const uint8_t* data, size_t len);

}  // namespace metersim
