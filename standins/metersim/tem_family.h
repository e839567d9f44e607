// The TEM-104 and TEM-106 meters as metersim simulates them, with the memory-read framing
// both share: a request is 0x55, address, inverted address, two command bytes, the count
// L of the data bytes, L data bytes and a check byte (0xFF minus the sum of the bytes
// before it); the answer repeats the head with 0xAA first and carries the bytes read.
// Areas (command bytes): 00 00 identification (7 bytes of text), 0F 01 memory (16-bit
// address, count), 0F 02 clock (8-bit address, count), 0F 03 archive (count, 32-bit
// address), 0C 01 current parameters (16-bit address, count), 0D 11 record search (TEM-104:
// kind, hour, day, month, year in BCD; answers the record number, 0xFFFF for none).
//
// The makes live in tem-104.cpp and tem-106.cpp; this header lets tests know what the
// meters show. Command names for faults: "ident", "mem.XXXX", "clock.XX", "arch.XXXXXXXX",
// "params.XXXX" (hexadecimal addresses), "search.K" (K: 0 hourly, 1 daily).
#pragma once

#include <string>

#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_make.h"

namespace metersim {

namespace tem {
uint8_t Check(const uint8_t* data, size_t n);
// The answer to `request` carrying `data`.
Bytes Reply(const Bytes& request, const Bytes& data);
// `count` bytes of `image` from `address` on (zeros past its end).
Bytes Slice(const Bytes& image, unsigned address, unsigned count);
}  // namespace tem

// The framing of both makes; `key` is the factory key, `meter` builds its meters.
class TemMake : public Make {
 public:
  typedef std::unique_ptr<Meter> (*NewMeterFn)(const MeterOptions&, const std::string& key);
  TemMake(std::string key, NewMeterFn meter) : m_key(std::move(key)), m_new(meter) {}
  std::string Key() const override { return m_key; }
  int FrameLength(const uint8_t* buf, size_t len) const override;
  int AddressOf(const Bytes& request) const override { return request[1]; }
  std::string CommandOf(const Bytes& request) const override;
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override { return m_new(options, m_key); }
  void BreakChecksum(Bytes& answer) const override;
  void SetAddress(Bytes& answer, int address) const override;
  void BreakStart(Bytes& answer) const override;
  void BreakCommand(Bytes& answer) const override;
  void BreakLength(Bytes& answer) const override;
  // TEM-104: an archive read whose bytes cover the record's year (record byte 7).
  void StampFuture(Bytes& answer, const Bytes& request) const override;

 private:
  std::string m_key;
  NewMeterFn m_new;
};

// What a TEM meter answers from: its areas as functions of the request and the clock.
class TemMeter : public Meter {
 public:
  explicit TemMeter(const MeterOptions& options) : m_options(options) {}
  Bytes Answer(const Bytes& request) override;
  // The TEM meters have no error answer of their own: they stay silent.
  Bytes ErrorAnswer(const Bytes&) override { return Bytes(); }
  time_t Now() const;

 protected:
  virtual std::string Ident() const = 0;
  // `count` bytes of an area from `address` on at time t; empty: no answer.
  virtual Bytes Memory(unsigned address, unsigned count, time_t t) const = 0;
  virtual Bytes Clock(unsigned address, unsigned count, time_t t) const;
  virtual Bytes Archive(uint32_t address, unsigned count, time_t t) const = 0;
  virtual Bytes Params(unsigned address, unsigned count, time_t t) const;
  virtual Bytes Search(const Bytes& key, time_t t) const;

  MeterOptions m_options;
};

// ------------------------------------------------------------------ TEM-104

// Readings of measuring channel c (0..3) at time t.
struct Tem104Channel {
  float temperature, pressure, volumeFlow, massFlow;
  double volume, mass;  // totals
};
// Totals and status of heat system s at time t.
struct Tem104System {
  double energy;
  uint32_t runTime, timer124, timer140, timer156, timer172;
  uint8_t statusByte;
  uint16_t statusWord;
};

class Tem104Meter : public TemMeter {
 public:
  static constexpr int kSystems = 2;
  // Archive record numbers: hourly from 0, daily from kDailyBase, each a ring longer than
  // the most records --hours and --days keep.
  static constexpr unsigned kHourlyRing = 2048, kDailyBase = 2048, kDailyRing = 512;

  explicit Tem104Meter(const MeterOptions& options) : TemMeter(options) {}
  static Tem104Channel Channel(int c, time_t t);
  static Tem104System System(int s, time_t t);
  uint32_t SerialNumber() const { return 104000u + static_cast<uint32_t>(m_options.address); }
  // The configuration of heat system s as the meter keeps it (25 bytes).
  static Bytes SystemConfig(int s);
  static float FlowConstant(int c) { return 20.0f + 10.0f * c; }
  // Newest complete hourly and daily record (hour and day starts).
  time_t NewestHourly() const { return HourStart(Now()) - 3600; }
  time_t NewestDaily() const { return LocalMidnight(Now()) - 86400; }
  // The archive record of stamp `stamp` (hour or day start), 256 bytes.
  static Bytes Record(time_t stamp, bool daily);
  static unsigned RecordNumber(time_t stamp, bool daily);

 protected:
  std::string Ident() const override { return "TEM-104"; }
  Bytes Memory(unsigned address, unsigned count, time_t t) const override;
  Bytes Clock(unsigned address, unsigned count, time_t t) const override;
  Bytes Archive(uint32_t address, unsigned count, time_t t) const override;
  Bytes Params(unsigned address, unsigned count, time_t t) const override;
  Bytes Search(const Bytes& key, time_t t) const override;

 private:
  bool Kept(time_t stamp, bool daily, time_t now) const;
};

// ------------------------------------------------------------------ TEM-106

// Channel readings at time t: flow channels 0..5, temperatures 0..6, pressures 0..5.
struct Tem106Flow {
  float volumeFlow, massFlow;
  uint32_t volInt, massInt, energyInt;
  float volFrac, massFrac, energyFrac;
  uint8_t unitCode;
  uint16_t dn;
};

class Tem106Meter : public TemMeter {
 public:
  static constexpr int kSystems = 2;
  static constexpr unsigned kRecord = 384;
  static constexpr int32_t kFlashBase = 0x200000;

  // `key`: "tem-106", "tesma-106" or "tsm-104" (the identification text follows it).
  Tem106Meter(const MeterOptions& options, std::string key) : TemMeter(options), m_key(std::move(key)) {}
  static Tem106Flow Flow(int c, time_t t);
  static float Temperature(int b, time_t t) { return 70.0f - 5.0f * b + static_cast<float>((t / 60) % 10) / 10.0f; }
  static float Pressure(int b) { return 0.6f - 0.05f * b; }
  static uint32_t WorkTime(int s, time_t t);
  static uint8_t Status(int s) { return s == 0 ? 0x21 : 0x00; }
  static uint8_t FlowMask(int s) { return s == 0 ? 0x05 : 0x02; }
  static uint8_t TempMask(int s) { return s == 0 ? 0x41 : 0x06; }
  static uint8_t PressMask(int s) { return s == 0 ? 0x03 : 0x04; }
  static float GMax(int c) { return 20.0f + 5.0f * c; }
  static uint8_t GMaxPercent(int c) { return static_cast<uint8_t>(80 + c); }
  static uint8_t GMinCode(int c) { return static_cast<uint8_t>(40 + c); }
  uint32_t SerialNumber() const { return 1060000u + static_cast<uint32_t>(m_options.address); }
  uint16_t FlashKind() const { return static_cast<uint16_t>(m_options.flash >= 0 ? m_options.flash : 7972); }
  // The rings of the flash kind: hourly records, daily records, where the daily ring starts.
  int HourlyCount() const { return FlashKind() == 7973 ? 1728 : 864; }
  int DailyCount() const { return FlashKind() == 7973 ? 736 : 368; }
  uint32_t DailyStart() const { return FlashKind() == 7973 ? 0xA2000 : 0x51000; }
  // The slot of an hourly or daily record, and the flash address of a slot.
  int HourlySlot(time_t hourStart) const;
  int DailySlot(time_t dayStart) const;
  // The write pointers as the meter shows them at time t (the slot of the record it
  // writes next, plus the flash base).
  int32_t HourlyPointer(time_t t) const;
  int32_t DailyPointer(time_t t) const;
  time_t NewestHourly() const { return HourStart(Now()) - 3600; }
  time_t NewestDaily() const { return LocalMidnight(Now()) - 86400; }
  // The 384 bytes of the record of `stamp`.
  static Bytes Record(time_t stamp, bool daily);

 protected:
  std::string Ident() const override;
  Bytes Memory(unsigned address, unsigned count, time_t t) const override;
  Bytes Archive(uint32_t address, unsigned count, time_t t) const override;

 private:
  Bytes Ram(time_t t) const;
  std::string m_key;
};

}  // namespace metersim
