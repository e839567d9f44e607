// VKT-9: Modbus RTU with the meter's own archive functions.
//
// Requests: 03 (holding registers) and 04 (input registers) with start and count, 11
// (slave ID), 41 (archive pages: archive, part mask, page low, page high, count) and 42
// (page of a date: archive, year - 2000, month, day). Answers: the Modbus shapes; 41
// answers archive, the mask of the parts present, the next page, the number of pages and
// each part (common 42 bytes, TS1 and TS2 104 bytes each, little-endian values) followed
// by its CRC-16/CCITT-FALSE, low byte first; 42 answers archive, date and page number.
// Exceptions: 1 unknown function, 2 bad register range, 3 no data in the archive.
//
// Holding registers: 0-1 serial number, 2-9 clock (low bytes), 11-18 subscriber text,
// 138-173 mass-flow limits (big-endian singles), 326 heat-unit flag, 327 report day,
// 363-364 and 424-425 winter and summer schemes. Input registers: 7-27 archive descriptors
// (size, tail, head), 41-117 common current values, 118-241 TS1, 242-365 TS2.
// Archives: 0 hourly (pages 200 + n), 1 daily (50 + n), 3 integral, one per day (80 + n),
// n counting from the oldest record; records are stamped with the start of their hour or day.
#include <cstring>
#include <memory>

#include "standins/metersim/vkt_family.h"

namespace metersim {

namespace {

// Page numbers start at these bases for the oldest record and rise to base + n - 1 for the newest.
// With 24 hourly records the pages are 200 to 223.
const unsigned kHourlyBase = 200, kDailyBase = 50, kIntegralBase = 80;

// Writers of big-endian (current blocks, registers) and little-endian (archive parts) values
// at a position of an answer.
void Be16(Bytes& b, size_t at, uint16_t v) { PutBe16(&b[at], v); }
// The position is a byte offset, not a register number, and nothing checks it: the answer must
// already be long enough for the whole value.
void Be32(Bytes& b, size_t at, uint32_t v) { PutBe32(&b[at], v); }
void BeF(Bytes& b, size_t at, float f) { PutBeFloat(&b[at], f); }
// Writes a split total in 8 bytes: the integer part, then the fraction as a separate float, so a
// large total keeps its small digits.
void BeD(Bytes& b, size_t at, uint32_t i, float frac) { Be32(b, at, i), BeF(b, at + 4, frac); }
void Le16(Bytes& b, size_t at, uint16_t v) { PutLe16(&b[at], v); }
void Le32(Bytes& b, size_t at, uint32_t v) { PutLe32(&b[at], v); }
void LeF(Bytes& b, size_t at, float f) { PutLeFloat(&b[at], f); }

// Uses the process time zone, so every stamp and clock value here follows TZ.
struct tm Local(time_t t) {
  struct tm out = {};
  localtime_r(&t, &out);
  return out;
}

// tm_isdst = -1 makes mktime work out whether summer time holds at midnight, which may differ from
// the state at t on a changeover day.
time_t Midnight(time_t t) {
  struct tm b = Local(t);
  b.tm_hour = b.tm_min = b.tm_sec = 0;
  b.tm_isdst = -1;
  return mktime(&b);
}

}  // namespace

Vkt9Meter::Vkt9Meter(const MeterOptions& options) : m_options(options) {}

time_t Vkt9Meter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }
// Start of the last completed hour: at 12:15:30 the division gives 12:00 and the subtraction
// 11:00, since the running hour has no record yet.
time_t Vkt9Meter::NewestHourly() const { return Now() / 3600 * 3600 - 3600; }
// One second before today's midnight lies in yesterday, whose midnight is then taken. Subtracting
// 86400 instead would miss it after a 23- or 25-hour day.
time_t Vkt9Meter::NewestDaily() const { return Midnight(Midnight(Now()) - 1); }

// Depends on nothing but the system index and the time, so a test can call it with the meter's
// clock and compare with the registers read. Totals grow by the hour, M1 and the temperatures by
// the minute: at minute 15, system 0 has T1 = 6515.
Vkt9System Vkt9Meter::Current(int s, time_t t) {
  const uint32_t hours = static_cast<uint32_t>(t / 3600);
  const int m = static_cast<int>((t / 60) % 60);
  Vkt9System v;
  v.QoInt = 1000 + 100 * s + hours % 100000;
  v.QoFrac = 0.25f;
  v.IM1Int = 20000 + 2 * (hours % 100000) + s;
  v.IM2Int = 19000 + 2 * (hours % 100000) + s;
  v.IQ1Int = 30000 + (hours % 100000);
  v.M1 = 12.5f + s + 0.25f * m;
  v.M2 = 10.25f + s;
  v.M3 = 0.5f;
  v.Q1 = 11.75f + s;
  v.Q2 = 10.5f;
  v.Q3 = 0.25f;
  v.IT1Minutes = (hours % 100000) * 60;
  v.chanState = s == 1 ? 0x1010 : 0;
  v.tsState = s == 0 ? 0x0002 : 0;
  v.T1 = static_cast<int16_t>(6500 + 100 * s + m);
  v.T2 = static_cast<int16_t>(4200 + m);
  v.P1 = static_cast<int16_t>(6000 + 10 * s);
  v.P2 = 4000;
  return v;
}

Vkt9Common Vkt9Meter::Common(time_t t) {
  Vkt9Common c;
  // The same formula as IT1Minutes in Current, so the common block and both system blocks agree.
  c.IT1Minutes = static_cast<uint32_t>((t / 3600) % 100000) * 60;
  c.T3 = -550;
  c.P3 = 1000;
  c.devState = 0x1000;
  c.commonState = 0;
  c.extState = 7;
  return c;
}

// Derives a record from its stamp's local calendar fields, so a page gives the same values however
// often it is read. Example: the hourly record of the 25th, 11:00, system 0, has Qo = 1.5 + 2.75 =
// 4.25 and T1 = 6000 + 110 + 25 = 6135.
Vkt9Record Vkt9Meter::RecordValues(int s, time_t stamp, int archive) {
  const struct tm b = Local(stamp);
  const int day = b.tm_mday;
  Vkt9Record r;
  r.Qo = archive == 3 ? 500.5f + day + s : 1.5f + 0.25f * b.tm_hour + s;
  r.IM1 = archive == 3 ? 9000.25f + day : 20.5f + b.tm_hour + s;
  r.IM2 = archive == 3 ? 8000.25f + day : 19.25f + s;
  r.IQ1 = archive == 3 ? 7000.5f + day : 3.75f + s;
  r.T1 = static_cast<int16_t>(6000 + 10 * b.tm_hour + 100 * s + day);
  r.T2 = static_cast<int16_t>(4000 + b.tm_hour);
  r.P1 = static_cast<uint16_t>(6000 + 10 * s);
  r.IT1Minutes = archive == 0 ? 60 : 1440;
  r.chanState = s == 1 ? 0x0040 : 0;
  r.tsState = s == 0 ? 0x8200 : 0;
  r.T3 = static_cast<int16_t>(500 + b.tm_hour);
  return r;
}

// Fills an image of the whole register space, register r at byte 2 * r, and cuts the requested
// range out of it. Registers not set read as zero. The range must be checked beforehand, as Answer
// does.
Bytes Vkt9Meter::Holding(int first, int count, time_t t) const {
  Bytes regs(2 * 600, 0);
  const uint32_t serial = SerialNumber();
  Be32(regs, 0, serial);
  const struct tm b = Local(t);
  // tm_year counts from 1900, so 2026 is 126 and goes out as 26; tm_mon counts from 0.
  const int clock[] = {b.tm_year - 100, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec};
  for (int i = 0; i < 6; ++i) Be16(regs, 2 * (2 + i), static_cast<uint16_t>(clock[i]));
  char id[17];
  // 9 characters, 6 digits and a space make the 16 characters of 8 registers; the 17th byte is the
  // terminator.
  snprintf(id, sizeof id, "VKT9-OBJ-%06d ", m_options.address);
  // Each register holds two characters with the first in its low byte, so "VK" goes out as K, V.
  for (int r = 0; r < 8; ++r) regs[2 * (11 + r)] = static_cast<uint8_t>(id[2 * r + 1]), regs[2 * (11 + r) + 1] = static_cast<uint8_t>(id[2 * r]);
  BeF(regs, 2 * 138, 25.5f);
  BeF(regs, 2 * 140, 24.5f);
  BeF(regs, 2 * 144, 0.5f);
  BeF(regs, 2 * 146, 0.25f);
  Be16(regs, 2 * 326, m_qUnits);
  Be16(regs, 2 * 327, 1);
  Be16(regs, 2 * 363, 3);
  Be16(regs, 2 * 364, 5);
  Be16(regs, 2 * 424, 1);
  Be16(regs, 2 * 425, 2);
  Be16(regs, 2 * 489, static_cast<uint16_t>(m_options.address));
  return Bytes(regs.begin() + 2 * first, regs.begin() + 2 * (first + count));
}

// Works like Holding, with a 400-register image and the same need for a checked range. Offsets
// inside the blocks are bytes, hence the doubled register numbers.
Bytes Vkt9Meter::Input(int first, int count, time_t t) const {
  Bytes regs(2 * 400, 0);
  // Archive descriptors: size, tail (oldest page), head (newest page).
  const unsigned hours = static_cast<unsigned>(m_options.hours), days = static_cast<unsigned>(m_options.days);
  // The row index is the archive number, so the integral archive must stay in row 3. With 30 days
  // its registers 16 to 18 hold 30, 80 and 109; unused archives show zeros.
  const unsigned descr[7][3] = {{hours, kHourlyBase, kHourlyBase + hours - 1}, {days, kDailyBase, kDailyBase + days - 1},
                                {0, 0, 0}, {days, kIntegralBase, kIntegralBase + days - 1}, {0, 0, 0}, {0, 0, 0},
                                {0, 0, 0}};
  for (int n = 0; n < 7; ++n)
    for (int k = 0; k < 3; ++k) Be16(regs, 2 * (7 + 3 * n + k), static_cast<uint16_t>(descr[n][k]));
  // Common block at register 41.
  const size_t c0 = 2 * 41;
  const Vkt9Common c = Common(t);
  Be32(regs, c0 + 12, c.IT1Minutes);
  // The cast keeps the two's complement pattern: -550 is sent as 0xFDDA.
  Be16(regs, c0 + 20, static_cast<uint16_t>(c.T3));
  Be16(regs, c0 + 22, c.P3);
  Be16(regs, c0 + 26, c.devState);
  Be16(regs, c0 + 28, c.commonState);
  Be16(regs, c0 + 32, m_qUnits);
  Be16(regs, c0 + 126, c.extState);
  for (int s = 0; s < 2; ++s) {
    // Each system block is 124 registers long, so 118 + 124 gives the second start. Byte 194 of a
    // block is register 97 in it: T1 of the first system is register 215.
    const size_t b0 = 2 * static_cast<size_t>(s == 0 ? 118 : 242);
    const Vkt9System v = Current(s, t);
    BeD(regs, b0 + 0, v.QoInt, v.QoFrac);
    BeD(regs, b0 + 16, v.IM1Int, 0.5f);
    BeD(regs, b0 + 24, v.IM2Int, 0.5f);
    BeD(regs, b0 + 72, v.IQ1Int, 0.5f);
    BeF(regs, b0 + 128, v.M1);
    BeF(regs, b0 + 132, v.M2);
    BeF(regs, b0 + 136, v.M3);
    BeF(regs, b0 + 144, v.Q1);
    BeF(regs, b0 + 148, v.Q2);
    BeF(regs, b0 + 152, v.Q3);
    Be32(regs, b0 + 156, v.IT1Minutes);
    Be32(regs, b0 + 188, v.chanState);
    Be16(regs, b0 + 192, v.tsState);
    Be16(regs, b0 + 194, static_cast<uint16_t>(v.T1));
    Be16(regs, b0 + 196, static_cast<uint16_t>(v.T2));
    Be16(regs, b0 + 206, static_cast<uint16_t>(v.P1));
    Be16(regs, b0 + 208, static_cast<uint16_t>(v.P2));
  }
  return Bytes(regs.begin() + 2 * first, regs.begin() + 2 * (first + count));
}

// Turns a page number into its record's stamp and returns -1 for an unknown archive or a page
// outside the stored range. Both the page read and the date search rely on it, so they agree on
// the numbering.
time_t Vkt9Meter::StampOfPage(int archive, unsigned page, time_t t) const {
  (void)t;
  if (archive == 0) {
    const unsigned n = static_cast<unsigned>(m_options.hours);
    if (page < kHourlyBase || page >= kHourlyBase + n) return -1;
    // The newest page has offset 0. With 24 records at 12:15, page 200 lies 23 hours before 11:00,
    // at 12:00 the day before.
    return NewestHourly() - 3600 * static_cast<time_t>(kHourlyBase + n - 1 - page);
  }
  if (archive == 1 || archive == 3) {
    const unsigned base = archive == 1 ? kDailyBase : kIntegralBase;
    const unsigned n = static_cast<unsigned>(m_options.days);
    if (page < base || page >= base + n) return -1;
    time_t d = NewestDaily();
    // Steps back one calendar day at a time through Midnight, so each stamp remains a local
    // midnight across clock changes.
    for (unsigned k = base + n - 1; k > page; --k) d = Midnight(d - 1);
    return d;
  }
  return -1;
}

// Builds the complete answer, frame CRC included. The page must be one StampOfPage accepts; Answer
// tests that first.
Bytes Vkt9Meter::Page(int archive, int mask, unsigned page, time_t t) const {
  const time_t stamp = StampOfPage(archive, page, t);
  const int available = m_dropTS2 ? 0x18 : 0x38;
  // Bit 0x08 is the common part, 0x10 TS1, 0x20 TS2. The answer carries this reduced mask, not the
  // requested one, so the reader knows which parts follow: 0x38 with TS2 dropped becomes 0x18.
  const int present = mask & available;
  Bytes out = {static_cast<uint8_t>(m_options.address), 0x41, static_cast<uint8_t>(archive),
               static_cast<uint8_t>(present), static_cast<uint8_t>((page + 1) & 0xFF),
               static_cast<uint8_t>((page + 1) >> 8), 1};
  const struct tm b = Local(stamp);
  const bool v10 = m_major == 1 && m_minor == 0;
  const bool integral = archive == 3;
  // Takes the part by value because it appends the check to it. A broken part has its two check
  // bytes swapped; the frame CRC is computed later over the result, so it still matches.
  auto addPart = [&](Bytes part, bool broken) {
    const uint16_t crc = CcittCrc(part.data(), part.size());
    part.push_back(static_cast<uint8_t>(crc & 0xFF));
    part.push_back(static_cast<uint8_t>(crc >> 8));
    if (broken) std::swap(part[part.size() - 1], part[part.size() - 2]);
    out.insert(out.end(), part.begin(), part.end());
  };
  if (present & 0x08) {
    Bytes p(42, 0);
    p[0] = static_cast<uint8_t>(b.tm_year - 100), p[1] = static_cast<uint8_t>(b.tm_mon + 1);
    p[2] = static_cast<uint8_t>(b.tm_mday), p[3] = static_cast<uint8_t>(archive == 0 ? b.tm_hour : 0);
    // System 0 serves here because T3, the one value used, does not depend on the system.
    const Vkt9Record r = RecordValues(0, stamp, archive);
    if (integral) {
      Le32(p, 12, 30);  // minutes without power
    } else {
      Le16(p, 8, static_cast<uint16_t>(r.T3));
      Le16(p, 10, 600);     // P3, 1e-3
      Le16(p, 16, 15);      // minutes without power
      Le16(p, 18, 0x1000);  // device state
      Le16(p, 40, 3);       // external state
    }
    // The stamp must equal the record's stamp to the second, or the part keeps its correct check.
    addPart(p, m_broken.count({archive, stamp}) > 0);
  }
  for (int s = 0; s < 2; ++s) {
    // An absent part leaves no gap, so with mask 0x28 TS2 directly follows the common part.
    if (!(present & (s == 0 ? 0x10 : 0x20))) continue;
    Bytes p(104, 0);
    const Vkt9Record r = RecordValues(s, stamp, archive);
    LeF(p, 0, r.Qo);
    LeF(p, 8, r.IM1);
    LeF(p, 12, r.IM2);
    LeF(p, 36, r.IQ1);
    if (integral) {
      // The integral layout has 32-bit minutes where the other archives hold T1 and T2.
      Le32(p, 60, r.IT1Minutes);
      p[93] = m_qUnits;
    } else {
      Le16(p, 60, static_cast<uint16_t>(r.T1));
      Le16(p, 62, static_cast<uint16_t>(r.T2));
      // Firmware 1.0 places these four fields elsewhere and has no heat-unit flag in the part;
      // every other version uses the second set of offsets.
      const size_t p1 = v10 ? 78 : 72, it = v10 ? 84 : 78, chan = v10 ? 88 : 94, ts = v10 ? 92 : 98;
      Le16(p, p1, r.P1);
      Le16(p, it, r.IT1Minutes);
      Le32(p, chan, r.chanState);
      Le16(p, ts, r.tsState);
      if (!v10) p[101] = m_qUnits;
    }
    addPart(p, false);
  }
  AppendModbusCrc(out);
  return out;
}

// The function code returns with its top bit set, as Modbus marks exceptions: 0x41 becomes 0xC1.
Bytes Vkt9Meter::Exception(const Bytes& request, uint8_t code) const {
  Bytes out = {static_cast<uint8_t>(m_options.address), static_cast<uint8_t>(request[1] | 0x80), code};
  AppendModbusCrc(out);
  return out;
}

Bytes Vkt9Meter::ErrorAnswer(const Bytes& request) { return Exception(request, 4); }

// Reads request bytes by fixed position without checking the length, so it needs a whole frame as
// FrameLength measures it.
Bytes Vkt9Meter::Answer(const Bytes& request) {
  const time_t t = Now();
  const uint8_t function = request[1];
  Bytes out = {static_cast<uint8_t>(m_options.address), function};
  switch (function) {
    case 0x03:
    case 0x04: {
      const int first = request[2] << 8 | request[3], count = request[4] << 8 | request[5];
      const int limit = function == 0x03 ? 600 : 400;
      // 125 registers are 250 bytes, which still fit the one-byte length. Start 590 with count 20
      // ends at 610, beyond 600, and gets exception 2.
      if (count < 1 || count > 125 || first + count > limit) return Exception(request, 2);
      const Bytes data = function == 0x03 ? Holding(first, count, t) : Input(first, count, t);
      out.push_back(static_cast<uint8_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
      break;
    }
    case 0x11: {
      // Slave id, run indicator, two reserved bytes, model 9.1, firmware.
      const Bytes data = {0x09, 0xFF, 0x00, 0x00, 9, 1, m_major, m_minor};
      out.push_back(static_cast<uint8_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
      break;
    }
    case 0x41: {
      const int archive = request[2];
      // The page comes low byte first, unlike the register addresses above.
      const unsigned page = static_cast<unsigned>(request[4] | request[5] << 8);
      if (StampOfPage(archive, page, t) < 0) return Exception(request, 3);
      return Page(archive, request[3], page, t);
    }
    case 0x42: {
      const int archive = request[2];
      struct tm want = {};
      want.tm_year = request[3] + 100, want.tm_mon = request[4] - 1, want.tm_mday = request[5], want.tm_isdst = -1;
      const time_t midnight = mktime(&want);
      // The lookup is exact, so a hidden day must be given as its local midnight.
      if (m_hidden.count(midnight)) return Exception(request, 3);
      const unsigned base = archive == 0 ? kHourlyBase : archive == 1 ? kDailyBase : kIntegralBase;
      const unsigned n = static_cast<unsigned>(archive == 0 ? m_options.hours : m_options.days);
      // Must stay ahead of the search, since the choices above treat any other archive number as
      // integral.
      if (archive != 0 && archive != 1 && archive != 3) return Exception(request, 3);
      // Goes from the oldest page up, so an hourly search finds the day's earliest stored hour.
      // With 48 records at 12:15 UTC, 11:00 is page 247 and today's midnight page 236.
      for (unsigned page = base; page < base + n; ++page) {
        const time_t stamp = StampOfPage(archive, page, t);
        // The Midnight comparison decides; on a 23-hour day the 86400-second window alone would
        // reach into the next day.
        if (stamp >= midnight && stamp < midnight + 86400 && Midnight(stamp) == midnight) {
          out.insert(out.end(), {request[2], request[3], request[4], request[5], static_cast<uint8_t>(page & 0xFF),
                                 static_cast<uint8_t>(page >> 8)});
          AppendModbusCrc(out);
          return out;
        }
      }
      return Exception(request, 3);
    }
    default:
      return Exception(request, 1);
  }
  AppendModbusCrc(out);
  return out;
}

// Returns 0 to wait for more bytes, -1 when no request starts here, else the frame length
// including the CRC. Function 06 is framed too, so that Answer can refuse it with exception 1.
int Vkt9Make::FrameLength(const uint8_t* buf, size_t len) const {
  if (len < 2) return 0;
  int n;
  switch (buf[1]) {
    case 0x03: case 0x04: case 0x06: n = 8; break;
    case 0x11: n = 4; break;
    case 0x41: n = 9; break;
    case 0x42: n = 8; break;
    default: return -1;
  }
  if (len < static_cast<size_t>(n)) return 0;
  const uint16_t crc = ModbusCrc16(buf, static_cast<size_t>(n - 2));
  if (buf[n - 2] != (crc & 0xFF) || buf[n - 1] != (crc >> 8)) return -1;  // noise: resynchronise
  return n;
}

// Names a request by function and target: "04.00D7" for input register 215, "41.0.200" for an
// hourly page, "42.0" for a date search, whose date is left out.
std::string Vkt9Make::CommandOf(const Bytes& request) const {
  char name[32];
  switch (request[1]) {
    case 0x03: case 0x04:
      snprintf(name, sizeof name, "%02X.%04X", request[1], request[2] << 8 | request[3]);
      break;
    case 0x41:
      snprintf(name, sizeof name, "41.%d.%d", request[2], request[4] | request[5] << 8);
      break;
    case 0x42:
      snprintf(name, sizeof name, "42.%d", request[2]);
      break;
    default:
      snprintf(name, sizeof name, "%02X", request[1]);
  }
  return name;
}

std::unique_ptr<Meter> Vkt9Make::NewMeter(const MeterOptions& options) const {
  return std::unique_ptr<Meter>(new Vkt9Meter(options));
}

}  // namespace metersim
