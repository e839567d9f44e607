// The VKT-9 and VKT-7 meters as metersim simulates them: Modbus RTU frames (address,
// function, data, CRC-16/MODBUS low byte first). The makes live in vkt-9.cpp and vkt-7.cpp;
// this header lets tests know what the meters show.
#pragma once

#include <set>

#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_make.h"

namespace metersim {

// ------------------------------------------------------------------ VKT-9

// Current values of one heat system at meter time t, as the meter stores them.
struct Vkt9System {
  uint32_t QoInt;  // heat energy: integer part, plus QoFrac
  float QoFrac;
  uint32_t IM1Int, IM2Int, IQ1Int;  // totals (fraction 0.5 each)
  float M1, M2, M3, Q1, Q2, Q3;
  uint32_t IT1Minutes;
  uint32_t chanState;
  uint16_t tsState;
  int16_t T1, T2;  // 1/100 degree
  int16_t P1, P2;  // 1e-4 MPa
};
struct Vkt9Common {
  uint32_t IT1Minutes;
  int16_t T3;   // 1/100 degree
  uint16_t P3;  // 1e-4 MPa
  uint16_t devState, commonState, extState;
};
// One archive record's values (hourly, daily or integral).
struct Vkt9Record {
  float Qo, IM1, IM2, IQ1;
  int16_t T1, T2;     // 1/100 degree
  uint16_t P1;        // 1e-4 MPa
  uint16_t IT1Minutes;
  uint32_t chanState;
  uint16_t tsState;
  int16_t T3;
};

class Vkt9Meter : public Meter {
 public:
  explicit Vkt9Meter(const MeterOptions& options);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  static Vkt9System Current(int system, time_t t);
  static Vkt9Common Common(time_t t);
  static Vkt9Record RecordValues(int system, time_t stamp, int archive);
  uint32_t SerialNumber() const { return 90000000u + static_cast<uint32_t>(m_options.address); }
  time_t Now() const;
  time_t NewestHourly() const;
  time_t NewestDaily() const;

  // Firmware major.minor (default 2.3); 1.0 has the older archive layout.
  void SetVersion(uint8_t major, uint8_t minor) { m_major = major, m_minor = minor; }
  // Heat-unit flag: 1 gigajoule (values are then in gigajoule).
  void SetQUnits(uint8_t flag) { m_qUnits = flag; }
  // The page of `stamp` in `archive` gets a wrong check on its common part.
  void BreakPartCheck(int archive, time_t stamp) { m_broken.insert({archive, stamp}); }
  // Pages carry no TS2 part.
  void DropTS2(bool drop) { m_dropTS2 = drop; }
  // Days whose date search answers "no data" (exception 3) though records exist.
  void HideDay(time_t midnight) { m_hidden.insert(midnight); }

 private:
  Bytes Holding(int first, int count, time_t t) const;
  Bytes Input(int first, int count, time_t t) const;
  Bytes Page(int archive, int mask, unsigned page, time_t t) const;
  // Stamp of page `page` of `archive`, or -1.
  time_t StampOfPage(int archive, unsigned page, time_t t) const;
  Bytes Exception(const Bytes& request, uint8_t code) const;

  MeterOptions m_options;
  uint8_t m_major = 2, m_minor = 3;
  uint8_t m_qUnits = 0;
  bool m_dropTS2 = false;
  std::set<std::pair<int, time_t>> m_broken;
  std::set<time_t> m_hidden;
};

class Vkt9Make : public RtuMake {
 public:
  std::string Key() const override { return "vkt-9"; }
  int FrameLength(const uint8_t* buf, size_t len) const override;
  int AddressOf(const Bytes& request) const override { return request[0]; }
  std::string CommandOf(const Bytes& request) const override;
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override;
};

// CRC-16/CCITT-FALSE: the check of each part of a VKT-9 archive page.
inline uint16_t CcittCrc(const uint8_t* data, size_t len) { return Crc16(data, len, 0x1021, 0xFFFF); }

}  // namespace metersim

namespace metersim {

// ------------------------------------------------------------------ VKT-7

// The values of one active-list item at meter time t (current and totals) or of the
// archive record stamped `stamp` (hourly, daily or monthly).
struct Vkt7Item {
  int number;
  int size;
};

class Vkt7Meter : public Meter {
 public:
  enum class ListChange { None, Status, Exception };

  explicit Vkt7Meter(const MeterOptions& options);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  // The meter's active list as it starts.
  static std::vector<Vkt7Item> DefaultActiveList();
  // Raw value of item `number` (as sent, before the decimal power), by kind of data:
  // 4 current, 5 totals, 0 hourly, 1 daily, 3 monthly record stamped `t`.
  static int32_t RawValue(int number, int kind, time_t t);
  static float FloatValue(int number, int kind, time_t t);
  // Decimal power of each power key 57..76, unit text of each unit key 44..56.
  static int Power(int key);
  static std::string UnitText(int key);

  time_t Now() const;
  time_t NewestHourly() const;
  time_t NewestDaily() const;

  void SetPropertyFormat(int format) { m_propertyFormat = format; }
  // Firmware byte (major high nibble, minor low); 0 makes an old (< 1.5) meter.
  void SetVersionByte(uint8_t v) { m_version = v; }
  void SetReportDay(uint8_t day) { m_reportDay = day; }
  // The next archive data pack reports a changed active list (status 5 or exception 5)
  // and the meter's list gains item 78 (TV2 abnormal-situation flag).
  void ChangeActiveList(ListChange how) { m_change = how; }
  // Only the first two archive dates are given.
  void TwoArchiveDates(bool two) { m_twoDates = two; }
  uint64_t DataPacks() const { return m_packs; }

 private:
  Bytes Read(const Bytes& request, int reg, int count);
  Bytes Write(const Bytes& request, int reg, const uint8_t* data, int n);
  Bytes Exception(const Bytes& request, uint8_t code) const;
  Bytes DataPack(bool* exception5);
  bool HasRecord(int kind, time_t stamp) const;

  MeterOptions m_options;
  int m_propertyFormat = 0;
  uint8_t m_version = 0x27;
  uint8_t m_reportDay = 23;
  bool m_twoDates = false;
  ListChange m_change = ListChange::None;
  std::vector<Vkt7Item> m_active;
  std::vector<Vkt7Item> m_wanted;
  int m_kind = 4;
  bool m_initPack = false;
  bool m_propertiesAsked = false;
  time_t m_recordStamp = -1;
  int m_flashPage = 0;
  uint64_t m_packs = 0;
  uint8_t m_flashHigh[2] = {};
};

class Vkt7Make : public RtuMake {
 public:
  std::string Key() const override { return "vkt-7"; }
  int FrameLength(const uint8_t* buf, size_t len) const override;
  int AddressOf(const Bytes& request) const override { return request[2]; }
  std::string CommandOf(const Bytes& request) const override;
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override;
};

}  // namespace metersim
