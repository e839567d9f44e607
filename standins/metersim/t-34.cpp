// TV7 (factory key "t-34"): two heat systems of three pipes, Modbus ASCII with the LRC
// over the bytes.
//
// A frame is ":", two upper-case hex digits per byte, the LRC (two's complement of the sum
// of the bytes) as one more byte, CR, LF. Functions:
//  0x03 holding registers, 16-bit, high byte first. Wider numbers take consecutive
//       registers, the less significant register first: 32-bit integers and singles;
//       doubles as two 32-bit halves. The configuration floats of the tubes and heat
//       systems also swap the two bytes of their first register.
//       0x0000 versions and model, 0x0005 serial number, 0x0069 status bytes, 0x006F units
//       type, 0x0071 + 17 i / 0x00E9 + 17 i tube configuration (databases 1 / 2),
//       0x00D7, 0x00E0 / 0x014F, 0x0158 heat-system configuration, 0x0A74 begin dates,
//       0x0A97 archive configuration, 0x0D57 volume and mass totals, 0x0D87 heat totals
//       and counters, 0x0DD4 clock, 0x0DD7 / 0x0DE3 / 0x0DEF / 0x0DFB temperatures,
//       pressures (MPa), volume and mass flows, 0x0E29 tube error bytes, 0x0E2C heat-system
//       error words, 0x0E31 / 0x0E35 / 0x0E3D tsw, Psw, ta, 0x0E41 active database.
//  0x48 the archive record of a date: request bytes 12-13 the request number (echoed),
//       14..17 month, day, hour, year - 2000, 21 the archive (0 hourly, 1 daily,
//       3 integral daily). Answer: address, 0x48, data length (2 bytes), the request
//       number, the record (206 bytes; 220 for the integral archive) starting with its
//       month, day, hour, year - 2000. Hourly records are stamped at the end of their
//       hour, daily ones at the day's 00:00. No record for the date: the error answer
//       address, 0xC8, 0x84, 0x00, request number.
#include <cmath>
#include <cstring>
#include <map>

#include "standins/metersim/modbus_ascii.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_make.h"

namespace metersim {

namespace {

const time_t kBase = 1767225600;  // 2026-01-01 00:00 UTC: where the totals start

const ascii::LrcRule kRule = ascii::LrcRule::OverBytes;

bool Decode(const Bytes& frame, Bytes* out) { return ascii::Decode(frame, kRule, out); }
Bytes Encode(const Bytes& answer) { return ascii::Encode(answer, kRule); }
using ascii::Hex;

// The number formats of the TV7 (into records and register images alike): 32-bit words
// low word first, a double as its low 32 bits first; configuration singles with their low
// word little-endian.
void Put16(uint8_t* p, unsigned v) { PutBe16(p, v); }
void Put32(uint8_t* p, uint32_t w) { PutWordSwapped32(p, w); }
void PutFloat(uint8_t* p, float f) { Put32(p, FloatBits(f)); }
void PutDouble(uint8_t* p, double d) {
  const uint64_t w = DoubleBits(d);
  Put32(p, static_cast<uint32_t>(w)), Put32(p + 4, static_cast<uint32_t>(w >> 32));
}
void PutCfgFloat(uint8_t* p, float f) {
  const uint32_t w = FloatBits(f);
  PutLe16(p, w & 0xFFFF);
  PutBe16(p + 2, w >> 16);
}

time_t Local(int year, int month, int day, int hour) {
  struct tm t = {};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day, t.tm_hour = hour, t.tm_isdst = -1;
  return mktime(&t);
}
time_t HourStart(time_t t) { return t - t % 3600; }
time_t LocalMidnight(time_t t) {
  struct tm b;
  localtime_r(&t, &b);
  return Local(b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, 0);
}
void DateBytes(time_t t, uint8_t* p) {
  struct tm b;
  localtime_r(&t, &b);
  p[0] = static_cast<uint8_t>(b.tm_mon + 1), p[1] = static_cast<uint8_t>(b.tm_mday);
  p[2] = static_cast<uint8_t>(b.tm_hour), p[3] = static_cast<uint8_t>(b.tm_year - 100);
}

// The readings of heat system s (0, 1), pipe j (0..2), at time t.
struct Readings {
  float T[3], P[3], Gv[3], Gm[3];  // P in MPa
  float tsw, Psw, ta;
  double V[3], M[3], Q;  // totals, Q in GJ
  unsigned Tw, Tnw;      // hours
};

Readings Read(int s, time_t t) {
  const double hours = static_cast<double>(t - kBase) / 3600.0;
  Readings r;
  for (int j = 0; j < 3; ++j) {
    r.T[j] = static_cast<float>(j == 0 ? 70 + s : j == 1 ? 45 + s : 5);
    r.P[j] = j == 0 ? 0.6f : j == 1 ? 0.4f : 0.1f;
    r.Gv[j] = j == 2 ? 0.0f : static_cast<float>(10 + s + j);
    r.Gm[j] = j == 2 ? 0.0f : static_cast<float>(9.5 + s + j);
    r.V[j] = j == 2 ? 0 : 1000.0 * (s + 1) + (10 + s + j) * hours;
    r.M[j] = j == 2 ? 0 : 950.0 * (s + 1) + (9.5 + s + j) * hours;
  }
  r.tsw = 8.5f, r.Psw = 0.2f, r.ta = -3.25f;
  r.Q = 4.1868 * (500.0 * (s + 1) + 0.5 * hours);
  r.Tw = static_cast<unsigned>(hours);
  r.Tnw = static_cast<unsigned>(2 * s);
  return r;
}

class TV7Meter : public Meter {
 public:
  explicit TV7Meter(const MeterOptions& o) : m_options(o) {}

  Bytes Answer(const Bytes& request) override {
    Bytes q;
    if (!Decode(request, &q)) return Bytes();
    const time_t t = m_options.clock ? m_options.clock->Now() : time(nullptr);
    if (q[1] == 0x03 && q.size() >= 6) {
      const unsigned start = q[2] << 8 | q[3], count = q[4] << 8 | q[5];
      if (count == 0 || count > 125) return Encode({q[0], 0x83, 0x03});
      const Bytes image = Registers(t);
      Bytes a = {q[0], 0x03, static_cast<uint8_t>(2 * count)};
      for (unsigned r = start; r < start + count; ++r) {
        const size_t i = 2u * r;
        a.push_back(i + 1 < image.size() ? image[i] : 0);
        a.push_back(i + 1 < image.size() ? image[i + 1] : 0);
      }
      return Encode(a);
    }
    if (q[1] == 0x48 && q.size() >= 26) return Encode(Archive(q, t));
    return Bytes();
  }

  Bytes ErrorAnswer(const Bytes& request) override {
    Bytes q;
    if (!Decode(request, &q)) return Bytes();
    if (q[1] == 0x48 && q.size() >= 14) return Encode({q[0], 0xC8, 0x01, 0x00, q[12], q[13]});
    return Encode({q[0], static_cast<uint8_t>(q[1] | 0x80), 0x02});
  }

 private:
  time_t NewestHour(time_t t) const { return HourStart(t); }
  time_t OldestHour(time_t t) const { return NewestHour(t) - 3600 * (m_options.hours - 1); }
  time_t NewestDay(time_t t) const { return LocalMidnight(LocalMidnight(t) - 43200); }
  time_t OldestDay(time_t t) const { return LocalMidnight(LocalMidnight(t) - 86400 * m_options.days + 43200); }

  Bytes Registers(time_t t) const {
    Bytes m(2 * 0x0E50, 0);
    auto at = [&m](unsigned reg) { return &m[2 * reg]; };
    Put16(at(0x0000), 3), Put16(at(0x0002), 0x020F), Put16(at(0x0004), 7);
    Put32(at(0x0005), 700000u + static_cast<unsigned>(m_options.address));
    at(0x0069)[0] = 0x00, at(0x0069)[1] = 0x40, at(0x006A)[0] = 0x01;  // status of TS1, TS2, TS3
    Put16(at(0x006F), 1);                                               // MKS, which the driver ignores
    for (int db = 0; db < 2; ++db)
      for (int i = 0; i < 6; ++i) {
        uint8_t* tube = at((db ? 0x00E9 : 0x0071) + 17 * i);
        const float scale = static_cast<float>(db + 1) * static_cast<float>(i % 3 + 1);
        PutCfgFloat(tube + 14, 1.6f), PutCfgFloat(tube + 18, 0.01f);
        PutCfgFloat(tube + 22, i % 3 == 2 ? 0.0f : 0.5f * scale), PutCfgFloat(tube + 26, i % 3 == 2 ? 0.0f : 20.0f * scale);
      }
    static const unsigned kTs[2][2] = {{0x00D7, 0x00E0}, {0x014F, 0x0158}};
    static const uint8_t kSchemes[2][2] = {{1, 5}, {6, 12}};
    for (int db = 0; db < 2; ++db)
      for (int s = 0; s < 2; ++s) {
        uint8_t* e = at(kTs[db][s]);
        e[1] = kSchemes[db][s];
        PutCfgFloat(e + 2, 0.02f);
        e[15] = 0x5B, e[16] = 0x03, e[17] = 0xA0;
      }
    // Begin dates: hourly, daily, monthly, integral daily (month, day, hour, year, second, minute).
    const time_t begins[4] = {OldestHour(t), OldestDay(t), OldestDay(t), OldestDay(t)};
    for (int e = 0; e < 4; ++e) DateBytes(begins[e], at(0x0A74) + 6 * e);
    const unsigned sizes[4] = {206, 206, 206, 220};
    const unsigned counts[4] = {static_cast<unsigned>(m_options.hours), static_cast<unsigned>(m_options.days), 12,
                                static_cast<unsigned>(m_options.days)};
    for (int a = 0; a < 4; ++a) {
      uint8_t* c = at(0x0A97) + 8 * a;
      Put16(c, counts[a]), Put16(c + 2, 0), Put16(c + 4, sizes[a]), c[7] = 1;
    }
    for (int s = 0; s < 2; ++s) {
      const Readings r = Read(s, t);
      for (int j = 0; j < 3; ++j) {
        PutDouble(at(0x0D57) + 48 * s + 16 * j, r.V[j]);
        PutDouble(at(0x0D57) + 48 * s + 16 * j + 8, r.M[j]);
        PutFloat(at(0x0DD7) + 12 * s + 4 * j, r.T[j]);
        PutFloat(at(0x0DE3) + 12 * s + 4 * j, r.P[j]);
        PutFloat(at(0x0DEF) + 12 * s + 4 * j, r.Gv[j]);
        PutFloat(at(0x0DFB) + 12 * s + 4 * j, r.Gm[j]);
      }
      uint8_t* h = at(0x0D87) + 46 * s;
      PutDouble(h + 8, r.Q);
      const unsigned counters[7] = {r.Tw, r.Tnw, 0, 0, 0, r.Tnw, 0};
      for (int c = 0; c < 7; ++c) Put16(h + 32 + 2 * c, counters[c]);
      PutFloat(at(0x0E31) + 4 * s, r.tsw);
      PutFloat(at(0x0E35) + 4 * s, r.Psw);
      PutFloat(at(0x0E3D) + 4 * s, r.ta);
    }
    at(0x0E29)[4] = 0x03;              // tube 1 of TS2: status bits 0 and 1
    Put16(at(0x0E2C), 0x0000), Put16(at(0x0E2D), 0x0400);
    struct tm b;
    localtime_r(&t, &b);
    uint8_t* clock = at(0x0DD4);
    clock[0] = static_cast<uint8_t>(b.tm_mon + 1), clock[1] = static_cast<uint8_t>(b.tm_mday);
    clock[2] = static_cast<uint8_t>(b.tm_hour), clock[3] = static_cast<uint8_t>(b.tm_year - 100);
    clock[4] = static_cast<uint8_t>(b.tm_sec), clock[5] = static_cast<uint8_t>(b.tm_min);
    at(0x0E41)[0] = 1;  // database 2 is active
    return m;
  }

  // The hourly/daily record (206 bytes) of the interval ending at `end`.
  static Bytes Record(time_t stamp, time_t end) {
    Bytes p(206, 0);
    DateBytes(stamp, &p[0]);
    for (int s = 0; s < 2; ++s) {
      const Readings r = Read(s, end);
      uint8_t* v = &p[4 + 48 * s];
      for (int j = 0; j < 3; ++j) {
        PutFloat(v + 16 * j, r.T[j]), PutFloat(v + 16 * j + 4, r.P[j]);
        PutFloat(v + 16 * j + 8, static_cast<float>(r.Gv[j])), PutFloat(v + 16 * j + 12, static_cast<float>(r.Gm[j]));
      }
      uint8_t* w = &p[100 + 36 * s];
      PutFloat(w, r.ta), PutFloat(w + 4, r.tsw), PutFloat(w + 8, r.Psw);
      PutFloat(w + 20, static_cast<float>(r.Q / 1000.0));
      Put16(w + 32, 60), Put16(w + 34, s == 1 ? 5 : 0);
      Put16(&p[182 + 2 * s], s == 0 ? 0x0003 : 0);
    }
    p[176 + 1] = 2;
    p[186] = 0x40;
    Put16(&p[196], 7);
    return p;
  }

  // The integral daily record (220 bytes): totals at the day's end.
  static Bytes IntegralRecord(time_t stamp, time_t end) {
    Bytes p(220, 0);
    DateBytes(stamp, &p[0]);
    for (int s = 0; s < 2; ++s) {
      const Readings r = Read(s, end);
      for (int j = 0; j < 3; ++j) PutDouble(&p[4 + 48 * s + 16 * j], r.V[j]), PutDouble(&p[12 + 48 * s + 16 * j], r.M[j]);
      uint8_t* w = &p[100 + 46 * s];
      PutDouble(w + 8, r.Q);
      Put16(w + 32, r.Tw), Put16(w + 34, r.Tnw), Put16(w + 42, r.Tnw);
    }
    Put32(&p[200], 1234), Put32(&p[208], 11);
    return p;
  }

  Bytes Archive(const Bytes& q, time_t t) const {
    const int month = q[14], day = q[15], hour = q[16], year = q[17] + 2000, type = q[21];
    const Bytes none = {q[0], 0xC8, 0x84, 0x00, q[12], q[13]};
    Bytes record;
    if (type == 0) {
      const time_t stamp = Local(year, month, day, hour);
      if (stamp < OldestHour(t) || stamp > NewestHour(t) || stamp % 3600) return none;
      record = Record(stamp, stamp);
    } else if (type == 1 || type == 3) {
      const time_t stamp = Local(year, month, day, 0);
      if (stamp < OldestDay(t) || stamp > NewestDay(t)) return none;
      const time_t end = LocalMidnight(stamp + 86400 + 43200);
      record = type == 1 ? Record(stamp, end) : IntegralRecord(stamp, end);
    } else {
      return none;
    }
    Bytes a = {q[0], 0x48, static_cast<uint8_t>(record.size() >> 8), static_cast<uint8_t>(record.size()), q[12], q[13]};
    a.insert(a.end(), record.begin(), record.end());
    return a;
  }

  MeterOptions m_options;
};

class TV7Make : public ascii::AsciiMake {
 public:
  TV7Make() : AsciiMake(kRule) {}
  std::string Key() const override { return "t-34"; }

  // "03.0DD4" (function and start register), "48.<archive type>".
  std::string CommandOf(const Bytes& request) const override {
    Bytes q;
    if (!Decode(request, &q)) return "?";
    const std::string f = Hex({q[1]});
    if (q[1] == 0x03 && q.size() >= 4) return f + "." + Hex({q[2], q[3]});
    if (q[1] == 0x48 && q.size() >= 22) return f + "." + std::to_string(q[21]);
    return f;
  }

  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override {
    return std::unique_ptr<Meter>(new TV7Meter(options));
  }
};

}  // namespace

std::unique_ptr<Make> NewTV7Make() { return std::unique_ptr<Make>(new TV7Make()); }

}  // namespace metersim
