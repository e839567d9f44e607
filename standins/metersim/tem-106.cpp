// TEM-106 (also TESMA-106 and TSM-104, the same memory): two heat systems over six flow,
// seven temperature and six pressure channels; the archives are rings of 384-byte records
// in the archive flash.
//
//  memory (RAM)  0..370      configuration: 0 the number of systems, 7/13/19 the flow,
//                            temperature and pressure channel masks of each system, 308 six
//                            flow maxima (floats), 332 their limit percentages, 338 the
//                            serial number, 360 the flash kind (7972 512 KB, 7973 1 MB)
//                0x200..     636 bytes of current parameters (temperatures, pressures in MPa,
//                            flows, diameters, unit codes, totals, operating times)
//                0x482       the clock: second, minute, hour, day, month, year (BCD)
//                0x488       60 bytes, the lower flow limits (1/20 %) at 54..59
//                0x4F4       the write pointers (hourly, daily, monthly), 0x200000 + the flash
//                            address of the record the meter writes next; they move as the
//                            clock passes hours and days
//  archive flash hourly ring from 0 (864 or 1728 records), daily ring behind it (368 or 736);
//                a record's place is its time's slot in the ring; bytes 373..376 stamp it
//                (hour, day, month, year in BCD); records the meter does not keep read FF.
// The identification text follows the make: "TEM-106", "TESMA06", "TSM-104".
#include <cmath>
#include <cstring>

#include "standins/metersim/tem_family.h"

namespace metersim {

namespace {

const time_t kBase = 1767225600;  // 2026-01-01 00:00 UTC: where the totals start
const uint8_t kUnitCodes[6] = {3, 7, 6, 1, 1, 1};

double Hours(time_t t) { return static_cast<double>(t - kBase) / 3600.0; }


}  // namespace

Tem106Flow Tem106Meter::Flow(int c, time_t t) {
  const double h = Hours(t);
  Tem106Flow f;
  f.volumeFlow = 12.5f + c;
  f.massFlow = 12.25f + c;
  const double volume = 1000.0 * (c + 1) + h * (12.5 + c);
  const double mass = 990.0 * (c + 1) + h * (12.25 + c);
  const double energy = 2000.0 * (c + 1) + h * 3.0;
  f.volInt = static_cast<uint32_t>(volume), f.volFrac = static_cast<float>(volume - std::floor(volume));
  f.massInt = static_cast<uint32_t>(mass), f.massFrac = static_cast<float>(mass - std::floor(mass));
  f.energyInt = static_cast<uint32_t>(energy), f.energyFrac = static_cast<float>(energy - std::floor(energy));
  f.unitCode = kUnitCodes[c];
  f.dn = static_cast<uint16_t>(50 + 10 * c);
  return f;
}

uint32_t Tem106Meter::WorkTime(int s, time_t t) { return s == 0 ? static_cast<uint32_t>(t - kBase) : 0; }

int Tem106Meter::HourlySlot(time_t hourStart) const { return static_cast<int>((hourStart / 3600) % HourlyCount()); }
int Tem106Meter::DailySlot(time_t dayStart) const { return static_cast<int>((dayStart / 86400) % DailyCount()); }

int32_t Tem106Meter::HourlyPointer(time_t t) const {
  return kFlashBase + static_cast<int32_t>(kRecord) * HourlySlot(HourStart(t));
}
int32_t Tem106Meter::DailyPointer(time_t t) const {
  return kFlashBase + static_cast<int32_t>(DailyStart() + kRecord * DailySlot(LocalMidnight(t)));
}

Bytes Tem106Meter::Record(time_t stamp, bool daily) {
  Bytes b(kRecord, 0);
  const time_t end = stamp + (daily ? 86400 : 3600);
  for (int c = 0; c < 6; ++c) {
    const Tem106Flow f = Flow(c, end);
    PutBeFloat(&b[4 + 4 * c], f.volFrac), PutBe32(&b[28 + 4 * c], f.volInt);
    PutBeFloat(&b[52 + 4 * c], f.massFrac), PutBe32(&b[76 + 4 * c], f.massInt);
    PutBeFloat(&b[100 + 4 * c], f.energyFrac), PutBe32(&b[124 + 4 * c], f.energyInt);
    b[280 + c] = f.unitCode;
    PutBeFloat(&b[314 + 4 * c], Pressure(c));
  }
  for (int s = 0; s < 6; ++s) {
    PutBe32(&b[160 + 4 * s], WorkTime(s, end));
    PutBe32(&b[184 + 4 * s], 600u * (s + 1));
    PutBe32(&b[208 + 4 * s], 1200u * (s + 1));
    PutBe32(&b[232 + 4 * s], 1800u * (s + 1));
    PutBe32(&b[256 + 4 * s], 2400u * (s + 1));
    b[362 + s] = Status(s);
  }
  for (int t = 0; t < 7; ++t) PutBeFloat(&b[286 + 4 * t], Temperature(t, stamp));
  struct tm l;
  localtime_r(&stamp, &l);
  b[373] = Bcd(daily ? 0 : l.tm_hour);
  b[374] = Bcd(l.tm_mday);
  b[375] = Bcd(l.tm_mon + 1);
  b[376] = Bcd(l.tm_year - 100);
  return b;
}

std::string Tem106Meter::Ident() const {
  if (m_key == "tesma-106") return "TESMA06";
  if (m_key == "tsm-104") return "TSM-104";
  return "TEM-106";
}

Bytes Tem106Meter::Ram(time_t t) const {
  Bytes r(0x500, 0);
  r[0] = kSystems;
  for (int s = 0; s < kSystems; ++s) r[7 + s] = FlowMask(s), r[13 + s] = TempMask(s), r[19 + s] = PressMask(s);
  for (int c = 0; c < 6; ++c) {
    PutBeFloat(&r[308 + 4 * c], GMax(c));
    r[332 + c] = GMaxPercent(c);
    r[0x488 + 54 + c] = GMinCode(c);
  }
  PutBe32(&r[338], SerialNumber());
  PutBe16(&r[360], FlashKind());
  uint8_t* p = &r[0x200];
  for (int b = 0; b < 7; ++b) PutBeFloat(p + 4 * b, Temperature(b, t));
  for (int c = 0; c < 6; ++c) {
    const Tem106Flow f = Flow(c, t);
    PutBeFloat(p + 52 + 4 * c, Pressure(c));
    PutBeFloat(p + 136 + 4 * c, f.volumeFlow);
    PutBeFloat(p + 160 + 4 * c, f.massFlow);
    PutBe16(p + 238 + 2 * c, f.dn);
    p[250 + c] = f.unitCode;
    PutBeFloat(p + 256 + 4 * c, f.volFrac), PutBe32(p + 280 + 4 * c, f.volInt);
    PutBeFloat(p + 304 + 4 * c, f.massFrac), PutBe32(p + 328 + 4 * c, f.massInt);
    PutBeFloat(p + 352 + 4 * c, f.energyFrac), PutBe32(p + 376 + 4 * c, f.energyInt);
  }
  for (int s = 0; s < 6; ++s) PutBe32(p + 516 + 4 * s, WorkTime(s, t));
  struct tm l;
  localtime_r(&t, &l);
  const int clock[6] = {l.tm_sec, l.tm_min, l.tm_hour, l.tm_mday, l.tm_mon + 1, l.tm_year - 100};
  for (int i = 0; i < 6; ++i) r[0x482 + i] = Bcd(clock[i]);
  PutBe32(&r[0x4F4], static_cast<uint32_t>(HourlyPointer(t)));
  PutBe32(&r[0x4F8], static_cast<uint32_t>(DailyPointer(t)));
  PutBe32(&r[0x4FC], 0xFFFFFFFFu);
  return r;
}

Bytes Tem106Meter::Memory(unsigned address, unsigned count, time_t t) const { return tem::Slice(Ram(t), address, count); }

Bytes Tem106Meter::Archive(uint32_t address, unsigned count, time_t t) const {
  const bool daily = address >= DailyStart();
  const uint32_t inRing = daily ? address - DailyStart() : address;
  const int slot = static_cast<int>(inRing / kRecord);
  if (slot >= (daily ? DailyCount() : HourlyCount())) return Bytes(count, 0xFF);
  const time_t newest = daily ? LocalMidnight(t) - 86400 : HourStart(t) - 3600;
  const int kept = daily ? m_options.days : m_options.hours;
  for (int k = 0; k < kept; ++k) {
    const time_t stamp = daily ? LocalMidnight(newest - 86400L * k + 43200) : newest - 3600L * k;
    if ((daily ? DailySlot(stamp) : HourlySlot(stamp)) == slot) return tem::Slice(Record(stamp, daily), inRing % kRecord, count);
  }
  return Bytes(count, 0xFF);  // a slot the meter has not written
}

std::unique_ptr<Make> NewTem106Make(const char* key) {
  return std::unique_ptr<Make>(new TemMake(key, [](const MeterOptions& o, const std::string& k) {
    return std::unique_ptr<Meter>(new Tem106Meter(o, k));
  }));
}

}  // namespace metersim
