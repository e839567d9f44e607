/*
 * Talks to KM5 heat meters by command and reply, and turns the replies into lists of limits,
 * current values, totals and archive values. Identification settles the model number, the version
 * and the type of each heat system; these choose the table rows and parameter names that apply to
 * a reply, so it has to come before the reads. The value and archive reads pass one gate,
 * checkStatusAndInit, which keeps them off the line around the meter's hour change and repeats an
 * identification that failed. Archives are stepped through by WalkRing, which fetches records and
 * hands them to a visitor that filters by time and says when to stop.
 */
#include "meterd/drivers/ChcdKM5.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "base/due_timer.h"
#include "meterd/family/FamilySmartBuffer.h"  // cursortext::General
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"

namespace meterd_km5 {

// ------------------------------------------------------------------ models

namespace {

// The columns every model shares: index, name, kind; `present` per model below.
struct Column {
  const char* name;
  // 0 is an instantaneous value and 1 a running total; ArchivePushValue picks the plain or the
  // integral archive type by it.
  int kind;
};
// The order is that of the floats in an archive record, so inserting or moving a column shifts the
// offset PushRecord computes for the ones after it.
const Column kColumns[14] = {{"ta", 0},  {"P1", 0},  {"P2", 0},  {"P3", 0}, {"T1", 0}, {"T2", 0}, {"T3", 0},
                             {"IM1", 1}, {"IM2", 1}, {"Vi", 1},  {"IV1", 1}, {"IV2", 1}, {"IQ", 1}, {"IT", 1}};

// `present` needs 14 characters, one per column, with 'y' for a column the model delivers. For
// model 1, "-yy-yy-yy-y-yy" gives P1, P2, T1, T2, IM1, IM2, IV1, IQ and IT.
km5_model_row Row(int model, const char* present) {
  km5_model_row row;
  row.model = model;
  for (int i = 0; i < 14; ++i) {
    const char* name = kColumns[i].name;
    // Model 3 keeps its third volume in the column where the others have IV2; only the name
    // changes, the place in the record stays.
    if (i == 11 && model == 3) name = "IV3";
    row.params[i] = {i + 1, present[i] == 'y', name, kColumns[i].kind};
  }
  return row;
}

}  // namespace

// ta P1 P2 P3 T1 T2 T3 IM1 IM2 Vi IV1 IV2 IQ IT
const km5_model_row models[7] = {
    Row(1, "-yy-yy-yy-y-yy"), Row(2, "-yy-yy-yy-yyyy"), Row(3, "-yyyyyyyy-yyyy"), Row(4, "-yyyyyyyy-yyyy"),
    Row(5, "-yy-yyyyy-yyyy"), Row(6, "-yy-yy-yy---yy"), Row(7, "-yy-yyyyy-yyyy"),
};

// Translates the archive column names. The IV columns go out as JP_IQ parameters and IQ as JP_IE1,
// so the names must not be matched by their letters. "ta" and "Vi" have no entry, and
// ArchivePushValue drops a name it does not find here.
std::map<std::string, JSONRPCparameter> get_km5_parameter_map() {
  return {{"P1", JP_P1},   {"P2", JP_P2},   {"P3", JP_P3},   {"T1", JP_T1},   {"T2", JP_T2},
          {"T3", JP_T3},   {"IM1", JP_IM1}, {"IM2", JP_IM2}, {"IM3", JP_IM3}, {"IV1", JP_IQ1},
          {"IV2", JP_IQ2}, {"IV3", JP_IQ3}, {"IQ", JP_IE1},  {"IT", JP_IT1}};
}

const std::map<std::string, JSONRPCparameter> km5_json_parameter_map = get_km5_parameter_map();

// ------------------------------------------------------------------ tables

namespace {

enum Command : unsigned char {
  kModel = 0,
  kStatus = 8,
  kVersion = 9,
  kEeprom = 14,
  kPage = 44,
  kArchiveInfo = 51,
  kIndexByDate = 52,
  kErrorRecord = 55,
  kFlows = 95,
  kRecord = 65,
  kMeasured = 123,
};

// Sent as the archive kind in place of 0 (hourly) or 1 (daily); WalkRing also chooses the record
// command by it.
const int kErrorArchive = 4;
// What a WalkRing visitor returns: go on to the next record, or end the walk as a success.
const int kNextRecord = 0, kStopWalk = 1;

// The error word from the status answer.
struct ErrorBit {
  // Position in the whole reply, not in its data part. Several rows may set the same mask, as the
  // two bits of byte 9 do, and one row may set two bits of the word, as 0x80008 does.
  int offset;
  unsigned char bit;
  uint32_t mask;
};
const ErrorBit kErrorBits[] = {{7, 0x01, 0x2},     {7, 0x02, 0x4},     {7, 0x08, 0x80008}, {7, 0x10, 0x20000},
                               {7, 0x20, 0x40000}, {9, 0x04, 0x4000},  {9, 0x08, 0x4000},  {10, 0x01, 0x40},
                               {10, 0x02, 0x100000}};

// EEPROM cells of the flow limits: M1max, M1min %, M2max, M2min %.
struct LimitCells {
  int m1max, m1min, m2max, m2min;
};
// One row per heat system of the 6i. The minimum cells hold a percentage of the maximum, not a
// flow; getStatus does the conversion.
const LimitCells kCells6i[3] = {{114, 108, 115, 109}, {116, 110, 117, 111}, {118, 112, 119, 113}};
const LimitCells kCellsOther = {70, 68, 75, 73};

// The current-value walk: (command, page) pairs, each reply's values by condition.
struct Read {
  unsigned char command, page;
};
// The position in this array is the `read` number used in kCurrent, so a command inserted in the
// middle renumbers the entries there. The page travels as the first data byte.
const Read kReads[11] = {{kPage, 0}, {kPage, 1}, {kPage, 2}, {kPage, 3}, {kPage, 4}, {kPage, 5},
                         {kPage, 6}, {kPage, 7}, {kPage, 8}, {kMeasured, 0}, {kFlows, 0}};

struct CurrentValue {
  int read;        // index into kReads
  int minVersion;  // in hundredths; 0: any
  int offset;
  JSONRPCparameter param;
  JSONRPCParameterType type;
  JSONRPCparameter gvsParam;     // model 1 on a "gvs" system; JP_NONE: as param
  JSONRPCparameter model3Param;  // model 3; JP_NONE: as param
  bool notModel6;
};

// A value of the walk: Value(5, 17).from(158).param(JP_P2).gvs(JP_P3) reads "read 5 (44,
// page 5), the float at offset 17, from version 1.58 on, P2 (P3 on a KM5-1 'gvs' system)".
class Value {
 public:
  // An entry starts as a current value for any version with no renaming; the chained calls change
  // only what differs.
  Value(int read, int offset) : m_v{read, 0, offset, JP_NONE, JPT_CURRENT, JP_NONE, JP_NONE, false} {}
  Value& from(int hundredths) { m_v.minVersion = hundredths; return *this; }
  Value& param(JSONRPCparameter p) { m_v.param = p; return *this; }
  Value& total() { m_v.type = JPT_INTEGRAL; return *this; }
  Value& gvs(JSONRPCparameter p) { m_v.gvsParam = p; return *this; }
  Value& model3(JSONRPCparameter p) { m_v.model3Param = p; return *this; }
  Value& notModel6() { m_v.notModel6 = true; return *this; }
  operator CurrentValue() const { return m_v; }

 private:
  CurrentValue m_v;
};

// Read 0 (the clock, page 0) is decoded on its own; read 8 (page 8) yields nothing.
const CurrentValue kCurrent[] = {
    Value(1, 5).param(JP_IE1).total(),
    Value(2, 5).param(JP_IM1).total(),
    Value(3, 5).param(JP_IM2).total(),
    Value(4, 5).param(JP_IT1).total(),
    Value(5, 5).param(JP_Q1),
    Value(5, 9).from(158).param(JP_M1),
    Value(5, 13).from(158).param(JP_P1),
    Value(5, 17).from(158).param(JP_P2).gvs(JP_P3),
    Value(5, 21).from(158).param(JP_T1),
    Value(5, 25).from(158).param(JP_T2).gvs(JP_T3),
    Value(6, 5).param(JP_M1),
    Value(7, 5).from(159).param(JP_Q2),
    Value(7, 9).from(159).param(JP_M2),
    Value(9, 5).from(159).param(JP_M1),
    Value(9, 9).from(159).param(JP_M2),
    Value(9, 17).from(159).param(JP_T1),
    Value(9, 21).from(159).param(JP_T2).gvs(JP_T3),
    Value(9, 25).from(159).param(JP_T3).gvs(JP_T2),
    Value(9, 33).from(159).param(JP_P1),
    Value(9, 37).from(159).param(JP_P2).gvs(JP_P3),
    Value(10, 13).from(210).param(JP_IM1).total(),
    Value(10, 17).from(210).param(JP_IM2).total().model3(JP_IM3),
    Value(10, 25).from(210).param(JP_IQ1).total().notModel6(),
    Value(10, 29).from(210).param(JP_IQ2).total().notModel6(),
    Value(10, 33).from(210).param(JP_IE1).total(),
};

const char* const kModelNames[6] = {"KM5-1", "KM5-2", "KM5-3", "KM5-4", "KM5-5", "KM5-6"};
const char kModel6iName[] = "KM5-6и";

// Low byte first: 0x34 0x12 gives 0x1234.
uint16_t U16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

// The clock of a date block at `b` (day, month, year at b[1..3], hour, minute, second at
// b[5..7]), with the calendar fields the meter does not give taken from `base`.
long BlockTime(const unsigned char* b, struct tm base, int (*decode)(unsigned char)) {
  // The decoded fields are not range-checked; mktime carries an out-of-range day or hour over into
  // the neighbouring fields.
  base.tm_mday = decode(b[1]);
  base.tm_mon = decode(b[2]) - 1;
  // The meter gives two year digits and tm_year counts from 1900, so 24 becomes 124, the year
  // 2024.
  base.tm_year = decode(b[3]) + 100;
  base.tm_hour = decode(b[5]);
  base.tm_min = decode(b[6]);
  base.tm_sec = decode(b[7]);
  return static_cast<long>(mktime(&base));
}

// A record's time: its BCD date block at offset 5, daylight saving left to the system.
long RecordTime(const unsigned char* r) {
  struct tm base = {};
  base.tm_isdst = -1;
  return BlockTime(r + 5, base, bcd2bin);
}

}  // namespace

// ------------------------------------------------------------------ conversions

int VersionHundredths(const char* text, int len) {
  // Versions are compared as whole hundredths, which avoids float rounding at limits such as 1.58.
  // "1.5" gives 150, "1.58" gives 158 and "2" gives 200.
  int i = 0;
  while (i < len && text[i] == ' ') ++i;
  // -1 lies below even a minimum version of 0, so a version text that does not start with a number
  // leaves all the kCurrent values out of the walk.
  if (i >= len || text[i] < '0' || text[i] > '9') return -1;
  int whole = 0;
  for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) whole = whole * 10 + (text[i] - '0');
  int fraction = 0, digits = 0;
  if (i < len && text[i] == '.') {
    // Digits after the second are consumed but dropped: "1.587" gives 158.
    for (++i; i < len && text[i] >= '0' && text[i] <= '9'; ++i)
      if (digits < 2) fraction = fraction * 10 + (text[i] - '0'), ++digits;
  }
  // A single digit stands for tenths, so the 5 of "1.5" has to count as 50.
  if (digits == 1) fraction *= 10;
  return whole * 100 + fraction;
}

// The tolerant BCD decoder, used for the meter's running clock. 0x47 gives 47; a bad high digit
// gives 0, as for 0xA5; a bad low digit leaves the high digit alone, so 0x3C gives 3.
int BinDecToInt(unsigned char b) {
  if ((b >> 4) > 9) return 0;
  if ((b & 0x0F) > 9) return b >> 4;
  return (b >> 4) * 10 + (b & 0x0F);
}

// The plain decoder, used for archive records. It does not check the digits: 0x1F gives 10 + 15 =
// 25.
int bcd2bin(unsigned char b) { return (b >> 4) * 10 + (b & 0x0F); }

// Writes packed decimal digits, lowest byte first: 1234 with length 2 gives 0x34 0x12. At most
// four bytes are written whatever the length, so a longer buffer keeps its old content beyond
// them.
void IntToBinDec(unsigned char* out, unsigned int value, int length) {
  uint32_t bcd = 0;
  // A 32-bit word holds eight digits; higher digits of a larger value are lost.
  for (int shift = 0; shift < 32 && value > 0; shift += 4) {
    bcd |= static_cast<uint32_t>(value % 10) << shift;
    value /= 10;
  }
  for (int i = 0; i < length && i < 4; ++i) out[i] = static_cast<unsigned char>(bcd >> (8 * i));
}

// The bytes arrive lowest first and are assembled by shifts, so the result does not depend on the
// host's byte order. Four bytes must be readable at the pointer, which needs no alignment.
float HexToFloat(const unsigned char* bytes) {
  const uint32_t u = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                     static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

std::string ToStringFloat(float v) { return cursortext::Fixed(v, 6); }

// ------------------------------------------------------------------ identification

namespace {
const LinkSetup kSetup = {"ChcdKM5", false, false, 0};
}  // namespace

ChcdKM5::ChcdKM5() : LinkDriver(kSetup) {}

void ChcdKM5::SaveConnector(CConnector* port) {
  LinkDriver::SaveConnector(port);
  // The address goes out as eight decimal digits.
  m_netAddress = SerialAddress("ChcdKM5::SaveConnector", 0, 99999999, 1);
}

// `data`, when given, must point to a full block of kRequestData bytes because the whole block is
// copied; null sends zeros. The selector is the index of the heat system, or 0 for questions about
// the meter as a whole. The reply may be used only when this returns true.
bool ChcdKM5::Send(unsigned char selector, unsigned char command, const unsigned char* data,
                   unsigned char (&reply)[CKM5Connector::kReplySize]) {
  unsigned char request[xorsum::kRequestData] = {};
  if (data) memcpy(request, data, sizeof request);
  return m_pLowLevelConnector->SendData(m_netAddress, selector, command, request, reply) == 1;
}

// Only the first three characters count, so a longer setting that begins with "gvs" matches too;
// an empty type does not.
bool ChcdKM5::IsGvs(int system) const { return m_systemType[system].compare(0, 3, "gvs") == 0; }

void ChcdKM5::init() {
  if (!Identify()) throw CDisconnectException();
}

// The order matters: the model gives the number of heat systems, and that number limits how much
// of the "systems" setting is read. A failure at any exchange leaves m_initFailed set, and
// checkStatusAndInit then runs this again before the next read.
bool ChcdKM5::Identify() {
  m_systemCount = 1;
  m_initFailed = false;
  bool ok = getModel();
  if (ok) {
    // Stays as the model name when the meter reports a number outside 1 to 6 and is not a 6i.
    m_modelName = "-1";
    if (m_is6i) {
      m_modelName = kModel6iName;
      m_systemCount = 3;
    } else if (m_model >= 1 && m_model <= 6) {
      m_systemCount = 1;
      m_modelName = kModelNames[m_model - 1];
    }
    // A list separated by semicolons, one type per heat system. With three systems, "gvs;;co"
    // gives "gvs", an empty type and "co"; a list that is too short leaves the rest empty, and
    // surplus entries are ignored. Without the setting the types keep their earlier values.
    const auto it = m_driverSettings.find("systems");
    if (it != m_driverSettings.end()) {
      size_t at = 0;
      for (int i = 0; i < m_systemCount; ++i) {
        const size_t semi = it->second.find(';', at);
        m_systemType[i] = at < it->second.size() ? it->second.substr(at, semi == std::string::npos ? std::string::npos : semi - at) : "";
        at = semi == std::string::npos ? it->second.size() : semi + 1;
      }
    }
    METERD_LOG(addDebug, "KM5:: model is %s", m_modelName.c_str());
    ok = getVersion();
  }
  if (ok) return true;
  m_initFailed = true;
  METERD_LOG(addWarning, "KM5::init(): Init Failure");
  return false;
}

bool ChcdKM5::getModel() {
  unsigned char r[CKM5Connector::kReplySize];
  if (!Send(0, kModel, nullptr, r)) {
    METERD_LOG(addDebug, "KM5::getModel(): failure to send request");
    return false;
  }
  // The meter counts models from 0, the tables here from 1.
  m_model = r[9] + 1;
  if (!Send(0, kVersion, nullptr, r)) {
    METERD_LOG(addWarning, "KM5::getModel(): failure to get model");
    return false;
  }
  // The 6i is told apart by a mark in the version reply, not by the model byte. It overrides the
  // number just read and becomes model 7, the last row of `models`.
  m_is6i = memcmp(r + 11, "KM5I", 4) == 0;
  if (m_is6i) {
    m_model = 7;
    METERD_LOG(addDebug, "KM5::getModel(): model is KM5-6i");
  }
  return true;
}

bool ChcdKM5::getVersion() {
  unsigned char r[CKM5Connector::kReplySize];
  if (!Send(0, kVersion, nullptr, r)) {
    METERD_LOG(addWarning, "KM5::getVersion(): failure to get version");
    return false;
  }
  // The sixth byte stays zero and ends the string for strtof, as the reply's five characters carry
  // no terminator of their own.
  char text[6] = {};
  memcpy(text, r + 5, 5);
  // Kept in two forms: the float is for the log and the firmware text, the hundredths are for
  // choosing values.
  m_version = strtof(text, nullptr);
  m_versionHundredths = VersionHundredths(text, 5);
  METERD_LOG(addDebug, "KM5::getVersion(): km5 version is %f", m_version);
  return true;
}

bool ChcdKM5::ReadCurDevTime(long& time) {
  unsigned char r[CKM5Connector::kReplySize];
  if (!Send(0, kPage, nullptr, r)) {
    METERD_LOG(addDebug, "KM5::ReadCurDevTime(): failure to send request");
    return false;
  }
  // The meter sends no daylight-saving flag, so the host's present one is used. The other fields
  // left over from the host's time, weekday and day of the year, are ignored by mktime. On a
  // failed read `time` is left untouched.
  time = BlockTime(r + 5, local_time_of(Now()), BinDecToInt);
  METERD_LOG(addDebug, "KM5::ReadCurDevTime(): Device Time = %ld", time);
  return true;
}

// Over at once when the board's clock was set back past its start (base/due_timer.h).
bool ChcdKM5::HoldingOff() const { return base::SecondsSince(Now(), m_borderTime) < kBorderHoldOffSeconds; }

// The border runs from minute 57 through minute 0 of the meter's clock: 12:57 and 13:00 start the
// hold-off, 12:56 and 13:01 do not. The minute comes from the meter, but the waiting is measured
// on the host's clock.
bool ChcdKM5::StartsHoldOff(long clock) {
  const int minute = local_time_of(clock).tm_min;
  if (minute >= 1 && minute <= 56) return false;
  m_borderTime = Now();
  return true;
}

bool ChcdKM5::itsTime() {
  // Asked before the clock read, so that nothing is sent while the hold-off lasts.
  if (HoldingOff()) return false;
  long clock = 0;
  // An unreadable clock does not close the gate; the caller goes on and meets the line failure in
  // its own exchanges.
  if (!ReadCurDevTime(clock)) return true;
  return !StartsHoldOff(clock);
}

// False means "not now" and the callers return without values, whereas a meter that cannot be
// identified again ends in an exception. The hour test comes first, so identification is not
// retried during the hold-off.
bool ChcdKM5::checkStatusAndInit() {
  if (!itsTime()) {
    METERD_LOG(addDebug, "KM5::checkStatusAndInit(): Its time of hour border!");
    return false;
  }
  if (m_initFailed && !Identify()) throw CDisconnectException();
  return true;
}

// ------------------------------------------------------------------ status and system values

bool ChcdKM5::read_eeprom(int cell, int count, unsigned char* out) {
  // Cleared before the exchange, so a failed read leaves zeros. Four bytes are cleared and copied
  // whatever `count` says, so `out` must have room for four.
  memset(out, 0, 4);
  const unsigned char data[xorsum::kRequestData] = {static_cast<unsigned char>(cell), static_cast<unsigned char>(count)};
  unsigned char r[CKM5Connector::kReplySize];
  if (!Send(0, kEeprom, data, r)) {
    METERD_LOG(addDebug, "KM5::read_eeprom(): failure to send request");
    return false;
  }
  memcpy(out, r + 5, 4);
  return true;
}

// Only a failed status exchange makes this return false, and then nothing is pushed. A limit cell
// that cannot be read counts as 0 and the rest still goes out.
bool ChcdKM5::getStatus(std::list<OneParameterFromHCD>& out, int system) {
  unsigned char r[CKM5Connector::kReplySize];
  if (!Send(static_cast<unsigned char>(system), kStatus, nullptr, r)) {
    METERD_LOG(addDebug, "KM5::getStatus(): failure to send request");
    METERD_LOG(addWarning, "KM5::getStatus(): failure to get hm status");
    return false;
  }
  // Rebuilt for each heat system; after a loop over the systems it holds the word of the last one
  // that answered.
  m_errorWord = 0;
  for (const ErrorBit& e : kErrorBits)
    if (r[e.offset] & e.bit) m_errorWord |= e.mask;
  // The same two bits of byte 9 that raise 0x4000 in the error word: 1 when both are clear,
  // otherwise 0.
  m_statusOk = (r[9] & 0x0C) == 0 ? 1 : 0;
  // Modes from 4 upwards are all reported as 4.
  m_tsMode[system] = r[8] < 4 ? r[8] : 4;

  const LimitCells& cells = m_is6i ? kCells6i[system] : kCellsOther;
  char where[48];
  if (m_is6i)
    snprintf(where, sizeof where, "for subsystem %d / 3:", system + 1);
  else
    snprintf(where, sizeof where, " for subsystem 1 / 1 :");
  const struct {
    int cell;
    const char* name;
  } kReadsInOrder[] = {{cells.m1max, "M1max"}, {cells.m1min, "M1min"}, {cells.m2max, "M2max"}, {cells.m2min, "M2min"}};
  float read[4] = {};
  for (int i = 0; i < 4; ++i) {
    unsigned char b[4];
    const bool ok = read_eeprom(kReadsInOrder[i].cell, 4, b);
    read[i] = ok ? HexToFloat(b) : 0.0f;
    if (ok) {
      METERD_LOG(addDebug, "KM5::read_eeprom() %s success", where);
      METERD_LOG(addDebug, "KM5::read_eeprom() %s %s = %f", where, kReadsInOrder[i].name, read[i]);
    } else {
      METERD_LOG(addDebug, "KM5::read_eeprom() %s failure", where);
    }
  }
  // A maximum of 50 with a stored minimum of 4 gives 50 * 4 / 100 = 2. If the maximum could not be
  // read, the minimum becomes 0 as well.
  const float m1max = read[0], m1min = m1max * read[1] / 100.0f, m2max = read[2], m2min = m2max * read[3] / 100.0f;

  const long stamp = Now();
  const unsigned char sys = static_cast<unsigned char>(system);
  auto push = [&](JSONRPCparameter p, JSONRPCParameterType t, const std::string& v) {
    out.emplace_back(p, t, v, std::string(), OPC_GOOD, 0, sys, stamp);
  };
  push(JP_M1max, JPT_LIMIT, ToStringFloat(m1max));
  push(JP_M2max, JPT_LIMIT, ToStringFloat(m2max));
  push(JP_M1min, JPT_LIMIT, ToStringFloat(m1min));
  push(JP_M2min, JPT_LIMIT, ToStringFloat(m2min));
  push(JP_SC, JPT_SYSTEM, std::to_string(m_statusOk));
  push(JP_TSMode, JPT_SYSTEM, std::to_string(m_tsMode[system]));
  unsigned long long eg = 0;
  // Packs reply bytes 4 to 11 into one 64-bit number with byte 4 lowest: 1 in byte 4 and 2 in byte
  // 5 give 513. The bytes tested for the error word lie in this range, so their raw bits go out
  // here too.
  for (int i = 11; i >= 4; --i) eg = eg << 8 | r[i];
  push(JP_EG, JPT_CURRENT, std::to_string(eg));
  push(JP_ER, JPT_CURRENT, std::to_string(m_errorWord));
  return true;
}

std::list<OneParameterFromHCD> ChcdKM5::get_all_system_values() {
  METERD_LOG(addDebug, "KM5::get_all_system_values");
  std::list<OneParameterFromHCD> out;
  if (!checkStatusAndInit()) {
    METERD_LOG(addDebug, "KM5::get_all_system_values(): failure to init()");
    return out;
  }
  long clock = 0;
  // Read once before the loop so that the heat systems share one clock text; the host's time
  // stands in when the meter does not answer.
  const std::string clockText = std::to_string(ReadCurDevTime(clock) ? clock : Now());
  const long stamp = Now();
  for (int s = 0; s < m_systemCount; ++s) {
    if (!getStatus(out, s)) {
      METERD_LOG(addDebug, "KM5::get_all_system_values(): failure to get status()");
      // The remaining systems are not asked after a failure, but the values already collected are
      // still returned.
      break;
    }
    const unsigned char sys = static_cast<unsigned char>(s);
    out.emplace_back(JP_MDateTime, JPT_SYSTEM, clockText, std::string(), OPC_GOOD, 0, sys, stamp);
    out.emplace_back(JP_MeterModel, JPT_SYSTEM, m_modelName, std::string(), OPC_GOOD, 0, sys, stamp);
    out.emplace_back(JP_Firmware, JPT_SYSTEM, cursortext::General(m_version, 6), std::string(), OPC_GOOD, 0, sys,
                     stamp);
  }
  return out;
}

// The framework asks for the meter's clock on every cycle, outside the gate: the hold-off
// keeps this read off the line too, and a read that lands in the border starts the
// hold-off, so that the meter hears one clock read at the hour, not one a cycle.
bool ChcdKM5::GetTimestamps(Timestamps* ts) {
  // Zeroed ahead of the early returns, so the caller finds no stale archive starts even when the
  // result is false.
  ts->m_firstHourly = 0;
  ts->m_firstDaily = 0;
  if (HoldingOff()) return false;
  if (!ReadCurDevTime(ts->m_meterTime)) return false;
  // The result is not needed: this reading is still delivered, and only the following exchanges
  // are held off.
  StartsHoldOff(ts->m_meterTime);
  return true;
}

// ------------------------------------------------------------------ current values

std::list<OneParameterFromHCD> ChcdKM5::get_all_curtime_cur_integ_values() {
  METERD_LOG(addDebug, "KM5::get_all_curtime_cur_integ_values()");
  std::list<OneParameterFromHCD> out;
  if (!checkStatusAndInit()) {
    METERD_LOG(addDebug, "KM5::get_all_curtime_cur_integ_values(): failure to init()");
    return out;
  }
  for (int s = 0; s < m_systemCount; ++s) {
    // The result is not tested, so a system whose status fails is still asked for its current
    // values.
    getStatus(out, s);
    getCurrentValues(&out, s);
  }
  return out;
}

void ChcdKM5::getCurrentValues(std::list<OneParameterFromHCD>* out, int system) {
  METERD_LOG(addDebug, "KM5::getCurrentValues(): for %d / 3 subsystem", system + 1);
  // The version is read again for each system because it decides which entries of kCurrent apply
  // below.
  if (!getVersion()) {
    METERD_LOG(addWarning, "KM5::getCurrentValues(): getVersion failure, return false");
    return;
  }
  METERD_LOG(addDebug, "KM5::getCurrentValues(): Count of commands: %d", 11);
  const long stamp = Now();
  const unsigned char sys = static_cast<unsigned char>(system);
  const bool gvs1 = m_model == 1 && IsGvs(system);
  for (int i = 0; i < 11; ++i) {
    METERD_LOG(addDebug, "KM5::getCurrentValues(): get %d command", i);
    const unsigned char data[xorsum::kRequestData] = {kReads[i].page};
    unsigned char r[CKM5Connector::kReplySize];
    if (!Send(sys, kReads[i].command, data, r)) {
      METERD_LOG(addDebug, "KM5::getCurrentValues(): failure to send request");
      // Only the values of this one read are lost; the walk goes on with the next command.
      continue;
    }
    if (i == 0) {
      const long clock = BlockTime(r + 5, local_time_of(Now()), BinDecToInt);
      out->emplace_back(JP_MDateTime, JPT_SYSTEM, std::to_string(clock), std::string(), OPC_GOOD, 0, sys, stamp);
      continue;
    }
    // One parameter can be pushed more than once: at version 2.10, JP_M1 comes from reads 5, 6 and
    // 9 and stands in the list in that order.
    for (const CurrentValue& v : kCurrent) {
      // At version 1.58, read 5 yields its six values, while reads 7 and 9, which start at 1.59,
      // are still sent but yield none.
      if (v.read != i || m_versionHundredths < v.minVersion) continue;
      if (v.notModel6 && m_model == 6) continue;
      JSONRPCparameter p = v.param;
      // The two renamings cannot meet, since the first needs model 1 and the second model 3.
      if (gvs1 && v.gvsParam != JP_NONE) p = v.gvsParam;
      if (m_model == 3 && v.model3Param != JP_NONE) p = v.model3Param;
      out->emplace_back(p, v.type, ToStringFloat(HexToFloat(r + v.offset)), std::string(), OPC_GOOD, 0, sys, stamp);
    }
  }
}

// ------------------------------------------------------------------ archives

int ChcdKM5::get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* out) {
  if (!checkStatusAndInit()) return 0;
  // Any type other than JPT_DAILY_ARCH is read as hourly.
  const int kind = type == JPT_DAILY_ARCH ? 1 : 0;
  for (int s = 0; s < m_systemCount; ++s) get_archives(kind, s, from, to, out);
  return 1;
}

// One command answers for the first index (offset 6), the last (16) and the count (26), though
// each getter sends an exchange of its own. The numbers are 16 bits wide, so -1 cannot be mistaken
// for one.
int ChcdKM5::ArchiveInfo(int kind, int system, int offset, const char* function) {
  const unsigned char data[xorsum::kRequestData] = {static_cast<unsigned char>(kind)};
  unsigned char r[CKM5Connector::kReplySize];
  if (!Send(static_cast<unsigned char>(system), kArchiveInfo, data, r)) {
    METERD_LOG(addDebug, "KM5::%s(): failure to send request", function);
    return -1;
  }
  const int n = U16(r + offset);
  METERD_LOG(addDebug, "KM5::%s(): result = %d", function, n);
  return n;
}

int ChcdKM5::get_record_count(int kind, int system) { return ArchiveInfo(kind, system, 26, "get_record_count"); }

int ChcdKM5::get_first_record_idx(int kind, int system) {
  return ArchiveInfo(kind, system, 6, "get_first_record_idx");
}

int ChcdKM5::get_last_record_idx(int kind, int system) { return ArchiveInfo(kind, system, 16, "get_last_record_idx"); }

// The request holds the kind, then day, month, year and hour in BCD: 14 March 2024, 09:40 goes out
// as 0x14 0x03 0x24 0x09. Minutes are not sent, so the search is no finer than an hour.
int ChcdKM5::get_string_by_date(int kind, const struct tm* date, int system) {
  unsigned char data[xorsum::kRequestData] = {static_cast<unsigned char>(kind)};
  IntToBinDec(data + 1, static_cast<unsigned>(date->tm_mday), 1);
  IntToBinDec(data + 2, static_cast<unsigned>(date->tm_mon + 1), 1);
  IntToBinDec(data + 3, static_cast<unsigned>(date->tm_year % 100), 1);
  IntToBinDec(data + 4, static_cast<unsigned>(date->tm_hour), 1);
  METERD_LOG(addDebug, "KM5::get_string_by_data(): date : 0x%02X 0x%02X 0x%02X 0x%02X", data[1], data[2], data[3],
                      data[4]);
  unsigned char r[CKM5Connector::kReplySize];
  if (!Send(static_cast<unsigned char>(system), kIndexByDate, data, r)) {
    METERD_LOG(addDebug, "KM5::get_string_by_date(): failure to send request");
    return -1;
  }
  const int n = U16(r + 6);
  METERD_LOG(addDebug, "KM5::get_string_by_date(): result = %d", n);
  return n;
}

// Stops at the first failed exchange and leaves the later outputs unset, so they may be used only
// after true.
bool ChcdKM5::Bounds(int kind, int system, long from, int* count, int* last, int* first) {
  *count = get_record_count(kind, system);
  if (*count < 0) return false;
  *last = get_last_record_idx(kind, system);
  if (*last < 0) return false;
  // A zero `from` asks for the whole archive and starts at the meter's own first index.
  if (from != 0) {
    const struct tm date = local_time_of(from);
    *first = get_string_by_date(kind, &date, system);
  } else {
    *first = get_first_record_idx(kind, system);
  }
  return *first >= 0;
}

void ChcdKM5::ArchivePushValue(std::list<OneParameterFromHCD>* out, int system, int kind, int valueKind,
                               const std::string& name, float value, long time) {
  auto it = km5_json_parameter_map.find(name);
  // Columns without a protocol parameter are left out silently.
  if (it == km5_json_parameter_map.end()) return;
  const JSONRPCParameterType type = kind == 0 ? (valueKind == 1 ? JPT_HOURLY_INTEGRAL_ARCH : JPT_HOURLY_ARCH)
                                              : (valueKind == 1 ? JPT_DAILY_INTEGRAL_ARCH : JPT_DAILY_ARCH);
  out->emplace_back(it->second, type, ToStringFloat(value), std::string(), OPC_GOOD, 0,
                    static_cast<unsigned char>(system), time);
}

void ChcdKM5::PushRecord(const unsigned char* r, int kind, int system, long stamp,
                         std::list<OneParameterFromHCD>* out) {
  // Guards the table access below, as the model number comes straight from the meter and may have
  // no row.
  if (m_model < 1 || m_model > 7) return;
  const km5_model_row& row = models[m_model - 1];
  const bool gvs = IsGvs(system);
  // Gathered in two lists so that the totals of a record are written ahead of its instantaneous
  // values.
  std::vector<std::pair<std::string, float>> integral, instant;
  for (const km5_param_desc& d : row.params) {
    if (!d.present) continue;
    // The float sits at a fixed place whether or not its neighbours are present: P1, index 2, at
    // 13 + 4 = 17, and IT, index 14, at 13 + 52 = 65.
    const float value = HexToFloat(r + 13 + 4 * (d.index - 1));
    std::string name = d.name;
    if (d.kind == 1) {
      integral.emplace_back(name, value);
      continue;
    }
    // On a single-system "gvs" meter the second sensor pair is reported as the third, matching the
    // gvs() entries of kCurrent.
    if (m_model == 1 && gvs) {
      if (name == "T2") name = "T3";
      if (name == "P2") name = "P3";
    }
    // A 6i system delivers its third temperature only when it is of the "gvs" type.
    if (m_model == 7 && !gvs && (name == "T3" || name == "P3")) continue;
    instant.emplace_back(name, value);
  }
  for (const auto& v : integral) ArchivePushValue(out, system, kind, 1, v.first, v.second, stamp);
  for (const auto& v : instant) ArchivePushValue(out, system, kind, 0, v.first, v.second, stamp);
}

// Returns 0 when the bounds cannot be read, `exhausted` when one record fails kRecordReads times
// in a row, and 1 otherwise, including when the visitor stops the walk or there is nothing to
// visit.
int ChcdKM5::WalkRing(int kind, int system, long from, int exhausted, const std::function<int(const unsigned char*)>& visit) {
  int count, last, first;
  if (!Bounds(kind, system, from, &count, &last, &first)) return 0;
  // A first index above the last means the ring has turned over and is read in two legs. With
  // count 100, last 20 and first 90, the walk goes from 90 to 100 and then from 0 to 20.
  bool wrapped = first > last;
  int end = wrapped ? count : last;
  if (kind != kErrorArchive) METERD_LOG(addDebug, "KM5::get_archives(): begin = %d, end = %d", first, end);
  if (first > end) return 1;
  const unsigned char command = kind == kErrorArchive ? kErrorRecord : kRecord;
  int failures = 0;
  for (int k = first;;) {
    // The record number follows the kind as 32 bits, lowest byte first.
    const unsigned char data[xorsum::kRequestData] = {
        static_cast<unsigned char>(kind), static_cast<unsigned char>(k & 0xFF),
        static_cast<unsigned char>((k >> 8) & 0xFF), static_cast<unsigned char>((k >> 16) & 0xFF),
        static_cast<unsigned char>((k >> 24) & 0xFF)};
    unsigned char r[CKM5Connector::kReplySize];
    if (!Send(static_cast<unsigned char>(system), command, data, r)) {
      // `k` is not advanced on a failure, so the same record is asked again until its attempts are
      // used up.
      if (failures == kRecordReads - 1) return exhausted;
      ++failures;
      continue;
    }
    // The limit applies to consecutive failures; each good record gives the next one its full
    // number of attempts.
    failures = 0;
    if (visit(r) == kStopWalk) return 1;
    if (k >= end) {
      if (!wrapped) return 1;
      // Cleared so that reaching `last` on the second leg ends the walk instead of starting over.
      wrapped = false;
      end = last;
      k = 0;
      continue;
    }
    ++k;
  }
}

// A record is dated by the end of its hour (or day) and written at its start: the window
// [from, to] names the starts, so it takes the records that end after `from` and start no
// later than `to`, the one of the hour (day) `to` too; a window that ended at the record
// dated `to` left the record of `to` to a next window that starts past it.
int ChcdKM5::get_archives(int kind, int system, long from, long to, std::list<OneParameterFromHCD>* out) {
  METERD_LOG(addDebug, "KM5::get_archives(): type: %s; subsystem: %d / 3; min_time: %ld; max_time: %ld",
                      kind == 0 ? "hourly" : "daily", system + 1, from, to);
  // Hourly reads bring the error records along, ahead of the values; daily reads do not.
  if (kind == 0) {
    const EventWindow errors = HourlyEventWindow(from, to);
    get_error_archives(system, errors.after, errors.upTo, out);
  }
  const long ahead = kind == 0 ? 3600 : 86400;
  return WalkRing(kind, system, from, 0, [&](const unsigned char* r) {
    const long t = RecordTime(r);
    // Records dated more than one period into the future are passed over without ending the walk,
    // so one bad date does not hide the records behind it.
    if (t <= from || t > Now() + ahead) return kNextRecord;
    long stamp = t - ahead;
    if (kind == 1) {
      struct tm s = local_time_of(stamp);
      // Daily stamps are brought to midnight. A record dated 23:00 on the 14th becomes 23:00 on
      // the 13th after the subtraction, and moves up to 00:00 on the 14th; mktime carries a day
      // past the month's end into the next month.
      if (s.tm_hour != 0 || s.tm_min != 0 || s.tm_sec != 0) {
        s.tm_mday += 1;
        s.tm_hour = s.tm_min = s.tm_sec = 0;
        s.tm_isdst = -1;
        stamp = static_cast<long>(mktime(&s));
      }
    }
    // Ending here relies on the records coming in time order; tested on the corrected stamp, not
    // on the record's own date.
    if (stamp > to) return kStopWalk;
    PushRecord(r, kind, system, stamp, out);
    return kNextRecord;
  });
}

// The errors timed after `after` up to `upTo`, found by the date of `after`'s hour (an
// hourly read asks the base's HourlyEventWindow).
int ChcdKM5::get_error_archives(int system, long after, long upTo, std::list<OneParameterFromHCD>* out) {
  // Unlike the value archives, an error record that stays unreadable ends the walk with 1.
  return WalkRing(kErrorArchive, system, after, 1, [&](const unsigned char* r) {
    const long t = RecordTime(r);
    if (t > upTo) return kStopWalk;
    // The date search works by the hour, so records from earlier in that hour turn up and are
    // dropped here.
    if (t > after && t <= Now() + 3600) {
      // Byte 5 opens the date block, but BlockTime does not use it, so it is free for the code.
      // The low seven bits are the code and the top bit sets the quality: 0x83 gives 3 with
      // OPC_GOOD, 0x03 gives 3 with OPC_BAD.
      const unsigned char code = r[5];
      out->emplace_back(JP_EG, JPT_HOURLY_ARCH, ToStringFloat(static_cast<float>(code & 0x7F)), std::string(),
                        (code & 0x80) ? OPC_GOOD : OPC_BAD, 0, static_cast<unsigned char>(system), t);
    }
    return kNextRecord;
  });
}

}  // namespace meterd_km5

namespace {
// Constructed during static initialisation, so nothing in this code has to call a registration
// function.
const RegisterDriver kRegistration({"ChcdKM5", {{9, "km-5", KeyMatch::Contained}}, &NewDriver<meterd_km5::ChcdKM5>});
}  // namespace
