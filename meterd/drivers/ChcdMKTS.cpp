/*
 * Reads an MKTS heat meter over CMKTSConnector and turns its fixed-length binary replies into
 * OneParameterFromHCD values. The tables at the top place each value by its offset in a reply, and
 * the methods walk them, so a value is usually added or moved in a table. SaveConnector comes
 * first, then init, which fills the hourly and daily archive maps and reads m_sysCount, the bound
 * of the per-system loops. Archive reads go through the header, a start index worked out from the
 * meter's clock, and then single records from newer to older until the window's start. A request
 * that fails during a value or archive read mostly ends in CDisconnectException, while a missing
 * set-up gives an empty or negative result.
 */
#include "meterd/drivers/ChcdMKTS.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/archive_dates.h"
#include "common/shown_text.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"

// ------------------------------------------------------------------ the make's tables

// The current-values reply (function 0x49): a status byte and a float per channel.
const MKTSParamRow MKTSParamsCur[17] = {
    MktsValue(0).at(2).param(JP_Q1).unit("m3/h"),
    MktsValue(1).at(7).param(JP_Q2).unit("m3/h"),
    MktsValue(2).at(12).param(JP_Q3).unit("m3/h"),
    MktsValue(3).at(17).param(JP_T1).unit("C"),
    MktsValue(4).at(22).param(JP_T2).unit("C"),
    MktsValue(5).at(27).unit("C"),
    MktsValue(6).at(32).param(JP_P1).unit("t/h"),
    MktsValue(7).at(37).param(JP_P2).unit("t/h"),
    MktsValue(8).at(42).param(JP_P3).unit("t/h"),
    MktsValue(9).at(47).param(JP_T3).unit("t/h"),
    MktsValue(10).at(52).unit("t/h"),
    MktsValue(11).at(57).param(JP_M1).unit("t/h"),
    MktsValue(12).at(62).param(JP_M2).unit("t/h"),
    MktsValue(13).at(67).param(JP_M3).unit("t/h"),
    MktsValue(14).at(72).unit("t/h"),
    MktsValue(15).at(77).unit("C"),
    MktsValue(16).at(82).unit("t/h"),
};

// The integral reply (function 0x4B): each total is the sum of two floats at offset and
// offset + 4.
const MKTSParamRow MKTSParamsIntegralFloat[10] = {
    MktsValue(17).at(4).param(JP_IE1).type(JPT_INTEGRAL).unit("Gcal"),
    MktsValue(11).at(12).param(JP_IM1).type(JPT_INTEGRAL).unit("t"),
    MktsValue(12).at(20).param(JP_IM2).type(JPT_INTEGRAL).unit("t"),
    MktsValue(13).at(28).param(JP_IM3).type(JPT_INTEGRAL).unit("t"),
    MktsValue(11).at(36).type(JPT_INTEGRAL).unit("t"),
    MktsValue(12).at(44).type(JPT_INTEGRAL).unit("t"),
    MktsValue(13).at(52).type(JPT_INTEGRAL).unit("t"),
    MktsValue(18).at(60).param(JP_IQ1).type(JPT_INTEGRAL).unit("m3"),
    MktsValue(19).at(68).param(JP_IQ2).type(JPT_INTEGRAL).unit("m3"),
    MktsValue(20).at(76).param(JP_IQ3).type(JPT_INTEGRAL).unit("m3"),
};

// The long counters of the integral reply, after its float channels (4 + 8 x C).
const MKTSParamRow MKTSParamsIntegralLong[8] = {
    MktsValue(21).at(0).param(JP_IT1).type(JPT_INTEGRAL).unit("h"),
    MktsValue(22).at(4).type(JPT_INTEGRAL),
    MktsValue(23).at(8).type(JPT_INTEGRAL),
    MktsValue(24).at(12).type(JPT_INTEGRAL),
    MktsValue(25).at(16).type(JPT_INTEGRAL),
    MktsValue(26).at(20).type(JPT_INTEGRAL),
    MktsValue(27).at(24).type(JPT_INTEGRAL),
    MktsValue(28).at(28).type(JPT_INTEGRAL),
};

// An archive record's values, at 47 + offset; hourly types (the daily map is derived).
const MKTSArchParamRow MKTSParamsArch[ChcdMKTS::kArchRows] = {
    MktsArchValue(17).at(0).param(JP_IE1).type(JPT_INTEGRAL_ARCH).unit("Gcal"),
    MktsArchValue(11).at(4).param(JP_IM1).type(JPT_INTEGRAL_ARCH).unit("m3/h"),
    MktsArchValue(12).at(8).param(JP_IM2).type(JPT_INTEGRAL_ARCH).unit("m3/h"),
    MktsArchValue(13).at(12).param(JP_IM3).type(JPT_INTEGRAL_ARCH).unit("m3/h"),
    MktsArchValue(11).at(16).type(JPT_HOURLY_INTEGRAL_ARCH).unit("m3/h"),
    MktsArchValue(12).at(20).type(JPT_HOURLY_INTEGRAL_ARCH).unit("m3/h"),
    MktsArchValue(13).at(24).type(JPT_HOURLY_INTEGRAL_ARCH).unit("m3/h"),
    MktsArchValue(18).at(28).param(JP_IQ1).type(JPT_INTEGRAL_ARCH).unit("C"),
    MktsArchValue(19).at(32).param(JP_IQ2).type(JPT_INTEGRAL_ARCH).unit("C"),
    MktsArchValue(20).at(36).param(JP_IQ3).type(JPT_INTEGRAL_ARCH).unit("C"),
    MktsArchValue(21).at(40).kind(MKTS_U32).param(JP_IT1).type(JPT_INTEGRAL_ARCH).unit("h"),
    MktsArchValue(22).at(44).kind(MKTS_U32).unit("C"),
    MktsArchValue(23).at(48).kind(MKTS_U32).unit("C"),
    MktsArchValue(24).at(52).kind(MKTS_U32).unit("C"),
    MktsArchValue(25).at(56).kind(MKTS_U32).param(JP_A29).type(JPT_HOURLY_INTEGRAL_ARCH),
    MktsArchValue(26).at(60).kind(MKTS_U32),
    MktsArchValue(27).at(64).kind(MKTS_U32),
    MktsArchValue(28).at(68).kind(MKTS_U32).param(JP_A26).type(JPT_HOURLY_INTEGRAL_ARCH),
    MktsArchValue(29).at(72).type(JPT_HOURLY_INTEGRAL_ARCH).unit("t"),
    MktsArchValue(30).at(76).type(JPT_HOURLY_INTEGRAL_ARCH).unit("t"),
    MktsArchValue(3).at(80).kind(MKTS_U16).param(JP_T1).unit("C"),
    MktsArchValue(4).at(82).kind(MKTS_U16).param(JP_T2).unit("C"),
    MktsArchValue(5).at(84).kind(MKTS_U16).unit("C"),
    MktsArchValue(3).at(86).kind(MKTS_U16).unit("C"),
    MktsArchValue(4).at(88).kind(MKTS_U16).unit("C"),
    MktsArchValue(5).at(90).kind(MKTS_U16).unit("C"),
    MktsArchValue(6).at(92).kind(MKTS_U16).param(JP_P1).unit("t/h"),
    MktsArchValue(7).at(94).kind(MKTS_U16).param(JP_P2).unit("t/h"),
    MktsArchValue(8).at(96).kind(MKTS_U16).param(JP_P3).unit("t/h"),
    MktsArchValue(9).at(98).kind(MKTS_U16).param(JP_T3),
    MktsArchValue(10).at(100).kind(MKTS_U16),
    MktsArchValue(15).at(102).kind(MKTS_U16),
    MktsArchValue(16).at(104).kind(MKTS_U16),
};

namespace {

// Goes out with the requests for data; the probe in init passes 0 in its place.
const unsigned char kSubcode = 0x60;

// Requests: function codes.
enum : unsigned char {
  kProbe = 0x00,
  kIdentification = 0x01,
  kParameterMemory = 0x2D,
  kCalculationState = 0x2E,
  kArchiveHeader = 0x34,
  kArchiveRecord = 0x35,
  kClock = 0x47,
  kCurrent = 0x49,
  kIntegral = 0x4B,
};

// Reply lengths.
const int kCurrentReply = 82, kIntegralReply = 124, kStateReply = 2, kMemoryReply = 142, kIdentReply = 51,
          kClockReply = 27, kHeaderReply = 15, kRecordReply = 163, kEventReply = 15, kCountReply = 5;

// The parameter memory: where each system value sits in the 142-byte reply.
const struct {
  // Offsets count from the first byte of the reply. isFloat picks the decoder: four bytes through
  // bytesToFloat, or else two bytes through bytesToU16.
  JSONRPCparameter param;
  int offset;
  bool isFloat;
  const char* unit;
} kMemoryValues[] = {
    {JP_DN1, 20, false, "mm"},    {JP_DN2, 32, false, "mm"},    {JP_DN3, 44, false, "mm"},
    {JP_M1min, 70, true, "m3/h"}, {JP_M1max, 78, true, "m3/h"}, {JP_M2min, 102, true, "m3/h"},
    {JP_M2max, 110, true, "m3/h"},
};

// The ER bit of a channel status, by parameter (Q3, M3, T3 and P3 set none).
struct ErRow {
  // A row that serves a single parameter names it twice, so the match in setErrorCode needs no
  // marker for an empty slot. The fields after it are the bits for channel status 1, 2, 33, 34, 52
  // and 53; a 0 adds nothing to the mask.
  JSONRPCparameter params[2];
  unsigned int s1, s2, s33, s34, s52, s53;
};
// Status 1 and 2 have bits of their own in each row, while 33 and 34 share 0x400 and 0x200 across
// the rows. T2 with status 1 gives 0x200000, but status 33 gives 0x400 whichever parameter
// reported it.
const ErRow kErTable[] = {
    {{JP_Q1, JP_M1}, 0x2, 0x4, 0x400, 0x200, 0, 0},
    {{JP_Q2, JP_M2}, 0x20000, 0x40000, 0x400, 0x200, 0, 0},
    {{JP_T1, JP_T1}, 0x10, 0x20, 0x400, 0x200, 0, 0x40},
    {{JP_T2, JP_T2}, 0x200000, 0x400000, 0x400, 0x200, 0, 0x80000},
    {{JP_P1, JP_P1}, 0x80, 0x100, 0x400, 0x200, 0x40, 0},
    {{JP_P2, JP_P2}, 0x800000, 0x1000000, 0x400, 0x200, 0x100000, 0},
};
// Joins the channel bits in ER when the calculation state byte is 0, so it must stay clear of the
// bits in kErTable.
const unsigned int kNotCalculating = 0x4000;

// Event code and state to the event number handed back as ER (0: none).
int EventNumber(int code, int state) {
  // Each row lists the codes that share one set of numbers, with a single code repeated to fill
  // the three places. s1, s2 and s5 are the numbers for states 1, 2 and 5.
  const struct {
    int codes[3];
    int s1, s2, s5;
  } kEvents[] = {
      {{40, 45, 50}, 4, 5, 0}, {{41, 46, 51}, 7, 8, 0}, {{42, 47, 52}, 1, 2, 14}, {{60, 60, 60}, 14, 0, 0},
      {{61, 61, 61}, 0, 9, 0},
  };
  // The first matching code decides, also when its state has no number. Code 47 with state 5 gives
  // 14; code 61 with state 1 gives 0, which the caller takes as no event number.
  for (const auto& e : kEvents)
    for (int c : e.codes)
      if (c == code) return state == 1 ? e.s1 : state == 2 ? e.s2 : state == 5 ? e.s5 : 0;
  return 0;
}

// Numbers of the meter's replies, most significant byte first.
uint32_t bytesToU32(const unsigned char* p) {
  // The first three bytes are widened to 32 unsigned bits before the shift; as plain int, a first
  // byte of 0x80 or more would be shifted into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// The same four bytes read as two's complement: FF FF FF FE gives -2.
int32_t bytesToLong(const unsigned char* p) { return static_cast<int32_t>(bytesToU32(p)); }
uint16_t bytesToU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
float bytesToFloat(const unsigned char* p) {
  // The bits are put together as an integer first, so the result does not depend on the host's
  // byte order, and memcpy moves them without an aliasing or alignment problem. 3F 80 00 00 gives
  // 1.0.
  const uint32_t u = bytesToU32(p);
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// General notation, at most six significant digits.
std::string ValueText(double v) {
  // Large values change to exponent form: 1234567 becomes "1.23457e+06". The longest %g text of a
  // double fits the buffer well.
  char buf[32];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Takes the full year and a month from 1 to 12 and shifts both to what struct tm expects: March
// 2017 becomes tm_year 117 and tm_mon 2. The fields are read in the process's local time zone.
long LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;  // the meter sends no daylight-saving flag
  return archive_dates::RecordTimeAsLong(archive_dates::LocalSeconds(&t));
}

// `t` moved on by `add` seconds; a time that is no date (-1) stays no date.
long Later(long t, long add) { return t < 0 ? t : t + add; }

// The way back from LocalTime, used to compare calendar days and hours. localtime_r fills the
// caller's own struct, so two results can be held side by side, as countOffsetReadIndex does.
struct tm Fields(long t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm out = {};
  localtime_r(&tt, &out);
  return out;
}

}  // namespace

// ------------------------------------------------------------------ set-up

ChcdMKTS::~ChcdMKTS() { delete m_pMKTSConnector; }

// Has to run before init, which uses the connector without asking Ready. The driver owns the
// connector built here and deletes it in its destructor; the port is only handed on to it.
void ChcdMKTS::SaveConnector(CConnector* port) {
  m_pMKTSConnector = new CMKTSConnector(port);
  // The frames carry the address in four bytes.
  m_pMKTSConnector->setNetAddress(SerialAddress("ChcdMKTS::SaveConnector", 0, UINT32_MAX, 1));
  m_bConnectorSaved = 1;
}

// The gate of the public read methods. m_bInitialized is set in init before the probe goes out, so
// it tells that the archive maps are filled and not that the meter has answered.
bool ChcdMKTS::Ready(const char* operation) const {
  if (m_bInitialized && m_bConnectorSaved) return true;
  METERD_LOG(addWarning, "ChcdMKTS::%s - ERROR! Connector or driver is not initialized.", operation);
  return false;
}

// True only when the reply has exactly the expected length. The callers rely on this, because they
// index their buffers at fixed offsets without checking a length again. The bytes are copied to a
// vector to give the connector a pointer and a count.
bool ChcdMKTS::Ask(unsigned char function, std::initializer_list<unsigned char> data, int replyLength,
                   unsigned char* reply) {
  const std::vector<unsigned char> bytes(data);
  return m_pMKTSConnector->SendReadRequest(function, kSubcode, static_cast<int>(bytes.size()), bytes.data(),
                                           replyLength, reply) == replyLength;
}

// Throws when the probe gets no answer, but carries on with a warning and no systems when just the
// system count cannot be had.
void ChcdMKTS::init() {
  if (!m_bInitialized) {
    for (int i = 0; i < kArchRows; ++i) {
      m_hourlyParams[i] = MKTSParamsArch[i];
      m_dailyParams[i] = MKTSParamsArch[i];
      const JSONRPCParameterType t = MKTSParamsArch[i].type;
      // The daily map differs from the hourly one in its types alone: both integral types become
      // JPT_DAILY_INTEGRAL_ARCH and the rest JPT_DAILY_ARCH. IE1, for example, goes from
      // JPT_INTEGRAL_ARCH to JPT_DAILY_INTEGRAL_ARCH.
      m_dailyParams[i].type =
          (t == JPT_INTEGRAL_ARCH || t == JPT_HOURLY_INTEGRAL_ARCH) ? JPT_DAILY_INTEGRAL_ARCH : JPT_DAILY_ARCH;
    }
  }
  m_bInitialized = 1;

  // Up to three probes, ending at the first one answered. The probe asks for no reply bytes, so
  // anything but -1 counts as an answer.
  bool answered = false;
  for (int i = 0; i < 3 && !answered; ++i) answered = m_pMKTSConnector->SendReadRequest(kProbe, 0, 0, nullptr, 0, nullptr) != -1;
  if (!answered) {
    METERD_LOG(addError, "ChcdMKTS::init - FAILED. Could not read address. Chcd disconnected!");
    throw CDisconnectException();
  }
  METERD_LOG(addDebug, "ChcdMKTS::init - SUCCESSFULL.");

  // Cleared first so that a repeated init cannot keep the count of an earlier one. With 0 the
  // per-system loops do not run: current values then hold just the meter's clock, and an archive
  // read returns 0 with nothing added.
  m_sysCount = 0;
  unsigned char count[kCountReply] = {};
  if (m_pMKTSConnector->SendReadRequest(kParameterMemory, kSubcode, 4,
                                        std::vector<unsigned char>{0x01, 0x9A, 0x01, 0x01}.data(), kCountReply,
                                        count) == -1) {
    METERD_LOG(addWarning, "ChcdMKTS::init - FAILED. Cannot read system count.");
  } else if (count[4] > MKTS_MAX_SYS_COUNT) {
    // A count past the limit is not cut down to it but dropped, and m_sysCount stays 0.
    METERD_LOG(addWarning, "ChcdMKTS::init - ERROR! Read system count > MKTS_MAX_SYS_COUNT.");
  } else {
    m_sysCount = count[4];
  }
  METERD_LOG(addDebug, "ChcdMKTS::init - SYSTEM COUNT IS %d.", m_sysCount);
}

// Makes a single attempt and leaves `when` untouched if it fails; repeating is up to the caller.
// The current values try three times, GetTimestamps and countOffsetReadIndex once.
bool ChcdMKTS::ReadCurDevTime(long& when) {
  unsigned char c[kClockReply] = {};
  if (m_pMKTSConnector->SendReadRequest(kClock, kSubcode, 0, nullptr, kClockReply, c) != kClockReply) {
    METERD_LOG(addWarning, "ChcdMKTS::ReadCurDevTime - ERROR! Could not read sensors current time.");
    return false;
  }
  METERD_LOG(addDebug, "ChcdMKTS::ReadCurDevTime - Year %d, Month %d, Day %d.", 2000 + c[0], c[1], c[2]);
  METERD_LOG(addDebug, "ChcdMKTS::ReadCurDevTime - Hour %d, Minute %d, Second %d.", c[3], c[4], c[5]);
  // Hour 24 is the midnight that ends the day.
  const bool endOfDay = c[3] > 23;
  // The clock bytes are plain binary, so 17 means 2017. Any hour above 23 is read as hour 0 and
  // moved on a day with its minutes kept: 5 March 24:30 becomes 00:30 on 5 March plus 86400
  // seconds, which is 6 March 00:30.
  when = Later(LocalTime(2000 + c[0], c[1], c[2], endOfDay ? 0 : c[3], c[4], c[5]), endOfDay ? 86400 : 0);
  return true;
}

// ------------------------------------------------------------------ current and integral values

JSONRPCOPCQuality ChcdMKTS::checkCurParamVal(float value, JSONRPCparameter param) {
  // The limits are exclusive: 555 and 65 themselves still count as good. Other parameters have no
  // limit here.
  if ((param == JP_T1 || param == JP_T2 || param == JP_T3) && value > 555) return OPC_BAD;
  if ((param == JP_P1 || param == JP_P2 || param == JP_P3) && value > 65) return OPC_BAD;
  return OPC_GOOD;
}

// Adds bits and clears none, so one mask can gather the channels of a whole system. A status
// without a column, such as 0 or 255, or a parameter without a row leaves the mask as it was.
void ChcdMKTS::setErrorCode(unsigned char status, unsigned int& mask, JSONRPCparameter param) {
  for (const ErRow& r : kErTable) {
    if (r.params[0] != param && r.params[1] != param) continue;
    switch (status) {
      case 1: mask |= r.s1; break;
      case 2: mask |= r.s2; break;
      case 33: mask |= r.s33; break;
      case 34: mask |= r.s34; break;
      case 52: mask |= r.s52; break;
      case 53: mask |= r.s53; break;
      default: break;
    }
  }
}

std::list<OneParameterFromHCD> ChcdMKTS::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  if (!Ready("get_all_curtime_cur_integ_values")) return out;
  const long now = Now();
  // Every value of one call carries the same `now`, taken once before the first request, and not
  // the meter's clock, which travels as the value of JP_MDateTime. The offset serves the log line
  // alone.
  auto add = [&](JSONRPCparameter param, JSONRPCParameterType type, const std::string& value, const char* unit,
                 JSONRPCOPCQuality quality, unsigned char flag, int system, int offset) {
    out.emplace_back(param, type, value, unit, quality, flag, static_cast<unsigned char>(system), now);
    METERD_LOG(addDebug, "ChcdMKTS::get_all_curtime_cur_integ_values - jsonParam %d, reg_addr %d, value %s.", param,
                        offset, value.c_str());
  };

  long clock = 0;
  bool read = false;
  for (int i = 0; i < 3 && !read; ++i) read = ReadCurDevTime(clock);
  if (!read) {
    METERD_LOG(addError, 
          "ChcdMKTS::get_all_curtime_cur_integ_values - FAILED. Could not read MDateTime. Chcd disconnected!");
    throw CDisconnectException();
  }
  add(JP_MDateTime, JPT_SYSTEM, std::to_string(clock), "", OPC_GOOD, 0, 0, 0);

  for (int n = 1; n <= m_sysCount; ++n) {
    // Requests number the systems from 1, while the values handed back number them from 0, hence n
    // - 1 in the calls to add.
    const unsigned char sys = static_cast<unsigned char>(n);
    unsigned int er = 0;
    unsigned char cur[kCurrentReply] = {};
    if (!Ask(kCurrent, {sys, 0}, kCurrentReply, cur)) {
      METERD_LOG(addError, "ChcdMKTS::get_all_curtime_cur_integ_values - FAILED.");
      throw CDisconnectException();
    }
    METERD_LOG(addDebug, "ChcdMKTS - system %d, channels %d.", cur[0], cur[1]);
    for (const MKTSParamRow& row : MKTSParamsCur) {
      // Skipped before any byte is touched. A status byte and its float take five bytes, so offset
      // 77 is the last that fits the 82-byte reply; a row at 82 can be listed but not read without
      // a longer reply.
      if (row.param == JP_NONE) continue;
      const unsigned char status = cur[row.offset];
      const float value = bytesToFloat(cur + row.offset + 1);
      setErrorCode(status, er, row.param);
      // Status 255 means the channel has no data, so nothing is handed over for it and the next
      // row follows.
      if (status == 255) {
        METERD_LOG(addWarning, "ChcdMKTS::get_all_curtime_cur_integ_values. - Channel does not set %d. Empty data",
                              row.code);
        continue;
      }
      JSONRPCOPCQuality quality = checkCurParamVal(value, row.param);
      // Any other non-zero status overrides the range check, even for a plausible value. The value
      // is still handed over, marked bad and with the status as its flag.
      if (status != 0) {
        METERD_LOG(addWarning, "ChcdMKTS::get_all_curtime_cur_integ_values - quality bad %d.", status);
        quality = OPC_BAD;
      }
      add(row.param, row.type, ValueText(value), row.unit, quality, status, n - 1, row.offset);
    }
    METERD_LOG(addDebug, "ChcdMKTS::get_all_curtime_cur_integ_values - SUCCESSFULL.");

    unsigned char state[kStateReply] = {};
    if (!Ask(kCalculationState, {sys}, kStateReply, state)) {
      METERD_LOG(addDebug, "ChcdMKTS::get_all_curtime_cur_integ_values - Meter calculation is FAILED.");
      throw CDisconnectException();
    }
    // Has to come before ER is added below, since er is turned into text there. With T1 at status
    // 1 and no calculation running, ER is 0x10 | 0x4000, handed over as 16400.
    if (state[1] == 0) er |= kNotCalculating;
    add(JP_SC, JPT_SYSTEM, state[1] ? "1" : "0", "", OPC_GOOD, 0, n - 1, 0);
    add(JP_ER, JPT_CURRENT, std::to_string(er), "", OPC_GOOD, 0, n - 1, 0);

    unsigned char integ[kIntegralReply] = {};
    if (!Ask(kIntegral, {sys, 0, 0}, kIntegralReply, integ)) {
      METERD_LOG(addError, "ChcdMKTS::get_all_curtime_cur_integ_values - Reading integ values is FAILED.");
      throw CDisconnectException();
    }
    METERD_LOG(addDebug, "ChcdMKTS - system %d, mask %d, float channels %d, long channels %d.", integ[0], integ[1],
                        integ[2], integ[3]);
    // A zero mask means no totals for this system; the loop goes on with the next one.
    if (integ[1] == 0) continue;
    for (const MKTSParamRow& row : MKTSParamsIntegralFloat) {
      if (row.param == JP_NONE) continue;
      const float sum = bytesToFloat(integ + row.offset) + bytesToFloat(integ + row.offset + 4);
      add(row.param, row.type, ValueText(sum), row.unit, OPC_GOOD, 0, n - 1, row.offset);
    }
    // Four leading bytes and two floats per channel come before the counters. Ten channels put
    // them at 84, so JP_IT1 is read from bytes 84 to 87; fifteen would put them at 124, the
    // reply's end, and none would be read.
    const int longs = 4 + 8 * integ[2];
    for (const MKTSParamRow& row : MKTSParamsIntegralLong) {
      if (row.param == JP_NONE) continue;
      // The reply's float-channel count places the counters; one past the reply is left out.
      if (longs + row.offset + 4 > kIntegralReply) continue;
      long value = bytesToLong(integ + longs + row.offset);
      // JP_IT1 arrives in seconds and is handed over in whole hours, the rest cut off: 7199 gives
      // 1.
      if (row.param == JP_IT1) value /= 3600;
      add(row.param, row.type, std::to_string(value), row.unit, OPC_GOOD, 0, n - 1, longs + row.offset);
    }
  }
  return out;
}

// ------------------------------------------------------------------ system values

std::list<OneParameterFromHCD> ChcdMKTS::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  if (!Ready("get_all_system_values")) return out;
  const long now = Now();
  // A failed request throws, and the values gathered for earlier systems are lost with the local
  // list; the caller gets the full set or none.
  for (int n = 1; n <= m_sysCount; ++n) {
    const unsigned char sys = static_cast<unsigned char>(n);
    const unsigned char system = static_cast<unsigned char>(n - 1);
    unsigned char state[kStateReply] = {};
    if (!Ask(kCalculationState, {sys}, kStateReply, state)) {
      METERD_LOG(addDebug, "ChcdMKTS::get_all_system_values - Meter calculation is FAILED.");
      throw CDisconnectException();
    }
    out.emplace_back(JP_SC, JPT_SYSTEM, state[1] ? "1" : "0", "", OPC_GOOD, 0, system, now);
    unsigned char mem[kMemoryReply] = {};
    // The reply is four bytes longer than the last request byte, 138 + 4 = 142, just as init asks
    // with 1 and expects 5. The offsets in kMemoryValues include those four leading bytes.
    if (!Ask(kParameterMemory, {sys, 0x00, 0x00, 138}, kMemoryReply, mem)) {
      METERD_LOG(addDebug, "ChcdMKTS::get_all_system_values - Reading DNx M1 M2 is FAILED.");
      throw CDisconnectException();
    }
    for (const auto& v : kMemoryValues) {
      const std::string text =
          v.isFloat ? ValueText(bytesToFloat(mem + v.offset)) : std::to_string(bytesToU16(mem + v.offset));
      out.emplace_back(v.param, JPT_LIMIT, text, v.unit, OPC_GOOD, 0, system, now);
    }
  }
  unsigned char id[kIdentReply] = {};
  if (!Ask(kIdentification, {0}, kIdentReply, id)) {
    METERD_LOG(addDebug, "ChcdMKTS::get_all_system_values - Reading Firmware MeterModel is FAILED.");
    throw CDisconnectException();
  }
  // The later byte comes first in the text: id[1] = 4 and id[2] = 2 give "2.4". Like the model, it
  // belongs to the whole meter and is filed under system 0.
  out.emplace_back(JP_Firmware, JPT_SYSTEM, std::to_string(id[2]) + "." + std::to_string(id[1]), "string", OPC_GOOD,
                   0, 0, now);
  // The model's five bytes reach a value file: one line, whatever the meter sent.
  out.emplace_back(JP_MeterModel, JPT_SYSTEM, showntext::shown(std::string(reinterpret_cast<const char*>(id + 4), 5)), "string",
                   OPC_GOOD, 0, 0, now);
  return out;
}

// ------------------------------------------------------------------ archives and events

long ChcdMKTS::convertDateTime(const unsigned char* p, MKTS_ARCHS kind) {
  // From the top bit down: six bits of year since 2000, four of month, five of day, five of hour,
  // six of minute and six of second. 0x44CAE500 unpacks to 2017-03-05 14:20:00.
  const uint32_t v = bytesToU32(p);
  const int year = 2000 + static_cast<int>(v >> 26), month = (v >> 22) & 0x0F, day = (v >> 17) & 0x1F,
            hour = (v >> 12) & 0x1F, minute = (v >> 6) & 0x3F, second = v & 0x3F;
  // An hourly record is stamped with the end of its hour, so hour 14 becomes 15:00, while a daily
  // one gets the midnight that begins its day. Events keep their exact second. get_arch_values and
  // parseArchData both depend on the hourly shift.
  if (kind == MKTS_ARCH_HOURLY) return Later(LocalTime(year, month, day, hour, 0, 0), 3600);
  if (kind == MKTS_ARCH_DAILY) return LocalTime(year, month, day, 0, 0, 0);
  return LocalTime(year, month, day, hour, minute, second);
}

bool ChcdMKTS::GetTimestamps(Timestamps* ts) {
  // Cleared before the checks, so a false return leaves both first times at 0; m_meterTime is
  // written only on success.
  ts->m_firstHourly = 0;
  ts->m_firstDaily = 0;
  if (!Ready("GetTimestamps")) return false;
  long clock = 0;
  if (!ReadCurDevTime(clock)) return false;
  // The clock's full hour less 889 hours (3200400 seconds); the daily mark below is the clock's
  // local midnight less 370 days (31968000 seconds).
  ts->m_firstHourly = clock / 3600 * 3600 - 3200400;
  ts->m_meterTime = clock;
  ts->m_firstDaily = local_midnight(clock) - 31968000;
  return true;
}

// Tells how many records before the newest one the walk for `time` begins. The result is -1 for
// another type or an unreadable clock, and ReadSystemArchive then returns without records instead
// of throwing.
int ChcdMKTS::countOffsetReadIndex(long time, JSONRPCParameterType type) {
  if (type != JPT_HOURLY_ARCH && type != JPT_DAILY_ARCH) {
    METERD_LOG(addWarning, "ChcdMKTS::countStartReadIndex - Unknown arch type");
    return -1;
  }
  const bool hourly = type == JPT_HOURLY_ARCH;
  long clock = 0;
  if (!ReadCurDevTime(clock)) {
    METERD_LOG(addWarning, hourly ? "ChcdMKTS::countStartReadIndex hourly - Can't read sensor current date and time"
                                 : "ChcdMKTS::countStartReadIndex daily - Can't read sensor current date and time");
    return -1;
  }
  const struct tm t = Fields(time), c = Fields(clock);
  // An hour at or past the clock's on the same day, or a day no older than yesterday in the same
  // month, starts at the newest record. With the clock on 5 March, a daily window ending 4 March
  // passes, as 4 + 1 >= 5.
  const bool current = hourly ? (t.tm_year == c.tm_year && t.tm_mon == c.tm_mon && t.tm_mday == c.tm_mday &&
                                 t.tm_hour >= c.tm_hour)
                              : (t.tm_year == c.tm_year && t.tm_mon == c.tm_mon && t.tm_mday + 1 >= c.tm_mday);
  if (current) {
    METERD_LOG(addDebug, "ChcdMKTS::countStartReadIndex - No need to find arch string");
    return 0;
  }
  // `time` is already a record stamp here, for hourly reads the end of the hour. With the clock at
  // 14:20 and a stamp of 11:00 the difference is 3 h 20 min, so 3: counting back from a newest
  // record of 14:00 lands on 11:00.
  const long offset = (clock - time) / (hourly ? 3600 : 86400);
  // A time ahead of the clock would give a negative distance and starts at the newest record
  // instead.
  return offset < 0 ? 0 : static_cast<int>(offset);
}

// Expects `p` at byte 29 of the record, as parseArchData passes it; moving that pointer shifts
// every status byte read here.
JSONRPCOPCQuality ChcdMKTS::getArchParamQuality(JSONRPCparameter param, const unsigned char* p) {
  // p[4] .. p[10]: the channel status bytes 33 to 39 of a record.
  const unsigned char s33 = p[4], s34 = p[5], s35 = p[6], s36 = p[7], s37 = p[8], s38 = p[9], s39 = p[10];
  // Two channels share a byte: s33 = 0x20 marks P1 bad and leaves T1 good. IQ and IM of one pipe
  // share a half-byte as well. T3 also accepts 14, and parameters not listed stay good.
  bool bad = false;
  switch (param) {
    case JP_T1: bad = (s33 & 0x0F) != 0; break;
    case JP_T2: bad = (s35 & 0x0F) != 0; break;
    case JP_T3: bad = (s39 & 0x0F) != 0 && (s39 & 0x0F) != 14; break;
    case JP_P1: bad = (s33 >> 4) != 0; break;
    case JP_P2: bad = (s35 >> 4) != 0; break;
    case JP_P3: bad = (s37 >> 4) != 0; break;
    case JP_IQ1: case JP_IM1: bad = (s34 & 0x0F) != 0; break;
    case JP_IQ2: case JP_IM2: bad = (s36 & 0x0F) != 0; break;
    case JP_IQ3: case JP_IM3: bad = (s38 & 0x0F) != 0; break;
    default: break;
  }
  return bad ? OPC_BAD : OPC_GOOD;
}

void ChcdMKTS::parseArchData(const unsigned char* record, int n, JSONRPCParameterType type,
                             std::list<OneParameterFromHCD>* list) const {
  // Each row is pushed to the front while records come in newest first, so older records end up
  // before newer ones in the list.
  if (type != JPT_HOURLY_ARCH && type != JPT_DAILY_ARCH) return;
  const bool hourly = type == JPT_HOURLY_ARCH;
  const MKTSArchParamRow* map = hourly ? m_hourlyParams : m_dailyParams;
  const long T = convertDateTime(record + 11, hourly ? MKTS_ARCH_HOURLY : MKTS_ARCH_DAILY);
  const uint16_t state = bytesToU16(record + 15);
  for (int i = 0; i < kArchRows; ++i) {
    const MKTSArchParamRow& row = map[i];
    // The kind is tested as a range, which relies on MKTS_U16 being the lowest and MKTS_FLOAT the
    // highest of the kinds decoded below.
    if (row.param == JP_NONE || row.kind < MKTS_U16 || row.kind > MKTS_FLOAT) continue;
    const unsigned char* at = record + 47 + row.offset;
    std::string text;
    JSONRPCOPCQuality quality = OPC_GOOD;
    if (row.kind == MKTS_FLOAT) {
      // Fixed notation with six decimals. The largest float has 39 digits before the point, so 64
      // bytes are enough.
      char buf[64];
      snprintf(buf, sizeof buf, "%f", static_cast<double>(bytesToFloat(at)));
      text = buf;
    } else if (row.kind == MKTS_U32) {
      // The three parameters named here are counted in seconds and handed over in hours, 5400 as
      // "1.5"; other counters pass unchanged.
      const uint32_t v = bytesToU32(at);
      text = (row.param == JP_IT1 || row.param == JP_A26 || row.param == JP_A29)
                 ? ValueText(static_cast<double>(static_cast<float>(v) / 3600.0f))
                 : std::to_string(v);
    } else {
      const uint16_t v = bytesToU16(at);
      // These tests take T1 to T3 and P1 to P3 as unbroken runs of the parameter enum.
      // Temperatures are sent in hundredths with 100 added, so 17125 gives 71.25, and an all-ones
      // word gives 555.35, just past the limit. Pressures are in thousandths with 1 added: 7500
      // gives 6.5.
      if (row.param >= JP_T1 && row.param <= JP_T3) {
        const float value = static_cast<float>(v) / 100.0f - 100.0f;
        text = ValueText(value);
        if (value > 555) quality = OPC_BAD;
      } else if (row.param >= JP_P1 && row.param <= JP_P3) {
        const float value = static_cast<float>(v) / 1000.0f - 1.0f;
        text = ValueText(value);
        if (value > 65) quality = OPC_BAD;
      } else {
        text = std::to_string(v);
      }
    }
    // The status bytes are asked only if the range check has not already failed the value. The
    // record's state word comes last, and a zero there marks every value of the record bad.
    if (quality == OPC_GOOD) quality = getArchParamQuality(row.param, record + 29);
    if (state == 0) quality = OPC_BAD;
    // In an hourly record the 16-bit values are filed under the start of the hour and the totals
    // under its end: for hour 14, T1 gets 14:00 and IE1 15:00. Daily rows have other types and
    // keep T.
    const long time = (row.kind == MKTS_U16 && row.type == JPT_HOURLY_ARCH) ? T - 3600 : T;
    list->push_front(OneParameterFromHCD(row.param, row.type, text, row.unit, quality, 0,
                                         static_cast<unsigned char>(n - 1), time));
  }
}

// The raw pair goes out as one number, code + 256 * state: code 41 in state 2 gives 553.
// EventNumber makes 8 of the same pair, handed over as ER for both the hourly and the daily
// archive; without a number the raw value stands alone.
void ChcdMKTS::parseEventData(const unsigned char* record, int n, std::list<OneParameterFromHCD>* list) {
  const long E = convertDateTime(record + 7, MKTS_ARCH_EVENTS);
  const int code = record[11], state = record[12];
  const unsigned char system = static_cast<unsigned char>(n - 1);
  list->push_front(OneParameterFromHCD(JP_F57, JPT_HOURLY_ARCH, std::to_string(code + 256 * state), "bytes",
                                       state != 0 ? OPC_GOOD : OPC_BAD, 0, system, E));
  const int number = EventNumber(code, state);
  if (number == 0) return;
  METERD_LOG(addDebug, "ChcdMKTS::parseEventData - err %d.", number);
  list->push_front(OneParameterFromHCD(JP_ER, JPT_HOURLY_ARCH, std::to_string(number), "", OPC_GOOD, 0, system, E));
  list->push_front(OneParameterFromHCD(JP_ER, JPT_DAILY_ARCH, std::to_string(number), "", OPC_GOOD, 0, system, E));
}

namespace {
struct ArchHeader {
  // The walks use capacity, count and newest; oldest and maxRead go to the log.
  int capacity, count, oldest, newest, maxRead;
};
ArchHeader ParseHeader(const unsigned char* h) {
  return {bytesToU16(h + 2), bytesToU16(h + 4), bytesToU16(h + 6), bytesToU16(h + 8), h[10]};
}
// The index `back` records before `start`, wrapping past 0 to the end of the ring.
int RingIndex(int start, int back, int capacity) {
  // One addition brings the index back into the ring as long as `back` does not exceed the
  // capacity: start 2, back 5 and capacity 100 give 97.
  int index = start - back;
  if (index < 0) index += capacity;
  return index;
}
}  // namespace

// Hands over events later than `after` and no later than `upTo`, newest first, for each system in
// turn.
void ChcdMKTS::get_arch_event_values(long after, long upTo, std::list<OneParameterFromHCD>* list) {
  for (int n = 1; n <= m_sysCount; ++n) {
    const unsigned char sys = static_cast<unsigned char>(n);
    unsigned char head[kHeaderReply] = {};
    if (!Ask(kArchiveHeader, {sys, MKTS_ARCH_EVENTS}, kHeaderReply, head)) {
      METERD_LOG(addWarning, "ChcdMKTS::get_arch_event_values - FAILED. Reading arch header is FAILED.");
      throw CDisconnectException();
    }
    const ArchHeader h = ParseHeader(head);
    for (int i = 0; i < h.count; ++i) {
      const int index = RingIndex(h.newest, i, h.capacity);
      unsigned char rec[kEventReply] = {};
      // The index goes out low byte first, unlike the numbers in the replies: 300 is sent as 44,
      // 1.
      if (!Ask(kArchiveRecord, {sys, MKTS_ARCH_EVENTS, static_cast<unsigned char>(index & 0xFF),
                                static_cast<unsigned char>((index >> 8) & 0xFF), 1},
               kEventReply, rec)) {
        METERD_LOG(addWarning, "ChcdMKTS::get_arch_event_values - FAILED. Searching begin_time end_time is FAILED.");
        throw CDisconnectException();
      }
      const long E = convertDateTime(rec + 7, MKTS_ARCH_EVENTS);
      // Relies on times falling as the index goes back: the first event at or before `after` ends
      // this system's walk, and the next system still gets its own. Events past `upTo` are passed
      // over without ending it.
      if (E <= after) {
        METERD_LOG(addDebug, "ChcdMKTS::get_arch_event_values - Reached beg_dt %ld, dtime %ld.", after, E);
        break;
      }
      if (E <= upTo) parseEventData(rec, n, list);
    }
  }
}

void ChcdMKTS::ReadSystemArchive(int n, MKTS_ARCHS kind, JSONRPCParameterType type, long from, long to,
                                 std::list<OneParameterFromHCD>* out) {
  const unsigned char sys = static_cast<unsigned char>(n);
  unsigned char head[kHeaderReply] = {};
  if (!Ask(kArchiveHeader, {sys, static_cast<unsigned char>(kind)}, kHeaderReply, head)) {
    METERD_LOG(addWarning, "ChcdMKTS::get_arch_values - FAILED. Reading arch header is FAILED.");
    throw CDisconnectException();
  }
  const ArchHeader h = ParseHeader(head);
  METERD_LOG(addDebug, "ChcdMKTS::get_arch_values - capacity %d, records %d, per read %d, oldest %d, newest %d.",
                      h.capacity, h.count, h.maxRead, h.oldest, h.newest);
  if (h.count == 0) return;
  const int offset = countOffsetReadIndex(to, type);
  // A distance of count or more means the window ends before the oldest stored record, so there is
  // nothing to read.
  if (offset < 0 || offset >= h.count) return;
  int start = h.newest - offset;
  if (start < 0) start += h.capacity;
  // The walk ends at the window's start and nowhere sooner: a record handed back by an
  // earlier call may not have reached every archive file, and whoever asks from before it
  // again must get it again.
  for (int i = 0; i < h.count - offset; ++i) {
    const int index = RingIndex(start, i, h.capacity);
    unsigned char rec[kRecordReply] = {};
    if (!Ask(kArchiveRecord, {sys, static_cast<unsigned char>(kind), static_cast<unsigned char>(index & 0xFF),
                              static_cast<unsigned char>((index >> 8) & 0xFF), 1},
             kRecordReply, rec)) {
      METERD_LOG(addWarning, "ChcdMKTS::get_arch_values - FAILED. Could not read arch index %d, system number %d.",
                            index, n);
      throw CDisconnectException();
    }
    const long K = convertDateTime(rec + 11, kind);
    // Only the lower edge is tested here; the upper one rests on the start index. The stamp is
    // read the same way as in parseArchData, so `from` must already be shifted for hourly records.
    if (K < from) {
      METERD_LOG(addDebug, "ChcdMKTS::get_arch_values - Reached beg_dt %ld, dtime %ld.", from, K);
      return;
    }
    parseArchData(rec, n, type, out);
  }
}

// Returns -1 when not set up or for another archive type and 0 otherwise, also when no record was
// found. A failed request leaves through CDisconnectException, with the values decoded so far
// still in `out`.
int ChcdMKTS::get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* out) {
  if (!Ready("get_arch_values")) return -1;
  if (type != JPT_HOURLY_ARCH && type != JPT_DAILY_ARCH) return -1;
  const bool hourly = type == JPT_HOURLY_ARCH;
  // The events are read with the hourly archive alone, since parseEventData files ER for the daily
  // one too. Their window is taken before from and to are moved on, because event stamps are exact
  // times and not ends of hours.
  if (hourly) {
    const EventWindow events = HourlyEventWindow(from, to);
    get_arch_event_values(events.after, events.upTo, out);
  }
  // The window names the hours by their start, and the records carry their ends: the hour
  // `to` is the record stamped an hour later, the meter's newest once that hour is over.
  if (hourly) from += 3600, to += 3600;
  for (int n = 1; n <= m_sysCount; ++n)
    ReadSystemArchive(n, hourly ? MKTS_ARCH_HOURLY : MKTS_ARCH_DAILY, type, from, to, out);
  return 0;
}

namespace {
// No code here refers to this object: constructing it at program start is what enters the driver
// under the key "mkts", which has to match as a whole.
const RegisterDriver kRegistration({"ChcdMKTS", {{13, "mkts", KeyMatch::Whole}}, &NewDriver<ChcdMKTS>});
}  // namespace
