// MKTS: block frames with CRC-16/KERMIT and a result byte; see mkts.h for what the meter
// answers.
#include "standins/metersim/mkts.h"

#include <cstring>
#include <memory>

#include "common/checksums.h"
#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"

namespace metersim {

namespace {

// Simulates a meter that speaks in frames of whole eight-byte blocks. MktsMake works on raw bytes:
// it finds a frame, names its command for the fault rules and spoils answers. MktsMeter takes an
// accepted frame in Answer, lets Data build the payload for the function, and Frame adds the head
// and the CRC. No readings are stored: current values follow from the clock, and archive records
// from the system and their own time, so a record reads the same whenever it is asked for.
const uint8_t kSubcode = 0x60;



// Nine bytes go around the data: four of address, the block count, the function, the result and
// two of CRC; without a result, eight. The sum is rounded up to whole blocks: 82 bytes of data
// make 91, so 12 blocks.
int Blocks(size_t data, bool subcode) { return static_cast<int>((data + 9 - (subcode ? 0 : 1) + 7) / 8); }

// Low byte first, over all bytes but the last two. It must run after any other change to the
// frame.
void SetCrc(Bytes& f) {
  const uint16_t crc = Crc16Reflected(f.data(), f.size() - 2, kKermitPolynomial, 0);
  f[f.size() - 2] = crc & 0xFF;
  f[f.size() - 1] = crc >> 8;
}

// An answer frame to `request` carrying `data`, with `blocks` blocks (0: what it needs).
Bytes Frame(const Bytes& request, int result, const Bytes& data, int blocks = 0) {
  // A negative result means the answer has no result byte and the data starts one byte earlier.
  const bool subcode = result >= 0;
  if (blocks == 0) blocks = Blocks(data.size(), subcode);
  Bytes f(static_cast<size_t>(8 * blocks), 0);
  std::copy(request.begin(), request.begin() + 4, f.begin());
  f[4] = static_cast<uint8_t>(blocks);
  // Bit 7 marks the frame as an answer to that function.
  f[5] = static_cast<uint8_t>(request[5] | 0x80);
  size_t at = 6;
  if (subcode) f[at++] = static_cast<uint8_t>(result);
  // Stops short of the two CRC bytes, so data too long for a given block count is cut; unused room
  // stays zero.
  for (size_t i = 0; i < data.size() && at + 2 < f.size(); ++i) f[at++] = data[i];
  SetCrc(f);
  return f;
}

// Holds no state. Apart from BreakChecksum, the spoiling methods renew the CRC, so that only the
// intended field is wrong.
class MktsMake : public Make {
 public:
  std::string Key() const override { return "mkts"; }
  int FrameLength(const uint8_t* buf, size_t len) const override {
    // The block count is the fifth byte, so the size is unknown until then; 0 asks for more bytes.
    if (len < 5) return 0;
    // At least one block and at most 32, which is 256 bytes.
    if (buf[4] == 0 || buf[4] > 32) return -1;
    const size_t size = 8u * buf[4];
    if (len < size) return 0;
    const uint16_t crc = Crc16Reflected(buf, size - 2, kKermitPolynomial, 0);
    if (buf[size - 2] != (crc & 0xFF) || buf[size - 1] != (crc >> 8)) return -1;  // noise: resynchronise
    return static_cast<int>(size);
  }
  int AddressOf(const Bytes& r) const override {
    const uint32_t a = r[0] | (r[1] << 8) | (r[2] << 16) | (static_cast<uint32_t>(r[3]) << 24);
    // The address is four bytes, low byte first; values above 255 are reported as -1.
    return a > 255 ? -1 : static_cast<int>(a);
  }
  // "49" (function), "35.1" (archive record of kind 1), "34.0" (event journal header).
  std::string CommandOf(const Bytes& r) const override {
    char buf[16];
    // The kind is at byte 8, which a one-block frame does not have; such a frame gets the bare
    // function.
    if ((r[5] == 0x34 || r[5] == 0x35) && r.size() > 8)
      snprintf(buf, sizeof buf, "%02X.%u", r[5], r[8]);
    else
      snprintf(buf, sizeof buf, "%02X", r[5]);
    return buf;
  }
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override {
    return std::unique_ptr<Meter>(new MktsMeter(options));
  }
  void BreakChecksum(Bytes& a) const override {
    // XOR with a non-zero value is certain to change the byte.
    if (!a.empty()) a.back() ^= 0x5A;
  }
  void SetAddress(Bytes& a, int address) const override {
    if (a.size() < 8) return;
    for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(address >> (8 * i));
    SetCrc(a);
  }
  void FewerBlocks(Bytes& a) const override {
    // Needs three blocks, so at least two remain. The old CRC goes with the dropped block and the
    // new one overwrites the last two data bytes left.
    if (a.size() < 24) return;
    a.resize(a.size() - 8);
    a[4] = static_cast<uint8_t>(a.size() / 8);
    SetCrc(a);
  }
  void WrongFunction(Bytes& a) const override {
    if (a.size() < 8) return;
    // The next function number with bit 7 kept, so it still looks like an answer: 0xC9 becomes
    // 0xCA.
    a[5] = static_cast<uint8_t>((a[5] + 1) | 0x80);
    SetCrc(a);
  }
};

}  // namespace

// Fields run from year to second downwards, so later times give larger numbers. Six bits of year
// reach from 2000 to 2063.
uint32_t MktsPacked(time_t t) {
  const struct tm b = LocalTm(t);
  return (static_cast<uint32_t>(b.tm_year - 100) << 26) | (static_cast<uint32_t>(b.tm_mon + 1) << 22) |
         (static_cast<uint32_t>(b.tm_mday) << 17) | (static_cast<uint32_t>(b.tm_hour) << 12) |
         (static_cast<uint32_t>(b.tm_min) << 6) | static_cast<uint32_t>(b.tm_sec);
}

// Two systems unless the options give a positive number.
MktsMeter::MktsMeter(const MeterOptions& options)
    : m_options(options), m_systems(options.systems > 0 ? options.systems : 2) {}

time_t MktsMeter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }

MktsChannel MktsMeter::Channel(int s, int k, time_t t) {
  const float m = static_cast<float>((t / 60) % 60);
  // Q1 Q2 Q3 T1 T2 T3' P1 P2 P3 T3 - M1 M2 M3 - - (the 16 channels of the current answer)
  static const float kBase[16] = {12.5f, 11.25f, 0.5f, 70.5f, 45.25f, 5.0f, 0.65f, 0.45f, 0.3f, 8.5f,
                                  0.0f,  12.0f,  11.0f, 0.25f, 0.0f, 0.0f};
  // T1 gains a quarter for each minute of the hour: at 12:15 it is 70.5 + 3.75 = 74.25. Q1 and M1
  // differ by system.
  MktsChannel c = {0, kBase[k] + (k == 3 ? m / 4 : 0.0f) + (k == 0 || k == 11 ? static_cast<float>(s) : 0.0f)};
  // System 2 alone reports non-zero statuses, and its values are still filled in.
  if (s == 2 && k == 4) c.status = 53;
  if (s == 2 && k == 6) c.status = 52;
  if (s == 2 && k == 2) c.status = 255;
  return c;
}

float MktsMeter::IntegralWhole(int s, int k, time_t t) {
  // Grows by one each hour until the hour count wraps at 1000.
  return static_cast<float>(1000 * (k + 1) + 100 * s) + static_cast<float>((t / 3600) % 1000);
}
float MktsMeter::IntegralPart(int s, int k) { return 0.25f + 0.125f * static_cast<float>((k + s) % 3); }
int32_t MktsMeter::OperatingSeconds(int s, time_t t) { return static_cast<int32_t>(7199 + 3600 * s + (t % 86400)); }

uint16_t MktsMeter::ArchT1(int s, time_t stamp) {
  // Hundredths with 100 added first: system 1 at 14:00 gives (100 + 60 + 1 + 14) * 100 = 17500,
  // meaning 75.
  return static_cast<uint16_t>((100 + 60 + s + LocalTm(stamp).tm_hour) * 100);
}

// The hour before the current full one: at 12:15 this is 11:00.
time_t MktsMeter::NewestHourly() const { return Now() / 3600 * 3600 - 3600; }
// One second before today's midnight falls in yesterday whatever the length of that day.
time_t MktsMeter::NewestDaily() const { return LocalMidnight(LocalMidnight(Now()) - 1); }
time_t MktsMeter::NewestEvent() const {
  // Turning the time into a place and back puts it on the event grid; at 12:15 it starts from
  // 11:30.
  return static_cast<time_t>(EventTimeOf(EventPlace(Now() / 3600 * 3600 - 1800)));
}
int MktsMeter::HourlyCount() const { return std::min(m_options.hours, static_cast<int>(kHourlyCapacity)); }
int MktsMeter::DailyCount() const { return std::min(m_options.days, static_cast<int>(kDailyCapacity)); }
// One event per two hours of archive, never fewer than one: 30 hours ask for 15, within the
// capacity.
int MktsMeter::EventCount() const { return std::min(std::max(m_options.hours / 2, 1), static_cast<int>(kEventCapacity)); }

Bytes MktsMeter::Memory(int system, int address, int count) const {
  // The parameter memory of each system: pipe diameters (16-bit) at 16, 28 and 40, mass-flow
  // limits (floats) at 66 (M1 min), 74 (M1 max), 98 (M2 min), 106 (M2 max); the system count
  // at 0x019A.
  Bytes mem(0x200, 0);
  PutBe16(&mem[16], static_cast<uint16_t>(50 + 10 * system));
  PutBe16(&mem[28], static_cast<uint16_t>(40 + 10 * system));
  PutBe16(&mem[40], 25);
  PutBeFloat(&mem[66], 0.5f);
  PutBeFloat(&mem[74], 25.5f + static_cast<float>(system));
  PutBeFloat(&mem[98], 0.25f);
  PutBeFloat(&mem[106], 20.75f);
  mem[0x019A] = static_cast<uint8_t>(m_systems);
  Bytes out;
  // Bytes past the end of the memory read as zero.
  for (int i = 0; i < count; ++i) out.push_back(address + i < static_cast<int>(mem.size()) ? mem[address + i] : 0);
  return out;
}

Bytes MktsMeter::Header(int kind) const {
  const int capacity = kind == 1 ? kHourlyCapacity : kind == 2 ? kDailyCapacity : kEventCapacity;
  const int count = kind == 1 ? HourlyCount() : kind == 2 ? DailyCount() : EventCount();
  Bytes h(15, 0);
  PutBe16(&h[2], static_cast<uint16_t>(capacity));
  PutBe16(&h[4], static_cast<uint16_t>(count));
  // The oldest slot, counted back from the newest around the ring. With the newest at 3, two
  // records start at 2 and five at the last slot.
  PutBe16(&h[6], static_cast<uint16_t>((kNewestIndex - count + 1 + capacity) % capacity));
  PutBe16(&h[8], kNewestIndex);
  h[10] = 1;
  return h;
}

Bytes MktsMeter::Record(int s, int kind, int index) const {
  const int capacity = kind == 1 ? kHourlyCapacity : kind == 2 ? kDailyCapacity : kEventCapacity;
  const int count = kind == 1 ? HourlyCount() : kind == 2 ? DailyCount() : EventCount();
  // The second remainder is needed because C++ gives a negative one for an index above the newest.
  // The slot just after the newest has age capacity - 1, the oldest place in the ring.
  const int age = ((kNewestIndex - index) % capacity + capacity) % capacity;
  if (kind == 0) {
    Bytes e(15, 0);
    if (age >= count) return e;
    // A fixed event: its time on the two-hour grid, its code and state from its place there.
    const int64_t place = EventPlace(NewestEvent()) - age;
    PutBe32(&e[7], MktsPacked(static_cast<time_t>(EventTimeOf(place))));
    static const uint8_t kCode[3] = {43, 42, 40}, kState[3] = {1, 5, 1};
    e[11] = kCode[PlaceMod(place, 3)];
    e[12] = kState[PlaceMod(place, 3)];
    return e;
  }
  Bytes r(163, 0);
  // The age has already been wrapped, so an index beyond the ring needs its own check.
  if (age >= count || index >= capacity) return r;  // an empty slot: state 0
  time_t stamp;
  if (kind == 1) {
    stamp = NewestHourly() - 3600L * age;
  } else {
    stamp = NewestDaily();
    // Steps through local midnights, since a day with a clock change is not 86400 seconds long.
    for (int i = 0; i < age; ++i) stamp = LocalMidnight(stamp - 1);
  }
  PutBe32(&r[11], MktsPacked(stamp));
  PutBe16(&r[15], 1);
  const size_t v = 47;
  PutBeFloat(&r[v + 0], ArchIE1(s, stamp));
  PutBeFloat(&r[v + 4], 20.5f + s);   // IM1
  PutBeFloat(&r[v + 8], 19.25f);      // IM2
  PutBeFloat(&r[v + 12], 0.5f);       // IM3
  PutBeFloat(&r[v + 28], 3.75f + s);  // IQ1
  PutBeFloat(&r[v + 32], 3.5f);       // IQ2
  PutBeFloat(&r[v + 36], 0.125f);     // IQ3
  PutBe32(&r[v + 40], ArchIT1(stamp));
  PutBe32(&r[v + 56], 1800);  // two counters of seconds
  PutBe32(&r[v + 68], 5400);
  PutBe16(&r[v + 80], ArchT1(s, stamp));
  PutBe16(&r[v + 82], static_cast<uint16_t>((100 + 42) * 100));  // T2 42
  PutBe16(&r[v + 92], ArchP1(s));
  // Pressures are in thousandths with 1 added first, so 0.4 is 1400.
  PutBe16(&r[v + 94], 1400);                                      // P2 0.4
  PutBe16(&r[v + 96], 1300);                                      // P3 0.3
  PutBe16(&r[v + 98], static_cast<uint16_t>((100 + 5) * 100));    // T3 5
  // Channel statuses: system 2's T3 reports 14 (kept good), its P2 a fault.
  if (s == 2) {
    r[39] = 14;
    r[35] = 0x10;
  }
  return r;
}

Bytes MktsMeter::Data(const Bytes& q, bool* known) {
  *known = true;
  const uint8_t fn = q[5];
  const uint8_t* d = q.data() + 7;  // after the sub-code
  const time_t now = Now();
  switch (fn) {
    case 0x01: {
      Bytes id(51, 0);
      id[1] = 14;
      id[2] = 3;
      memcpy(&id[4], "MKTS2", 5);
      return id;
    }
    case 0x2D: {
      // The answer repeats system, address and count from the request before the memory bytes.
      Bytes out(d, d + 4);
      const Bytes mem = Memory(d[0], d[1] | (d[2] << 8), d[3]);
      out.insert(out.end(), mem.begin(), mem.end());
      return out;
    }
    case 0x2E:
      return Bytes{d[0], static_cast<uint8_t>(Calculating(d[0]) ? 1 : 0)};
    case 0x47: {
      const struct tm b = LocalTm(now);
      Bytes c(27, 0);
      c[0] = static_cast<uint8_t>(b.tm_year - 100);
      c[1] = static_cast<uint8_t>(b.tm_mon + 1);
      c[2] = static_cast<uint8_t>(b.tm_mday);
      c[3] = static_cast<uint8_t>(b.tm_hour);
      c[4] = static_cast<uint8_t>(b.tm_min);
      c[5] = static_cast<uint8_t>(b.tm_sec);
      return c;
    }
    case 0x49: {
      // Two bytes of head and 16 channels of five bytes, a status and a float each.
      Bytes c(82, 0);
      c[0] = d[0];
      c[1] = 16;
      for (int k = 0; k < 16; ++k) {
        const MktsChannel ch = Channel(d[0], k, now);
        c[2 + 5 * k] = ch.status;
        PutBeFloat(&c[3 + 5 * k], ch.value);
      }
      return c;
    }
    case 0x4B: {
      Bytes c(124, 0);
      c[0] = d[0];
      c[1] = 0x3F;
      c[2] = 10;
      c[3] = 8;
      for (int k = 0; k < 10; ++k) {
        // Each total is sent as two floats, whole part and fraction, to be added by the reader.
        PutBeFloat(&c[4 + 8 * k], IntegralWhole(d[0], k, now));
        PutBeFloat(&c[8 + 8 * k], IntegralPart(d[0], k));
      }
      // The counters follow the ten totals, at 4 + 10 * 8 = 84. The first is the operating time;
      // the other seven hold their own number.
      PutBe32(&c[84], static_cast<uint32_t>(OperatingSeconds(d[0], now)));
      for (int k = 1; k < 8; ++k) PutBe32(&c[84 + 4 * k], static_cast<uint32_t>(k));
      return c;
    }
    case 0x34:
      return Header(d[1]);
    case 0x35:
      // The index arrives low byte first, although the numbers in answers go high byte first.
      return Record(d[0], d[1], d[2] | (d[3] << 8));
  }
  *known = false;
  return Bytes();
}

Bytes MktsMeter::Answer(const Bytes& q) {
  // Function 0 is answered before the sub-code check, with a single block that has no result byte.
  if (q[5] == 0x00) return Frame(q, -1, Bytes());
  if (q.size() < 8 || q[6] != kSubcode) return ErrorAnswer(q);
  bool known;
  const Bytes data = Data(q, &known);
  if (!known) return ErrorAnswer(q);
  // Systems count from 1. Identification (0x01) and clock (0x47) concern the whole meter, so byte
  // 7 is not checked for them.
  if (q[5] != 0x01 && q[5] != 0x47 && (q[7] < 1 || q[7] > m_systems)) return ErrorAnswer(q);
  return Frame(q, 0x00, data);
}

// The meter's refusal: result byte 0x01 and no data.
Bytes MktsMeter::ErrorAnswer(const Bytes& q) { return Frame(q, 0x01, Bytes()); }

std::unique_ptr<Make> NewMktsMake() { return std::unique_ptr<Make>(new MktsMake()); }

}  // namespace metersim
