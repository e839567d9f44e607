// Teleross-TM (device type code 3) and Metrolog-TM (code 4): up to four heat systems.
//
// Requests are 16 bytes: the network address (32 bits, least significant byte first),
// the command, nine data bytes, the XOR and the sum of bytes 0 to 13. An answer is 16, 32
// or 72 bytes (for up to 9, 25 or 65 data bytes): the address, the command, the data from
// byte 5, zeros, the XOR and the sum of all bytes before them.
//
// Commands (data: answer):
//   0: the device type text (6 bytes), a byte, the type code;
//   2: connection test, no data;
//  13 item sub: 3 0 the clock (a byte, day, month, year - 2000, hour, minute, second);
//               4 0x80 the calculation setting (bit 0 of byte 2);
//  14 selector: archive state (status, current index, maximum index; 16 bits each),
//               selector 0 hourly, 1 daily, 4 the event log;
//  15 selector idx-lo idx-hi system: a record; hourly and daily: system + 0 its header
//               (day, month, year - 2000, hour, minute of its end; 40 bytes), + 4 its
//               values (floats at 0, 4, .. 24; 58 bytes), + 8 its totals (floats at 0, 4,
//               8, 12, 16, 21, 25, 29; 61 bytes); event log: date (6 bytes), a byte, the
//               event byte (8 bytes);
//  16 group system index: group 0 index 7..22 a current value (float at 3; 7 bytes),
//               0..6 a total (float at 3; 11 bytes), 50 the error block (six status bytes
//               at 3; 9 bytes); group 10 the configuration (bytes 3..6, 63 and above: no
//               heat system; 8 bytes); group 20 index 0/1 the flow limits of M1/M2 (min
//               and max floats at 3 and 7; 31 bytes);
//  18 selector day month year: 0 and the index and date of the first record that ends
//               on that day, or 1 (9 bytes).
// Everything else, and a record index outside the archive, gets no answer.
//
// Records end at the hour (hourly, the newest at the last full hour) or at midnight
// (daily, the newest at the last midnight); indexes count from the oldest (0). Events
// (hours / 2 of them) are fixed: every two hours at half past an odd hour UTC, the newest at
// least half an hour before the clock's hour, over the span of the hourly archive; an
// event's code 1..5 (shifted by its heat system) and bit 7 (on every other) follow from
// its place on that grid, so that an event reads the same at every clock.
//
// Command names for faults: "0", "2", "13.3", "13.4", "14.<selector>",
// "15.<selector>.<system byte>", "16.<group>.<index>", "18.<selector>".
#include <cstdio>
#include <cstring>

#include "standins/metersim/sim_clock.h"
#include "standins/metersim/teross.h"
#include "standins/metersim/xorsum_frame.h"

namespace metersim {

namespace {

uint32_t AddressOfBytes(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

using xorsum::PutFloat;
using xorsum::Put16;

// Day, month, year - 2000, hour, minute, second at `at`.
void PutDate(Bytes& b, size_t at, time_t t, int fields) {
  const struct tm l = LocalTm(t);
  const int v[] = {l.tm_mday, l.tm_mon + 1, l.tm_year - 100, l.tm_hour, l.tm_min, l.tm_sec};
  for (int i = 0; i < fields; ++i) b[at + i] = static_cast<uint8_t>(v[i]);
}

size_t FrameSize(size_t dataLen) { return dataLen <= 9 ? 16 : dataLen <= 25 ? 32 : 72; }

const int kTotalOffsets[] = {0, 4, 8, 12, 16, 21, 25, 29};

class TerossMake : public Make {
 public:
  TerossMake(const char* key, uint8_t typeCode) : m_key(key), m_typeCode(typeCode) {}
  std::string Key() const override { return m_key; }
  int FrameLength(const uint8_t* buf, size_t len) const override { return xorsum::RequestLength(buf, len); }
  int AddressOf(const Bytes& request) const override { return static_cast<int>(AddressOfBytes(request.data())); }
  std::string CommandOf(const Bytes& r) const override {
    char name[32];
    switch (r[4]) {
      case 13: snprintf(name, sizeof name, "13.%d", r[5]); break;
      case 14: case 18: snprintf(name, sizeof name, "%d.%d", r[4], r[5]); break;
      case 15: snprintf(name, sizeof name, "15.%d.%d", r[5], r[8]); break;
      case 16: snprintf(name, sizeof name, "16.%d.%d", r[5], r[7]); break;
      default: snprintf(name, sizeof name, "%d", r[4]);
    }
    return name;
  }
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override {
    const uint8_t code = options.version == 3 || options.version == 4 ? static_cast<uint8_t>(options.version) : m_typeCode;
    return std::unique_ptr<Meter>(new TerossMeter(options, code));
  }
  void BreakChecksum(Bytes& answer) const override { xorsum::BreakSum(answer); }
  void BreakXor(Bytes& answer) const override { xorsum::BreakXor(answer); }
  void SetAddress(Bytes& answer, int address) const override {
    if (answer.size() < 6) return;
    for (int i = 0; i < 4; ++i) answer[i] = static_cast<uint8_t>(static_cast<uint32_t>(address) >> (8 * i));
    xorsum::Reclose(answer);
  }
  void BreakCommand(Bytes& answer) const override {
    if (answer.size() < 6) return;
    answer[4] ^= 0x40;
    xorsum::Reclose(answer);
  }

 private:
  const char* m_key;
  uint8_t m_typeCode;
};

}  // namespace

TerossMeter::TerossMeter(const MeterOptions& options, uint8_t typeCode) : m_options(options), m_typeCode(typeCode) {
  m_status[0] = m_status[1] = m_status[4] = 0x20;
}

time_t TerossMeter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }

float TerossMeter::CurrentValue(int system, int index, time_t t) {
  const int minute = static_cast<int>((t / 60) % 60);
  if (index >= 14 && index <= 16) return 1.0f + 0.5f * static_cast<float>(index - 14) + 0.25f * static_cast<float>(system);
  return 10.0f + static_cast<float>(index) + 0.5f * static_cast<float>(system) + 0.25f * static_cast<float>(minute % 4);
}

float TerossMeter::TotalValue(int system, int index, time_t t) {
  return 1000.0f * static_cast<float>(index + 1) + static_cast<float>((t / 3600) % 1000) + static_cast<float>(system);
}

std::vector<uint8_t> TerossMeter::StatusBytes(int system) {
  if (system == 0) return {0x01, 0, 0, 0, 0, 0};
  if (system == 1) return {0x02, 0, 0x04, 0, 0, 0x80};
  return {0, 0, 0, 0, 0, 0};
}

float TerossMeter::RecordValue(int system, int offset, time_t end) {
  const struct tm l = LocalTm(end);
  switch (offset) {
    case 0: return 60.0f + static_cast<float>(l.tm_hour) + static_cast<float>(system);
    case 4: return 40.0f + static_cast<float>(system);
    case 8: return 5.5f;
    case 12: return 6.0f;
    case 16: return 4.0f;
    case 20: return 1.0f;
    default: return 3.0f;
  }
}

float TerossMeter::RecordTotal(int system, int offset, time_t end) {
  return 100.0f * static_cast<float>(offset + 1) + static_cast<float>((end / 3600) % 1000) + static_cast<float>(system);
}

std::vector<uint8_t> TerossMeter::Configuration(int systems) {
  static const uint8_t kPatterns[5][4] = {
      {63, 63, 63, 63}, {5, 63, 63, 63}, {5, 63, 7, 63}, {5, 6, 7, 63}, {5, 6, 7, 8}};
  const int n = systems < 0 ? 0 : systems > 4 ? 4 : systems;
  return std::vector<uint8_t>(kPatterns[n], kPatterns[n] + 4);
}

std::vector<time_t> TerossMeter::RecordEnds(int selector) const {
  std::vector<time_t> ends;
  const time_t now = Now();
  if (selector == 0) {
    const time_t newest = now / 3600 * 3600;
    for (int k = 0; k < m_options.hours; ++k) ends.push_back(newest - 3600 * static_cast<time_t>(m_options.hours - 1 - k));
  } else {
    time_t d = LocalMidnight(now);
    ends.assign(static_cast<size_t>(m_options.days), 0);
    for (int k = m_options.days - 1; k >= 0; --k) {
      ends[static_cast<size_t>(k)] = d;
      d = LocalMidnight(d - 1);
    }
  }
  return ends;
}

std::vector<TerossMeter::Event> TerossMeter::Events(int system) const {
  std::vector<Event> events;
  // Fixed events on the two-hour grid, each coded from its place on it.
  const int n = m_options.hours / 2 > 0 ? m_options.hours / 2 : 1;
  const int64_t newest = EventPlace(Now() / 3600 * 3600 - 1800);
  for (int k = 0; k < n; ++k) {
    const int64_t place = newest - (n - 1 - k);
    const uint8_t code = static_cast<uint8_t>(1 + PlaceMod(place - 1 + system, 5));
    events.push_back({static_cast<time_t>(EventTimeOf(place)),
                      static_cast<uint8_t>(PlaceMod(place, 2) == 1 ? code | 0x80 : code)});
  }
  return events;
}

Bytes TerossMeter::Frame(uint8_t command, const Bytes& data, size_t dataLen) const {
  Bytes f(FrameSize(dataLen) - 2, 0);
  const uint32_t a = static_cast<uint32_t>(m_options.address);
  for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(a >> (8 * i));
  f[4] = command;
  std::copy(data.begin(), data.begin() + static_cast<long>(std::min(data.size(), f.size() - 5)), f.begin() + 5);
  xorsum::Close(f);
  return f;
}

Bytes TerossMeter::ErrorAnswer(const Bytes& request) {
  // The meter has no error answer of its own: a frame without data.
  return Frame(request[4], Bytes(), 0);
}

Bytes TerossMeter::Answer(const Bytes& r) {
  const time_t now = Now();
  const uint8_t command = r[4];
  const int systems = m_options.systems > 0 ? m_options.systems : 2;  // two unless --systems says
  switch (command) {
    case 0: {
      Bytes d(8, 0);
      const char* text = m_typeCode == 4 ? "MLG-TM" : "TLR-TM";
      memcpy(d.data(), text, 6);
      d[7] = m_typeCode;
      return Frame(command, d, 8);
    }
    case 2:
      return Frame(command, Bytes(), 0);
    case 13:
      if (r[5] == 3 && r[6] == 0) {
        Bytes d(7, 0);
        PutDate(d, 1, now, 6);
        return Frame(command, d, 7);
      }
      if (r[5] == 4 && r[6] == 0x80) return Frame(command, Bytes{0, 0, 0x01}, 3);
      return Bytes();
    case 14: {
      const int selector = r[5];
      if (selector != 0 && selector != 1 && selector != 4) return Bytes();
      const size_t count = selector == 4 ? Events(0).size() : RecordEnds(selector).size();
      Bytes d(5, 0);
      d[0] = m_status[selector];
      Put16(d, 1, static_cast<unsigned>(count - 1));
      Put16(d, 3, kMaxIndex);
      return Frame(command, d, 5);
    }
    case 15: {
      const int selector = r[5];
      const size_t index = static_cast<size_t>(r[6] | r[7] << 8);
      const int sysByte = r[8];
      if (selector == 4) {
        if (sysByte >= systems) return Bytes();
        const std::vector<Event> events = Events(sysByte);
        if (index >= events.size()) return Bytes();
        Bytes d(8, 0);
        PutDate(d, 0, events[index].time, 6);
        d[7] = events[index].code;
        return Frame(command, d, 8);
      }
      if (selector != 0 && selector != 1) return Bytes();
      const std::vector<time_t> ends = RecordEnds(selector);
      const int system = sysByte & 3, block = sysByte & ~3;
      if (index >= ends.size() || system >= systems) return Bytes();
      const time_t end = ends[index];
      if (block == 0) {
        Bytes d(40, 0);
        PutDate(d, 0, end, 5);
        return Frame(command, d, 40);
      }
      if (block == 4) {
        Bytes d(58, 0);
        for (int off = 0; off <= 24; off += 4) PutFloat(d, static_cast<size_t>(off), RecordValue(system, off, end));
        return Frame(command, d, 58);
      }
      if (block == 8) {
        Bytes d(61, 0);
        for (int off : kTotalOffsets) PutFloat(d, static_cast<size_t>(off), RecordTotal(system, off, end));
        return Frame(command, d, 61);
      }
      return Bytes();
    }
    case 16: {
      const int group = r[5], system = r[6], index = r[7];
      if (group == 10) {
        Bytes d(8, 0);
        const std::vector<uint8_t> c = Configuration(systems);
        std::copy(c.begin(), c.end(), d.begin() + 3);
        return Frame(command, d, 8);
      }
      if (system >= systems) return Bytes();
      if (group == 20 && (index == 0 || index == 1)) {
        Bytes d(31, 0);
        PutFloat(d, 3, 0.5f + static_cast<float>(index));
        PutFloat(d, 7, 20.0f + 5.0f * static_cast<float>(index) + static_cast<float>(system));
        return Frame(command, d, 31);
      }
      if (group != 0) return Bytes();
      if (index == 50) {
        Bytes d(9, 0);
        const std::vector<uint8_t> s = StatusBytes(system);
        std::copy(s.begin(), s.end(), d.begin() + 3);
        return Frame(command, d, 9);
      }
      if (index <= 6) {
        Bytes d(11, 0);
        PutFloat(d, 3, TotalValue(system, index, now));
        return Frame(command, d, 11);
      }
      if (index <= 22) {
        Bytes d(7, 0);
        PutFloat(d, 3, CurrentValue(system, index, now));
        return Frame(command, d, 7);
      }
      return Bytes();
    }
    case 18: {
      const int selector = r[5];
      if (selector != 0 && selector != 1) return Bytes();
      const std::vector<time_t> ends = RecordEnds(selector);
      Bytes d(9, 0);
      d[0] = 1;
      for (size_t k = 0; k < ends.size(); ++k) {
        const struct tm l = LocalTm(ends[k]);
        if (l.tm_mday == r[6] && l.tm_mon + 1 == r[7] && l.tm_year - 100 == r[8]) {
          d[0] = 0;
          Put16(d, 1, static_cast<unsigned>(k));
          PutDate(d, 3, ends[k], 6);
          break;
        }
      }
      return Frame(command, d, 9);
    }
    default:
      return Bytes();
  }
}

std::unique_ptr<Make> NewTelerossMake() { return std::unique_ptr<Make>(new TerossMake("teleross-tm", 3)); }
std::unique_ptr<Make> NewMetrologMake() { return std::unique_ptr<Make>(new TerossMake("metrolog-tm", 4)); }

}  // namespace metersim
