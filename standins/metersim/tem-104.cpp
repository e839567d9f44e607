// TEM-104: two heat systems over four measuring channels, read by memory areas.
//
//  memory  0..255    configuration: byte 0 the number of systems, 124 the serial number,
//                    204 four flow constants (floats), 244 the archive pointers (hourly,
//                    daily, monthly: 0x200000 + 256 x the newest record's number)
//          512..767  integrals (the archive record layout, totals now)
//          0x600 + 64 j  the 25 configuration bytes of system j (scheme, substitutes, slots)
//  clock   16..25    second, -, minute, -, hour, -, -, day, month, year (BCD)
//  params  0x2200 + 146 j  115 bytes of system j: temperatures, pressures, two blocks, volume
//                    and mass flows (4 floats each), status byte, status word
//  archive record r at r x 256: hourly records 0..2047 and daily records 2048..2559, each a
//                    ring by the record's time; bytes 4..7 stamp it (hour, day, month, year)
//  search  kind, hour, day, month, year: the record of the hour (or day) that ended at that
//          time, 0xFFFF when the meter keeps none.
// System 0 is scheme 8 (two flows, temperatures and pressures on channels 0 and 1); system 1
// scheme 10 on channels 2 and 3 (and 0, 1), channel 3 substituted (flow 50 %, 70 degrees,
// pressure 6). Multi-byte numbers are big-endian.
#include <cmath>
#include <cstring>

#include "standins/metersim/tem_family.h"

namespace metersim {

namespace {

const time_t kBase = 1767225600;  // 2026-01-01 00:00 UTC: where the totals start
const unsigned char kSlots[13] = {0, 1, 1, 2, 2, 2, 2, 2, 2, 0, 3, 3, 3};  // temperatures and pressures

double Hours(time_t t) { return static_cast<double>(t - kBase) / 3600.0; }

// Whole and fractional part of a total.
void PutTotal(uint8_t* whole, uint8_t* fraction, double total) {
  const double w = std::floor(total);
  PutBe32(whole, static_cast<uint32_t>(w));
  PutBeFloat(fraction, static_cast<float>(total - w));
}

// The integral block (also an archive record): totals at `t`, temperatures and pressures
// of `readAt`.
Bytes Integrals(time_t t, time_t readAt) {
  Bytes b(256, 0);
  for (int c = 0; c < 4; ++c) {
    const Tem104Channel ch = Tem104Meter::Channel(c, t);
    PutTotal(&b[56 + 4 * c], &b[8 + 4 * c], ch.volume);
    PutTotal(&b[72 + 4 * c], &b[24 + 4 * c], ch.mass);
  }
  for (int s = 0; s < Tem104Meter::kSystems; ++s) {
    const Tem104System sys = Tem104Meter::System(s, t);
    PutTotal(&b[88 + 4 * s], &b[40 + 4 * s], sys.energy);
    PutBe32(&b[108 + 4 * s], sys.runTime);
    PutBe32(&b[124 + 4 * s], sys.timer124);
    PutBe32(&b[140 + 4 * s], sys.timer140);
    PutBe32(&b[156 + 4 * s], sys.timer156);
    PutBe32(&b[172 + 4 * s], sys.timer172);
    b[188 + s] = sys.statusByte;
    PutBe16(&b[192 + 2 * s], sys.statusWord);
    const Bytes cfg = Tem104Meter::SystemConfig(s);
    for (int k = 0; k < kSlots[cfg[0]]; ++k) {
      const Tem104Channel tc = Tem104Meter::Channel(cfg[13 + k], readAt);
      const Tem104Channel pc = Tem104Meter::Channel(cfg[21 + k], readAt);
      PutBe16(&b[200 + 6 * s + 2 * k], static_cast<unsigned>(std::lround(tc.temperature * 100)));
      b[224 + 4 * s + k] = static_cast<uint8_t>(std::lround(pc.pressure * 100));
    }
  }
  return b;
}

}  // namespace

Tem104Channel Tem104Meter::Channel(int c, time_t t) {
  const double h = Hours(t);
  const float wave = static_cast<float>((t / 60) % 10) / 10.0f;
  Tem104Channel r;
  r.temperature = 70.0f - 10.0f * c + wave;
  r.pressure = 0.6f - 0.1f * c;
  r.volumeFlow = 10.25f + c;
  r.massFlow = 9.75f + c;
  r.volume = 1000.0 * (c + 1) + h * (10.25 + c);
  r.mass = 950.0 * (c + 1) + h * (9.75 + c);
  return r;
}

Tem104System Tem104Meter::System(int s, time_t t) {
  Tem104System r;
  r.energy = 500.0 * (s + 1) + Hours(t) * 0.375;
  r.runTime = static_cast<uint32_t>((t - kBase) / (s + 1));
  r.timer124 = 3600u * (s + 1);
  r.timer140 = 7200u * (s + 1);
  r.timer156 = 1800u * (s + 1);
  r.timer172 = 900u * (s + 1);
  r.statusByte = s == 1 ? 0x11 : 0x00;
  r.statusWord = s == 1 ? 0x0090 : 0x0000;
  return r;
}

Bytes Tem104Meter::SystemConfig(int s) {
  Bytes b(25, 0);
  if (s == 0) {
    b[0] = 8;
    b[5] = 0, b[6] = 1;    // flow slots
    b[13] = 0, b[14] = 1;  // temperature slots
    b[21] = 0, b[22] = 1;  // pressure slots
  } else {
    b[0] = 10;
    b[1 + 3] = 50, b[9 + 3] = 70, b[17 + 3] = 6;  // channel 3 substituted
    b[5] = 2, b[6] = 3;
    b[13] = 2, b[14] = 3, b[15] = 0;
    b[21] = 2, b[22] = 3, b[23] = 1;
  }
  return b;
}

unsigned Tem104Meter::RecordNumber(time_t stamp, bool daily) {
  return daily ? kDailyBase + static_cast<unsigned>(stamp / 86400) % kDailyRing
               : static_cast<unsigned>(stamp / 3600) % kHourlyRing;
}

Bytes Tem104Meter::Record(time_t stamp, bool daily) {
  Bytes b = Integrals(stamp + (daily ? 86400 : 3600), stamp);
  struct tm l;
  localtime_r(&stamp, &l);
  b[4] = Bcd(daily ? 0 : l.tm_hour);
  b[5] = Bcd(l.tm_mday);
  b[6] = Bcd(l.tm_mon + 1);
  b[7] = Bcd(l.tm_year - 100);
  return b;
}

bool Tem104Meter::Kept(time_t stamp, bool daily, time_t now) const {
  if (daily) {
    const time_t newest = LocalMidnight(now) - 86400;
    return stamp <= newest && stamp > newest - 86400L * m_options.days;
  }
  const time_t newest = HourStart(now) - 3600;
  return stamp <= newest && stamp > newest - 3600L * m_options.hours;
}

Bytes Tem104Meter::Memory(unsigned address, unsigned count, time_t t) const {
  Bytes image(0x700, 0);
  image[0] = kSystems;
  PutBe32(&image[124], SerialNumber());
  for (int c = 0; c < 4; ++c) PutBeFloat(&image[204 + 4 * c], FlowConstant(c));
  PutBe32(&image[244], 0x200000u + 256u * RecordNumber(NewestHourly(), false));
  PutBe32(&image[248], 0x200000u + 256u * RecordNumber(NewestDaily(), true));
  PutBe32(&image[252], 0x200000u + 256u * 1600u);
  const Bytes integrals = Integrals(t, t);
  std::copy(integrals.begin(), integrals.end(), image.begin() + 512);
  for (int s = 0; s < kSystems; ++s) {
    const Bytes cfg = SystemConfig(s);
    std::copy(cfg.begin(), cfg.end(), image.begin() + 0x600 + 64 * s);
  }
  return tem::Slice(image, address, count);
}

Bytes Tem104Meter::Clock(unsigned address, unsigned count, time_t t) const {
  struct tm l;
  localtime_r(&t, &l);
  Bytes image(32, 0);
  image[16] = Bcd(l.tm_sec);
  image[18] = Bcd(l.tm_min);
  image[20] = Bcd(l.tm_hour);
  image[22] = Bcd(l.tm_wday);
  image[23] = Bcd(l.tm_mday);
  image[24] = Bcd(l.tm_mon + 1);
  image[25] = Bcd(l.tm_year - 100);
  return tem::Slice(image, address, count);
}

Bytes Tem104Meter::Params(unsigned address, unsigned count, time_t t) const {
  Bytes image(0x2200 + 146 * 4, 0);
  for (int s = 0; s < kSystems; ++s) {
    uint8_t* p = &image[0x2200 + 146 * s];
    for (int c = 0; c < 4; ++c) {
      const Tem104Channel ch = Channel(c, t);
      PutBeFloat(p + 4 * c, ch.temperature);
      PutBeFloat(p + 16 + 4 * c, ch.pressure);
      PutBeFloat(p + 64 + 4 * c, ch.volumeFlow);
      PutBeFloat(p + 80 + 4 * c, ch.massFlow);
    }
    const Tem104System sys = System(s, t);
    p[112] = sys.statusByte;
    PutBe16(p + 113, sys.statusWord);
  }
  return tem::Slice(image, address, count);
}

Bytes Tem104Meter::Archive(uint32_t address, unsigned count, time_t t) const {
  const unsigned r = address / 256;
  const bool daily = r >= kDailyBase;
  const time_t newest = daily ? NewestDaily() : NewestHourly();
  const int kept = daily ? m_options.days : m_options.hours;
  for (int k = 0; k < kept; ++k) {
    const time_t stamp = newest - static_cast<time_t>(k) * (daily ? 86400 : 3600);
    if (RecordNumber(stamp, daily) == r && Kept(stamp, daily, t)) return tem::Slice(Record(stamp, daily), address % 256, count);
  }
  return Bytes(count, 0xFF);  // erased memory
}

Bytes Tem104Meter::Search(const Bytes& key, time_t t) const {
  const bool daily = key[0] == 1;
  struct tm at = {};
  at.tm_hour = (key[1] >> 4) * 10 + (key[1] & 15);
  at.tm_mday = (key[2] >> 4) * 10 + (key[2] & 15);
  at.tm_mon = (key[3] >> 4) * 10 + (key[3] & 15) - 1;
  at.tm_year = (key[4] >> 4) * 10 + (key[4] & 15) + 100;
  at.tm_isdst = -1;
  const time_t end = mktime(&at);
  const time_t stamp = daily ? LocalMidnight(end - 86400) : end - 3600;
  const unsigned r = Kept(stamp, daily, t) ? RecordNumber(stamp, daily) : 0xFFFF;
  return Bytes{static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)};
}

std::unique_ptr<Make> NewTem104Make() {
  return std::unique_ptr<Make>(new TemMake("tem-104", [](const MeterOptions& o, const std::string&) {
    return std::unique_ptr<Meter>(new Tem104Meter(o));
  }));
}

}  // namespace metersim
