// KM-5 heat meters: KM5-1 to KM5-6 (one heat system) and the KM5-6i (three). Frames in km5.h.
//
// Commands (request data: reply data from offset 5):
//   0: offset 9 the model number minus 1 (5 for the KM5-6i);
//   9: offsets 5-9 the version text ("1.50", "1.59", "2.1", "2.2"), 11-14 the model-type
//     text ("KM5I" on a KM5-6i, "ATT" on an AT-T);
//   8 (selector: system): the status bytes at offsets 5-11;
//  14 cell, 4: the EEPROM cell's float (flow limits 70, 75 and KM5-6i 114-119; their
//     minimum percentages 68, 73 and 108-113);
//  44 page: page 0 the clock (a byte, day, month, year, a byte, hour, minute, second; BCD),
//     pages 1-8 floats from offset 5;
// 123, 95: sixteen and nine floats from offset 5;
//  51 kind: first index (offset 6), last index (16), record count (26), 16 bits each;
//  52 kind, day, month, year, hour (BCD): offset 6 the index of the first record at or after
//     that hour (the newest when there is none);
//  65 kind, index (32 bits): the record's date block at 5-12, fourteen floats from 13;
//  55 4, index: the error code at 5, the date block's rest at 6-12.
// Kinds: 0 hourly (records at every full hour, the newest at the last one), 1 daily (at
// every midnight), 4 errors (fixed events every two hours at half past an odd hour UTC, the
// newest at least half an hour before the clock's hour; an event's code 1..5 and bit 7, on
// every other, follow from its place on that grid, so that it reads the same at every
// clock). Each ring has count + 1 slots; its oldest record sits two slots before the end.
//
// Command names for faults: the command number, with ".<page or kind>" for 44, 51, 52, 65
// and 55 ("44.0" the clock, "65.1" a daily record).
#include <cstdio>
#include <cstring>

#include "standins/metersim/km5.h"
#include "standins/metersim/sim_clock.h"

namespace metersim {

namespace {

using xorsum::PutFloat;
using xorsum::Put16;

// The 8-byte date block at `at` (reply offsets): byte 0 left, day .. year, a byte, hour ..
void PutDate(Bytes& b, size_t at, time_t t) {
  const struct tm l = LocalTm(t);
  b[at + 1] = km5::ToBcd(l.tm_mday);
  b[at + 2] = km5::ToBcd(l.tm_mon + 1);
  b[at + 3] = km5::ToBcd(l.tm_year - 100);
  b[at + 5] = km5::ToBcd(l.tm_hour);
  b[at + 6] = km5::ToBcd(l.tm_min);
  b[at + 7] = km5::ToBcd(l.tm_sec);
}

class Km5Make : public Make {
 public:
  std::string Key() const override { return "km-5"; }
  int FrameLength(const uint8_t* buf, size_t len) const override { return xorsum::RequestLength(buf, len); }
  int AddressOf(const Bytes& request) const override { return km5::AddressOf(request); }
  std::string CommandOf(const Bytes& r) const override {
    char name[16];
    if (r[4] == 44 || r[4] == 51 || r[4] == 52 || r[4] == 65 || r[4] == 55)
      snprintf(name, sizeof name, "%d.%d", r[4], r[5]);
    else
      snprintf(name, sizeof name, "%d", r[4]);
    return name;
  }
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override {
    return std::unique_ptr<Meter>(new Km5Meter(options));
  }
  void BreakChecksum(Bytes& answer) const override { xorsum::BreakSum(answer); }
  void BreakXor(Bytes& answer) const override { xorsum::BreakXor(answer); }
  void SetAddress(Bytes& answer, int address) const override {
    if (answer.size() < 6) return;
    for (int i = 0; i < 3; ++i, address /= 100) answer[i] = km5::ToBcd(address % 100);
    answer[3] = static_cast<uint8_t>((answer[3] & 0x0F) | (address / 10 % 10) << 4);
    xorsum::Reclose(answer);
  }
  void BreakCommand(Bytes& answer) const override {
    if (answer.size() < 6) return;
    answer[4] ^= 0x40;
    xorsum::Reclose(answer);
  }
};

}  // namespace

Km5Meter::Km5Meter(const MeterOptions& options)
    : m_options(options), m_model(options.model >= 1 && options.model <= 7 ? options.model : 2) {
  const int v = options.version > 0 && options.version < 10000 ? options.version : 159;
  char text[16];
  if (v >= 200 && v % 10 == 0)
    snprintf(text, sizeof text, "%d.%d", v / 100, v / 10 % 10);
  else
    snprintf(text, sizeof text, "%d.%02d", v / 100, v % 100);
  SetVersion(text);
}

void Km5Meter::SetVersion(const char* text) {
  memset(m_version, ' ', 5);
  m_version[5] = 0;
  memcpy(m_version, text, std::min<size_t>(5, strlen(text)));
}

time_t Km5Meter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }

float Km5Meter::PageValue(int system, int page, int k, time_t t) {
  const int minute = static_cast<int>((t / 60) % 60);
  return 10.0f * static_cast<float>(page) + static_cast<float>(k) + 0.5f * static_cast<float>(system) +
         0.25f * static_cast<float>(minute % 4);
}

float Km5Meter::MeasuredValue(int system, int k, time_t t) { return 100.0f + PageValue(system, 0, k, t); }
float Km5Meter::FlowValue(int system, int k, time_t t) { return 1000.0f + PageValue(system, 0, k, t); }

float Km5Meter::Cell(int cell) {
  switch (cell) {
    case 70: return 20.0f;
    case 75: return 18.0f;
    case 68: case 73: return 5.0f;
    default:
      if (cell >= 114 && cell <= 119) return 20.0f + static_cast<float>(cell - 114);
      if (cell >= 108 && cell <= 113) return 5.0f + static_cast<float>(cell - 108);
      return 0.0f;
  }
}

std::vector<uint8_t> Km5Meter::Status(int system) {
  // Offsets 5..11: system 0 has error bits and mode 1; system 1 a fault flag and mode 7.
  if (system == 0) return {0, 0, 0x09, 1, 0, 0x02, 0};
  if (system == 1) return {0, 0, 0, 7, 0x04, 0, 1};
  return {0, 0, 0, 0, 0, 0, 0};
}

float Km5Meter::RecordValue(int system, int i, time_t t) {
  const struct tm l = LocalTm(t);
  return static_cast<float>(i) * 10.0f + static_cast<float>(l.tm_hour) + 0.5f * static_cast<float>(system);
}

int Km5Meter::Count(int kind) const {
  const int n = kind == kHourly ? m_options.hours : kind == kDaily ? m_options.days : std::max(1, m_options.hours / 2);
  return n + 1;
}

std::vector<Km5Meter::Record> Km5Meter::Records(int kind, int system) const {
  std::vector<Record> out;
  const time_t now = Now();
  if (kind == kHourly) {
    const time_t newest = now / 3600 * 3600;
    for (int k = m_options.hours - 1; k >= 0; --k) out.push_back({newest - 3600 * static_cast<time_t>(k), 0});
  } else if (kind == kDaily) {
    std::vector<Record> back;
    time_t d = LocalMidnight(now);
    for (int k = 0; k < m_options.days; ++k, d = LocalMidnight(d - 1)) back.push_back({d, 0});
    out.assign(back.rbegin(), back.rend());
  } else {
    // Fixed events on the two-hour grid, the newest at least half an hour before the clock's
    // hour; each coded from its place on the grid, so that it reads the same at every clock.
    const int n = Count(kErrors) - 1;
    const int64_t newest = EventPlace(now / 3600 * 3600 - 1800);
    for (int k = 0; k < n; ++k) {
      const int64_t place = newest - (n - 1 - k);
      const uint8_t code = static_cast<uint8_t>(1 + PlaceMod(place - 1 + system, 5));
      out.push_back({static_cast<time_t>(EventTimeOf(place)),
                     static_cast<uint8_t>(PlaceMod(place, 2) == 1 ? code | 0x80 : code)});
    }
  }
  return out;
}

int Km5Meter::SlotOf(int kind, size_t record) const {
  const int slots = Count(kind) + 1;
  return static_cast<int>((static_cast<size_t>(slots - 2) + record) % static_cast<size_t>(slots));
}

std::string Km5Meter::ModelText() const { return m_model == 7 ? "KM5I" : m_options.modelText.substr(0, 4); }

Bytes Km5Meter::ErrorAnswer(const Bytes& request) {
  static const uint8_t kCodes[] = {0xEF, 0xF0, 0xF1, 0xFB};
  Bytes head(request.begin(), request.begin() + 4);
  head.push_back(kCodes[m_errors++ % 4]);
  xorsum::Close(head);
  return head;
}

Bytes Km5Meter::Archive(const Bytes& r, int system) {
  const uint8_t command = r[4];
  const int kind = r[5];
  if (kind != kHourly && kind != kDaily && kind != kErrors) return Bytes();
  const std::vector<Record> records = Records(kind, system);
  if (command == 51) {
    Bytes d(25, 0);
    Put16(d, 1, static_cast<unsigned>(SlotOf(kind, 0)));
    Put16(d, 11, static_cast<unsigned>(SlotOf(kind, records.size() - 1)));
    Put16(d, 21, static_cast<unsigned>(Count(kind)));
    return km5::Reply(r, d);
  }
  if (command == 52) {
    struct tm want = {};
    want.tm_mday = km5::Bcd(r[6]), want.tm_mon = km5::Bcd(r[7]) - 1, want.tm_year = km5::Bcd(r[8]) + 100;
    want.tm_hour = km5::Bcd(r[9]), want.tm_isdst = -1;
    const time_t t = mktime(&want);
    size_t k = 0;
    while (k + 1 < records.size() && records[k].time < t) ++k;
    Bytes d(3, 0);
    Put16(d, 1, static_cast<unsigned>(SlotOf(kind, k)));
    return km5::Reply(r, d);
  }
  const int slot = r[6] | r[7] << 8 | r[8] << 16 | r[9] << 24;
  for (size_t k = 0; k < records.size(); ++k) {
    if (SlotOf(kind, k) != slot) continue;
    if (command == 55) {
      Bytes d(8, 0);
      PutDate(d, 0, records[k].time);
      d[0] = records[k].code;
      return km5::Reply(r, d);
    }
    Bytes d(64, 0);
    PutDate(d, 0, records[k].time);
    for (int i = 1; i <= 14; ++i) PutFloat(d, static_cast<size_t>(8 + 4 * (i - 1)), RecordValue(system, i, records[k].time));
    return km5::Reply(r, d);
  }
  // An empty slot: a record of zeros.
  return km5::Reply(r, Bytes(command == 55 ? 8 : 64, 0));
}

Bytes Km5Meter::Answer(const Bytes& r) {
  const time_t now = Now();
  const int system = km5::SelectorOf(r);
  if (system >= Systems()) return Bytes();
  switch (r[4]) {
    case 0: {
      Bytes d(8, 0);
      d[4] = static_cast<uint8_t>((m_model == 7 ? 6 : m_model) - 1);
      return km5::Reply(r, d);
    }
    case 9: {
      Bytes d(10, 0);
      memcpy(d.data(), m_version, 5);
      const std::string text = ModelText();
      memcpy(d.data() + 6, text.data(), text.size());
      return km5::Reply(r, d);
    }
    case 8: {
      const std::vector<uint8_t> s = Status(system);
      return km5::Reply(r, Bytes(s.begin(), s.end()));
    }
    case 14: {
      Bytes d(4, 0);
      PutFloat(d, 0, Cell(r[5]));
      return km5::Reply(r, d);
    }
    case 44: {
      const int page = r[5];
      if (page > 8) return Bytes();
      if (page == 0) {
        Bytes d(8, 0);
        PutDate(d, 0, now);
        return km5::Reply(r, d);
      }
      Bytes d(24, 0);
      for (int k = 0; k < 6; ++k) PutFloat(d, static_cast<size_t>(4 * k), PageValue(system, page, k, now));
      return km5::Reply(r, d);
    }
    case 123: {
      Bytes d(64, 0);
      for (int k = 0; k < 16; ++k) PutFloat(d, static_cast<size_t>(4 * k), MeasuredValue(system, k, now));
      return km5::Reply(r, d);
    }
    case 95: {
      Bytes d(36, 0);
      for (int k = 0; k < 9; ++k) PutFloat(d, static_cast<size_t>(4 * k), FlowValue(system, k, now));
      return km5::Reply(r, d);
    }
    case 51: case 52: case 65: case 55:
      return Archive(r, system);
    default:
      return Bytes();
  }
}

std::unique_ptr<Make> NewKm5Make() { return std::unique_ptr<Make>(new Km5Make()); }

}  // namespace metersim
