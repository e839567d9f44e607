/*
 * Simulates heat meters that answer 14-byte requests out of memory worked out from the clock, so
 * no readings or archives are stored. Answer takes the time once, picks a memory image, the clock
 * or an archive record by the command letter, and closes the frame with its sum. Current and
 * Integrals are pure functions of system and time; RecordValues scales them for Record, while Ram
 * and Eeprom lay them out directly. Archive records are found by ring number: RecordNumber turns a
 * stamp into a number and RecordNumberStamp turns it back if the record is still in the window.
 * EskoMake recognises requests, names them and alters finished answers.
 */
#include "standins/metersim/esko_family.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"

namespace metersim {

namespace {

const time_t kEpoch = 1577836800;  // 2020-01-01 00:00 UTC: totals count from here
const unsigned kHourRing = 1504;   // hourly pages 0x220 .. 0x7FF (addresses stay 16-bit)
const unsigned kDayRing = 480;     // daily pages 0x20 .. 0x1FF
const unsigned kHourPage = 0x220;
const unsigned kDayPage = 0x20;
const double kPi = 3.14159265358979323846;


// Values move in steps of 1/64, which singles hold exactly.
float Q(double v) { return static_cast<float>(std::round(v * 64.0) / 64.0); }


// Writes five BCD bytes, year to minute, in local time; the year is counted from 2000, so 2024 is
// stored as 0x24.
void PutStamp(uint8_t* p, time_t t) {
  struct tm d;
  localtime_r(&t, &d);
  p[0] = Bcd(d.tm_year - 100);
  p[1] = Bcd(d.tm_mon + 1);
  p[2] = Bcd(d.tm_mday);
  p[3] = Bcd(d.tm_hour);
  p[4] = Bcd(d.tm_min);
}

// tm_isdst 0 makes mktime read the fields as standard time, and mktime also carries fields that
// are out of range into the next larger one.
time_t LocalOf(int year, int month, int day, int hour) {
  struct tm d = {};
  d.tm_year = year - 1900;
  d.tm_mon = month - 1;
  d.tm_mday = day;
  d.tm_hour = hour;
  d.tm_isdst = 0;
  return mktime(&d);
}

time_t StartOfHour(time_t t) {
  struct tm d;
  localtime_r(&t, &d);
  d.tm_min = d.tm_sec = 0;
  d.tm_isdst = 0;
  return mktime(&d);
}

// Steps back by calendar date, not by 86400 seconds: mktime turns a zero or negative tm_mday into
// a day of an earlier month.
time_t Midnight(time_t t, int daysBack = 0) {
  struct tm d;
  localtime_r(&t, &d);
  d.tm_hour = d.tm_min = d.tm_sec = 0;
  d.tm_mday -= daysBack;
  d.tm_isdst = 0;
  return mktime(&d);
}

// Days since 1970 of the local date of `t`: the daily record numbering.
long DayIndex(time_t t) {
  struct tm d;
  localtime_r(&t, &d);
  d.tm_hour = d.tm_min = d.tm_sec = 0;
  // timegm reads the local date as if it were UTC, so the division is exact and neighbouring dates
  // differ by one even when a local day is not 24 hours long.
  return static_cast<long>(timegm(&d) / 86400);
}

// The C++ remainder keeps the sign of v, so the ring is added and reduced once more: -1 in a ring
// of 480 gives 479.
unsigned Mod(long v, unsigned ring) {
  const long r = static_cast<long>(ring);
  return static_cast<unsigned>(((v % r) + r) % r);
}

// Starts an answer from the request's first five bytes and sets bit 7 of the letter, so 'R' (0x52)
// becomes 0xD2. Both the request and length must be at least five bytes.
Bytes Frame(const Bytes& request, size_t length) {
  Bytes a(length, 0);
  for (int i = 0; i < 5; ++i) a[i] = request[i];
  a[2] = static_cast<uint8_t>(request[2] | 0x80);
  return a;
}

// Must come after the last change to the answer, since the sum covers every byte but the final
// one, which it fills.
void Seal(Bytes& answer) { answer.back() = EskoSum(answer.data(), answer.size() - 1); }

}  // namespace

uint8_t EskoSum(const uint8_t* data, size_t len) { return Sum8(data, len); }

// The table is kept by reference and must outlive the meter.
EskoMeter::EskoMeter(const EskoTable& table, const MeterOptions& options) : m_table(table), m_options(options) {}

time_t EskoMeter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }

uint32_t EskoMeter::SerialNumber() const { return m_table.serialBase + static_cast<uint32_t>(m_options.address); }

// Temperature swings over 900 seconds and flow over 600. With t % 900 = 225 the wave is 1, so
// system 0 shows T1 = 75 and T2 = 55.
EskoCurrent EskoMeter::Current(int s, time_t t) {
  EskoCurrent c;
  const double wave = sin(2 * kPi * static_cast<double>(t % 900) / 900.0);
  const double flow = sin(2 * kPi * static_cast<double>(t % 600) / 600.0);
  c.status = s == 1 ? 0x30 : 0;
  c.T1 = Q(70 + 2 * s + 5 * wave);
  c.T2 = Q(c.T1 - 20);
  c.T3 = Q(5 + s);
  c.P1 = Q(0.6 + 0.05 * s);
  c.P2 = Q(0.4);
  c.P3 = Q(1.0);
  c.Q1 = Q(12.5 + s + 2 * flow);
  c.Q2 = Q(c.Q1 - 0.5);
  c.M1 = Q(c.Q1 * 0.98);
  c.M2 = Q(c.Q2 * 0.98);
  return c;
}

float EskoMeter::Ta(time_t t) { return Q(5 + 3 * sin(2 * kPi * static_cast<double>(t % 86400) / 86400.0)); }

EskoIntegrals EskoMeter::Integrals(int s, time_t t) {
  // Before the epoch the elapsed time is held at zero, as the unsigned difference would otherwise
  // wrap to a huge total.
  const uint64_t dt = t > kEpoch ? static_cast<uint64_t>(t - kEpoch) : 0;
  const uint64_t k = static_cast<uint64_t>(s);
  EskoIntegrals i;
  // Multiplying before dividing lets the totals grow within the hour. One hour adds 50000000 here,
  // which is 0.05 Gcal.
  i.IE1 = 1234500000000ULL + k * 100000000000ULL + dt * 50000000ULL / 3600;
  i.IM1 = 56789000000ULL + k * 1000000000ULL + dt * 1200000ULL / 3600;
  i.IM2 = 50000000000ULL + k * 1000000000ULL + dt * 1100000ULL / 3600;
  i.IM3 = 0;
  i.IQ1 = 57000000000ULL + dt * 1250000ULL / 3600;
  i.IQ2 = 51000000000ULL + dt * 1150000ULL / 3600;
  // Hundredths of an hour: 3600 seconds give 100.
  i.IT1 = static_cast<uint32_t>(dt / 36);
  i.Tp = static_cast<uint32_t>(dt / 36 + 12345);
  return i;
}

// Scales the rounded values of Current, not the raw formulas, so a record matches what the working
// memory shows at its stamp. System 0 has P1 = 0.6, rounded to 38/64 = 0.59375, and is stored as
// 59.
EskoRecordValues EskoMeter::RecordValues(int s, time_t stamp) {
  const EskoCurrent c = Current(s, stamp);
  EskoRecordValues r;
  r.T1 = static_cast<uint16_t>(std::lround(c.T1 * 256));
  r.T2 = static_cast<uint16_t>(std::lround(c.T2 * 256));
  // T3 is taken from system 0 whatever s is, because a record has a single T3 field.
  r.T3 = static_cast<uint16_t>(std::lround(Current(0, stamp).T3 * 256));
  r.Ta = static_cast<uint16_t>(std::lround(Ta(stamp) * 256));
  r.P1 = static_cast<uint8_t>(std::lround(c.P1 * 100));
  r.P2 = static_cast<uint8_t>(std::lround(c.P2 * 100));
  r.P3 = static_cast<uint8_t>(std::lround(c.P3 * 100));
  r.status = c.status;
  r.totals = Integrals(s, stamp);
  r.Tmin = 0;
  r.Tmax = 0;
  r.Tdt = 0;
  r.Tf = 25;
  return r;
}

const EskoConfiguration& EskoMeter::Configuration() {
  static const EskoConfiguration kConfig = {
      {0, 1, 2}, {0, 1, 2}, 7,
      {1000, 123, 250}, {500, 0, 250},
      {40, 20, 10}, {20, 40, 10},
      {120, 120, 100}, {100, 50, 100},
      {50, 32, 80}, {40, 25, 80}};
  return kConfig;
}

time_t EskoMeter::NewestHourly(time_t t) const { return StartOfHour(t); }
// The newest record counts as one of the window, hence hours - 1: with 24 hours the oldest lies 23
// hours back.
time_t EskoMeter::OldestHourly(time_t t) const { return NewestHourly(t) - 3600L * (m_options.hours - 1); }
time_t EskoMeter::NewestDaily(time_t t) const { return Midnight(t); }
time_t EskoMeter::OldestDaily(time_t t) const { return Midnight(t, m_options.days - 1); }

unsigned EskoMeter::RecordNumber(time_t stamp, bool daily) const {
  return daily ? Mod(DayIndex(stamp), kDayRing) : Mod(static_cast<long>((stamp - kEpoch) / 3600), kHourRing);
}

// The inverse of RecordNumber, for records in the window at time t; 0 means the number holds none.
// The distance back from the newest is taken round the ring: newest 2 and number 1503 give
// Mod(-1501, 1504) = 3, three hours back.
time_t EskoMeter::RecordNumberStamp(unsigned number, bool daily, time_t t) const {
  if (daily) {
    const time_t newest = NewestDaily(t);
    const unsigned back = Mod(static_cast<long>(RecordNumber(newest, true)) - static_cast<long>(number), kDayRing);
    return back < static_cast<unsigned>(m_options.days) ? Midnight(newest, static_cast<int>(back)) : 0;
  }
  const time_t newest = NewestHourly(t);
  const unsigned back = Mod(static_cast<long>(RecordNumber(newest, false)) - static_cast<long>(number), kHourRing);
  return back < static_cast<unsigned>(m_options.hours) ? newest - 3600L * back : 0;
}

// Hourly and daily records share one layout, so the flag is ignored. Bytes not written stay zero.
Bytes EskoMeter::Record(time_t stamp, bool) const {
  Bytes r(256, 0);
  PutStamp(&r[0], stamp);
  const EskoRecordValues common = RecordValues(0, stamp);
  PutBe16(&r[10], common.T3);
  r[12] = common.P3;
  PutBe16(&r[13], common.Ta);
  PutBcd(&r[15], common.totals.Tp, 4);
  for (int s = 0; s < m_table.systems; ++s) {
    const EskoRecordValues v = RecordValues(s, stamp);
    // Blocks of 76 bytes from byte 27: a third system ends at byte 254, just inside the 256-byte
    // record.
    uint8_t* b = &r[27 + 76 * s];
    PutBcd(b + 0, v.totals.IE1, 7);
    PutBcd(b + 7, v.totals.IM1, 7);
    PutBcd(b + 14, v.totals.IM2, 7);
    PutBcd(b + 21, v.totals.IM3, 7);
    PutBcd(b + 28, v.totals.IQ1, 7);
    PutBcd(b + 35, v.totals.IQ2, 7);
    PutBe16(b + 49, v.T1);
    PutBe16(b + 51, v.T2);
    b[53] = v.P1;
    b[54] = v.P2;
    PutBcd(b + 55, v.totals.IT1, 4);
    PutBcd(b + 59, v.Tmin, 4);
    PutBcd(b + 63, v.Tmax, 4);
    PutBcd(b + 67, v.Tdt, 4);
    PutBcd(b + 71, v.Tf, 4);
    b[75] = v.status;
  }
  return r;
}

// Pages outside both rings, and pages whose record is outside the window, read as zeros.
Bytes EskoMeter::Page(unsigned page, time_t t) const {
  time_t stamp = 0;
  bool daily = false;
  if (page >= kHourPage && page < kHourPage + kHourRing) {
    stamp = RecordNumberStamp(page - kHourPage, false, t);
  } else if (page >= kDayPage && page < kDayPage + kDayRing) {
    stamp = RecordNumberStamp(page - kDayPage, true, t);
    daily = true;
  }
  return stamp ? Record(stamp, daily) : Bytes(256, 0);
}

// Builds the whole parameter memory for each read and cuts eight bytes from it, so a new field
// needs only its place in the image.
Bytes EskoMeter::Eeprom(unsigned address, time_t t) const {
  Bytes m(0x300, 0);
  char serial[16];
  // The remainder keeps the text at eight digits, which are copied without the terminator; serial
  // base 10600000 with address 5 gives "10600005".
  snprintf(serial, sizeof serial, "%08u", SerialNumber() % 100000000u);
  memcpy(&m[0x0000], serial, 8);
  m[0x0010] = 96;
  m[0x0011] = static_cast<uint8_t>(m_options.address);
  m[0x0012] = m_table.statVersion;
  PutBcd(&m[0x0013], 123, 3);  // operating-time offset, hours
  const EskoConfiguration& c = Configuration();
  const int n = m_table.systems;
  for (int s = 0; s < n; ++s) {
    m[0x50 + s] = c.konturType[s];
    m[0x53 + s] = c.modif[s];
    m[0x65 + 2 * s] = c.min1[s];
    m[0x66 + 2 * s] = c.min2[s];
    m[0x6B + 2 * s] = c.max1[s];
    m[0x6C + 2 * s] = c.max2[s];
    // Each system has four bytes, range1 then range2, at 0x81, 0x85 and 0x89.
    const unsigned range = s < 2 ? 0x81 + 4 * s : 0x89;
    PutBe16(&m[range], c.range1[s]);
    PutBe16(&m[range + 2], c.range2[s]);
    const unsigned dn = s < 2 ? 0xA8 + 4 * s : 0xB0;
    PutBe16(&m[dn], c.dn1[s]);
    PutBe16(&m[dn + 2], c.dn2[s]);
  }
  // Keeps the bits of existing systems only: 7 becomes 3 on a meter with two systems.
  m[0x56] = static_cast<uint8_t>(c.kontOn & ((1 << n) - 1));
  const size_t fw = strlen(m_table.firmware);
  memcpy(&m[0x00D8], m_table.firmware, fw < 4 ? fw : 4);
  PutStamp(&m[0x0200], StartOfHour(t));
  for (int s = 0; s < n; ++s) {
    const EskoIntegrals i = Integrals(s, t);
    uint8_t* e = &m[0x020F + 0x4C * s];
    PutBcd(e + 0x00, i.Tp, 4);
    PutBcd(e + 0x0C, i.IE1, 7);
    PutBcd(e + 0x13, i.IM1, 7);
    PutBcd(e + 0x1A, i.IM2, 7);
    PutBcd(e + 0x21, i.IM3, 7);
    PutBcd(e + 0x28, i.IQ1, 7);
    PutBcd(e + 0x2F, i.IQ2, 7);
    PutBcd(e + 0x43, i.IT1, 4);
  }
  Bytes out(8, 0);
  // Bytes past the end of the image stay zero, so any 16-bit address can be asked for.
  for (unsigned k = 0; k < 8; ++k)
    if (address + k < m.size()) out[k] = m[address + k];
  return out;
}

Bytes EskoMeter::Ram(unsigned address, time_t t) const {
  // Room for three blocks of 0x58 bytes; systems the table lacks stay zero.
  Bytes m(0x108, 0);
  for (int s = 0; s < m_table.systems; ++s) {
    const EskoCurrent c = Current(s, t);
    uint8_t* b = &m[0x58 * s];
    b[0] = c.status;
    PutBeFloat(b + 0x08, c.P1);
    PutBeFloat(b + 0x0C, c.P2);
    PutBeFloat(b + 0x10, c.P3);
    PutBeFloat(b + 0x14, c.T1);
    PutBeFloat(b + 0x18, c.T2);
    PutBeFloat(b + 0x1C, c.T3);
    PutBeFloat(b + 0x30, c.Q1);
    PutBeFloat(b + 0x34, c.Q2);
    PutBeFloat(b + 0x38, c.M1);
    PutBeFloat(b + 0x3C, c.M2);
  }
  Bytes out(8, 0);
  // Ta lies far outside the image, so its address is handled before the ordinary lookup.
  if (address == 0x4A76) {
    PutBeFloat(&out[0], Ta(t));
    return out;
  }
  for (unsigned k = 0; k < 8; ++k)
    if (address + k < m.size()) out[k] = m[address + k];
  return out;
}

// Answers only at the start of a page, with the record's five stamp bytes and three zeros, enough
// to tell which record a page holds. Address 0x4400 is page 0x220, the first hourly one.
Bytes EskoMeter::Flash(unsigned address, time_t t) const {
  Bytes out(8, 0);
  if (address % 32 != 0) return out;
  const Bytes page = Page(address / 32, t);
  return Bytes(page.begin(), page.begin() + 8);
}

// Reads up to request[8], so it needs a request that FrameLength has accepted.
Bytes EskoMeter::Answer(const Bytes& request) {
  const time_t t = Now();
  const uint8_t letter = request[2];
  const unsigned address = static_cast<unsigned>(request[3]) << 8 | request[4];
  if (letter == 'R' || letter == 'G' || letter == 'L') {
    Bytes a = Frame(request, 14);
    const Bytes data = letter == 'R' ? Eeprom(address, t) : letter == 'G' ? Ram(address, t) : Flash(address, t);
    std::copy(data.begin(), data.end(), a.begin() + 5);
    Seal(a);
    return a;
  }
  if (letter == 'T' && request[3] == 'G') {
    Bytes a = Frame(request, 14);
    struct tm d;
    localtime_r(&t, &d);
    a[5] = Bcd(d.tm_sec);
    a[6] = Bcd(d.tm_min);
    a[7] = Bcd(d.tm_hour);
    // The weekday is stored as a plain number with Sunday as 0, unlike the BCD fields around it.
    a[8] = static_cast<uint8_t>(d.tm_wday);
    a[9] = Bcd(d.tm_mday);
    a[10] = Bcd(d.tm_mon + 1);
    a[11] = Bcd(d.tm_year - 100);
    Seal(a);
    return a;
  }
  if (letter == 'A' && (request[3] == 1 || request[3] == 3 || request[3] == 4)) {
    const bool daily = request[4] == 1;
    time_t stamp = 0;
    // Sub-command 1 carries a page number in these bytes, not a date. For the other two a stamp
    // left at 0 stands for the oldest record.
    if (request[3] != 1 && (request[5] | request[6] | request[7] | request[8]) != 0)
      stamp = LocalOf(2000 + FromBcd(request[5]), FromBcd(request[6]), FromBcd(request[7]),
                      daily ? 0 : FromBcd(request[8]));
    if (request[3] == 3) {
      Bytes a = Frame(request, 14);
      const unsigned number = RecordNumber(stamp ? stamp : (daily ? OldestDaily(t) : OldestHourly(t)), daily);
      const unsigned newest = RecordNumber(daily ? NewestDaily(t) : NewestHourly(t), daily);
      // How many records follow the chosen one up to the newest, counted across the wrap: number
      // 1502 with newest 1 gives 3.
      const unsigned rest = Mod(static_cast<long>(newest) - static_cast<long>(number), daily ? kDayRing : kHourRing);
      PutBe16(&a[5], number);
      PutBe16(&a[7], rest);
      Seal(a);
      return a;
    }
    Bytes page;
    if (request[3] == 1) {
      page = Page(static_cast<unsigned>(request[4]) << 8 | request[5], t);
    } else if (!stamp) {
      page = Record(daily ? OldestDaily(t) : OldestHourly(t), daily);
    } else {
      // Going through Page applies the window check, which Record does not make.
      page = Page(RecordNumber(stamp, daily) + (daily ? kDayPage : kHourPage), t);
    }
    Bytes a = Frame(request, 261);
    // The record starts at byte 4, over the request byte Frame copied there, and ends at byte 259,
    // leaving the last byte for the sum.
    std::copy(page.begin(), page.end(), a.begin() + 4);
    Seal(a);
    return a;
  }
  return ErrorAnswer(request);
}

// Has the length of the normal answer to the same command, but clears the bit 7 that Frame set,
// which marks it as an error.
Bytes EskoMeter::ErrorAnswer(const Bytes& request) {
  const bool page = request[2] == 'A' && request[3] != 3;
  Bytes a = Frame(request, page ? 261 : 14);
  a[2] = static_cast<uint8_t>(request[2] & 0x7F);
  Seal(a);
  return a;
}

// Gives 0 while more bytes are needed and -1 for a wrong first byte or sum. The first byte is
// tested before the length, so a bad start is refused at once.
int EskoMake::FrameLength(const uint8_t* buf, size_t len) const {
  if (len == 0) return 0;
  if (buf[0] != 0) return -1;
  if (len < 14) return 0;
  return EskoSum(buf, 13) == buf[13] ? 14 : -1;
}

// Gives names such as "R0010", "A1.0220", "A3.1" and "TG"; page numbers and addresses are in hex,
// other archive parameters in decimal.
std::string EskoMake::CommandOf(const Bytes& r) const {
  char name[16];
  const char letter = static_cast<char>(r[2]);
  if (letter == 'A' && r[3] == 1)
    snprintf(name, sizeof name, "A1.%02X%02X", r[4], r[5]);
  else if (letter == 'A')
    snprintf(name, sizeof name, "A%d.%d", r[3], r[4]);
  else if (letter == 'T')
    snprintf(name, sizeof name, "T%c", r[3]);
  else
    snprintf(name, sizeof name, "%c%02X%02X", letter, r[3], r[4]);
  return name;
}

std::unique_ptr<Meter> EskoMake::NewMeter(const MeterOptions& options) const {
  return std::unique_ptr<Meter>(new EskoMeter(m_table, options));
}

void EskoMake::BreakChecksum(Bytes& answer) const {
  // Adding one, with 0xFF wrapping to 0, turns a right sum into a wrong one whatever its value.
  if (!answer.empty()) answer.back() = static_cast<uint8_t>(answer.back() + 1);
}

void EskoMake::SetAddress(Bytes& answer, int address) const {
  if (answer.size() > 1) {
    answer[1] = static_cast<uint8_t>(address);
    // The sum is made anew so that the address is the only thing wrong with the answer.
    Seal(answer);
  }
}

}  // namespace metersim
