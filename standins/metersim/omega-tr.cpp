// OMEGA-TR: three heat systems, Modbus ASCII with the LRC over the hex characters.
//
// A frame is ":", two upper-case hex digits per byte, the LRC (two's complement of the sum
// of the hex characters) as two more digits, CR, LF. Requests end with one 0x00 after LF,
// which the line drops as noise before the next ":". Functions:
//  0x04 input registers: 2-byte registers, except the clock (0x0096..0x009A: year - 2000,
//       month, day, hour, minute) and the serial number (0x00C8), which are 4 bytes each;
//  0x14 file records of file 1: 16 records of 2 bytes per part, 576 bytes of configuration;
//  0x66 device information: item 0 the protocol version (5, 6 or 10), 3 the number of
//       archive records, 4 the firmware, 8 the tsw channel;
//  0x64 archive: sub-function 1 sets the pointer, 2 the header of the record at an index
//       (0 newest; zeros past the oldest), 0 and 6 the two 128-byte halves of a record's page, each ending in its
//       CRC-16/XMODEM (big-endian) over its first 126 bytes;
//  0x68 the record number of a date: 02 hh dd mm yy an hourly record stamped at the end of
//       its hour, 00 18 dd mm yy the daily record of a day (hour 24); 0xFFFF for none.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "standins/metersim/modbus_ascii.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_make.h"

namespace metersim {

namespace {

const time_t kBase = 1767225600;  // 2026-01-01 00:00 UTC: where the totals start
const int kArchiveSize = 1000;

const ascii::LrcRule kRule = ascii::LrcRule::OverChars;

Bytes Encode(const Bytes& answer) { return ascii::Encode(answer, kRule); }
using ascii::Hex;

// The check of each page half: CRC-16/XMODEM.
uint16_t Crc16Xmodem(const uint8_t* p, size_t n) { return Crc16(p, n, 0x1021, 0x0000); }

time_t Local(int year, int month, int day, int hour) {
  struct tm t = {};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day, t.tm_hour = hour, t.tm_isdst = -1;
  return mktime(&t);
}

// The meter's readings at time t, heat system s.
struct Readings {
  uint8_t status;
  float P1, P2, T1, T2, Gv1, Gv2, Gm1, Gm2, T3, Ta;
  double Q, M1, M2, V1, V2;  // totals
  uint32_t Tw, Tnw;          // minutes
  uint8_t lq, hq, dt;        // error minutes
};

Readings Read(int s, time_t t) {
  const double hours = static_cast<double>(t - kBase) / 3600.0;
  const double wave = static_cast<double>((t / 60) % 10) / 10.0;
  Readings r;
  r.status = s == 2 ? 0x01 : 0x00;
  r.P1 = 0.6f + 0.01f * s, r.P2 = 0.3f + 0.01f * s;
  r.T1 = static_cast<float>(70 + s + wave), r.T2 = static_cast<float>(40 + s + wave / 2);
  r.Gv1 = 10.0f + s, r.Gv2 = 9.5f + s, r.Gm1 = 9.8f + s, r.Gm2 = 9.3f + s;
  r.T3 = 8.5f, r.Ta = -3.25f;
  r.Q = 1000.0 * (s + 1) + hours * 0.25;
  r.M1 = 5000.0 * (s + 1) + hours * 9.8, r.M2 = 4900.0 * (s + 1) + hours * 9.3;
  r.V1 = 5100.0 * (s + 1) + hours * 10.0, r.V2 = 5000.0 * (s + 1) + hours * 9.5;
  r.Tw = static_cast<uint32_t>((t - kBase) / 60);
  r.Tnw = static_cast<uint32_t>(30 * s);
  r.lq = static_cast<uint8_t>(60 * (s == 0)), r.hq = static_cast<uint8_t>(30 * (s == 1)), r.dt = 0;
  return r;
}

void Split(double total, float* main, float* ext) {
  *main = static_cast<float>(std::floor(total));
  *ext = static_cast<float>(total - std::floor(total));
}

struct Record {
  bool daily;
  time_t stamp;  // end of the hour, or the day's start for a daily record
  unsigned number;
};

class OmegaMeter : public Meter {
 public:
  explicit OmegaMeter(const MeterOptions& o) : m_options(o) {}

  Bytes Answer(const Bytes& request) override {
    Bytes q;
    if (!ascii::Decode(request, kRule, &q)) return Bytes();  // not for us
    const time_t t = m_options.clock ? m_options.clock->Now() : time(nullptr);
    Bytes a = {q[0], q[1]};
    switch (q[1]) {
      case 0x04:
        if (q.size() < 6) return Bytes();
        Registers(q[2] << 8 | q[3], q[4] << 8 | q[5], t, &a);
        break;
      case 0x14:
        if (q.size() < 10) return Bytes();
        FileRecords(q[6] << 8 | q[7], q[8] << 8 | q[9], &a);
        break;
      case 0x66:
        if (q.size() < 3) return Bytes();
        DeviceInfo(q[2], &a);
        break;
      case 0x64:
        if (q.size() < 5) return Bytes();
        Archive(q[2], q[3] << 8 | q[4], t, &a);
        break;
      case 0x68: {
        if (q.size() < 7) return Bytes();
        const unsigned n = Find(q[2] == 2 ? q[3] : 24, q[4], q[5], q[6] + 2000, t, m_early);
        a.push_back(static_cast<uint8_t>(n >> 8));
        a.push_back(static_cast<uint8_t>(n));
        break;
      }
      default:
        return Bytes();
    }
    return Encode(a);
  }

  // A date search that lands on the record one hour (or day) before the date asked.
  Bytes AnswerBefore(const Bytes& request) override {
    m_early = 1;
    const Bytes a = Answer(request);
    m_early = 0;
    return a;
  }

  Bytes ErrorAnswer(const Bytes& request) override {
    Bytes q;
    if (!ascii::Unhex(request, &q)) return Bytes();
    return Encode({q[0], q[1], 0x00});
  }

 private:
  int Version() const { return m_options.version ? m_options.version : 10; }

  void Registers(unsigned start, unsigned count, time_t t, Bytes* a) {
    Bytes data;
    for (unsigned r = start; r < start + count; ++r) {
      if (r >= 0x0096 && r <= 0x009A) {
        struct tm b;
        localtime_r(&t, &b);
        const int v[] = {b.tm_year - 100, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min};
        data.insert(data.end(), {static_cast<uint8_t>(v[r - 0x0096]), 0, 0, 0});
      } else if (r == 0x00C8) {
        const unsigned serial = 5000 + static_cast<unsigned>(m_options.address);
        data.insert(data.end(), {static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial), 0, 0});
      } else {
        const unsigned v = Register(r, t);
        data.push_back(static_cast<uint8_t>(v >> 8));
        data.push_back(static_cast<uint8_t>(v));
      }
    }
    a->push_back(static_cast<uint8_t>(data.size()));
    a->insert(a->end(), data.begin(), data.end());
  }

  // One 2-byte register of the current values.
  unsigned Register(unsigned r, time_t t) {
    static const unsigned kScheme[3] = {0x00A3, 0x00AC, 0x00B5};
    static const uint8_t kSchemes[3] = {1, 0, 3};
    for (int s = 0; s < 3; ++s)
      if (r == kScheme[s]) return kSchemes[s] << 8;
    if (r >= 0x0069 && r < 0x006C) {
      uint8_t st[4] = {Read(0, t).status, Read(1, t).status, Read(2, t).status, 0};
      const unsigned i = 2 * (r - 0x0069);
      return i < 4 ? (st[i] << 8 | st[i + 1]) : 0;
    }
    // Blocks of 32-bit values, each value two registers.
    struct Block {
      unsigned start;
      int perSystem;
    };
    static const Block kBlocks[] = {{0x10C2, 1}, {0x10C8, 2}, {0x10D4, 2}, {0x10E0, 2}, {0x10EC, 1}, {0x10F9, 0},
                                    {0x1112, 1}, {0x113C, 2}, {0x114E, 2}, {0x115A, 2}, {0x11C9, 2}, {0x11F9, 2}};
    for (const Block& b : kBlocks) {
      const unsigned words = b.perSystem ? 6u * b.perSystem : 6u;
      if (r < b.start || r >= b.start + words) continue;
      uint8_t bytes[24] = {};
      for (int s = 0; s < 3; ++s) {
        const Readings v = Read(s, t);
        float main1, ext1, main2, ext2;
        switch (b.start) {
          case 0x10C2: Split(v.Q, &main1, &ext1), PutBeFloat(bytes + 4 * s, main1); break;
          case 0x1112: Split(v.Q, &main1, &ext1), PutBeFloat(bytes + 4 * s, ext1); break;
          case 0x10C8:
          case 0x113C:
            Split(v.M1, &main1, &ext1), Split(v.M2, &main2, &ext2);
            PutBeFloat(bytes + 8 * s, b.start == 0x10C8 ? main1 : ext1);
            PutBeFloat(bytes + 8 * s + 4, b.start == 0x10C8 ? main2 : ext2);
            break;
          case 0x11C9:
          case 0x11F9:
            Split(v.V1, &main1, &ext1), Split(v.V2, &main2, &ext2);
            PutBeFloat(bytes + 8 * s, b.start == 0x11C9 ? main1 : ext1);
            PutBeFloat(bytes + 8 * s + 4, b.start == 0x11C9 ? main2 : ext2);
            break;
          case 0x10D4: PutBeFloat(bytes + 8 * s, v.T1), PutBeFloat(bytes + 8 * s + 4, v.T2); break;
          case 0x10E0: PutBeFloat(bytes + 8 * s, v.P1), PutBeFloat(bytes + 8 * s + 4, v.P2); break;
          case 0x114E: PutBeFloat(bytes + 8 * s, v.Gv1), PutBeFloat(bytes + 8 * s + 4, v.Gv2); break;
          case 0x115A: PutBeFloat(bytes + 8 * s, v.Gm1), PutBeFloat(bytes + 8 * s + 4, v.Gm2); break;
          case 0x10EC: PutBe32(bytes + 4 * s, v.Tw); break;
          case 0x10F9: bytes[1 + s] = v.lq, bytes[4 + s] = v.hq, bytes[7 + s] = v.dt; break;
        }
      }
      const unsigned i = 2 * (r - b.start);
      return bytes[i] << 8 | bytes[i + 1];
    }
    return 0;
  }

  // File 1: the configuration, 576 bytes.
  static Bytes Configuration(int address) {
    Bytes c(576, 0);
    for (int j = 0; j < 12; ++j) PutBeFloat(&c[72 + 4 * j], 1.6f);
    PutBe16(&c[120], 5000 + static_cast<unsigned>(address));
    c[122] = static_cast<uint8_t>(address);
    for (int i = 0; i < 6; ++i) PutBeFloat(&c[192 + 4 * i], 0.01f);
    PutBe16(&c[490], 3);
    for (int n = 0; n < 6; ++n) {
      PutBeFloat(&c[492 + 10 * n], 0.5f * static_cast<float>(n / 2 + 1));       // FlowMin
      PutBeFloat(&c[496 + 10 * n], 20.0f * static_cast<float>(n / 2 + 1));      // FlowMax
      PutBe16(&c[500 + 10 * n], 50 + 15 * static_cast<unsigned>(n / 2));       // Diam
    }
    return c;
  }

  void FileRecords(unsigned record, unsigned length, Bytes* a) {
    const Bytes c = Configuration(m_options.address);
    const size_t from = 2 * record, n = 2 * length;
    Bytes data;
    for (size_t i = from; i < from + n && i < c.size(); ++i) data.push_back(c[i]);
    a->push_back(static_cast<uint8_t>(data.size() + 2));  // response data length
    a->push_back(static_cast<uint8_t>(data.size() + 1));  // file response length
    a->push_back(6);
    a->insert(a->end(), data.begin(), data.end());
  }

  void DeviceInfo(uint8_t item, Bytes* a) {
    unsigned v = 0;
    switch (item) {
      case 0: v = static_cast<unsigned>(Version()); break;
      case 3: v = kArchiveSize; break;
      case 4: v = 3 << 8 | 12; break;
      case 8: v = 255; break;
      default: a->push_back(0); return;
    }
    a->insert(a->end(), {2, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }

  // The records held at meter time t, newest first.
  std::vector<Record> Records(time_t t) const {
    // Sorted by the end of the interval each record covers, newest first.
    std::vector<std::pair<time_t, Record>> all;
    const time_t newestEnd = HourStart(t), today = LocalMidnight(t);
    for (int h = 0; h < m_options.hours; ++h) {
      const time_t end = newestEnd - 3600 * h;
      all.push_back({end, {false, end, static_cast<unsigned>((end / 3600) % 30000)}});
    }
    for (int d = 1; d <= m_options.days; ++d) {
      const time_t day = LocalMidnight(today - 86400 * d + 43200), end = LocalMidnight(day + 86400 + 43200);
      all.push_back({end, {true, day, 30000u + static_cast<unsigned>((day / 86400) % 30000)}});
    }
    std::stable_sort(all.begin(), all.end(), [](const std::pair<time_t, Record>& x, const std::pair<time_t, Record>& y) {
      return x.first > y.first;
    });
    std::vector<Record> out;
    for (const auto& e : all) out.push_back(e.second);
    return out;
  }

  // The number of the record of a date; `early` records before it when the search errs.
  unsigned Find(int hour, int day, int month, int year, time_t t, int early) const {
    const bool daily = hour == 24;
    const time_t stamp = Local(year, month, day, daily ? 0 : hour) - early * (daily ? 86400 : 3600);
    for (const Record& r : Records(t))
      if (r.daily == daily && r.stamp == stamp) return r.number;
    return 0xFFFF;
  }

  // The page of a record: 256 bytes, two CRC-closed halves.
  Bytes Page(const Record& r) const {
    Bytes p(256, 0);
    struct tm b;
    localtime_r(&r.stamp, &b);
    p[0] = static_cast<uint8_t>(r.daily ? 24 : b.tm_hour);
    p[1] = static_cast<uint8_t>(b.tm_mday), p[2] = static_cast<uint8_t>(b.tm_mon + 1);
    p[3] = static_cast<uint8_t>(b.tm_year - 100);
    const time_t at = r.daily ? r.stamp + 86400 : r.stamp;  // values at the end of the interval
    for (int s = 0; s < 3; ++s) {
      const Readings v = Read(s, at);
      float main, ext;
      Split(v.Q, &main, &ext), PutBeFloat(&p[4 + 4 * s], main), PutBeFloat(&p[128 + 4 * s], ext);
      Split(v.M1, &main, &ext), PutBeFloat(&p[16 + 8 * s], main), PutBeFloat(&p[140 + 8 * s], ext);
      Split(v.M2, &main, &ext), PutBeFloat(&p[20 + 8 * s], main), PutBeFloat(&p[144 + 8 * s], ext);
      Split(v.V1, &main, &ext), PutBeFloat(&p[164 + 8 * s], main), PutBeFloat(&p[188 + 8 * s], ext);
      Split(v.V2, &main, &ext), PutBeFloat(&p[168 + 8 * s], main), PutBeFloat(&p[192 + 8 * s], ext);
      PutBeFloat(&p[40 + 8 * s], v.T1), PutBeFloat(&p[44 + 8 * s], v.T2);
      PutBeFloat(&p[64 + 8 * s], v.P1), PutBeFloat(&p[68 + 8 * s], v.P2);
      PutBe32(&p[88 + 4 * s], v.Tw);
      p[101 + 4 * s] = v.status;
      PutBe32(&p[220 + 4 * s], v.Tnw);
      PutBe16(&p[236 + 2 * s], v.lq), PutBe16(&p[242 + 2 * s], v.hq), PutBe16(&p[248 + 2 * s], v.dt);
    }
    PutBeFloat(&p[212], Read(0, at).T3);
    PutBeFloat(&p[216], Read(0, at).Ta);
    PutBe32(&p[232], 1234);
    p[124] = 1;
    PutBe16(&p[126], Crc16Xmodem(&p[0], 126));
    PutBe16(&p[254], Crc16Xmodem(&p[128], 126));
    return p;
  }

  void Archive(uint8_t sub, unsigned n, time_t t, Bytes* a) {
    const std::vector<Record> records = Records(t);
    if (sub == 1) {
      bool known = n == 0;
      for (const Record& r : records) known = known || r.number == n;
      a->insert(a->end(), {1, static_cast<uint8_t>(known ? 0 : 1)});
      return;
    }
    if (sub == 2) {
      if (n >= records.size()) {
        // An index without a record reads as a header of zeros (no valid date).
        a->insert(a->end(), {4, 0, 0, 0, 0});
        return;
      }
      const Bytes p = Page(records[n]);
      a->insert(a->end(), {4, p[0], p[1], p[2], p[3]});
      return;
    }
    if (sub == 0 || sub == 6) {
      for (const Record& r : records)
        if (r.number == n) {
          const Bytes p = Page(r);
          a->push_back(128);
          a->insert(a->end(), p.begin() + (sub ? 128 : 0), p.begin() + (sub ? 256 : 128));
          return;
        }
    }
    a->push_back(0);
  }

  MeterOptions m_options;
  int m_early = 0;
};

class OmegaMake : public ascii::AsciiMake {
 public:
  OmegaMake() : AsciiMake(kRule) {}
  std::string Key() const override { return "omega-tr"; }

  // "04.0096" (function and start register), "14.0010" (record), "66.00" (item),
  // "64.<sub>.<number>", "68.02.HH.DD.MM.YY" (hourly date, the hour at its end) /
  // "68.00.24.DD.MM.YY" (daily date), in decimal.
  std::string CommandOf(const Bytes& request) const override {
    Bytes q;
    if (!ascii::Unhex(request, &q)) return "?";
    const std::string f = Hex({q[1]});
    switch (q[1]) {
      case 0x04: return q.size() >= 4 ? f + "." + Hex({q[2], q[3]}) : f;
      case 0x14: return q.size() >= 8 ? f + "." + Hex({q[6], q[7]}) : f;
      case 0x66: return f + "." + Hex({q[2]});
      case 0x64: return q.size() >= 5 ? f + "." + std::to_string(q[2]) + "." + Hex({q[3], q[4]}) : f;
      case 0x68: {
        if (q.size() < 7) return f + "." + Hex({q[2]});
        char date[24];
        snprintf(date, sizeof date, ".%02u.%02u.%02u.%02u", q[3], q[4], q[5], q[6]);
        return f + "." + Hex({q[2]}) + date;
      }
      default: return f;
    }
  }

  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override {
    return std::unique_ptr<Meter>(new OmegaMeter(options));
  }

  // A byte in the middle of the answer's data (page byte 62 or 190 of a page half, clear of
  // the page date), the frame's LRC made right again.
  void BreakData(Bytes& answer) const override {
    Bytes a;
    if (!ascii::Unhex(answer, &a) || a.size() < 5) return;
    a.pop_back();
    a[a.size() / 2] ^= 0x5A;
    answer = Encode(a);
  }
};

}  // namespace

std::unique_ptr<Make> NewOmegaMake() { return std::unique_ptr<Make>(new OmegaMake()); }

}  // namespace metersim
