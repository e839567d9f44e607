/*
 * Exchanges numbered commands with a heat meter over a CTerossConnector and turns the answer bytes
 * into OneParameterFromHCD rows. SaveConnector and then init have to run before the value readers
 * and GetTimestamps, which check both steps through Ready; init also leaves the heat system count
 * that the per-system loops run over. Constant tables pair a parameter index or byte offset with
 * an output name and unit, and the readers walk them. An archive request finds one record by date,
 * then steps through neighbouring indexes, and the parsed values go into the caller's list. An
 * answer with data is used only if its length is exactly the expected one.
 */
#include "meterd/drivers/ChcdTeross.h"

#include <cstdlib>
#include <cstring>

#include "common/shown_text.h"
#include "meterd/family/FamilySmartBuffer.h"  // cursortext::General, cursortext::Fixed
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"

namespace {

// Commands of the meter.
const unsigned char kIdentify = 0;
const unsigned char kConnectionTest = 2;
const unsigned char kDeviceData = 13;
const unsigned char kArchiveState = 14;
const unsigned char kArchiveRecord = 15;
const unsigned char kParameter = 16;
const unsigned char kFindByDate = 18;

// Parameter groups of command 16.
const unsigned char kGroupValues = 0;
const unsigned char kGroupConfiguration = 10;
const unsigned char kGroupLimits = 20;
const unsigned char kErrorBlockIndex = 50;

// Block selectors added to the heat system in the archive record command.
const unsigned char kHeaderBlock = 0;
// Steps of four keep the sums apart for systems 0 to 3: system 2 asks for its header with 2, its
// values with 6 and its totals with 10.
const unsigned char kValuesBlock = 4;
const unsigned char kTotalsBlock = 8;

// Answer lengths.
const unsigned short kIdentifyLen = 8;
// These lengths serve both as buffer sizes and as the exact return value that marks a good read,
// so a change here moves both. The clock answer is one skipped byte and a six-byte date.
const unsigned short kClockLen = 7;
const unsigned short kCalcLen = 3;
const unsigned short kStateLen = 5;
const unsigned short kHeaderLen = 40;
const unsigned short kValuesLen = 58;
const unsigned short kTotalsLen = 61;
const unsigned short kEventLen = 8;
// In the answers of command 16 the readers skip the first three bytes. Here that leaves 3 + 4
// bytes, one float; in the error answer it leaves 3 + 6 status bytes.
const unsigned short kCurrentLen = 7;
const unsigned short kIntegralLen = 11;
const unsigned short kErrorLen = 9;
const unsigned short kConfigurationLen = 8;
const unsigned short kLimitsLen = 31;
const unsigned short kFindLen = 9;

const unsigned char kRecordsPresent = 0x20;  // archive state: records may be read
const unsigned char kNotSetUp = 63;          // configuration byte of a heat system not in use

const long kHour = 3600, kDay = 86400;
const long kHourlyDepth = 3200400;  // 889 hours
const long kDailyDepth = 31968000;  // 370 days

// The error word: each set status bit adds its mask.
struct ErrorBit {
  // Index into the status bytes after the three leading answer bytes have been skipped. The
  // highest one in the table is 5, so a block must hold at least six bytes.
  int byte;
  unsigned char bit;
  unsigned int mask;
};
// Several rows share mask bits, so the masks are combined with OR and must not be added. Bits 0x02
// and 0x80 of byte 0 both give 0x4000, and the two together still give 0x4000. Row order does not
// matter.
const ErrorBit kErrorBits[] = {
    {0, 0x01, 0x8000},   {0, 0x02, 0x4000},    {0, 0x04, 0x4200},    {0, 0x08, 0x4002},   {0, 0x10, 0x4004},
    {0, 0x20, 0x24000},  {0, 0x40, 0x44000},   {0, 0x80, 0x4000},    {2, 0x04, 0x200},    {2, 0x08, 0x2},
    {2, 0x10, 0x4},      {2, 0x20, 0x20000},   {2, 0x40, 0x40000},   {3, 0x08, 0x10},     {3, 0x10, 0x200000},
    {3, 0x80, 0x20},     {4, 0x01, 0x400000},  {4, 0x08, 0x80},      {4, 0x10, 0x800000}, {4, 0x40, 0x100},
    {4, 0x80, 0x1000000}, {5, 0x80, 0x400},
};

// Keyed on the meter code and not on the output name, so the same test serves the current table
// and the archive table, which use the same three codes for pressures.
bool IsPressure(int meterCode) { return meterCode == 16 || meterCode == 17 || meterCode == 18; }

// Takes the month as 1 to 12 and the year as an offset from 2000, while struct tm counts months
// from 0 and years from 1900: month 3, year 24 becomes tm_mon 2, tm_year 124. mktime normalises
// fields that are out of range instead of rejecting them, and returns -1 if the time cannot be
// represented.
long LocalSeconds(int day, int month, int year2000, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_mday = day;
  t.tm_mon = month - 1;
  t.tm_year = year2000 + 100;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies on that date. With 0,
  // times in the summer period would be taken as standard time and come out shifted.
  t.tm_isdst = -1;
  return static_cast<long>(mktime(&t));
}

}  // namespace

// ------------------------------------------------------------------ tables

namespace {

// A row of the parameter tables: Value(8).at(7).param(JP_Q1).unit("m3/h") reads "meter
// code 8, parameter index (or block offset) 7, passed on as Q1, in m3/h". Left out: not
// passed on (JP_NONE), no unit.
class Value {
 public:
  Value(int meterCode, JSONRPCParameterType type) : m_row{meterCode, 0, JP_NONE, type, ""} {}
  // The setters return the object itself so that a table row can be written as one chain.
  Value& at(unsigned char regOrOffset) { m_row.reg_addr = regOrOffset; return *this; }
  Value& param(JSONRPCparameter p) { m_row.jsonParam = p; return *this; }
  // Keeps the pointer and not a copy of the text, so the unit has to outlive the table; string
  // literals do.
  Value& unit(const char* u) { m_row.unit = u; return *this; }
  // The implicit conversion is what allows a whole chain to stand as an element of a _Teross_TRP
  // array.
  operator _Teross_TRP() const { return m_row; }

 private:
  _Teross_TRP m_row;
};

// These four helpers differ in the value type they put in the row. Archive rows carry the hourly
// types; parse_arch_values swaps in the daily ones when it reads the day archive.
Value Current(int meterCode) { return Value(meterCode, JPT_CURRENT); }
Value Total(int meterCode) { return Value(meterCode, JPT_INTEGRAL); }
Value Archived(int meterCode) { return Value(meterCode, JPT_HOURLY_ARCH); }
Value ArchivedTotal(int meterCode) { return Value(meterCode, JPT_HOURLY_INTEGRAL_ARCH); }

}  // namespace

// Current values (group 0, parameter index).
const _Teross_TRP ChcdTeross::TerossParamsCur[15] = {
    Current(8).at(7).param(JP_Q1).unit("m3/h"),
    Current(9).at(8).param(JP_Q2).unit("m3/h"),
    Current(10).at(9).param(JP_Q3).unit("m3/h"),
    Current(11).at(10).unit("GCal/h"),
    Current(12).at(11).param(JP_T1).unit("C"),
    Current(13).at(12).param(JP_T2).unit("C"),
    Current(14).at(13).param(JP_T3).unit("C"),
    Current(16).at(14).param(JP_P1).unit("a"),
    Current(17).at(15).param(JP_P2).unit("a"),
    Current(18).at(16).param(JP_P3).unit("a"),
    Current(1).at(17).param(JP_M1).unit("t/h"),
    Current(2).at(18).param(JP_M2).unit("t/h"),
    Current(3).at(19).param(JP_M3).unit("t/h"),
    Current(15).at(20).unit("C"),
    Current(19).at(22).unit("C"),
};

// Integral totals (group 0, parameter index).
const _Teross_TRP ChcdTeross::TerossParamsIntegralFloat[7] = {
    Total(0).at(0).param(JP_IE1).unit("GCal"),
    Total(1).at(1).param(JP_IM1).unit("t"),
    Total(2).at(2).param(JP_IM2).unit("t"),
    Total(3).at(3).param(JP_IM3).unit("t"),
    Total(4).at(4).param(JP_IQ1).unit("m"),
    Total(5).at(5).param(JP_IQ2).unit("m"),
    // T3 as an integral: a pair without an output name, which the writers drop.
    Total(7).at(6).param(JP_T3).unit("C"),
};

// The values block of an archive record (byte offsets).
const _Teross_TRP ChcdTeross::TerossArchParamsFloat[7] = {
    Archived(12).at(0).param(JP_T1).unit("C"),
    Archived(13).at(4).param(JP_T2).unit("C"),
    Archived(14).at(8).param(JP_T3).unit("C"),
    Archived(16).at(12).param(JP_P1).unit("t/h"),
    Archived(17).at(16).param(JP_P2).unit("t/h"),
    Archived(18).at(20).param(JP_P3).unit("t/h"),
    Archived(15).at(24).unit("C"),
};

// The totals block of an archive record (byte offsets; byte 20 is not used).
const _Teross_TRP ChcdTeross::TerossArchIntParamsFloat[8] = {
    ArchivedTotal(1).at(0).param(JP_IM1).unit("m3/h"),
    ArchivedTotal(2).at(4).param(JP_IM2).unit("m3/h"),
    ArchivedTotal(3).at(8).param(JP_IM3).unit("m3/h"),
    ArchivedTotal(4).at(12).param(JP_IQ1).unit("m"),
    ArchivedTotal(5).at(16).param(JP_IQ2).unit("m"),
    ArchivedTotal(0).at(21).param(JP_IE1).unit("m"),
    ArchivedTotal(6).at(25).param(JP_IQ3).unit("m"),
    ArchivedTotal(21).at(29).param(JP_IT1).unit("C"),
};

// ------------------------------------------------------------------ conversions

float ChcdTeross::bytesToFloat(const unsigned char* b) {
  // The bit pattern is assembled first and then copied with memcpy, which avoids reading the
  // buffer through a float pointer with its alignment and aliasing rules. Bytes 00 00 80 3F give
  // 0x3F800000, which is 1.0.
  const uint32_t u = bytesToU32(b);
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

uint32_t ChcdTeross::bytesToU32(const unsigned char* b) {
  // Shifting makes the result independent of the host's byte order. The casts come before the
  // shifts because b[3] would otherwise be a signed int, and a value of 0x80 or more shifted by 24
  // does not fit one.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

uint16_t ChcdTeross::bytesToU16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

long ChcdTeross::convertToSec(const unsigned char* d) { return LocalSeconds(d[0], d[1], d[2], d[3], d[4], d[5]); }

long ChcdTeross::convertToSecNull(const unsigned char* d) { return LocalSeconds(d[0], d[1], d[2], d[3], d[4], 0); }

// Compares local calendar dates, so the first argument must be a local time too, as local_time_of
// gives it. find_nearest_index uses this to accept a record that lies outside the range but on the
// wanted day.
bool ChcdTeross::isSameDay(struct tm day, long t) {
  const struct tm other = local_time_of(t);
  return other.tm_year == day.tm_year && other.tm_mon == day.tm_mon && other.tm_mday == day.tm_mday;
}

// Widens to double before multiplying, so the factor is applied in double precision: a pressure of
// 5.0 becomes 5.166165. Other codes pass through unchanged.
double ChcdTeross::Scaled(const _Teross_TRP& row, float v) {
  return IsPressure(row.meterCode) ? static_cast<double>(v) * kPressureFactor : static_cast<double>(v);
}

// Expects a pointer to the first status byte, so the caller passes the answer plus 3. Byte 1 has
// no row in the table and does not affect the result. A first byte of 0x03 with the rest clear
// gives 0x8000 | 0x4000 = 0xC000.
unsigned int ChcdTeross::parse_cur_errors(const unsigned char* block) {
  unsigned int word = 0;
  for (const ErrorBit& e : kErrorBits)
    if (block[e.byte] & e.bit) word |= e.mask;
  return word;
}

// ------------------------------------------------------------------ connection

namespace {
const LinkSetup kSetup = {"ChcdTeross", false, false, 0};
}  // namespace

ChcdTeross::ChcdTeross(std::string model) : LinkDriver(kSetup), m_model(std::move(model)) {}

// The two flags come from different steps: SaveConnector sets m_hasConnector, and init sets
// m_isInitialized once the meter's type has been confirmed. The function name is used for the log
// line alone.
bool ChcdTeross::Ready(const char* function) const {
  if (m_isInitialized && m_hasConnector) return true;
  METERD_LOG(addWarning, "ChcdTeross::%s - ERROR! Connector or driver is not initialized.", function);
  return false;
}

void ChcdTeross::SaveConnector(CConnector* port) {
  LinkDriver::SaveConnector(port);
  METERD_LOG(addWarning, "ChcdTeross::SaveConnector!!!");
  auto it = m_driverSettings.find("true_serial");
  // Base 16 means that "1F" sets address 31 and that text without a leading hexadecimal number
  // sets 0. Without the setting, the connector keeps the address it has.
  if (it != m_driverSettings.end())
    m_pLowLevelConnector->setNetAddress(static_cast<uint32_t>(strtoul(it->second.c_str(), nullptr, 16)));
  m_hasConnector = true;
}

void ChcdTeross::init() {
  CTerossConnector& link = *m_pLowLevelConnector;
  link.resetProtocol();
  bool answered = false;
  // No answer bytes are expected here, so the test is for -1 and not for a length. The loop ends
  // at the first reply.
  for (int i = 0; i < 3 && !answered; ++i) answered = link.SendReadRequest(kConnectionTest, 0, nullptr, 0, nullptr) != -1;
  if (!answered) {
    METERD_LOG(addDebug, "ChcdTeross::init - FAILED. Could not read test echo. Chcd disconnected!");
    throw CDisconnectException();
  }
  METERD_LOG(addDebug, "ChcdTeross::init - SUCCESSFULL.");

  const bool metrolog = m_model == "metrolog-tm";
  // Any model text other than "metrolog-tm" is held to type code 3.
  const unsigned char wanted = metrolog ? 4 : 3;
  int got = -1;
  // All three rounds run even after a good answer, and got keeps the latest result, so the third
  // read must be complete for init to go on. A complete answer with the wrong type code ends init
  // in whichever round it comes.
  for (int i = 0; i < 3; ++i) {
    unsigned char id[kIdentifyLen];
    got = link.SendReadRequest(kIdentify, 0, nullptr, kIdentifyLen, id);
    // The length is tested first because id[7] can be relied on only after a complete answer.
    if (got == kIdentifyLen && id[7] != wanted) {
      METERD_LOG(addError, "ChcdTeross::init - the device is specified as %s but it is not",
                          metrolog ? "metrolog-tm" : "teleross-tm");
      throw CDisconnectException();
    }
  }
  if (got != kIdentifyLen) {
    METERD_LOG(addDebug, "ChcdTeross::init - FAILED. Could not read command#0. Chcd disconnected!");
    throw CDisconnectException();
  }

  // Set before the system count is read, because a failure there is logged and does not throw. The
  // driver then counts as initialized with zero systems: the per-system loops do nothing, while
  // values of the meter as a whole are still read.
  m_isInitialized = true;
  m_systemCount = 0;
  const unsigned char request[] = {kGroupConfiguration, 0, 0};
  unsigned char config[kConfigurationLen];
  if (link.SendReadRequest(kParameter, sizeof request, request, kConfigurationLen, config) != kConfigurationLen) {
    METERD_LOG(addWarning, "ChcdMKTS::init - ERROR! Cannot read system count.");
  } else {
    // Bytes 3 to 6 stand for one heat system each, so the count is at most 4. With 0, 1, 63, 63 it
    // is 2, and the readers then ask for systems 0 and 1.
    for (int i = 3; i <= 6; ++i)
      if (config[i] < kNotSetUp) ++m_systemCount;
  }
  METERD_LOG(addDebug, "ChcdMKTS::init - SYSTEM COUNT IS %d.", m_systemCount);
}

// Makes a single attempt and writes clock only on success; a caller that wants retries loops
// around it.
bool ChcdTeross::ReadCurDevTime(long& clock) {
  const unsigned char request[] = {3, 0};
  unsigned char a[kClockLen];
  if (m_pLowLevelConnector->SendReadRequest(kDeviceData, sizeof request, request, kClockLen, a) != kClockLen) {
    METERD_LOG(addWarning, "ChcdTeross::ReadCurDevTime - ERROR! Could not read sensors current time.");
    return false;
  }
  METERD_LOG(addDebug, "ChcdTeross::ReadCurDevTime - %02d.%02d.%04d %02d:%02d:%02d", a[1], a[2], a[3] + 2000, a[4], a[5],
                      a[6]);
  clock = convertToSec(a + 1);
  return true;
}

// ------------------------------------------------------------------ current values

std::list<OneParameterFromHCD> ChcdTeross::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  if (!Ready("get_all_curtime_cur_integ_values")) return out;
  // Taken once, so that all rows of this reading carry the same time stamp, however long the
  // exchanges take. The meter's own clock is reported as a value and not used as the stamp.
  const long now = Now();
  long clock = 0;
  bool haveClock = false;
  for (int i = 0; i < 3 && !haveClock; ++i) haveClock = ReadCurDevTime(clock);
  if (!haveClock) {
    METERD_LOG(addError, "ChcdTeross::get_all_curtime_cur_integ_values - Could not read MDateTime. Chcd disconnected!");
    throw CDisconnectException();
  }
  out.emplace_back(JP_MDateTime, JPT_SYSTEM, std::to_string(clock), std::string(), OPC_GOOD, 0, 0, now);
  METERD_LOG(addDebug, "ChcdTeross::get_all_curtime_cur_integ_values - MDateTime %ld", clock);

  CTerossConnector& link = *m_pLowLevelConnector;
  for (int s = 0; s < m_systemCount; ++s) {
    const unsigned char sys = static_cast<unsigned char>(s);
    for (const _Teross_TRP& row : TerossParamsCur) {
      // Rows without an output name are skipped before the request, so they cost no exchange.
      // Three of the 15 rows are of this kind, which leaves 12 reads here, and with 7 totals and
      // the error block it makes 20 exchanges per heat system.
      if (row.jsonParam == JP_NONE) continue;
      const unsigned char request[] = {kGroupValues, sys, row.reg_addr};
      unsigned char a[kCurrentLen];
      if (link.SendReadRequest(kParameter, sizeof request, request, kCurrentLen, a) != kCurrentLen) {
        METERD_LOG(addError, "ChcdTeross::get_all_curtime_cur_values - FAILED.");
        continue;
      }
      const std::string text = cursortext::General(Scaled(row, bytesToFloat(a + 3)), 6);
      out.emplace_back(row.jsonParam, JPT_CURRENT, text, row.unit, OPC_GOOD, 0, sys, now);
      METERD_LOG(addDebug, "ChcdTeross::get_all_curtime_cur_values - param %d system %d: %s", row.jsonParam, s, text.c_str());
    }
    // This loop applies neither the JP_NONE test nor the pressure factor: each row of this table
    // has an output name and none has a pressure code. A row that needs either would need the step
    // from the loop above.
    for (const _Teross_TRP& row : TerossParamsIntegralFloat) {
      const unsigned char request[] = {kGroupValues, sys, row.reg_addr};
      unsigned char a[kIntegralLen];
      if (link.SendReadRequest(kParameter, sizeof request, request, kIntegralLen, a) != kIntegralLen) {
        METERD_LOG(addError, "ChcdTeross::get_all_curtime_integ_values - FAILED.");
        continue;
      }
      out.emplace_back(row.jsonParam, JPT_INTEGRAL, cursortext::General(bytesToFloat(a + 3), 6), row.unit, OPC_GOOD,
                       0, sys, now);
    }
    // The error block is read like a parameter, under its own index in the same group.
    const unsigned char request[] = {kGroupValues, sys, kErrorBlockIndex};
    unsigned char a[kErrorLen];
    if (link.SendReadRequest(kParameter, sizeof request, request, kErrorLen, a) != kErrorLen) {
      METERD_LOG(addError, "ChcdTeross::get_all_curtime_integ_values - FAILED.");
      continue;
    }
    // The word is written as a decimal number: status byte 3 with 0x80 alone set gives 0x20 and so
    // "32". A word of 0 is reported too, so a missing row means a failed read and not an absence
    // of errors.
    out.emplace_back(JP_ER, JPT_CURRENT, std::to_string(parse_cur_errors(a + 3)), std::string(), OPC_GOOD, 0, sys, now);
  }
  return out;
}

// ------------------------------------------------------------------ system values

std::list<OneParameterFromHCD> ChcdTeross::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  if (!Ready("get_all_system_values")) return out;
  const long now = Now();
  CTerossConnector& link = *m_pLowLevelConnector;

  const unsigned char calcRequest[] = {4, 0x80};
  unsigned char calc[kCalcLen];
  if (link.SendReadRequest(kDeviceData, sizeof calcRequest, calcRequest, kCalcLen, calc) == kCalcLen) {
    // The setting belongs to the meter as a whole and is the lowest bit of the third byte. It is
    // repeated for each heat system so that every system has its own row.
    const char* text = (calc[2] & 0x01) ? "1" : "0";
    for (int s = 0; s < m_systemCount; ++s)
      out.emplace_back(JP_SC, JPT_SYSTEM, text, std::string(), OPC_GOOD, 0, static_cast<unsigned char>(s), now);
    METERD_LOG(addDebug, "ChcdTeross::get_all_system_values - Meter calculation is %s.", text);
  }

  for (int s = 0; s < m_systemCount; ++s) {
    const unsigned char sys = static_cast<unsigned char>(s);
    const struct {
      unsigned char channel;
      JSONRPCparameter min, max;
    } kLimits[] = {{0, JP_M1min, JP_M1max}, {1, JP_M2min, JP_M2max}};
    // One request brings both limits of a channel: the minimum in bytes 3 to 6, the maximum in
    // bytes 7 to 10. A failed read drops the pair and the loop goes on.
    for (const auto& l : kLimits) {
      const unsigned char request[] = {kGroupLimits, sys, l.channel};
      unsigned char a[kLimitsLen];
      if (link.SendReadRequest(kParameter, sizeof request, request, kLimitsLen, a) != kLimitsLen) continue;
      out.emplace_back(l.min, JPT_LIMIT, cursortext::General(bytesToFloat(a + 3), 6), "m3/h", OPC_GOOD, 0, sys, now);
      out.emplace_back(l.max, JPT_LIMIT, cursortext::General(bytesToFloat(a + 7), 6), "m3/h", OPC_GOOD, 0, sys, now);
    }
  }

  // Read again because init keeps nothing of the identification. The text is the first six bytes,
  // taken with an explicit length since no terminator is expected; byte 7 is the type code that
  // init compares.
  unsigned char id[kIdentifyLen];
  if (link.SendReadRequest(kIdentify, 0, nullptr, kIdentifyLen, id) == kIdentifyLen) {
    // The device type reaches a value file and a log line: one line, whatever was sent.
    const std::string type = showntext::shown(std::string(reinterpret_cast<const char*>(id), 6));
    out.emplace_back(JP_Firmware, JPT_SYSTEM, type, "string", OPC_GOOD, 0, 0, now);
    METERD_LOG(addDebug, "ChcdTeross::get_all_system_values - dev_type %s.", type.c_str());
  }
  return out;
}

// ------------------------------------------------------------------ archives

bool ChcdTeross::GetTimestamps(Timestamps* ts) {
  // Cleared before anything can fail, so a false return leaves both archive starts at 0.
  // m_meterTime is written on success only.
  ts->m_firstHourly = 0;
  ts->m_firstDaily = 0;
  if (!Ready("GetTimestamps")) return false;
  long clock = 0;
  if (!ReadCurDevTime(clock)) return false;
  // Integer division drops the minutes and seconds before the depth is taken off: a clock of
  // 1000000000 becomes 999997200, and the start is 996796800.
  ts->m_firstHourly = clock / kHour * kHour - kHourlyDepth;
  ts->m_meterTime = clock;
  // The daily start counts from local midnight, because rounding to a multiple of 86400 would give
  // midnight in UTC.
  ts->m_firstDaily = local_midnight(clock) - kDailyDepth;
  return true;
}

// Returns -1 when the driver is not ready or the type is neither hourly nor daily. A result of 0
// does not promise records: an unreadable state, an empty archive and dates that were not found
// also end with 0.
int ChcdTeross::get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* list) {
  if (!Ready("get_arch_values")) return -1;
  Teross_ARCHS selector;
  long begin, end;
  if (type == JPT_HOURLY_ARCH) {
    const EventWindow events = HourlyEventWindow(from, to);
    // Runs before the archive state is checked, so an hourly request can deliver events even when
    // no hourly record is found.
    get_arch_event_values(events.after, events.upTo, list);
    selector = TEROSS_HOUR_ARCH;
    // A record's header carries the end of its period, so the search range is moved one period
    // later, and get_arch_by_index moves the stamp back. A request for 10:00 to 12:00 looks for
    // headers from 11:00 to 13:00 and yields values stamped 10:00 to 12:00.
    begin = from + kHour;
    end = to + kHour;
  } else if (type == JPT_DAILY_ARCH) {
    selector = TEROSS_DAY_ARCH;
    begin = from + kDay;
    end = to + kDay;
  } else {
    return -1;
  }
  METERD_LOG(addDebug, "ChcdTeross::get_arch_values - beg_dt %ld, end_dt %ld.", begin, end);

  const unsigned char stateRequest[] = {static_cast<unsigned char>(selector)};
  unsigned char state[kStateLen];
  if (m_pLowLevelConnector->SendReadRequest(kArchiveState, sizeof stateRequest, stateRequest, kStateLen, state) !=
      kStateLen)
    return 0;
  // Byte 0 holds the flags; the two indexes follow, low byte first. The current index is the last
  // one the forward walk reads.
  const int current = bytesToU16(state + 1), maximum = bytesToU16(state + 3);
  METERD_LOG(addDebug, "ChcdTeross::get_arch_values - status 0x20 %d, CurRecIndex %d, maxRecIndex %d.",
                      (state[0] & kRecordsPresent) ? 1 : 0, current, maximum);
  if (current > maximum) {
    METERD_LOG(addError, "ChcdTeross::get_arch_values ERROR!!! CurRecIndex %d can't be more then maxRecIndex %d.",
                        current, maximum);
    return 0;
  }
  if (!(state[0] & kRecordsPresent)) return 0;

  // Any record near the range will do as a starting point, since the walks below go both ways from
  // it. That is why the date of the range's end is a fair second try. The index found is used for
  // all heat systems.
  int index = find_nearest_index(selector, local_time_of(begin), begin, end);
  if (index < 0) index = find_nearest_index(selector, local_time_of(end), begin, end);
  if (index < 0) {
    METERD_LOG(addError, "ChcdTeross::get_arch_values ERROR!!! Dates not found beg_dt %ld and end_dt %ld.", begin, end);
    return 0;
  }

  for (int s = 0; s < m_systemCount; ++s) {
    const unsigned char sys = static_cast<unsigned char>(s);
    // The result steers both walks: it is the header time even when the record lies outside the
    // range, and 0 when the header could not be read.
    const long t0 = get_arch_by_index(selector, index, sys, begin, end, list, true);
    // Earlier records matter if the starting record is later than the beginning of the range or
    // its time is unknown. Index 0 has nothing before it.
    if (index > 0 && (t0 > begin || t0 == 0)) {
      for (int k = index - 1; k >= 0; --k) {
        METERD_LOG(addDebug, "ChcdTeross::get_arch_values - back index %d.", k);
        const long t = get_arch_by_index(selector, k, sys, begin, end, list, false);
        // A failed read gives 0 and must not be taken for an early date, so the walk goes on to
        // the next lower index. A record exactly at begin has already been added when the loop
        // stops.
        if (t != 0 && t <= begin) break;
      }
    }
    long t = t0;
    // With index 5 and current 8 this reads 6, 7 and 8. A failed read sets t to 0, which is below
    // end, so the walk carries on past it; a record at or after end stops it.
    for (int j = 0; index + j < current && t < end; ++j) {
      METERD_LOG(addDebug, "ChcdTeross::get_arch_values - forward index %d.", index + 1 + j);
      t = get_arch_by_index(selector, index + 1 + j, sys, begin, end, list, true);
    }
  }
  return 0;
}

// Asks the meter for a date without a time of day, undoing the offsets of struct tm: 15 March 2024
// is sent as 15, 3, 24. Gives -1 for a short answer, for a non-zero first byte and for a record
// that is too far off.
int ChcdTeross::find_nearest_index(Teross_ARCHS selector, struct tm target, long begin, long end) {
  const unsigned char request[] = {static_cast<unsigned char>(selector), static_cast<unsigned char>(target.tm_mday),
                                   static_cast<unsigned char>(target.tm_mon + 1),
                                   static_cast<unsigned char>(target.tm_year - 100)};
  unsigned char a[kFindLen];
  if (m_pLowLevelConnector->SendReadRequest(kFindByDate, sizeof request, request, kFindLen, a) != kFindLen) return -1;
  if (a[0] != 0) {
    METERD_LOG(addWarning, "ChcdTeross::find_nearest_index - Arch is empty or date not found %ld.", end);
    return -1;
  }
  const int index = bytesToU16(a + 1);
  METERD_LOG(addDebug, "ChcdTeross::find_nearest_index - index %d, %02d.%02d.%04d %02d:%02d:%02d", index, a[3], a[4],
                      a[5] + 2000, a[6], a[7], a[8]);
  const long t = convertToSec(a + 3);
  // The meter may answer with another date than the one asked for. A record of the same day is
  // accepted even outside the range: if the range begins at 11:00 and the record found is from
  // 01:00, the forward walk still reaches the range from there.
  if ((t >= begin && t <= end) || isSameDay(target, t)) return index;
  METERD_LOG(addWarning, "ChcdTeross::find_nearest_index - DATE NOT FOUND %ld. Nearest %ld.", end, t);
  return -1;
}

// Reads one record in up to three exchanges, header first, because its time decides whether the
// blocks are worth fetching. Outside the range the time is returned and nothing is added. A block
// that cannot be read is left out, but the time is still returned so that the walks can go on.
long ChcdTeross::get_arch_by_index(Teross_ARCHS selector, int index, unsigned char system, long begin, long end,
                                   std::list<OneParameterFromHCD>* list, bool append) {
  CTerossConnector& link = *m_pLowLevelConnector;
  // The index goes out low byte first: 300 is 0x012C and is sent as 2C, 01. Later exchanges for
  // this record change only the last byte.
  unsigned char request[] = {static_cast<unsigned char>(selector), static_cast<unsigned char>(index & 0xFF),
                             static_cast<unsigned char>((index >> 8) & 0xFF),
                             static_cast<unsigned char>(system + kHeaderBlock)};
  unsigned char header[kHeaderLen];
  if (link.SendReadRequest(kArchiveRecord, sizeof request, request, kHeaderLen, header) != kHeaderLen) {
    METERD_LOG(addWarning, "ChcdTeross::get_arch_values - Could not read arch index %d, system number %d.", index,
                          system);
    return 0;
  }
  METERD_LOG(addDebug, "ChcdTeross::get_arch_by_index - %02d.%02d.%04d %02d:%02d", header[0], header[1],
                      header[2] + 2000, header[3], header[4]);
  const long t = LocalSeconds(header[0], header[1], header[2], header[3], header[4], 0);
  // Both ends belong to the range, so a header exactly at begin or end is used.
  if (t < begin || t > end) {
    METERD_LOG(addWarning, "ChcdTeross::get_arch_by_index - DATE WRONG FOUND beg_dt %ld, end_dt %ld. find_dt %ld.",
                          begin, end, t);
    return t;
  }
  // Takes the end-of-period header time back to the start of the period, matching the shift in
  // get_arch_values.
  const long stamp = t - (selector == TEROSS_DAY_ARCH ? kDay : kHour);
  // Shared by both blocks and so sized for the longer one, 61 bytes against 58.
  unsigned char block[kTotalsLen];
  request[3] = static_cast<unsigned char>(system + kValuesBlock);
  if (link.SendReadRequest(kArchiveRecord, sizeof request, request, kValuesLen, block) == kValuesLen)
    parse_arch_values(block, system, stamp, selector, 7, TerossArchParamsFloat, list, append);
  request[3] = static_cast<unsigned char>(system + kTotalsBlock);
  if (link.SendReadRequest(kArchiveRecord, sizeof request, request, kTotalsLen, block) == kTotalsLen)
    parse_arch_values(block, system, stamp, selector, 8, TerossArchIntParamsFloat, list, append);
  return t;
}

// rowCount must match the table passed in, since the loop has no other limit. Each offset needs
// four bytes in the block: the last floats end before byte 28 of the values and byte 33 of the
// totals.
void ChcdTeross::parse_arch_values(const unsigned char* block, unsigned char system, long stamp,
                                   Teross_ARCHS selector, unsigned char rowCount, const _Teross_TRP* rows,
                                   std::list<OneParameterFromHCD>* list, bool append) {
  for (int i = 0; i < rowCount; ++i) {
    const _Teross_TRP& row = rows[i];
    if (row.jsonParam == JP_NONE) continue;
    JSONRPCParameterType type = row.valueType;
    // The tables hold hourly types. For the day archive, totals become JPT_DAILY_INTEGRAL_ARCH and
    // the other values JPT_DAILY_ARCH.
    if (selector == TEROSS_DAY_ARCH) {
      type = (row.valueType == JPT_HOURLY_INTEGRAL_ARCH || row.valueType == JPT_INTEGRAL_ARCH) ? JPT_DAILY_INTEGRAL_ARCH
                                                                                             : JPT_DAILY_ARCH;
      METERD_LOG(addDebug, "ChcdTeross::parse_arch_values - daily param %d type %d.", row.jsonParam, type);
    }
    const std::string text = cursortext::Fixed(Scaled(row, bytesToFloat(block + row.reg_addr)), 6);
    OneParameterFromHCD value(row.jsonParam, type, text, row.unit, OPC_GOOD, 0, system, stamp);
    // The backward walk inserts at the front so that older records come before newer ones. Within
    // such a record the rows end up in reverse table order.
    if (append)
      list->push_back(value);
    else
      list->push_front(value);
    METERD_LOG(addDebug, "ChcdTeross::parse_arch_values - param %d type %d system %d time %ld: %s", row.jsonParam, type,
                        system, stamp, text.c_str());
  }
}

// Walks down from the current index and relies on events getting older as the index falls: the
// first one at or before after ends the walk for that system. Events later than upTo are passed
// over without stopping. With 10:00 and 11:00 as limits, an event at 11:00 is taken and one at
// 10:00 is not.
void ChcdTeross::get_arch_event_values(long after, long upTo, std::list<OneParameterFromHCD>* list) {
  CTerossConnector& link = *m_pLowLevelConnector;
  const unsigned char stateRequest[] = {kEventLog};
  unsigned char state[kStateLen];
  if (link.SendReadRequest(kArchiveState, sizeof stateRequest, stateRequest, kStateLen, state) != kStateLen) return;
  const int current = bytesToU16(state + 1);
  METERD_LOG(addDebug, "ChcdTeross::get_arch_event_values - CurRecIndex %d, maxRecIndex %d.", current,
                      bytesToU16(state + 3));
  if (!(state[0] & kRecordsPresent) || m_systemCount == 0) return;

  for (int s = 0; s < m_systemCount; ++s) {
    // A silent meter would otherwise cost a port time-out for every index down to 0.
    int failures = 0;
    for (int k = current; k >= 0; --k) {
      const unsigned char request[] = {kEventLog, static_cast<unsigned char>(k & 0xFF),
                                       static_cast<unsigned char>((k >> 8) & 0xFF), static_cast<unsigned char>(s)};
      unsigned char a[kEventLen];
      if (link.SendReadRequest(kArchiveRecord, sizeof request, request, kEventLen, a) != kEventLen) {
        // Gives up on this heat system only; the next one starts with a fresh count.
        if (++failures >= kEventReadFailures) break;
        continue;
      }
      // Reset by a good read, so scattered failures do not add up: two failures, a good read and
      // two more failures keep the walk going.
      failures = 0;
      const long t = convertToSec(a);
      METERD_LOG(addDebug, "ChcdTeross::get_arch_event_values - index %d, dtime %ld.", k, t);
      if (t <= after) {
        METERD_LOG(addDebug, "ChcdTeross::get_arch_event_values - Reached beg_dt %ld, dtime %ld.", after, t);
        break;
      }
      if (t <= upTo) {
        parseEventData(a[7], a[6], t, s, list);
        METERD_LOG(addDebug, "ChcdTeross::get_arch_event_values - Reached end_dt %ld, dtime %ld.", upTo, t);
      }
    }
  }
}

// The low seven bits are the event code and the top bit selects the quality: 0x85 gives code 5
// with OPC_GOOD, 0x05 gives code 5 with OPC_BAD.
void ChcdTeross::parseEventData(unsigned char event, unsigned char, long time, int system,
                                std::list<OneParameterFromHCD>* list) {
  const int code = event & 0x7F;
  METERD_LOG(addDebug, "ChcdTeross::parseEventData - data %d.", code);
  // Events arrive newest first, so inserting at the front leaves those of one heat system in time
  // order.
  list->push_front(OneParameterFromHCD(JP_EG, JPT_HOURLY_ARCH, std::to_string(code), "bytes",
                                       (event & 0x80) ? OPC_GOOD : OPC_BAD, 0, static_cast<unsigned char>(system),
                                       time));
}

namespace {
// The key "metrolog-tm" must stay spelled as in init, which compares the model text with the same
// literal to choose the expected type code.
const RegisterDriver kRegistration({"ChcdTeross",
                                    {{15, "teleross-tm", KeyMatch::Whole}, {16, "metrolog-tm", KeyMatch::Whole}},
                                    &NewDriverForKey<ChcdTeross>});
}  // namespace
