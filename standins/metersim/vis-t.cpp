// VIST heat meters on their text protocol. Requests are text lines ended by "\r"; a meter
// is called with "CALL <n>" (its address) and serves every request after that until "END".
// Text answers read "HL0[<n>:<virtual device>]{<body>}>" (no line end); binary answers are
// packets "HPT", length of the rest, 8-bit sum of the bytes after it, type, payload.
//
//   CALL n        {NAME=VIST}; the virtual device selection goes back to 0
//   VDN v         {NAME=VD<v>}; v beyond the meter's virtual devices: {E:PARAM}
//   VER, VDC      {VER=<--version, default 102>}, {VDC=<--systems, default 2>}
//   /SYS SPC 0    type 30: firmware, model (Windows-1251), serial number 100000 + n
//   /SYS SPC 1    type 31: the selected virtual device's name, flags, channel limits, formula
//   /SYS CFG 1    type 33: DN1 to DN3
//   /MON G, TG    type 10, 12: integrators (the meter time first from version 102 on)
//   /MON C        type 11: moment values and the status word
//   /ARC/DLD H    type 20: archive header (record count, time of the newest record, totals)
//   /ARC/DLD OLD, SET i   {OK}: point at the oldest record, or so that "+" brings record i
//                 counted back from the newest (1)
//   /ARC/DLD +, -, =      type 21: the next newer record, one older (after which "+" brings
//                 the record that was current), the current one; after the newest, "+"
//                 brings the newest again
//   .             {OK}
//   END           no answer; the meter is no longer called
// Unknown requests get {E:CMD}. Meters at odd addresses send their numbers little-endian,
// those at even addresses big-endian. The hourly archive holds --hours records, the newest
// closing the last full hour (records carry the time at the end of their hour).
//
// Faults: error ({E:PARAM}), checksum (the packet's sum byte off by one), command (a text
// {OK} in place of a binary packet), address (the virtual device in a text answer one
// higher), data (an archive record's own checksum wrong under a right packet sum), silence.
// Command names are the request without its "\r" ("CALL 5", "VDN 1", "/MON TG", "/ARC/DLD +").
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_make.h"

namespace metersim {

namespace {

const int kSerialBase = 100000;
const int kMaxRequest = 300;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes TextAnswer(int device, int vdn, const std::string& body) {
  char text[128];
  snprintf(text, sizeof text, "HL0[%d:%d]{%s}>", device, vdn, body.c_str());
  return Bytes(text, text + strlen(text));
}

uint8_t Sum(const Bytes& b, size_t from, size_t to) {
  uint8_t s = 0;
  for (size_t i = from; i < to && i < b.size(); ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}

// Numbers in the meter's byte order.
struct Writer {
  Bytes& b;
  bool little;
  void put(uint64_t v, int size) {
    for (int i = 0; i < size; ++i) {
      const int shift = little ? 8 * i : 8 * (size - 1 - i);
      b.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
    }
  }
  void be(uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
  }
};

Bytes Packet(uint8_t type, const Bytes& payload) {
  Bytes p = HeadAndBody({'H', 'P', 'T', static_cast<uint8_t>(payload.size() + 2), 0, type}, payload);
  p[4] = Sum(p, 5, p.size());
  return p;
}

void PutTime(Bytes& b, time_t t) {
  const struct tm l = LocalTm(t);
  for (int v : {l.tm_hour, l.tm_min, l.tm_sec, l.tm_mday, l.tm_mon + 1, l.tm_year - 100})
    b.push_back(static_cast<uint8_t>(v));
}

// Archive record fields (mask bits) the meter keeps: operating time, volumes 1 and 2, mass 1
// and 2, temperatures 1 and 2, temperature 4, pressures 1 and 2, energy, status, bit 16, bit 20.
const uint32_t kArchiveMask = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 4) | (1u << 5) | (1u << 7) | (1u << 8) |
                              (1u << 10) | (1u << 11) | (1u << 12) | (1u << 14) | (1u << 15) | (1u << 16) |
                              (1u << 20);
const int kRecordSizes[23] = {1, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 1, 1, 1, 4, 4, 1, 1, 1, 1, 3, 1, 1};
// Exponents of volumes 1 to 3 and of energy.
const uint8_t kExponents[4] = {2, 2, 2, 3};

class VistMeter : public Meter {
 public:
  VistMeter(const MeterOptions& o)
      : m_options(o),
        m_little(o.address % 2 == 1),
        m_version(o.version > 0 ? o.version : 102),
        m_systems(o.systems > 0 ? o.systems : 2) {}

  Bytes Answer(const Bytes& request) override {
    std::string r = Text(request);
    if (!r.empty() && r.back() == '\r') r.pop_back();
    const int n = m_options.address;
    if (r.compare(0, 5, "CALL ") == 0) {
      m_vdn = 0;
      return TextAnswer(n, m_vdn, "NAME=VIST");
    }
    if (r.compare(0, 4, "VDN ") == 0) {
      const int v = atoi(r.c_str() + 4);
      if (v < 0 || v >= m_systems) return TextAnswer(n, m_vdn, "E:PARAM");
      m_vdn = v;
      return TextAnswer(n, m_vdn, "NAME=VD" + std::to_string(v));
    }
    if (r == "VER") return TextAnswer(n, m_vdn, "VER=" + std::to_string(m_version));
    if (r == "VDC") return TextAnswer(n, m_vdn, "VDC=" + std::to_string(m_systems));
    if (r == "END") return Bytes();
    if (r == ".") return TextAnswer(n, m_vdn, "OK");
    if (r == "/SYS SPC 0") return Specials();
    if (r == "/SYS SPC 1") return Specification();
    if (r == "/SYS CFG 1") return Configuration();
    if (r == "/MON G") return Integrators(10);
    if (r == "/MON TG") return Integrators(12);
    if (r == "/MON C") return Moments();
    if (r == "/ARC/DLD H") return Header();
    if (r == "/ARC/DLD OLD") {
      m_current = m_options.hours;
      m_next = m_current - 1;
      return TextAnswer(n, m_vdn, "OK");
    }
    if (r.compare(0, 13, "/ARC/DLD SET ") == 0) {
      const int i = std::max(1, std::min(m_options.hours, atoi(r.c_str() + 13)));
      m_next = i;
      m_current = std::min(m_options.hours, i + 1);
      return TextAnswer(n, m_vdn, "OK");
    }
    if (r == "/ARC/DLD +") {
      m_current = std::max(1, m_next);
      m_next = m_current - 1;
      return Record(m_current);
    }
    if (r == "/ARC/DLD -") {
      // One older; the next "+" brings the record that was current again.
      m_next = m_current;
      m_current = std::min(m_options.hours, m_current + 1);
      return Record(m_current);
    }
    if (r == "/ARC/DLD =") return Record(m_current);
    return TextAnswer(n, m_vdn, "E:CMD");
  }

  Bytes ErrorAnswer(const Bytes&) override { return TextAnswer(m_options.address, m_vdn, "E:PARAM"); }

 private:
  time_t Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }
  // Hours since a fixed moment: the totals grow by it.
  uint32_t Hours(time_t t) const { return static_cast<uint32_t>((t - 1700000000) / 3600); }
  time_t Newest() const { return HourStart(Now()); }

  Bytes Specials() const {
    const std::string serial = std::to_string(kSerialBase + m_options.address);
    // "ВИСТ-Т" in Windows-1251.
    const std::string text = std::string("1.02.7") + '\0' + "\xC2\xC8\xD1\xD2-T" + '\0' + serial + '\0';
    return Packet(30, Bytes(text.begin(), text.end()));
  }

  Bytes Specification() const {
    Bytes p(151, 0);
    // Name "ТС<v+1>" in Windows-1251.
    p[0] = 0xD2, p[1] = 0xD1, p[2] = static_cast<uint8_t>('1' + m_vdn);
    const uint32_t type = m_vdn == 0 ? 0x02000000u : 0;
    for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<uint8_t>(type >> (24 - 8 * i));
    const int32_t maxima[3] = {12345, 600000, 5000};
    const int32_t minima[3] = {-50, 1200, 0};
    const uint8_t exps[3] = {2, 4, 0};
    for (int c = 0; c < 3; ++c) {
      const size_t at = 16 + 33 * static_cast<size_t>(c);
      for (int i = 0; i < 4; ++i) {
        p[at + 5 + i] = static_cast<uint8_t>(static_cast<uint32_t>(maxima[c]) >> (24 - 8 * i));
        p[at + 19 + i] = static_cast<uint8_t>(static_cast<uint32_t>(minima[c]) >> (24 - 8 * i));
      }
      p[at + 9] = exps[c];
    }
    p[115] = 4;
    p[116] = m_little ? 30 : 0, p[117] = m_little ? 0 : 30;  // dT in the meter's order
    p[118] = 1;
    p[119] = static_cast<uint8_t>(m_vdn % 4);  // the formula type
    const uint8_t idx[5] = {0, 0, 1, 1, 2};    // iG1, iT1, iT2, iG2, iT3
    memcpy(&p[120], idx, 5);
    const uint8_t differences[6] = {1, 2, 3, 0, 1, 2};  // fDV, iDV1, iDV2, fDG, iDG1, iDG2
    memcpy(&p[125], differences, 6);
    p[131] = 2;
    p[132] = 3;
    p[149] = 1, p[150] = 2;  // active errors 0x0102
    return Packet(31, p);
  }

  Bytes Configuration() const {
    Bytes p(26, 0);
    const int dn[3] = {50, 40, -1};
    for (int i = 0; i < 3; ++i) {
      p[12 + 2 * i] = static_cast<uint8_t>((dn[i] >> 8) & 0xFF);
      p[13 + 2 * i] = static_cast<uint8_t>(dn[i] & 0xFF);
    }
    return Packet(33, p);
  }

  // A value with its exponent byte.
  static void Value(Writer& w, uint64_t v, int size, uint8_t exponent) {
    w.put(v, size);
    w.b.push_back(exponent);
  }

  Bytes Integrators(uint8_t type) const {
    const time_t now = Now();
    Bytes p;
    if (m_version > 101) PutTime(p, now);
    Writer w{p, m_little};
    p.push_back(m_little ? 0x80 : 0x00);
    const uint32_t mask = m_vdn == 0 ? 0xFFu : 0x9Fu;
    w.put(mask, 4);
    const uint32_t h = Hours(now);
    const uint32_t base = 1000u * static_cast<uint32_t>(m_vdn + 1);
    const uint32_t values[7] = {h * 100, base + h * 7, base + h * 5, base + h, base + h * 9, base + h * 6, base + h * 2};
    for (int bit = 0; bit < 7; ++bit)
      if ((mask >> bit) & 1u) Value(w, values[bit], 4, bit == 0 ? 2 : 3);
    Value(w, 5000000ull + static_cast<uint64_t>(h) * 123, 8, 3);
    return Packet(type, p);
  }

  Bytes Moments() const {
    const time_t now = Now();
    const int minute = static_cast<int>((now / 60) % 60);
    Bytes p;
    Writer w{p, m_little};
    p.push_back(m_little ? 0x80 : 0x00);
    // Q1..Q3, M1..M3, T1..T4, P1..P3, bit 13; Q3 and T4 not measured.
    const uint32_t mask = 0x3DFBu;
    w.put(mask, 4);
    const int32_t big[6] = {12500 + minute, 8000, 0, 3400 + minute, 3300, 50};
    for (int bit = 0; bit < 6; ++bit)
      if ((mask >> bit) & 1u) Value(w, static_cast<uint32_t>(big[bit]), 4, 2);
    const int temps[4] = {700 + m_vdn * 10, 450, 120, 0};
    for (int bit = 6; bit < 10; ++bit)
      if ((mask >> bit) & 1u) Value(w, static_cast<uint16_t>(temps[bit - 6]), 2, 1);
    const uint8_t pressures[3] = {60, 45, 0};
    for (int bit = 10; bit < 13; ++bit)
      if ((mask >> bit) & 1u) Value(w, pressures[bit - 10], 1, 1);
    if ((mask >> 13) & 1u) Value(w, 77, 4, 0);
    // The second virtual device reports its second pressure channel in fault (byte 1, 0x20).
    w.put(m_vdn == 1 ? 0x00002000u : 0u, 4);
    return Packet(11, p);
  }

  time_t RecordTime(int back) const { return Newest() - 3600 * static_cast<time_t>(back - 1); }

  Bytes Header() const {
    const time_t newest = Newest();
    Bytes p;  // from packet byte 6
    Writer w{p, m_little};
    p.push_back(0);  // 6
    p.push_back(0);  // 7: checksum, below
    p.push_back(0), p.push_back(0);
    p.push_back(m_little ? 0x80 : 0x00);  // 10
    p.push_back(0);
    w.put(kArchiveMask, 4);  // the fields of every record; the totals are all sent

    w.put(static_cast<uint16_t>(m_options.hours), 2);      // 16 record count
    w.put(static_cast<uint16_t>(m_options.hours + 1), 2);  // 18 next index
    w.put(1080, 2);                                        // 20 maximum
    PutTime(p, newest);                                    // 22
    const uint32_t h = Hours(newest);
    for (int c = 0; c < 6; ++c) w.put(100000u * static_cast<uint32_t>(c + 1) + h * 10, 4);  // 28..48
    w.put(h * 100, 4);                                                                      // 52
    w.put(9000000ull + static_cast<uint64_t>(h) * 1234, 8);                                 // 56
    for (uint8_t e : kExponents) p.push_back(e);                                            // 64
    Bytes packet = Packet(20, p);
    packet[7] = Sum(packet, 8, packet.size());
    packet[4] = Sum(packet, 5, packet.size());
    return packet;
  }

  Bytes Record(int back) const {
    const time_t t = RecordTime(back);
    const uint32_t h = Hours(t);
    Bytes p;  // from packet byte 6
    Writer w{p, m_little};
    PutTime(p, t);
    p.push_back(0);  // 12: checksum, below
    for (int bit = 0; bit < 23; ++bit) {
      if (!((kArchiveMask >> bit) & 1u)) continue;
      uint64_t v = 0;
      switch (bit) {
        case 0: v = 100; break;                              // a full hour of operation
        case 7: v = (h % 5 == 0) ? 5000 : 650 + h % 50; break;  // 500.0: out of range
        case 8: v = 420; break;
        case 11: v = h % 7 == 0 ? 0 : 58; break;            // 0: no pressure
        case 12: v = 44; break;
        case 14: v = 1500 + h % 100; break;
        case 15: v = h % 3 == 0 ? 0xC0000001u : 0; break;
        default: v = 100 + static_cast<uint64_t>(bit) * 10 + h % 10;
      }
      w.put(v, kRecordSizes[bit]);
    }
    Bytes packet = Packet(21, p);
    packet[12] = Sum(packet, 13, packet.size());
    packet[4] = Sum(packet, 5, packet.size());
    return packet;
  }

  MeterOptions m_options;
  bool m_little;
  int m_version;
  int m_systems;
  int m_vdn = 0;
  int m_current = 1;  // archive records counted back from the newest (1)
  int m_next = 1;
};

class VistMake : public Make {
 public:
  std::string Key() const override { return "vis-t"; }
  int FrameLength(const uint8_t* buf, size_t len) const override {
    for (size_t i = 0; i < len; ++i)
      if (buf[i] == '\r') return static_cast<int>(i + 1);
    return len > kMaxRequest ? -static_cast<int>(len) : 0;
  }
  // The meter called last serves every request until "END".
  int AddressOf(const Bytes& request) const override {
    const std::string r = Text(request);
    if (r.compare(0, 5, "CALL ") == 0) m_called = atoi(r.c_str() + 5);
    const int address = m_called;
    if (r == "END\r") m_called = -1;
    return address;
  }
  std::string CommandOf(const Bytes& request) const override {
    std::string r = Text(request);
    if (!r.empty() && r.back() == '\r') r.pop_back();
    return r;
  }
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override {
    return std::unique_ptr<Meter>(new VistMeter(options));
  }
  void BreakChecksum(Bytes& answer) const override {
    if (IsPacket(answer)) answer[4] = static_cast<uint8_t>(answer[4] + 1);
  }
  // The virtual device of a text answer one higher.
  void SetAddress(Bytes& answer, int) const override {
    int device = 0, vdn = 0, used = 0;
    const std::string text = Text(answer);
    if (sscanf(text.c_str(), "HL0[%d:%d]%n", &device, &vdn, &used) != 2) return;
    char head[48];
    snprintf(head, sizeof head, "HL0[%d:%d]", device, vdn + 1);
    const std::string out = head + text.substr(static_cast<size_t>(used));
    answer.assign(out.begin(), out.end());
  }
  // Text in place of a binary packet.
  void BreakCommand(Bytes& answer) const override {
    if (IsPacket(answer)) answer = TextAnswer(m_called, 0, "OK");
  }
  // An archive record whose own checksum is wrong under a right packet sum.
  void BreakData(Bytes& answer) const override {
    if (!IsPacket(answer) || answer.size() < 14 || answer[5] != 21) return;
    answer[12] = static_cast<uint8_t>(answer[12] + 1);
    answer[4] = Sum(answer, 5, answer.size());
  }

 private:
  static bool IsPacket(const Bytes& b) { return b.size() > 6 && b[0] == 'H' && b[1] == 'P' && b[2] == 'T'; }
  // One line per make object: the meter called on it.
  mutable std::atomic<int> m_called{-1};
};

}  // namespace

std::unique_ptr<Make> NewVistMake() { return std::unique_ptr<Make>(new VistMake()); }

}  // namespace metersim
