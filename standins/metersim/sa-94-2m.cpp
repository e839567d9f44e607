// SA-94 heat meters (sa94sim.h lists the requests and the memory).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standins/metersim/sa94sim.h"
#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"

namespace sa94sim {

using metersim::Bcd;
using metersim::Bytes;

// The exponent gets a byte of its own and the sign moves below it: 12.5f is 41 48 00 00 with
// exponent 0x82, so it becomes 84 48 00 00. The exponent must be at most 253, or its byte wraps.
void PutMeterFloat(uint8_t* p, float value) {
  const uint32_t bits = metersim::FloatBits(value);
  const uint32_t exponent = (bits >> 23) & 0xFF;
  p[0] = static_cast<uint8_t>(exponent == 0 ? 0 : exponent + 2);
  p[1] = static_cast<uint8_t>(((bits >> 24) & 0x80) | ((bits >> 16) & 0x7F));
  p[2] = static_cast<uint8_t>(bits >> 8);
  p[3] = static_cast<uint8_t>(bits);
}

// The second remainder keeps the result in 0..5 for a negative j, which Record passes when the
// clock is set back. j = 5 and j = -1 give 0, j = 6 gives 1003.
float HourlyEnergy(int j) { return (j % 6 + 6) % 6 == 5 ? 0.0f : 1000.0f + 0.5f * static_cast<float>(j); }

// The code follows the place modulo 5 and bit 7 its parity: place 7 gives code 3 with bit 7, 0x83.
uint8_t ErrorByteOf(int64_t time) {
  const int64_t place = metersim::EventPlace(time);
  return static_cast<uint8_t>((metersim::PlaceMod(place, 5) + 1) | (metersim::PlaceMod(place, 2) ? 0x80 : 0));
}

int ErrorCount(int hours) { return hours / 2; }

namespace {

// Firmware texts and record geometry of the firmwares this meter can run.
struct Firmware {
  int id;
  const char* text;  // as the meter sends it, spaces included
  bool extended;
};
const Firmware kFirmwares[] = {
    {3, "M 100 v1.2", false}, {10, "M300 v2", false}, {14, "M451 r3", true},
    {15, "M461 v4.1", true},  {16, "M451-m 5", true}, {17, "M461-m 5", true},
};

// The kinds index the two tables below and must equal (segment - 2) / 2 in Block.
const int kHourly = 0, kDaily = 1, kErrors = 2;
const int kFirstSegment[3] = {2, 4, 6};
const int kFirstBlock[3] = {0, 0, 2};

struct Memory {
  const Firmware* firmware;
  int status = 0xC4;
  // Both count back from the newest record, which is 0, so -1 matches none.
  int gap = -1;
  int future = -1;
};

void Put16(uint8_t* p, unsigned v) { metersim::PutBe16(p, v); }

// Fills bytes 1..3 and leaves byte 0 to the caller.
void PutDate(uint8_t* record, time_t t) {
  const struct tm l = metersim::LocalTm(t);
  record[1] = Bcd(l.tm_mday);
  record[2] = Bcd(l.tm_mon + 1);
  record[3] = Bcd(l.tm_year - 100);
}

// Answer keeps the selection and hands reads to Parameter or Block; Block works out which ring
// records lie in a block, and Record builds each from its number and the clock. No record is
// stored, so its values must follow from those two alone.
class Sa94Meter : public metersim::Meter {
 public:
  Sa94Meter(const metersim::MeterOptions& o, const Memory& memory)
      : m_address(o.address & 0xFFFFF), m_clock(o.clock), m_hours(o.hours), m_days(o.days), m_memory(memory) {}

  Bytes Answer(const Bytes& r) override {
    if (r.empty()) return Bytes();
    // The first request sets the origin even if it selects another meter. This must come before
    // any read, as WrittenSince counts from it.
    if (m_origin < 0) m_origin = Now();
    const uint8_t c = r[0];
    if (c >= 0xC0 && r.size() == 3) {
      const int address = (c & 0x3F) << 14 | (r[1] & 0x7F) << 7 | (r[2] & 0x7F);
      // C4 46 45 gives 4 * 16384 + 70 * 128 + 69 = 74565. Selecting another address deselects this
      // meter.
      m_selected = address == m_address;
      return m_selected ? Bytes{static_cast<uint8_t>(m_memory.status)} : Bytes();
    }
    if (!m_selected) return Bytes();
    if (c == 0x01) {
      m_selected = false;
      return Bytes();
    }
    if (c >= 0x80 && c < 0xA0) return Parameter(c & 0x1F);
    if (c >= 0xA0 && c <= 0xA7 && r.size() == 2) return Block(c & 7, r[1] & 0x7F);
    // The second byte also holds the top three bits of the block: B7 57 3F is segment 2, block 7 *
    // 64 + 63 = 511.
    if (c == 0xB7 && r.size() == 3) return Block((r[1] >> 3) & 7, (r[1] & 7) << 6 | (r[2] & 0x3F));
    return Bytes();
  }
  Bytes ErrorAnswer(const Bytes&) override { return Bytes{0x00}; }

 private:
  time_t Now() const { return m_clock ? m_clock->Now() : time(nullptr); }
  int BlocksPerSegment() const { return m_memory.firmware->extended ? 512 : 128; }
  int RecordSize(int kind) const { return kind == kErrors ? 8 : m_memory.firmware->extended ? 64 : 32; }

  Bytes Parameter(int n) const {
    Bytes out(4, 0);
    const time_t now = Now();
    const struct tm l = metersim::LocalTm(now);
    if (n == 10) {
      out[1] = Bcd(l.tm_hour), out[2] = Bcd(l.tm_min), out[3] = Bcd(l.tm_sec);
      return out;
    }
    if (n == 11) {
      out[1] = Bcd(l.tm_mday), out[2] = Bcd(l.tm_mon + 1), out[3] = Bcd(l.tm_year - 100);
      return out;
    }
    // Values in the meter's units: flows in t/s, temperatures in degrees, energy in MWh,
    // masses in t, operating time in s, pressures in MPa. They move with the clock.
    const float wave = static_cast<float>(now % 600) / 600.0f;
    static const float kBase[16] = {0.001f, 0.0008f, 70.0f, 45.0f, 5.0f, 25.0f, 0.0f, 1000.0f,
                                    500.0f, 400.0f,  0.0f,  0.0f,  7200.0f, 0.0f, 0.6f, 0.3f};
    // The mask keeps n 16..31 inside the table. The additions below test n itself, so those
    // parameters stay at their base value.
    float value = kBase[n & 15];
    if (n >= 2 && n <= 5) value += wave;
    if (n == 7 || n == 8 || n == 9 || n == 12) value += static_cast<float>((now / 3600) % 1000);
    PutMeterFloat(out.data(), value);
    return out;
  }

  Bytes Block(int segment, int block) const {
    // Whatever is not written below reads as erased memory, including blocks beyond the firmware's
    // range.
    Bytes out(128, 0xFF);
    if (block >= BlocksPerSegment()) return out;
    if (segment == 0 && block == 0) {
      std::fill(out.begin(), out.end(), 0);
      std::memcpy(&out[36], kTube1, 3);
      std::memcpy(&out[44], kTube2, 3);
      return out;
    }
    if (segment == 0 && block == 2) {
      std::fill(out.begin(), out.end(), 0);
      const char* text = m_memory.firmware->text;
      std::memcpy(&out[1], text, std::min<size_t>(14, std::strlen(text)));
      return out;
    }
    if (segment < 2 || segment > 7) return out;
    const int kind = (segment - 2) / 2;
    if (block < kFirstBlock[kind]) return out;
    const int written = kind == kHourly ? m_hours : kind == kDaily ? m_days : ErrorCount(m_hours);
    if (written <= 0) return out;
    const int size = RecordSize(kind);
    const int perBlock = 128 / size;
    // Records per segment: firmware 3 holds 128 * 4 = 512 hourly ones, an extended firmware 512 *
    // 2 = 1024.
    const int capacity = (BlocksPerSegment() - kFirstBlock[kind]) * perBlock;
    const int current = (written - 1) / capacity;  // the round of the segment written now
    const bool first = segment == kFirstSegment[kind];
    // Even rounds lie in the first segment of the pair, odd ones in the second; the segment not
    // being written still holds the round before. With 1100 records of 512 a segment, current is
    // 2: segment 2 shows round 2, segment 3 round 1. In round 0 the second segment gets -1 and
    // reads erased.
    const int round = (current % 2 == 0) == first ? current : current - 1;
    if (round < 0) return out;
    for (int k = 0; k < perBlock; ++k) {
      const int j = round * capacity + (block - kFirstBlock[kind]) * perBlock + k;
      // The rest of a partly filled block stays 0xFF.
      if (j >= written) break;
      Record(kind, j, written, &out[static_cast<size_t>(k * size)]);
    }
    return out;
  }

  void Record(int kind, int j, int written, uint8_t* r) const {
    std::memset(r, 0, static_cast<size_t>(RecordSize(kind)));
    const time_t now = Now();
    const int back = written - 1 - j;
    if (kind == kErrors) {
      // Fixed events on the two-hour grid, the newest at least half an hour before the hour.
      const int64_t newest = metersim::EventPlace(metersim::HourStart(now) - 1800);
      // At 09:20 UTC the hour start less 30 minutes is 08:30, so the newest event is that of
      // 07:30; each older record lies one place, two hours, earlier.
      const time_t t = static_cast<time_t>(metersim::EventTimeOf(newest - back));
      r[0] = ErrorByteOf(t);
      PutDate(r, t);
      const struct tm l = metersim::LocalTm(t);
      r[5] = Bcd(l.tm_hour), r[6] = Bcd(l.tm_min), r[7] = Bcd(l.tm_sec);
      return;
    }
    time_t t;
    if (kind == kHourly) {
      // With gap 2, records 0 and 1 keep their hours and record 2 moves to 3 hours back, as do all
      // older ones by one hour, so one hour is skipped without leaving an empty record.
      const int hoursBack = m_memory.gap >= 0 && back >= m_memory.gap ? back + 1 : back;
      t = metersim::HourStart(now) - 3600 - 3600 * static_cast<time_t>(hoursBack);
    } else {
      t = metersim::LocalMidnight(metersim::LocalMidnight(now) - 1) - 86400 * static_cast<time_t>(back);
      // Steps of 86400 s across a summer time change can land at 23:00 or 01:00. Two hours more
      // put both inside the right day before rounding down to midnight.
      t = metersim::LocalMidnight(t + 7200);
    }
    // Only the date and hour change; the values below still follow from the record's number.
    if (back == m_memory.future) t = now + 3 * 86400;
    // A record holds its own values whenever it is read: those of the v-th record the meter
    // has written. The newest at the meter's first request is the (written - 1)-th, and each
    // hour (day) its clock has moved on since, it has written one more; the ring shows the
    // newest `written` of them.
    const int v = j + WrittenSince(kind, now);
    PutDate(r, t);
    r[4] = static_cast<uint8_t>(m_memory.status);
    if (kind == kHourly) r[5] = Bcd(metersim::LocalTm(t).tm_hour);
    // These are the firmwares with 32-byte records. The fields from byte 32 on must stay behind
    // this test, or they would run into the next record or past the block.
    const bool early = m_memory.firmware->id == 3 || m_memory.firmware->id == 10;
    const float energy = kind == kHourly ? HourlyEnergy(v) : HourlyEnergy(v) * 24.0f;
    // Repeats every ten records and stays in 0..9 for negative v: -3 gives 7.
    const int tenth = (v % 10 + 10) % 10;
    const float rise = static_cast<float>(tenth);
    if (kind == kHourly) {
      if (early) Put16(r + 6, 3600);       // operating time, s
      PutMeterFloat(r + 8, 10.0f + rise);  // masses, t
      PutMeterFloat(r + 12, 8.0f + rise);
      Put16(r + 16, static_cast<unsigned>(7000 + 10 * tenth));  // temperatures, hundredths
      Put16(r + 18, 4500);
      Put16(r + 20, 500);
      Put16(r + 22, 1800), Put16(r + 24, 0), Put16(r + 26, 3600);  // times, half hours
      PutMeterFloat(r + 28, energy);
      if (!early) {
        PutMeterFloat(r + 32, 0.6f), PutMeterFloat(r + 36, 0.3f);  // pressures, MPa
        PutMeterFloat(r + 52, 2.0f + rise), PutMeterFloat(r + 56, 3.0f), PutMeterFloat(r + 60, 4.0f);
      }
    } else {
      // A daily record keeps no status byte: this float starts at byte 4 and replaces the one set
      // above.
      PutMeterFloat(r + 4, 50.0f + rise);
      PutMeterFloat(r + 8, 240.0f + rise);
      PutMeterFloat(r + 12, 190.0f);
      Put16(r + 16, 6900), Put16(r + 18, 4400), Put16(r + 20, 510);
      Put16(r + 22, 48), Put16(r + 24, 0), Put16(r + 26, 48);
      PutMeterFloat(r + 28, energy);
      if (!early) {
        PutMeterFloat(r + 32, 0.6f), PutMeterFloat(r + 36, 0.3f);
        PutMeterFloat(r + 52, 48.0f), PutMeterFloat(r + 60, 7.0f);
      }
    }
  }

  // The hourly (daily) records the meter has written since its first request, at `now`.
  int WrittenSince(int kind, int64_t now) const {
    // Whole clock hours, not elapsed time: from 12:20 to 17:05 is 5. A clock set back before the
    // origin gives a negative count.
    if (kind == kHourly) return static_cast<int>((metersim::HourStart(now) - metersim::HourStart(m_origin)) / 3600);
    if (kind == kDaily) {
      const int64_t span = metersim::LocalMidnight(now) - metersim::LocalMidnight(m_origin);
      // Adding half a day rounds a 23-hour or 25-hour day to one: (82800 + 43200) / 86400 = 1.
      return static_cast<int>((span + (span < 0 ? -43200 : 43200)) / 86400);  // whole days, summer time or not
    }
    return 0;
  }

  int m_address;
  // Not owned, so it must outlive the meter; null means the host's time.
  const metersim::Clock* m_clock;
  int m_hours;
  int m_days;
  Memory m_memory;
  bool m_selected = false;
  int64_t m_origin = -1;  // the meter's clock at its first request
};

class Sa94Make : public metersim::Make {
 public:
  std::string Key() const override { return "sa-94-2m"; }
  // Gives the request's length from its first byte, 0 while bytes are still missing and -1 when
  // that byte starts no request: A3 alone gives 0, A3 05 gives 2, 45 gives -1.
  int FrameLength(const uint8_t* buf, size_t len) const override {
    if (len == 0) return 0;
    const uint8_t c = buf[0];
    int need;
    if (c == 0x01 || (c >= 0x80 && c < 0xA0))
      need = 1;
    else if (c >= 0xA0 && c <= 0xA7)
      need = 2;
    else if (c == 0xB7 || c >= 0xC0)
      need = 3;
    else
      return -1;
    return len >= static_cast<size_t>(need) ? need : 0;
  }
  // Requests after a select go to the meter selected last.
  int AddressOf(const Bytes& r) const override {
    // Only a select changes the remembered address, so requests must pass through here in line
    // order. Before the first select the result is -1, and an end request leaves the address as it
    // was.
    if (!r.empty() && r[0] >= 0xC0 && r.size() == 3)
      m_selected = (r[0] & 0x3F) << 14 | (r[1] & 0x7F) << 7 | (r[2] & 0x7F);
    return m_selected;
  }
  // Both read forms of a block give one name: A2 7F and B7 51 3F are read.2.127.
  std::string CommandOf(const Bytes& r) const override {
    char name[24];
    const uint8_t c = r.empty() ? 0 : r[0];
    if (c >= 0xC0)
      return "select";
    else if (c == 0x01)
      return "end";
    else if (c >= 0x80 && c < 0xA0)
      snprintf(name, sizeof name, "param.%d", c & 0x1F);
    else if (c >= 0xA0 && c <= 0xA7 && r.size() == 2)
      snprintf(name, sizeof name, "read.%d.%d", c & 7, r[1] & 0x7F);
    else if (c == 0xB7 && r.size() == 3)
      snprintf(name, sizeof name, "read.%d.%d", (r[1] >> 3) & 7, (r[1] & 7) << 6 | (r[2] & 0x3F));
    else
      return "?";
    return name;
  }
  std::unique_ptr<metersim::Meter> NewMeter(const metersim::MeterOptions& options) const override {
    Memory memory;
    const int id = options.version ? options.version : 15;
    // Index 3 is firmware 15, which an unknown id keeps, so the table's order matters.
    memory.firmware = &kFirmwares[3];
    for (const Firmware& f : kFirmwares)
      if (f.id == id) memory.firmware = &f;
    ParseData(options.data, &memory);
    return std::unique_ptr<metersim::Meter>(new Sa94Meter(options, memory));
  }
  // The answers carry neither a checksum nor an address, so there is nothing to change here or in
  // SetAddress.
  void BreakChecksum(Bytes&) const override {}
  void SetAddress(Bytes&, int) const override {}

 private:
  // Items without "=" and unknown keys are skipped, and a repeated key takes its last value. Base
  // 0 accepts hexadecimal, as in "status=0xC0,gap=2"; a value without digits counts as 0.
  static void ParseData(const std::string& data, Memory* memory) {
    size_t at = 0;
    while (at < data.size()) {
      size_t end = data.find(',', at);
      if (end == std::string::npos) end = data.size();
      const std::string item = data.substr(at, end - at);
      const size_t eq = item.find('=');
      if (eq != std::string::npos) {
        const std::string key = item.substr(0, eq);
        const int value = static_cast<int>(std::strtol(item.c_str() + eq + 1, nullptr, 0));
        if (key == "status") memory->status = value & 0xFF;
        if (key == "gap") memory->gap = value;
        if (key == "future") memory->future = value;
      }
      at = end + 1;
    }
  }

  mutable int m_selected = -1;
};

}  // namespace

}  // namespace sa94sim

namespace metersim {
std::unique_ptr<Make> NewSa94Make() { return std::unique_ptr<Make>(new sa94sim::Sa94Make()); }
}  // namespace metersim
