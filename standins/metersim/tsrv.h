// The TSRV-042 heat calculator as metersim simulates it (tsrv-042.cpp): two heat systems,
// holding and input registers of the meter's map answered by libmodbus's server side,
// report slave ID (function 17) with a chosen largest request in data byte 40, and the
// archive records of the vendor function 0x41 (172-byte system records, 246-byte
// integral records, 188-byte sensors records, numbers most significant byte first).
// Records are kept for the last `hours` hours and `days` days; others come with an
// empty time (all zero). The meter's clock counts local time as if it were UTC.
#pragma once

#include <ctime>

#include "standins/metersim/modbus_server.h"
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

class Tsrv042Make : public Make {
 public:
  std::string Key() const override { return "tsrv-042"; }
  int FrameLength(const uint8_t* buf, size_t len) const override;
  int AddressOf(const Bytes& request) const override { return request[0]; }
  std::string CommandOf(const Bytes& request) const override;
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override;
  void BreakChecksum(Bytes& answer) const override;
  void SetAddress(Bytes& answer, int address) const override;
};

}  // namespace metersim
