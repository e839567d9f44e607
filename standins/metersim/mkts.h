// The MKTS meter as metersim simulates it (mkts.cpp), so that tests know what it shows.
//
// Frames are whole 8-byte blocks: address (4 bytes, least significant first), block count,
// function (the answer sets bit 7), the sub-code 0x60 of every request but the address
// probe (function 0; the answer puts its result byte 0 there), data, fill 0, CRC-16/KERMIT
// low byte first. Numbers in answers go most significant byte first.
//
// Functions: 0x00 probe; 0x01 identification (51 bytes: firmware 3.14, model "MKTS2");
// 0x2D parameter memory (system, address low, high, count: the four bytes again, then the
// bytes; the system count is the byte at 0x019A); 0x2E calculation state; 0x47 clock (27
// bytes); 0x49 current values (82 bytes: 16 channels of status and float from byte 2);
// 0x4B integral values (124 bytes: mask, 10 float pairs, 8 longs); 0x34 archive header;
// 0x35 archive record (kind 1 hourly, 2 daily: 163 bytes; 0 events: 15 bytes).
// Rings: hourly (capacity 1000) and daily (capacity 400) records end with the last complete
// hour and day, stamped with their start; the newest sits at index 3, so reading back wraps
// past 0. Events (capacity 100, hours / 2 kept) are fixed: one every two hours at half past
// an odd hour UTC, the newest at least 30 minutes before the clock's hour, at index 3;
// their codes and states follow from their places on that grid, 43/state 1, 42/5, 40/1 in
// turn (on every day 11:30 reads 40/1, 09:30 42/5, 07:30 43/1), so that an event reads the
// same at every clock.
#pragma once

#include <ctime>

#include "standins/metersim/sim_make.h"

namespace metersim {

struct MktsChannel {
  uint8_t status;
  float value;
};

class MktsMeter : public Meter {
 public:
  static const int kNewestIndex = 3;
  static constexpr int kHourlyCapacity = 1000, kDailyCapacity = 400, kEventCapacity = 100;

  explicit MktsMeter(const MeterOptions& options);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  int Systems() const { return m_systems; }
  time_t Now() const;
  // Channel k (0..15) of system s (1-based) at time t: system 2 reports T2 with status 53,
  // P1 with status 52 and Q3 as not configured (255), and is not calculating.
  static MktsChannel Channel(int s, int k, time_t t);
  static bool Calculating(int s) { return s != 2; }
  // Integral channel k (0..9) as the two floats the meter sends; IT1 in seconds.
  static float IntegralWhole(int s, int k, time_t t);
  static float IntegralPart(int s, int k);
  static int32_t OperatingSeconds(int s, time_t t);
  // Archive record values of system s for the record that starts at `stamp`.
  static float ArchIE1(int s, time_t stamp) { return 10.5f + s + static_cast<float>((stamp / 3600) % 1000); }
  static uint16_t ArchT1(int s, time_t stamp);  // (T + 100) x 100
  static uint16_t ArchP1(int s) { return static_cast<uint16_t>(1500 + 100 * s); }  // (P + 1) x 1000
  static uint32_t ArchIT1(time_t stamp) { return static_cast<uint32_t>(3600 * ((stamp / 3600) % 500)); }

  time_t NewestHourly() const;
  time_t NewestDaily() const;
  time_t NewestEvent() const;
  int HourlyCount() const;
  int DailyCount() const;
  int EventCount() const;

 private:
  Bytes Data(const Bytes& request, bool* known);
  Bytes Memory(int system, int address, int count) const;
  Bytes Header(int kind) const;
  Bytes Record(int system, int kind, int index) const;

  MeterOptions m_options;
  int m_systems;
};

// The 4-byte packed date and time of the archive and event records.
uint32_t MktsPacked(time_t t);

}  // namespace metersim
