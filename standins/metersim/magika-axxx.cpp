// metersim's MAGIKA A-xxx (magika.h): registers and string window as the meter's
// protocol tables give them, records laid out by the template's column forms.
#include <cmath>
#include <cstring>

#include "standins/metersim/magika.h"

namespace metersim {

namespace {

// Plays the meter's side of a Modbus conversation. Answer takes the time once per request and uses
// it for all it computes. An input register read refreshes the map, then fills in the string
// window from what earlier writes prepared. A write to 1000 goes to Select, which offers a
// template or a record, rewinds a stream or arms a search; an armed search runs in StartSearch
// once its date is written at 1002. The offer, the two stream cursors and the search counters live
// on between requests, so the order of requests matters.
const int kRegisters = 1200;
const int kWindowSelect = 1000, kWindowLength = 1001, kWindowString = 1002;
const int kSearchPolls = 2;

// A record under construction, in transmission order.
class Writer {
 public:
  void Byte(int v) { Put(m_pos++, static_cast<uint8_t>(v)); }
  void BigEndian(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Byte(static_cast<int>((v >> (8 * i)) & 0xFF));
  }
  void LittleEndian(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) Byte(static_cast<int>((v >> (8 * i)) & 0xFF));
  }
  // An old-template float: the meter's bytes are the reader's memory order, most
  // significant first R[p+1], R[p], R[p+3], R[p+2] (totals R[p+2], R[p+3], R[p], R[p+1]),
  // where R[i] is the transmitted byte W[i ^ 1].
  void MemoryOrderFloat(float f, bool total) {
    const int p = m_pos;
    // With p even, the XOR below undoes the pair exchange: a plain float goes out most significant
    // byte first (p to p + 3), a total least significant first (p + 3 down to p). With p odd it
    // would reach back to p - 1 and overwrite the byte before, so floats must start on even
    // offsets. The old records start them at 10 (hourly) and 16 (daily).
    const int order[4] = {total ? p + 2 : p + 1, total ? p + 3 : p, total ? p : p + 3, total ? p + 1 : p + 2};
    const uint32_t b = FloatBits(f);
    for (int i = 0; i < 4; ++i) Put(order[i] ^ 1, static_cast<uint8_t>(b >> (24 - 8 * i)));
    m_pos += 4;
  }
  void Text(const std::string& s) {
    for (char c : s) Byte(static_cast<uint8_t>(c));
    Byte(0);
  }
  Bytes Done() {
    // The window hands out whole registers, so an odd length gets a zero byte.
    if (m_bytes.size() % 2) m_bytes.push_back(0);
    return m_bytes;
  }

 private:
  // Grows the buffer with zeros as needed, since MemoryOrderFloat may write a later byte before an
  // earlier one.
  void Put(int at, uint8_t v) {
    if (static_cast<size_t>(at) >= m_bytes.size()) m_bytes.resize(at + 1, 0);
    m_bytes[at] = v;
  }
  Bytes m_bytes;
  int m_pos = 0;
};

}  // namespace

// A version option of 0 selects kDefaultVersion.
MagikaMeter::MagikaMeter(const MeterOptions& options)
    : m_options(options), m_version(options.version ? options.version : kDefaultVersion), m_server(kRegisters) {}

time_t MagikaMeter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }

std::string MagikaMeter::Serial() const { return std::to_string(1234500 + m_options.address); }

float MagikaMeter::Current(int code, time_t t) { return static_cast<float>(code) + LocalTm(t).tm_hour * 0.25f; }

// Tying the value to hour and day tells neighbouring records apart: M1 at 10:00 on the 25th is
// 10.25 + 5 + 25 = 40.25. A column not in the table starts from 1.
float MagikaMeter::RecordFloat(const std::string& column, time_t stamp) {
  static const std::map<std::string, float> kBase = {
      {"Q1", 1.5f},      {"M1", 10.25f},    {"M2", 9.75f},   {"T1", 70.5f},   {"T2", 45.25f},
      {"P1", 6.5f},      {"P2", 4.25f},     {"sM1", 12000.5f}, {"sM2", 11000.25f}, {"sQ1", 900.75f},
      {"V1", 3.5f},      {"Q", 1.25f},      {"SV1", 5000.5f}, {"SM1", 4000.25f}, {"SQ", 700.75f},
      {"t1", 70.5f},     {"t2", 45.25f}};
  auto it = kBase.find(column);
  return (it == kBase.end() ? 1.0f : it->second) + LocalTm(stamp).tm_hour * 0.5f + LocalTm(stamp).tm_mday;
}

int MagikaMeter::RecordMinutes(const std::string& column, time_t stamp, bool daily) {
  if (column == "TNORM" || column == "Tn") return daily ? 1440 : 60;
  if (column == "TMIN" || column == "Tmin") return daily ? 10 : 1;
  if (column == "TMAX" || column == "Tmax") return daily ? 20 : 2;
  if (column == "TDELTAT" || column == "Tdt") return daily ? 30 : 3;
  if (column == "TAVARIA" || column == "Tavar") return daily ? 40 : 4;
  // A running total: 10:00 on the 25th gives 100000 + 600 + 10 = 100610, too big for two bytes.
  if (column == "sTNORM" || column == "STn") return 100000 + LocalTm(stamp).tm_mday * 24 + LocalTm(stamp).tm_hour;
  return 0;
}

std::string MagikaMeter::Template(bool old, bool daily) {
  if (old && !daily) return "DATE HOUR TNORM ERRORCODE TMIN TMAX TDELTAT TAVARIA Q1 M1 M2 T1 T2 P1 P2";
  if (old)
    return "DATE HOUR TNORM TMIN TMAX TDELTAT TAVARIA ERRORCODE MODES Q1 M1 M2 T1 T2 P1 P2 sM1 sM2 sQ1 sTNORM sTNORM";
  return "0Day 0Month 0Year 0Hour 1Tn 1Tmin 1Tmax 1Tdt 1Tavar 0Err 8V1 8M1 8M2 Dt@1.1 Dt@1.2 1P@1.1 1P@1.2 8Q HExt "
         "IText 8SV1 8SM1 8SQ 3STn";
}

// Writes the columns in the order Template names them, with the same widths; a change to either
// must be made in both, or a reader takes every later column from the wrong offset.
Bytes MagikaMeter::RecordBytes(bool daily, time_t stamp) const {
  const struct tm tm = LocalTm(stamp);
  const int hour = daily ? 24 : tm.tm_hour;
  Writer w;
  if (Old()) {
    for (int b : {tm.tm_mday, tm.tm_mon + 1, tm.tm_year - 100, hour}) w.Byte(Bcd(b));
    if (!daily) {
      w.Byte(RecordMinutes("TNORM", stamp, false));
      w.Byte(RecordError(false));
      for (const char* c : {"TMIN", "TMAX", "TDELTAT", "TAVARIA"}) w.Byte(RecordMinutes(c, stamp, false));
    } else {
      // A day's 1440 minutes do not fit the single byte of the hourly layout, so daily minutes
      // take two, low byte first.
      for (const char* c : {"TNORM", "TMIN", "TMAX", "TDELTAT", "TAVARIA"})
        w.LittleEndian(static_cast<uint32_t>(RecordMinutes(c, stamp, true)), 2);
      w.Byte(RecordError(true));
      w.Byte(0);  // MODES
    }
    for (const char* c : {"Q1", "M1", "M2", "T1", "T2", "P1", "P2"}) w.MemoryOrderFloat(RecordFloat(c, stamp), false);
    if (daily) {
      for (const char* c : {"sM1", "sM2", "sQ1"}) w.MemoryOrderFloat(RecordFloat(c, stamp), true);
      w.LittleEndian(static_cast<uint32_t>(RecordMinutes("sTNORM", stamp, true)), 3);
      w.LittleEndian(0xABCDEF, 3);  // the second total time, read past
    }
    return w.Done();
  }
  for (int b : {tm.tm_mday, tm.tm_mon + 1, tm.tm_year - 100, hour}) w.Byte(b);
  for (const char* c : {"Tn", "Tmin", "Tmax", "Tdt", "Tavar"}) w.BigEndian(RecordMinutes(c, stamp, daily), 2);
  w.Byte(RecordError(daily));
  for (const char* c : {"V1", "M1", "M2"}) w.BigEndian(FloatBits(RecordFloat(c, stamp)), 4);
  // Temperatures travel as signed hundredths: 100.5 is sent as 10050.
  for (const char* c : {"t1", "t2"})
    w.BigEndian(static_cast<uint16_t>(static_cast<int16_t>(std::lround(RecordFloat(c, stamp) * 100))), 2);
  w.BigEndian(6, 2);  // P1, raw
  w.BigEndian(4, 2);  // P2
  w.BigEndian(FloatBits(RecordFloat("Q", stamp)), 4);
  w.Byte(2);  // a column of two bytes more, skipped
  w.Byte(0x11), w.Byte(0x22), w.Byte(0x33);
  w.Text("ok");
  for (const char* c : {"SV1", "SM1", "SQ"}) w.BigEndian(FloatBits(RecordFloat(c, stamp)), 4);
  w.BigEndian(static_cast<uint32_t>(RecordMinutes("STn", stamp, daily)), 4);
  return w.Done();
}

time_t MagikaMeter::Stamp(bool daily, int index, time_t t) const {
  // Going back in steps of 24 hours can miss midnight by an hour across a clock change; two hours
  // more land inside the wanted day, and LocalMidnight brings that back to its start.
  if (daily) return LocalMidnight(LocalMidnight(t) - 86400 * (index + 1) + 7200);
  // The running hour has no record yet: at 12:15:30 index 0 is 11:00 and index 1 is 10:00.
  return t / 3600 * 3600 - 3600 * (index + 1);
}

void MagikaMeter::FillInput(time_t t) {
  uint16_t* in = m_server.Input();
  const struct tm tm = LocalTm(t);
  const int clock[6] = {tm.tm_year - 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  // Two BCD values share a register, so 12:15:30 on 25 June 2026 reads 0x2606, 0x2512, 0x1530.
  for (int i = 0; i < 3; ++i) in[15 + i] = static_cast<uint16_t>(Bcd(clock[2 * i]) << 8 | Bcd(clock[2 * i + 1]));
  Bytes sn = {0};  // a zero byte, then the digits
  for (char c : Serial()) sn.push_back(static_cast<uint8_t>(c));
  sn.resize(8, 0);
  for (int i = 0; i < 4; ++i) in[i] = static_cast<uint16_t>(sn[2 * i] << 8 | sn[2 * i + 1]);
  in[11] = 1;  // heat calculated by the meter's own formula
  in[51] = static_cast<uint16_t>(m_version);
  const std::string name = Model();
  // The length byte counts itself: "A-124" is sent as 6 and five characters.
  Bytes model = {static_cast<uint8_t>(name.size() + 1)};
  model.insert(model.end(), name.begin(), name.end());
  model.resize(16, 0);
  for (int i = 0; i < 8; ++i) in[801 + i] = static_cast<uint16_t>(model[2 * i] << 8 | model[2 * i + 1]);
  // Current values: codes 5..77 at registers 101.., two registers each, blocks as the map.
  static const struct { int first, last, reg; } kBlocks[] = {
      {5, 14, 101}, {15, 24, 121}, {25, 34, 141}, {35, 38, 161}, {39, 48, 171},
      {49, 58, 401}, {59, 62, 421}, {63, 67, 431}, {68, 77, 443}};
  for (const auto& b : kBlocks)
    for (int code = b.first, reg = b.reg; code <= b.last; ++code, reg += 2) {
      // The table's register numbers count from 1 and the array from 0, so code 5 at register 101
      // fills in[100] and in[101].
      const uint32_t bits = FloatBits(Current(code, t));
      in[reg - 1] = static_cast<uint16_t>(bits >> 16);
      in[reg] = static_cast<uint16_t>(bits & 0xFFFF);
    }
}

void MagikaMeter::Select(int code, time_t t) {
  // A new selector drops a search in progress and a record offered but not read; that record's
  // cursor stays where it was.
  m_searchPolls = -1;
  m_pendingStream = -1;
  switch (code) {
    case 5: case 1: case 30: case 20: {
      const bool daily = code == 1 || code == 20;
      std::string text = Template(code == 5 || code == 1, daily);
      Bytes bytes(text.begin(), text.end());
      if (!Old() && bytes.size() <= 512) bytes.resize(540, ' ');  // a template long enough to show the tail rule
      const int major = m_version >> 8, minor = m_version & 0xFF;
      // Byte 512 is the first of register 256 in the string. The default version 0x1415 (major 20,
      // minor 21) is the upper edge of both ranges.
      if (major >= 17 && major <= 20 && minor <= 21)
        for (size_t i = 512; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
      m_offer = bytes;
      m_offerPos = 0;
      // Asking for a template also rewinds its stream to the newest record.
      m_cursor[daily] = 0;
      break;
    }
    case 6: case 2: {
      const bool daily = code == 2;
      m_stream = daily;
      const int kept = daily ? m_options.days : m_options.hours;
      m_offer.clear();
      // Once the cursor has passed the kept records the offer stays empty and 1001 reads 0, which
      // ends the stream for the reader.
      if (m_cursor[daily] < kept) m_offer = RecordBytes(daily, Stamp(daily, m_cursor[daily], t));
      m_offerPos = 0;
      // The cursor moves when the string is read, not here, so selecting again without reading
      // offers the same record.
      m_pendingStream = daily;
      break;
    }
    case 11: case 31: case 10: case 21:
      m_stream = code == 10 || code == 21;
      m_offer.clear();
      m_searchPolls = -2;  // waits for its date
      break;
    case 8: case 4:
      // Code 4 rewinds the daily stream, code 8 the hourly one.
      m_cursor[code == 4] = 0;
      m_offer.clear();
      break;
    default:
      m_offer.clear();
  }
}

void MagikaMeter::StartSearch(int day, int month, int year, int hour, time_t t) {
  ++m_searches;
  struct tm want = {};
  // The year comes as two digits after 2000, and -1 leaves it to mktime to work out whether summer
  // time holds.
  want.tm_year = year + 100, want.tm_mon = month - 1, want.tm_mday = day, want.tm_hour = hour, want.tm_isdst = -1;
  const time_t target = mktime(&want);
  const bool daily = m_stream;
  const int kept = daily ? m_options.days : m_options.hours;
  m_searchState = 3;
  // Stamps run newest first, so the first one not after the target is the nearest. If none fits,
  // the cursor keeps its old place.
  for (int i = 0; i < kept; ++i)
    if (Stamp(daily, i, t) <= target) {
      m_cursor[daily] = i;
      m_searchState = 2;
      break;
    }
  // A forced state changes only what is reported; the cursor has already moved if a record was
  // found.
  if (m_forcedState) m_searchState = m_forcedState;
  m_searchPolls = kSearchPolls;
}

Bytes MagikaMeter::ErrorAnswer(const Bytes& request) { return ModbusException(m_options.address, request, 4); }

Bytes MagikaMeter::Answer(const Bytes& request) {
  const time_t t = Now();
  switch (request[1]) {
    case 0x04: {
      const int first = Word(request, 2), count = Word(request, 4);
      FillInput(t);
      uint16_t* in = m_server.Input();
      // Any read whose range covers 1001 counts as a poll, wherever it starts. The final state
      // stays readable until the next selector.
      if (first <= kWindowLength && kWindowLength < first + count) {
        if (m_searchPolls >= 0) {
          in[kWindowLength] = static_cast<uint16_t>(m_searchPolls > 0 || m_searchState == 1 ? 1 : m_searchState);
          if (m_searchPolls > 0) --m_searchPolls;
        } else {
          in[kWindowLength] = static_cast<uint16_t>(m_offer.size());
        }
      }
      // Only a read starting exactly at 1002 takes from the string, and each one goes on where the
      // last stopped. Past the end it yields zeros.
      if (first == kWindowString) {
        for (int i = 0; i < count && kWindowString + i < kRegisters; ++i) {
          const uint8_t hi = m_offerPos < m_offer.size() ? m_offer[m_offerPos] : 0;
          const uint8_t lo = m_offerPos + 1 < m_offer.size() ? m_offer[m_offerPos + 1] : 0;
          in[kWindowString + i] = static_cast<uint16_t>(hi << 8 | lo);
          m_offerPos += 2;
        }
        // The first part read moves the cursor; clearing the mark keeps the parts that follow from
        // moving it again.
        if (m_pendingStream >= 0) ++m_cursor[m_pendingStream], m_pendingStream = -1;
      }
      return m_server.Reply(request);
    }
    case 0x06: {
      Bytes answer = m_server.Reply(request);
      if (!answer.empty() && Word(request, 2) == kWindowSelect) Select(Word(request, 4), t);
      return answer;
    }
    case 0x10: {
      Bytes answer = m_server.Reply(request);
      // Data starts at byte 7, after address, function, start, count and byte count. The date is
      // taken only while a search waits for it (-2).
      if (!answer.empty() && Word(request, 2) == kWindowString && Word(request, 4) == 2 && m_searchPolls == -2)
        StartSearch(request[7], request[8], request[9], request[10], t);
      return answer;
    }
    default:
      return ModbusException(m_options.address, request, 1);
  }
}

std::unique_ptr<Meter> MagikaMake::NewMeter(const MeterOptions& options) const {
  return std::unique_ptr<Meter>(new MagikaMeter(options));
}

}  // namespace metersim
