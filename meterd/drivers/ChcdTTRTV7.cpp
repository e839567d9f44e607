/*
 * Polls a heat meter with register requests and turns the answers into lists of parameter values.
 * init clears the state, reads the identity and loads the unit texts; GetSystemData reads two
 * configuration tables, of which get_all_system_values uses the active one. For archives,
 * get_arch_values walks the dates, FindArchDate fetches and checks one record, and parse_inWork
 * runs a cursor along a row table, with ParseToString making the texts. GetTimestamps stores the
 * first dates that limit this walk, so it and init come before an archive read. Error bits gather
 * in m_tsErr, shared by current and archive reads.
 */
#include "meterd/drivers/ChcdTTRTV7.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"
#include "meterd/family/ValueRow.h"

using cursortext::Fixed;
using cursortext::General;

namespace {

// Request templates: byte 0 is the network address, written by the link layer into the
// request's own copy.
const unsigned char s_GetSerialNum[] = {0x00, 0x03, 0x00, 0x05, 0x00, 0x02};
// Five registers from 0 give ten data bytes. With address, function and byte count in front, a
// full answer has 13 bytes, the length init tests for.
const unsigned char s_GetSWVersion[] = {0x00, 0x03, 0x00, 0x00, 0x00, 0x05};
// Three registers, six data bytes: GetCurrentTimestamp therefore wants at least 9 bytes.
const unsigned char s_GetTime[] = {0x00, 0x03, 0x0D, 0xD4, 0x00, 0x03};
// Start and count are zero here and are filled in by ReadRegisters in its own copy.
const unsigned char s_ReadInpRegs[] = {0x00, 0x03, 0x00, 0x00, 0x00, 0x00};

// Values in MPa are divided by this to give kgf/cm2: 0.6 MPa becomes 6.118298.
const double kMPaPerKgfCm2 = 0.0980665;
// Values in GJ are divided by this to give Gcal: 41.868 GJ becomes 10.
const double kGJPerGcal = 4.1868;
const char kMaker[] = "ЗАО \"ТЕРМОТРОНИК\"";
const char kModel[] = "ТВ7";

// The index is the scheme code from the configuration, 0 to 14, so an entry put in the middle
// would rename all schemes after it.
const char* const kSchemeNames[] = {"Not Used",     "Открытый 1",   "Открытый 2",      "Открытый 3",
                                    "Открытый 4",   "Закрытый 5",   "Закрытый 6",      "Закрытый 7",
                                    "Закрытый 8",   "Тупиковый 9",  "Тупиковый 10",    "Тупиковый 11",
                                    "Счетчик V",    "на источнике 13", "на источнике 14"};

// A code outside the table, negative ones included, gives a single blank instead of an index past
// the end.
std::string SchemeName(int code) {
  return code >= 0 && code < static_cast<int>(sizeof kSchemeNames / sizeof kSchemeNames[0]) ? kSchemeNames[code]
                                                                                             : " ";
}

// The number formats, at answer byte `i`, through the checked subscript.
unsigned U16At(const CTTRTV7SmartBuffer& b, int i) { return static_cast<unsigned>(b[i] * 256 + b[i + 1]); }
// 32-bit: the less significant register first, each register high byte first.
uint32_t U32At(const CTTRTV7SmartBuffer& b, int i) {
  // Bytes 51 80 00 01 are the registers 0x5180 and 0x0001 and give 0x00015180 = 86400.
  return static_cast<uint32_t>(b[i + 2]) << 24 | static_cast<uint32_t>(b[i + 3]) << 16 |
         static_cast<uint32_t>(b[i]) << 8 | static_cast<uint32_t>(b[i + 1]);
}
// Copies the bits, since a pointer cast between the two types would break the aliasing rules of
// C++.
float AsFloat(uint32_t w) {
  float f;
  memcpy(&f, &w, 4);
  return f;
}
float FloatAt(const CTTRTV7SmartBuffer& b, int i) { return AsFloat(U32At(b, i)); }
// The less significant half comes first here too, and U32At orders the registers within each half.
// 1.0 arrives as 00 00 00 00 00 00 3F F0: the half at i + 4 reads as 0x3FF00000, the one at i as
// 0.
double DoubleAt(const CTTRTV7SmartBuffer& b, int i) {
  const uint64_t bits = static_cast<uint64_t>(U32At(b, i + 4)) << 32 | U32At(b, i);
  double d;
  memcpy(&d, &bits, 8);
  return d;
}
// The configuration float: the low register's two bytes swapped as well.
float CfgFloatAt(const CTTRTV7SmartBuffer& b, int i) {
  // 1.1f is 0x3F8CCCCD and arrives as CD CC 3F 8C, where FloatAt would need CC CD 3F 8C. The two
  // readers can't be swapped: measured values use FloatAt, configuration blocks this one.
  return AsFloat(static_cast<uint32_t>(b[i + 2]) << 24 | static_cast<uint32_t>(b[i + 3]) << 16 |
                 static_cast<uint32_t>(b[i + 1]) << 8 | static_cast<uint32_t>(b[i]));
}

// Fixed six decimals; a NaN as "0".
std::string FixedOrZero(double v) { return std::isnan(v) ? "0" : Fixed(v, 6); }
// Suppresses tiny remainders of either sign. A NaN compares false and comes back as NaN, so the
// caller still has to deal with it.
double ZeroBelow(double v, double limit) { return std::fabs(v) < limit ? 0 : v; }

// Tests each field by its range alone, not the day against the length of its month. The lower year
// limit also turns down a date of zero bytes, because a year byte of 0 gives 2000.
bool ValidDate(int day, int month, int year) {
  return day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 2001 && year <= 2099;
}

// Reads the fields as local standard time in the time zone of the process. FindArchDate splits its
// request time with localtime_r, so both directions depend on the same zone setting.
long LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = 0;
  return static_cast<long>(mktime(&t));
}

// Serves the trace in parse_inWork only. An unlisted number gives an empty text, never a null
// pointer, because the result goes to a %s.
const char* RawName(uint32_t raw) {
  switch (raw) {
    case 9: case 10: case 11: return "raw param Massa \r";
    case 16: case 17: case 18: return "raw param Volume \r";
    case 6: return "raw param Qo \r";
    case 7: return "raw param Q12 \r";
    case 8: return "raw param Qg \r";
    case 29: case 30: case 31: return "raw param t gradC \r";
    case 36: case 37: case 38: return "raw param P (MPa->Atm)\r";
    case 42: return "raw param Tw \r";
    case 43: return "raw param Terr_nw \r";
    case 45: return "raw param Tp \r";
    case 46: return "raw param Terr_np \r";
    case 47: return "raw param Tminlq \r";
    case 48: return "raw param Tmaxhq \r";
    case 49: return "raw param Tdt \r";
    case 62: return "raw param Event \r";
    case 65: return "raw param Units_Type \r";
    default: return "";
  }
}

}  // namespace

namespace {

// The unit keys of the TV7 rows (texts in the unit table, FillUnitTable).
enum Tv7Unit : int32_t {
  TU_DATE_1 = 1, TU_DATE_2 = 2, TU_DATE_3 = 3, TU_DATE_4 = 4,  // the record's date bytes
  // TU_HEAT, TU_PRESSURE and TU_HOURS do more than select a unit text: ParseToString picks its
  // conversion by them. A row given one of these keys is converted or formatted accordingly.
  TU_HEAT = 7,          // Гкал
  TU_MASS = 8,          // т3
  TU_VOLUME = 10,       // м3
  TU_PRESSURE = 16,     // Aтм
  TU_TEMPERATURE = 17,  // C
  TU_HOURS = 19,        // ч
  TU_BLANK_30 = 30, TU_BLANK_35 = 35, TU_BLANK_36 = 36,
};

// Builds one table row by chained setters. The setters change the object they are called on, so
// rows that share a prototype start from a copy, as in Value(f).raw(29); without the copy each row
// would alter the prototype for the next.
class Value : public RowBuilder<Value, Tv7Row> {
 public:
  using RowBuilder::RowBuilder;
  // Decides how parse_inWork treats the row: Skipped moves the cursor only, ErrorStatus feeds the
  // error words, and LoggedOnly lets a row without a parameter still be parsed and traced.
  Value& special(Tv7Special s) { m_row.special = s; return *this; }
  // Gives a title under which parse_inWork logs four bytes from the cursor before it handles the
  // row. Four bytes must still be left in the record there, even if the row itself is only two
  // wide.
  Value& dumped(const char* title) { m_row.dumpTitle = title; return *this; }
};

}  // namespace

namespace {

// The rows of a record in their order.
class Record {
 public:
  // The order of calls is the layout: no row stores an offset, so a row's place in the record is
  // the sum of the sizes before it. A missing row or a wrong size shifts every later value.
  Record& add(const Value& v) {
    m_rows.push_back(v.row());
    return *this;
  }
  // A block of values of heat system `sys`.
  Record& system(uint32_t sys, const std::vector<Value>& block) {
    // The copy leaves the block unchanged, which lets bothSystems use it again for the other
    // system.
    for (const Value& v : block) add(Value(v).sys(sys));
    return *this;
  }
  // The same block for heat system 0, then for heat system 1.
  Record& bothSystems(const std::vector<Value>& block) { return system(0, block).system(1, block); }
  // Returns a copy, so the finished table does not depend on the temporary Record.
  std::vector<Tv7Row> rows() const { return m_rows; }

 private:
  std::vector<Tv7Row> m_rows;
};

// The record's date: month, day, hour, year - 2000; consumed only.
Record& Date(Record& r, int32_t kind) {
  // Units and raw numbers follow the byte order of the record, month, day, hour, year, which is
  // why the year's entries stand last. FindArchDate has already read the date from the answer by
  // the time these rows are walked.
  const int32_t units[4] = {TU_DATE_2, TU_DATE_3, TU_DATE_4, TU_DATE_1};
  const uint32_t raws[4] = {1, 2, 3, 0};
  for (int i = 0; i < 4; ++i)
    r.add(Value(raws[i]).unit(units[i]).type(VT_UBYTE).size(1).kind(kind).special(Tv7Special::Skipped));
  return r;
}

// Reserved bytes: consumed only.
Value Reserved(int32_t type, int32_t size) {
  // Only the size matters when the record is walked, because parse_inWork passes a Skipped row
  // before it looks at the type.
  return Value(70).unit(TU_BLANK_36).type(type).size(size).special(Tv7Special::Skipped);
}

// The hourly and daily record: 206 bytes.
std::vector<Tv7Row> HourlyRecord() {
  // The sizes have to add up to 206: 4 date bytes, 2 x 48, 2 x 36, 4 reserved, 6 tube bytes, 2 x 2
  // + 1 status bytes, 11 for the meter's own fields and 8 at the end. The offsets in the comments
  // below are running sums of these and help to check a change.
  const Value f = Value(0).type(VT_FLOAT).size(4);
  const Value minutes = Value(0).unit(TU_HOURS).type(VT_USHORT).size(2);
  const Value tail = Value(0).unit(TU_BLANK_36).type(VT_UBYTE).size(1);
  Record r;
  Date(r, KIND_OF_REQUEST)
      // 4, 52: temperatures, pressures, volumes, masses of each heat system
      .bothSystems({Value(f).raw(29).unit(TU_TEMPERATURE).param(JP_T1), Value(f).raw(36).unit(TU_PRESSURE).param(JP_P1),
                    Value(f).raw(16).unit(TU_VOLUME).param(JP_IQ1), Value(f).raw(9).unit(TU_MASS).param(JP_IM1),
                    Value(f).raw(30).unit(TU_TEMPERATURE).param(JP_T2), Value(f).raw(37).unit(TU_PRESSURE).param(JP_P2),
                    Value(f).raw(17).unit(TU_VOLUME).param(JP_IQ2), Value(f).raw(10).unit(TU_MASS).param(JP_IM2),
                    Value(f).raw(31).unit(TU_TEMPERATURE), Value(f).raw(38).unit(TU_PRESSURE),
                    Value(f).raw(18).unit(TU_VOLUME), Value(f).raw(11).unit(TU_MASS)})
      // 100, 136: ta, t3, P3, ..., heat, working and failure times
      .bothSystems({Value(f).raw(41).unit(TU_TEMPERATURE).param(JP_Ta),
                    Value(f).raw(39).unit(TU_TEMPERATURE).param(JP_T3),
                    Value(f).raw(40).unit(TU_PRESSURE).param(JP_P3), Value(f).raw(32).unit(TU_TEMPERATURE),
                    Value(f).raw(15).unit(TU_MASS), Value(f).raw(6).unit(TU_HEAT).param(JP_IE1),
                    Value(f).raw(7).unit(TU_HEAT).special(Tv7Special::LoggedOnly),
                    Value(f).raw(8).unit(TU_HEAT).special(Tv7Special::LoggedOnly),
                    Value(minutes).raw(42).param(JP_IT1).dumped("TimeOfWork"),
                    Value(minutes).raw(43).param(JP_A29).dumped("TimeOfFailure")})
      // 172
      .add(Reserved(VT_FLOAT, 4).sys(0))
      // 176: the error minutes of the tubes
      .bothSystems({Value(56).unit(TU_BLANK_30).param(JP_EG).type(VT_UBYTE).size(1).kind(KIND_OF_REQUEST),
                    Value(57).unit(TU_BLANK_30).param(JP_EG).type(VT_UBYTE).size(1).kind(KIND_OF_REQUEST),
                    Value(58).unit(TU_BLANK_30).param(JP_EG).type(VT_UBYTE).size(1).kind(KIND_OF_REQUEST)})
      // 182: status of each heat system, 186: of the meter
      .bothSystems({Value(55).unit(TU_BLANK_30).param(JP_EG).type(VT_USHORT).size(2).kind(KIND_OF_REQUEST)
                        .special(Tv7Special::ErrorStatus)})
      .add(Value(55).unit(TU_BLANK_30).type(VT_UBYTE).size(1).kind(KIND_OF_REQUEST).special(Tv7Special::ErrorStatus))
      // 187
      .add(Reserved(VT_UBYTE, 1))
      .add(Value(62).unit(TU_BLANK_35).type(VT_USHORT).size(2).special(Tv7Special::LoggedOnly))
      .add(Reserved(VT_USHORT, 2))
      .add(Value(minutes).raw(45).special(Tv7Special::LoggedOnly).dumped("TimeOfPowerOn"))
      .add(Reserved(VT_USHORT, 2))
      .add(Value(minutes).raw(46).param(JP_A25).dumped("TimeOfPowerOff"))
      // 198
      .bothSystems({Value(tail).raw(66), Value(tail).raw(67), Value(tail).raw(68), Value(tail).raw(69)});
  return r.rows();
}

// The heat totals and counters of one heat system in the integral record; the last field
// is a u32 of 2 bytes in the first heat system's block.
std::vector<Value> IntegralTotals(int32_t lastType) {
  // One block takes 4 x 8 + 7 x 2 = 46 bytes, so the block of system 0 starts at 100 and that of
  // system 1 at 146. lastType changes the type of the last row but not its size of 2, and both
  // blocks stay equally long.
  const Value d = Value(0).type(VT_DOUBLE).size(8).kind(KIND_INTEGRAL);
  const Value minutes = Value(0).unit(TU_HOURS).type(VT_USHORT).size(2).kind(KIND_INTEGRAL);
  return {Value(d).raw(15).unit(TU_MASS),
          Value(d).raw(6).unit(TU_HEAT).param(JP_IE1),
          Value(d).raw(7).unit(TU_HEAT).special(Tv7Special::LoggedOnly),
          Value(d).raw(8).unit(TU_HEAT).special(Tv7Special::LoggedOnly),
          Value(minutes).raw(42).param(JP_IT1).dumped("TimeOfWork"),
          Value(minutes).raw(43).param(JP_A29).dumped("TimeOfFailure"),
          Value(minutes).raw(47).param(JP_A27),
          Value(minutes).raw(48).param(JP_A28),
          Value(minutes).raw(49),
          Value(minutes).raw(46).param(JP_A25).dumped("TimeOfPowerOff"),
          Value(minutes).raw(53).type(lastType)};
}

// The integral record: 220 bytes, every value a total.
std::vector<Tv7Row> IntegralRecord() {
  // The sizes add up to 220: 4 date bytes, 2 x 48 for volumes and masses, 2 x 46 for totals, 8 + 3
  // x 4 for the common counters and 8 at the end. There is no ErrorStatus row, so this record adds
  // nothing to m_tsErr.
  const Value d = Value(0).type(VT_DOUBLE).size(8).kind(KIND_INTEGRAL);
  const Value counter = Value(0).unit(TU_HOURS).type(VT_ULONG).size(4).kind(KIND_INTEGRAL);
  const Value tail = Value(0).unit(TU_BLANK_36).type(VT_UBYTE).size(1).kind(KIND_INTEGRAL);
  Record r;
  Date(r, KIND_INTEGRAL)
      // 4, 52: volume and mass totals
      .bothSystems({Value(d).raw(16).unit(TU_VOLUME).param(JP_IQ1), Value(d).raw(9).unit(TU_MASS).param(JP_IM1),
                    Value(d).raw(17).unit(TU_VOLUME).param(JP_IQ2), Value(d).raw(10).unit(TU_MASS).param(JP_IM2),
                    Value(d).raw(18).unit(TU_VOLUME).param(JP_IQ3), Value(d).raw(11).unit(TU_MASS).param(JP_IM3)})
      // 100, 146: heat totals and counters
      .system(0, IntegralTotals(VT_ULONG))
      .system(1, IntegralTotals(VT_USHORT))
      // 192: common counters
      .add(Reserved(VT_DOUBLE, 8).kind(KIND_INTEGRAL))
      .add(Value(counter).raw(45).special(Tv7Special::LoggedOnly).dumped("TimeOfPowerOn"))
      .add(Reserved(VT_ULONG, 4).kind(KIND_INTEGRAL))
      .add(Value(counter).raw(46).param(JP_A25).dumped("TimeOfPowerOff"))
      // 212
      .bothSystems({Value(tail).raw(66), Value(tail).raw(67), Value(tail).raw(68), Value(tail).raw(69)});
  return r.rows();
}

}  // namespace

// Both tables are built once, during static initialization, and shared by all instances. The
// hourly one also serves daily records, which have the same layout.
const std::vector<Tv7Row> Chcd_TTRTV7::s_ArchTSSettings = HourlyRecord();
const std::vector<Tv7Row> Chcd_TTRTV7::s_IntArchTSSettings = IntegralRecord();

Chcd_TTRTV7::Chcd_TTRTV7() : LinkDriver({"Chcd_TTRTV7", true, true, kHighestAddress}) {}

// Current and archive statuses both pass through here, so their bits have the same meaning and can
// be OR-ed into one word.
int Chcd_TTRTV7::ConvErrTTRTV7(unsigned int status) { return ConvErrModbusAscii(status); }

// parse_inWork looks up the unit text of each value in this map, which is why init fills it before
// any archive is read.
int Chcd_TTRTV7::fillPropertiesString() { return FillUnitTable(m_mapPropertiesString, UnitTable::TTRTV7); }

// Sends a copy because the link layer writes the address into the request while the templates are
// const. The size must not exceed the 32 bytes of the local buffer.
CTTRTV7SmartBuffer Chcd_TTRTV7::Send(const unsigned char* tmpl, int size, const char* name) {
  unsigned char request[32];
  memcpy(request, tmpl, size);
  return m_pLowLevelConnector->SendString(request, static_cast<unsigned short>(size), name, false);
}

// Start and count go out high byte first: 0x0DE3 and 12 become 0D E3 00 0C. A full answer has
// three leading bytes and two per register, 27 for 12 registers, and the callers compare
// Remaining() with this sum.
CTTRTV7SmartBuffer Chcd_TTRTV7::ReadRegisters(unsigned start, unsigned count, const char* name) {
  unsigned char request[sizeof s_ReadInpRegs];
  memcpy(request, s_ReadInpRegs, sizeof request);
  request[2] = static_cast<unsigned char>(start >> 8), request[3] = static_cast<unsigned char>(start);
  request[4] = static_cast<unsigned char>(count >> 8), request[5] = static_cast<unsigned char>(count);
  return m_pLowLevelConnector->SendString(request, sizeof request, name, false);
}

// Sets defaults first and then overwrites what the meter answers, so a short answer is logged and
// leaves the default in place. Only a wrong packet ends the call, as CDisconnectException. It can
// be called again, for instance after a lost connection.
void Chcd_TTRTV7::init() {
  m_protVersion = 2;
  m_system.serialNumber = 0;
  m_system.firmwareCode = 0;
  m_system.modelCode = 0;
  m_unitsType = 0;
  m_activeDB = 0;
  for (auto& db : m_tubeCfg)
    for (auto& t : db) t = TubeCfg();
  for (auto& db : m_tsCfg)
    for (auto& t : db) t = TsCfg();
  for (auto& a : m_archCfg) a = ArchCfg();
  // Zero in both limits of a pipe later means that no limit is set, and get_all_system_values then
  // writes a blank.
  for (int s = 0; s < 2; ++s) m1Max[s] = m2Max[s] = m3Max[s] = m1Min[s] = m2Min[s] = m3Min[s] = 0;
  memset(m_tsErr, 0, sizeof m_tsErr);
  try {
    METERD_LOG(addDebug, "Init: ask SerialNum\r");
    CTTRTV7SmartBuffer b = Send(s_GetSerialNum, sizeof s_GetSerialNum, "GetSerialNumber");
    // Three leading bytes and two registers make 7; U32At below reads bytes 3 to 6.
    if (b.Remaining() < 7) {
      METERD_LOG(addCritical, "Init:read SerialNum failed for addr %u: not enough data %d !!!\r\n", 0u, b.Remaining());
    } else {
      m_system.serialNumber = U32At(b, 3);
      METERD_LOG(addInfo, "Init:SerialNum %u\r\n", m_system.serialNumber);
    }
    METERD_LOG(addDebug, "Init: ask Version, Model\r");
    b = Send(s_GetSWVersion, sizeof s_GetSWVersion, "GetSWVersion");
    if (b.Remaining() == 0) {
      METERD_LOG(addCritical, "Init:GetProtVersion failed for addr %u !!!\r\n", 0u);
    } else if (b.Remaining() < 13) {
      // The byte count in the answer is tested as well as the length: five registers must announce
      // at least 10 bytes.
      METERD_LOG(addCritical, "Init:GetProtVersion failed for addr %u: not enough data %d !!!\r\n", 0u, b.Remaining());
    } else if (b[2] <= 9) {
      METERD_LOG(addCritical, "Init:read Version failed for addr %u: byte cnt %d !!!\r\n", static_cast<unsigned>(b[0]),
              b[2]);
    } else {
      // Register n starts at byte 3 + 2n, so registers 0, 2 and 4 are used here. The firmware
      // register is kept twice, as a number and as text: bytes 1 and 5 give 261 and "1.5".
      m_protVersion = U16At(b, 3);
      METERD_LOG(addInfo, "Init:ProtVersion %u\r\n", m_protVersion);
      m_system.firmwareCode = U16At(b, 7);
      m_system.firmware = std::to_string(b[7]) + "." + std::to_string(b[8]);
      METERD_LOG(addInfo, "Init:Firmware Version %s\r\n", m_system.firmware.c_str());
      m_system.modelCode = static_cast<uint16_t>(U16At(b, 11));
    }
  } catch (const CWrongPacketException&) {
    METERD_LOG(addDebug, "Init: exception\r\n");
    throw CDisconnectException();
  }
  m_system.modelText = std::to_string(m_system.modelCode);
  fillPropertiesString();
}

// Returns the meter's clock, or the computer's clock if the answer is too short, so the result can
// always be used as a time but need not come from the meter. A wrong packet is not caught here and
// reaches the caller.
long Chcd_TTRTV7::GetCurrentTimestamp() {
  METERD_LOG(addInfo, "In GetCurrentTimestamp \r\n");
  CTTRTV7SmartBuffer b = Send(s_GetTime, sizeof s_GetTime, "GetCurrentTimestamp");
  const int len = b.Remaining();
  if (len >= 9) {
    struct tm t = {};
    // The bytes come as month, day, hour, year, second, minute, with seconds before minutes. 09 0D
    // 0C 14 05 1E is 13.09.2020 12:30:05; the year byte 20 plus 100 gives the 120 that struct tm
    // counts from 1900.
    t.tm_mon = b[3] - 1;
    t.tm_mday = b[4];
    t.tm_hour = b[5];
    t.tm_year = b[6] + 100;
    t.tm_sec = b[7];
    t.tm_min = b[8];
    t.tm_isdst = 0;
    METERD_LOG(addInfo, "current time heat meter - %02d.%02d.%04d %02d:%02d:%02d\r\n", t.tm_mday, t.tm_mon + 1,
            t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return static_cast<long>(mktime(&t));
  }
  if (len > 0) METERD_LOG(addInfo, "GetCurrentTimestamp: failed SendString, ret len %d \r\n", len);
  const long now = static_cast<long>(time(nullptr));
  METERD_LOG(addInfo, "GetCurrentTimestamp: current time %ld \r\n", now);
  return now;
}

// Reads both configuration tables, whichever is active, and the archive dimensions. A short answer
// costs only its own entry, which keeps its defaults; a wrong packet ends the call with
// CDisconnectException. The result is 1 whenever it returns.
int Chcd_TTRTV7::GetSystemData() {
  static const char* const kDb[2] = {"BD1", "BD2"};
  // The blocks follow one another without gaps: 0x0071 plus six tubes of 17 registers gives
  // 0x00D7, two systems of 9 registers lead to 0x00E9, and the second table repeats this up to
  // 0x0158.
  static const unsigned kTubeStart[2] = {0x0071, 0x00E9};
  static const unsigned kTsStart[2][2] = {{0x00D7, 0x00E0}, {0x014F, 0x0158}};
  try {
    METERD_LOG(addDebug, "GetSystemData: ask Meas Units type\r");
    CTTRTV7SmartBuffer b = ReadRegisters(0x006F, 1, "GetSystemData");
    if (b.Remaining() >= 5) {
      // This setting is traced and nothing more; conversions don't depend on it.
      const int type = b[4] & 1;
      METERD_LOG(addDebug, "GetSystemData: Meas Units type %d (%s)\r", type, type ? "MKS:GCal/kgs/sm2" : "SI:GDzh/MPa");
    }
    // The meter is always taken as reporting in SI units: pressures in MPa, heat in GJ.
    m_unitsType = 0;

    for (int db = 0; db < 2; ++db) {
      METERD_LOG(addDebug, db ? "GetSystemData: ask Tube Cfg BD2\r" : "GetSystemData: ask Tube Cfg BD1\r");
      for (int i = 0; i < 6; ++i) {
        TubeCfg& c = m_tubeCfg[db][i];
        // Cleared before the request, so that a short answer leaves defaults and not the values of
        // an earlier read.
        c = TubeCfg();
        const unsigned start = kTubeStart[db] + 17u * static_cast<unsigned>(i);
        METERD_LOG(addDebug, "GetSystemData: ask x%04X\r", start);
        b = ReadRegisters(start, 17, "GetSystemData");
        if (b.Remaining() < 37) continue;
        // The 3 skips the leading bytes and the second number is the offset in the 34 data bytes.
        // These fields need the byte order of CfgFloatAt.
        c.Pmax = CfgFloatAt(b, 3 + 14), c.price = CfgFloatAt(b, 3 + 18);
        c.Gmin = CfgFloatAt(b, 3 + 22), c.Gmax = CfgFloatAt(b, 3 + 26);
        METERD_LOG(addDebug, "GetSystemData:TubeCfg %d %s: Pmax %g, price %g, Gmin %g, Gmax %g\r", i, kDb[db], c.Pmax,
                c.price, c.Gmin, c.Gmax);
      }
      for (int i = 0; i < 6; ++i) {
        TubeCfg& c = m_tubeCfg[db][i];
        METERD_LOG(addDebug, "GetSystemData:TubeCfg %d %s: Pmax %g, price %g, Gmin %g, Gmax %g\r", i, kDb[db], c.Pmax,
                c.price, c.Gmin, c.Gmax);
        // Negative and tiny values both become 0. For Gmin and Gmax this matters later, since
        // get_all_system_values takes two zeros as a pipe without limits.
        if (c.Pmax < 1e-6f) c.Pmax = 0;
        if (c.Gmin < 1e-6f) c.Gmin = 0;
        if (c.Gmax < 1e-6f) c.Gmax = 0;
      }
    }
    for (int db = 0; db < 2; ++db) {
      METERD_LOG(addDebug, db ? "GetSystemData: ask TS Cfg BD2\r" : "GetSystemData: ask TS Cfg BD1\r");
      for (int s = 0; s < 2; ++s) {
        TsCfg& c = m_tsCfg[db][s];
        c = TsCfg();
        METERD_LOG(addDebug, "GetSystemData: ask x%04X\r", kTsStart[db][s]);
        b = ReadRegisters(kTsStart[db][s], 9, "GetSystemData");
        if (b.Remaining() < 21) continue;
        // Moves the cursor past the leading bytes, so the indexes below count from the first data
        // byte. The length test above has to come first, as it counts those three bytes.
        b += 3;
        c.scheme = b[1];
        c.dMmax = CfgFloatAt(b, 2), c.f6 = CfgFloatAt(b, 6), c.f10 = CfgFloatAt(b, 10);
        // Two fields share byte 15: bits 0 to 2 and bits 3 to 6. 0x2B gives kt3 = 3 and frtQ12 =
        // 5.
        c.kt3 = b[15] & 7;
        c.frtQ12 = (b[15] >> 3) & 0x0F;
        // A four-bit number split over two bytes: its top bit is bit 0 of byte 16, the other three
        // are the top bits of byte 17. With 0x03 and 0x40 it is 8 + 2 = 10, and bit 1 of byte 16
        // makes ta 1.
        c.tsw = ((b[16] & 1) << 3) | (b[17] >> 5);
        c.ta = (b[16] >> 1) & 1;
      }
      for (int s = 0; s < 2; ++s) {
        const TsCfg& c = m_tsCfg[db][s];
        METERD_LOG(addDebug, "GetSystemData:TSCfg %d %s: scheme %d, dMmax %g, kt3 %d, frtQ12 %d, tsw %d, ta %d\r", s,
                kDb[db], c.scheme, c.dMmax, c.kt3, c.frtQ12, c.tsw, c.ta);
      }
    }
    METERD_LOG(addDebug, "GetSystemData: ask x%04X\r", 0x0A97u);
    b = ReadRegisters(0x0A97, 16, "GetSystemData");
    if (b.Remaining() >= 35) {
      for (int a = 0; a < 4; ++a) {
        // Each archive has eight bytes, four registers, so 16 registers cover all four entries and
        // a full answer has 35 bytes. The order is hourly, daily, monthly, integral, as the trace
        // below prints it.
        const int at = 3 + 8 * a;
        m_archCfg[a].count = static_cast<uint16_t>(U16At(b, at));
        m_archCfg[a].second = static_cast<uint16_t>(U16At(b, at + 2));
        m_archCfg[a].size = static_cast<uint16_t>(U16At(b, at + 4));
        m_archCfg[a].flag = static_cast<uint16_t>(b[at + 7] & 1);
      }
      METERD_LOG(addDebug, "GetSystemData: arch h/d/m/i size %d,%d,%d,%d \r,", m_archCfg[0].count, m_archCfg[1].count,
              m_archCfg[2].count, m_archCfg[3].count);
      METERD_LOG(addDebug, "GetSystemData: arch h/d/m/i rec size %d,%d,%d,%d \r\n", m_archCfg[0].size, m_archCfg[1].size,
              m_archCfg[2].size, m_archCfg[3].size);
    }
  } catch (const CWrongPacketException&) {
    METERD_LOG(addDebug, "GetSystemData: exception\r\n");
    throw CDisconnectException();
  }
  return 1;
}

// Collects values block by block. A short block is left out and the next one is still asked; a
// wrong packet stops the reading, and the values gathered up to then are returned.
std::list<OneParameterFromHCD> Chcd_TTRTV7::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  long t = 0;
  // Captures t by reference because the clock is read only after the lambda is made. Every value
  // gets the time t has when it is pushed, so the clock must be read before the first push.
  auto push = [&out, &t](int p, JSONRPCParameterType k, const std::string& v, int s) {
    out.emplace_back(static_cast<JSONRPCparameter>(p), k, v, std::string(), OPC_GOOD, 0,
                     static_cast<unsigned char>(s), t);
    METERD_LOG(addDebug, "param - %d;%d, sys - %d, val - %s\r\n", p, k, s, v.c_str());
  };
  try {
    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: call GetCurrentDate\r");
    t = GetCurrentTimestamp();
    for (int s = 0; s < 2; ++s) push(JP_MDateTime, JPT_SYSTEM, std::to_string(t), s);

    CTTRTV7SmartBuffer b = ReadRegisters(0x0069, 3, "GetCurrentData");
    if (b.Remaining() >= 9) {
      for (int s = 0; s < 3; ++s) {
        // One status byte per entry, bytes 3 to 5 of the answer. These words are pushed directly
        // and don't go into m_tsErr, whose words for systems 0 and 1 are pushed further down.
        m_rawErr[s] = static_cast<unsigned>(b[3 + s]);
        const int word = ConvErrTTRTV7(m_rawErr[s]);
        METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: TS[%d] raw err %u, IErr %d (x%x) \r\n", s, m_rawErr[s],
                word, word);
        push(JP_ER, JPT_CURRENT, std::to_string(word), s);
      }
    }

    // Blocks of three floats per heat system, 12 data bytes apart.
    struct TripleBlock {
      // One row replaces a separate read for each quantity. The values of a block get consecutive
      // parameter numbers from firstParam, so pressures become 9, 10 and 11.
      const char* line;
      unsigned start;
      int firstParam;
      double divisor;  // 0: none
    };
    static const TripleBlock kTriples[] = {
        {"get_all_curtime_cur_integ_values: ask P\r", 0x0DE3, 9, kMPaPerKgfCm2},
        {"get_all_curtime_cur_integ_values: ask temperature\r", 0x0DD7, 6, 0},
        {"get_all_curtime_cur_integ_values: ask Gv\r", 0x0DEF, 0, 0},
        {"get_all_curtime_cur_integ_values: ask Gm\r", 0x0DFB, 3, 0},
    };
    for (const TripleBlock& tb : kTriples) {
      METERD_LOG(addDebug, "%s", tb.line);
      b = ReadRegisters(tb.start, 12, "GetCurrentData");
      if (b.Remaining() < 27) continue;
      for (int s = 0; s < 2; ++s)
        for (int j = 0; j < 3; ++j) {
          // System 1 starts 12 bytes after system 0: its third value stands at 3 + 12 + 8 = 23 and
          // ends at byte 26, the last of the 27 tested for.
          double v = FloatAt(b, 3 + 12 * s + 4 * j);
          if (tb.divisor != 0 && !std::isnan(v)) v /= tb.divisor;
          push(tb.firstParam + j, JPT_CURRENT, FixedOrZero(v), s);
        }
    }

    // tsw, Psw and ta: one float per heat system.
    METERD_LOG(addDebug, "GetCurrentData: ask tsw for TS1 and TS2\r");
    // Four registers carry two floats, so 3 + 8 = 11 bytes are needed. The announced byte count
    // has to agree as well.
    b = ReadRegisters(0x0E31, 4, "GetCurrentData");
    if (b.Remaining() >= 11 && b[2] >= 8)
      for (int s = 0; s < 2; ++s) {
        // A NaN stays in m_tsw as it is and becomes "0" only in the text that is pushed.
        m_tsw[s] = static_cast<float>(ZeroBelow(FloatAt(b, 3 + 4 * s), 1e-10));
        push(JP_T3, JPT_CURRENT, FixedOrZero(m_tsw[s]), s);
      }
    METERD_LOG(addDebug, "GetCurrentData: ask Psw for TS1 and TS2\r");
    b = ReadRegisters(0x0E35, 4, "GetCurrentData");
    if (b.Remaining() >= 11 && b[2] >= 8)
      for (int s = 0; s < 2; ++s) {
        // Kept in m_Psw and traced, but not pushed. There is no FixedOrZero on this path, so a NaN
        // is replaced before the value is stored.
        double v = FloatAt(b, 3 + 4 * s);
        if (std::isnan(v)) v = 0;
        m_Psw[s] = static_cast<float>(ZeroBelow(v / kMPaPerKgfCm2, 1e-10));
        METERD_LOG(addDebug, "GetCurrentData: TS[%d] Psw %g\r", s, m_Psw[s]);
      }
    METERD_LOG(addDebug, "GetCurrentData: ask ta for TS1 and TS2\r");
    b = ReadRegisters(0x0E3D, 4, "GetCurrentData");
    if (b.Remaining() >= 11 && b[2] >= 8)
      for (int s = 0; s < 2; ++s) {
        m_ta[s] = static_cast<float>(ZeroBelow(FloatAt(b, 3 + 4 * s), 1e-10));
        push(JP_Ta, JPT_CURRENT, FixedOrZero(m_ta[s]), s);
      }

    METERD_LOG(addDebug, "GetCurrentData: ask Errors for tubes TS1 and TS2\r");
    b = ReadRegisters(0x0E29, 3, "GetCurrentData");
    if (b.Remaining() >= 9 && b[2] >= 6)
      for (int s = 0; s < 2; ++s)
        for (int j = 0; j < 3; ++j) m_tsErr[s] |= static_cast<uint32_t>(ConvErrTTRTV7(b[3 + 3 * s + j]));
    METERD_LOG(addDebug, "GetCurrentData: ask Errors for TS1 and TS2\r");
    b = ReadRegisters(0x0E2C, 2, "GetCurrentData");
    if (b.Remaining() >= 7 && b[2] >= 4)
      for (int s = 0; s < 2; ++s) m_tsErr[s] |= static_cast<uint32_t>(ConvErrTTRTV7(U16At(b, 3 + 2 * s)));
    METERD_LOG(addDebug, "GetCurrentData: store system errors  [ x%X, x%X ]\r", m_tsErr[0], m_tsErr[1]);
    // Comes after both error blocks, so that the word holds the bits of the tubes and of the
    // system itself.
    for (int s = 0; s < 2; ++s) push(JP_ER, JPT_CURRENT, std::to_string(m_tsErr[s]), s);

    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: ask V,M\r");
    b = ReadRegisters(0x0D57, 48, "GetCurrentData");
    if (b.Remaining() >= 99 && b[2] >= 96)
      for (int s = 0; s < 2; ++s)
        for (int j = 0; j < 3; ++j) {
          // Each system has 48 bytes, three pairs of volume and mass at 16 bytes a pair. For the
          // third pipe of system 1 the volume is at 3 + 48 + 32 = 83 and the mass at 91, ending at
          // byte 98 of 99.
          const int at = 3 + 48 * s + 16 * j;
          const double volume = ZeroBelow(DoubleAt(b, at), 1e-7), mass = ZeroBelow(DoubleAt(b, at + 8), 1e-7);
          push(19 + j, JPT_INTEGRAL, Fixed(volume, 6), s);
          push(22 + j, JPT_INTEGRAL, FixedOrZero(mass), s);
        }

    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: ask time integral parameters\r");
    b = ReadRegisters(0x0D87, 46, "GetCurrentData");
    if (b.Remaining() >= 95 && b[2] >= 92) {
      // The seven counters: W, nw, lq, hq, dt, np, ter.
      static const int kCounters[7] = {18, 29, 27, 28, 26, 25, 30};
      // The 46 bytes per system have the layout of IntegralTotals: four doubles, of which the
      // second is the heat, and from offset 32 seven two-byte counters. The parameter numbers
      // above follow that order, so a change to one list concerns the other.
      for (int s = 0; s < 2; ++s) {
        const int at = 3 + 46 * s;
        // Heat arrives in GJ and is handed over in Gcal. The counters keep their number and only
        // get six decimals, 90 becoming "90.000000".
        push(JP_IE1, JPT_INTEGRAL, Fixed(DoubleAt(b, at + 8) / kGJPerGcal, 6), s);
        for (int c = 0; c < 7; ++c) push(kCounters[c], JPT_INTEGRAL, Fixed(U16At(b, at + 32 + 2 * c), 6), s);
      }
    }
  } catch (const CWrongPacketException&) {
    // Not passed on: the caller receives a shorter list and no error.
    METERD_LOG(addInfo, "get_all_curtime_cur_integ_values: exception!\r");
  }
  return out;
}

// Calls GetSystemData first, and its CDisconnectException goes through to the caller. Firmware and
// serial number are those init stored. The values carry the computer's time, not the meter's.
std::list<OneParameterFromHCD> Chcd_TTRTV7::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  GetSystemData();
  const long now = static_cast<long>(time(nullptr));
  auto push = [&out, now](JSONRPCparameter p, JSONRPCParameterType k, const std::string& v, int s) {
    out.emplace_back(p, k, v, std::string(), OPC_GOOD, 0, static_cast<unsigned char>(s), now);
  };
  for (int s = 0; s < 2; ++s) {
    push(JP_MeterManufacturer, JPT_SYSTEM, kMaker, s);
    push(JP_MeterModel, JPT_SYSTEM, kModel, s);
    push(JP_Firmware, JPT_SYSTEM, m_system.firmware, s);
    push(JP_SerialNumber, JPT_SYSTEM, std::to_string(m_system.serialNumber), s);
  }
  try {
    CTTRTV7SmartBuffer b = ReadRegisters(0x0E41, 1, "GetCurrentData");
    if (b.Remaining() >= 5) {
      // The mask keeps the result at 0 or 1, the two valid indexes of m_tubeCfg and m_tsCfg.
      m_activeDB = b[3] & 1;
      METERD_LOG(addDebug, "GetSystemData: Active DB %d\r", m_activeDB);
    } else {
      m_activeDB = 0;
      METERD_LOG(addDebug, "GetSystemData: Ask ActiveDB failed - assume %d!!!\r", m_activeDB);
    }
  } catch (const CWrongPacketException&) {
    // Without the active table the schemes and limits can't be chosen, so only the identity values
    // already pushed are returned.
    return out;
  }
  for (int s = 0; s < 2; ++s) {
    const int scheme = m_tsCfg[m_activeDB][s].scheme;
    push(JP_TSType, JPT_SYSTEM, SchemeName(scheme), s);
    METERD_LOG(addDebug, "GetSystemData: TS[%d] scheme %d (%s)\r", s, scheme, SchemeName(scheme).c_str());
  }
  for (int s = 0; s < 2; ++s) {
    // Tubes 0 to 2 of a table belong to system 0 and tubes 3 to 5 to system 1.
    const TubeCfg* tube = m_tubeCfg[m_activeDB] + 3 * s;
    m1Max[s] = tube[0].Gmax, m2Max[s] = tube[1].Gmax, m3Max[s] = tube[2].Gmax;
    m1Min[s] = tube[0].Gmin, m2Min[s] = tube[1].Gmin, m3Min[s] = tube[2].Gmin;
  }
  METERD_LOG(addDebug, "GetSystemData: M1min(m3h) %g,%g, M2min(m3h) %g,%g \r\n", m1Min[0], m1Min[1], m2Min[0], m2Min[1]);
  METERD_LOG(addDebug, "GetSystemData: M1max(m3h) %g,%g, M2max(m3h) %g,%g \r\n", m1Max[0], m1Max[1], m2Max[0], m2Max[1]);
  for (int s = 0; s < 2; ++s) {
    // A pipe counts as configured if either limit is nonzero, and then both are written. With a
    // maximum of 30 and a minimum of 0 the texts are "30.000000" and "0.000000"; with two zeros
    // both are blank.
    const bool pipe1 = m1Max[s] != 0 || m1Min[s] != 0, pipe2 = m2Max[s] != 0 || m2Min[s] != 0;
    push(JP_M1max, JPT_LIMIT, pipe1 ? Fixed(m1Max[s], 6) : " ", s);
    push(JP_M1min, JPT_LIMIT, pipe1 ? Fixed(m1Min[s], 6) : " ", s);
    push(JP_M2max, JPT_LIMIT, pipe2 ? Fixed(m2Max[s], 6) : " ", s);
    push(JP_M2min, JPT_LIMIT, pipe2 ? Fixed(m2Min[s], 6) : " ", s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Archives.

bool Chcd_TTRTV7::GetTimestamps(Timestamps* ts) {
  try {
    METERD_LOG(addDebug, "Chcd_TTRTV7::GetTimestamps: call GetCurrentTimestamp()\r");
    const long clock = GetCurrentTimestamp();
    // The caller's structure and the driver's own copy are set together, here and below, because
    // get_arch_values later reads the copy. The clock is stored even if the begin dates then turn
    // out unusable.
    ts->m_meterTime = m_timestamps.m_meterTime = clock;
    METERD_LOG(addDebug, "Chcd_TTRTV7::GetTimestamps: find min date ArchRecDaily/Hourly, curr %lu, start %lu\r",
            static_cast<unsigned long>(clock), static_cast<unsigned long>(clock - 7776000));
    METERD_LOG(addDebug, "Chcd_TTRTV7::GetTimestamps: ask begin dates\r");
    // Twelve registers hold four dates of six bytes, so 27 bytes are needed in all.
    CTTRTV7SmartBuffer b = ReadRegisters(0x0A74, 12, "GetTimestamps");
    if (b.Remaining() == 0) {
      METERD_LOG(addInfo, "min daily arch: ret empty record !!!\n");
      throw CDisconnectException();
    }
    if (b.Remaining() < 27) {
      METERD_LOG(addInfo, "min daily arch: record has not enough data !!!\n");
      throw CDisconnectException();
    }
    long integral = 0;
    if (b[2] <= 23) {
      METERD_LOG(addInfo, "min daily arch: record has no data !!!\n");
    } else {
      // Index 0 is the hourly archive, 1 the daily and 3 the integral one. Index 2 is checked like
      // the others but not used afterwards.
      long first[4] = {};
      for (int e = 0; e < 4; ++e) {
        const int at = 3 + 6 * e;
        const int month = b[at], day = b[at + 1], hour = b[at + 2], year = b[at + 3] + 2000, second = b[at + 4],
                  minute = b[at + 5];
        METERD_LOG(addInfo, "Chcd_TTRTV7::GetTimestamps:record time arch raw - %02d.%02d.%04d %02d:%02d \r\n", day, month,
                year, hour, minute);
        // One bad date among the four ends the call before any begin date is stored, so the
        // earlier ones stay.
        if (!ValidDate(day, month, year)) {
          METERD_LOG(addInfo, "Chcd_TTRTV7::GetTimestamps: record has wrong timestamp, need find correct date!\n");
          return false;
        }
        // Only the hourly date keeps its hour. The others are set to midnight, the time
        // FindArchDate gives to daily and integral records.
        first[e] = LocalTime(year, month, day, e == 0 ? hour : 0, 0, second);
      }
      // The begin date of the hourly archive is its oldest record's, which a record carries at
      // the end of its hour; the walk counts hours by their start, and from the end it would
      // begin one hour late and pass the oldest record by.
      long firstHourly = first[0] - 3600;
      if (firstHourly < 3600) firstHourly = 0;
      integral = first[3];
      // get_arch_values compares the start of each hour with this. With an oldest record stamped
      // 11:00 the stored value is 10:00, and the request for 11:00 passes because 11:00 - 3600 is
      // not below it.
      ts->m_firstHourly = m_timestamps.m_firstHourly = firstHourly;
      ts->m_firstDaily = m_timestamps.m_firstDaily = first[1];
    }
    METERD_LOG(addInfo, "Chcd_TTRTV7::GetTimestamps:min integral daily time %u\r\n", static_cast<unsigned>(integral));
    METERD_LOG(addInfo, "Chcd_TTRTV7::GetTimestamps:min daily time %u, min hourly time %u, now %u\r\n",
            static_cast<unsigned>(ts->m_firstDaily), static_cast<unsigned>(ts->m_firstHourly),
            static_cast<unsigned>(clock));
    return b[2] > 23;
  } catch (const std::exception& e) {
    METERD_LOG(addCritical, "Chcd_TTRTV7::GetTimestamps: exception occured: %s\r\n", e.what());
    return false;
  }
}

// Appends the hourly or daily records of [from, to] to the list. Another kind returns 2 without
// any request. A daily read makes two passes, first the daily records, then the integral ones.
// Failures come out as CDisconnectException.
int Chcd_TTRTV7::get_arch_values(JSONRPCParameterType kind, long from, long to,
                                 std::list<OneParameterFromHCD>* list) {
  if (kind != JPT_HOURLY_ARCH && kind != JPT_DAILY_ARCH) return 2;
  JSONRPCParameterType current = kind;
  try {
    const long clock = GetCurrentTimestamp();
    struct tm c;
    const time_t ct = static_cast<time_t>(clock);
    localtime_r(&ct, &c);
    // Around the full hour the meter may be writing its next record, so nothing is read in minutes
    // 59 and 0. The list stays as it was.
    if (c.tm_min == 0 || c.tm_min == 59) {
      METERD_LOG(addInfo, "get_arch_values: hour switch possible - need wait!\r\n");
      return 0;
    }
    if (kind == JPT_HOURLY_ARCH) {
      METERD_LOG(addInfo, "get_arch_values: want ask Hourly values from %lu to %lu \r", static_cast<unsigned long>(from),
              static_cast<unsigned long>(to));
      METERD_LOG(addInfo, "get_arch_values: MaxTimeHour %lu, meter time %lu \r",
              static_cast<unsigned long>(m_timestamps.GetMaxTimeDay()), static_cast<unsigned long>(clock));
      // from and to are the starts of hours, while a record is stamped with the end of its hour. A
      // range of 10:00 to 12:00 therefore asks for the records of 11:00, 12:00 and 13:00, and the
      // shifted limits go to FindArchDate for its range check.
      const long from1 = from + 3600, to1 = to + 3600;
      for (long t = from1; t <= to1; t += 3600) {
        METERD_LOG(addInfo, "get_arch_values: Start read Hourly values at %lu, JSON type %d[%s], TTRTV7 type %d\r",
                static_cast<unsigned long>(t), 4, "HOURLY", 0);
        // The result is ignored on purpose: a missing record returns 0 and the walk goes on to the
        // next hour.
        if (t - 3600 >= m_timestamps.m_firstHourly) FindArchDate(t, from1, to1, JPT_HOURLY_ARCH, 0, nullptr, list);
      }
    } else {
      METERD_LOG(addInfo, "get_arch_values: want ask Daily values from %lu to %lu \r", static_cast<unsigned long>(from),
              static_cast<unsigned long>(to));
      METERD_LOG(addInfo, "get_arch_values: MaxTimeDay %lu, meter time %lu \r",
              static_cast<unsigned long>(m_timestamps.GetMaxTimeDay()), static_cast<unsigned long>(clock));
      // Steps by 86400 seconds. The meter is asked by the local date of each step, so from should
      // be a local midnight to match the record times.
      for (long t = from; t <= to; t += 86400) {
        METERD_LOG(addInfo, "Start read Daily values at %lu, JSON type %d[%s], TTRTV7 type %d\r",
                static_cast<unsigned long>(t), 5, "DAILY", 1);
        if (t >= m_timestamps.m_firstDaily) FindArchDate(t, from, to, JPT_DAILY_ARCH, 1, nullptr, list);
      }
      METERD_LOG(addInfo, "get_arch_values: want ask Integral Daily values from %lu to %lu \r",
              static_cast<unsigned long>(from), static_cast<unsigned long>(to));
      METERD_LOG(addInfo, "get_arch_values: MaxTimeDay %lu, meter time %lu \r",
              static_cast<unsigned long>(m_timestamps.GetMaxTimeDay()), static_cast<unsigned long>(clock));
      // Tells the handler below which pass failed. With this value it neither logs the state of
      // the list nor sends it.
      current = JPT_DAILY_INTEGRAL_ARCH;
      for (long t = from; t <= to; t += 86400) {
        METERD_LOG(addInfo, "Start read IntegralDaily values at %lu, JSON type %d[%s], TTRTV7 type %d\r",
                static_cast<unsigned long>(t), 2, "IDAILY", 3);
        if (t >= m_timestamps.m_firstDaily) FindArchDate(t, from, to, JPT_DAILY_INTEGRAL_ARCH, 3, nullptr, list);
      }
      current = JPT_DAILY_ARCH;
    }
  } catch (const std::exception&) {
    // Values read before the failure are sent to a file if the hourly or daily pass broke off and
    // a connector is present. The exception is thrown in any case, so the caller learns that the
    // range is incomplete.
    if (current == JPT_DAILY_ARCH || current == JPT_HOURLY_ARCH) {
      const bool hourly = current == JPT_HOURLY_ARCH;
      if (list->empty()) {
        METERD_LOG(addWarning, hourly ? "CHcdTTRTV7::ReadHourlyArch archive hourly info is absent."
                                   : "CHcdTTRTV7::ReadDailyArch archive daily info is absent.");
      } else {
        METERD_LOG(addInfo, hourly ? "CHcdTTRTV7::ReadHourlyArch readed all hourly values."
                                : "CHcdTTRTV7::ReadDailyArch readed all daily values.");
        if (m_pJSONRPCConnector) m_pJSONRPCConnector->SendArchParameters_tofile(*list, current, false);
      }
    }
    throw CDisconnectException();
  }
  return 0;
}

// Asks for the one record of the given time. Returns 1 if a record was parsed into out, and 0 if
// the meter has none, refuses, or sends one for another date or outside [from, to]. An answer that
// can't belong to the request throws CWrongPacketException. recTime, if given, is set as soon as
// the date is decoded, so it can change even when the result is 0.
int Chcd_TTRTV7::FindArchDate(long when, long from, long to, JSONRPCParameterType jsonType, int archType,
                              long* recTime, std::list<OneParameterFromHCD>* out) {
  struct tm q;
  const time_t wt = static_cast<time_t>(when);
  localtime_r(&wt, &q);
  unsigned start, count, expected;
  const char* line;
  switch (archType) {
    // expected is twice count, as a register has two bytes: 103 give 206 and 110 give 220. These
    // are also the sums of the row sizes in the two tables, and the three must change together.
    case 0: start = 0x0AB4, count = 103, expected = 206, line = "Chcd_TTRTV7::s_FindArchRecHourly"; break;
    case 1: start = 0x0AB4, count = 103, expected = 206, line = "Chcd_TTRTV7::FindArchRecDaily"; break;
    case 3: start = 0x0B34, count = 110, expected = 220, line = "Chcd_TTRTV7::FindArchRecIntDaily"; break;
    default: return 0;
  }
  // A new number for each request. The meter sends it back, and the comparison below turns down a
  // late answer to an earlier request.
  ++m_rqstNum;
  // The last twelve bytes hold the date as month, day, hour and year - 2000, then three zeros, the
  // archive type and four more zeros. For the hourly record of 13.09.2020 12:00 they begin 09 0D
  // 0C 14.
  unsigned char request[26] = {0x00, 0x48, static_cast<unsigned char>(start >> 8), static_cast<unsigned char>(start),
                               static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count),
                               0x00, 0x63, 0x00, 0x06, 0x00, 0x0C,
                               static_cast<unsigned char>(m_rqstNum >> 8), static_cast<unsigned char>(m_rqstNum),
                               static_cast<unsigned char>(q.tm_mon + 1), static_cast<unsigned char>(q.tm_mday),
                               static_cast<unsigned char>(q.tm_hour), static_cast<unsigned char>(q.tm_year - 100),
                               0, 0, 0, static_cast<unsigned char>(archType), 0, 0, 0, 0};
  METERD_LOG(addInfo, "%s: rqst date- %lu, %02d.%02d.%04d %02d:00 \r", line, static_cast<unsigned long>(when), q.tm_mday,
          q.tm_mon + 1, q.tm_year + 1900, q.tm_hour);
  CTTRTV7SmartBuffer b = m_pLowLevelConnector->SendString(request, sizeof request, "FindArchDate", false);
  const int len = b.Remaining();
  if (len == 0) {
    METERD_LOG(addInfo, "Chcd_TTRTV7::ReadArchData: FindArchRecNum failed - empty result !!!\n");
    throw CWrongPacketException();
  }
  if (len < 6) {
    METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData - NOT ENOUGH DATA returned: %d !!!\r\n", len);
    throw CWrongPacketException();
  }
  // The high bit of the function byte marks a refusal, as in Modbus. It has to be tested before
  // the number and length, which such an answer doesn't carry in these places. Either refusal
  // returns 0, so the walk continues with the next date.
  if (b[1] & 0x80) {
    if (b[2] == 0x84 || b[2] == 0x85) {
      char text[32];
      asctime_r(&q, text);
      METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData - No data in arch for %s\r\n", text);
    } else {
      METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData failed, err rd 0x%02x, wr 0x%02x\r", b[2], b[3]);
    }
    return 0;
  }
  // Bytes 2 and 3 of a good answer hold the data length, bytes 4 and 5 the request number, and the
  // record starts at byte 6.
  const unsigned echoed = U16At(b, 4);
  if (echoed != m_rqstNum) {
    METERD_LOG(addInfo, "Chcd_TTRTV7::ReadArchData: failed - ret wrong rqst number x%04X, need x%04X !!!\n", echoed,
            static_cast<unsigned>(m_rqstNum));
    throw CWrongPacketException();
  }
  const unsigned L = U16At(b, 2);
  // This tests the length the answer announces. The bytes that really arrived are counted
  // separately, before the copy.
  if (L < expected) {
    METERD_LOG(addInfo, "Chcd_TTRTV7::ReadArchData: record - NOT ENOUGH DATA RETURNED - all %d, data %d, rqst %d !!!\n",
            len, L, expected);
    throw CWrongPacketException();
  }
  METERD_LOG(addInfo, "Chcd_TTRTV7::ReadArchData: record data len %d\n", L);
  const int month = b[6], day = b[7], year = b[9] + 2000;
  int hour = b[8];
  METERD_LOG(addInfo, "Chcd_TTRTV7::ReadArchData: record time - %02d.%02d.%04d %02d:%02d \r\n", day, month, year, hour, 0);
  if (hour > 23) {
    METERD_LOG(addDebug, archType == 1   ? "Chcd_TTRTV7::ReadArchData: ask daily record - returned hourly record! Skip...\r\n"
                      : archType == 3 ? "Chcd_TTRTV7::ReadArchData: ret not integral record! Skip...\r\n"
                                      : "Chcd_TTRTV7::ReadArchData: ask hourly record - returned wrong hour! Skip...\r\n");
    return 0;
  }
  // Daily and integral records count as midnight of their date, so they compare correctly with a
  // range of days.
  if (archType != 0) hour = 0;
  const long P = LocalTime(year, month, day, hour, 0, 0);
  if (recTime) *recTime = P;
  METERD_LOG(addInfo, "Chcd_TTRTV7::ReadArchData:arch page date - %02d.%02d.%04d %02d:%02d \r\n", day, month, year, hour,
          0);
  // The meter may answer with a record of another date; year, month and day are compared in turn,
  // and a mismatch is treated as a missing record.
  if (year != q.tm_year + 1900) {
    METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData - Returned Year %d != requested %d! \r\n", year, q.tm_year + 1900);
    return 0;
  }
  if (month != q.tm_mon + 1) {
    METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData - Returned Month %d != requested %d! \r\n", month, q.tm_mon + 1);
    return 0;
  }
  if (day != q.tm_mday) {
    METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData - Returned Day %d != requested %d! \r\n", day, q.tm_mday);
    return 0;
  }
  // Unlike a wrong date, a wrong hour on the right day throws. Daily and integral records are
  // exempt, as their hour was set to 0 above.
  if (archType == 0 && hour != q.tm_hour) {
    METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData - Returned Hour %d != requested %d! \r\n", hour, q.tm_hour);
    throw CWrongPacketException();
  }
  // The record is taken for this date: its own status fields make its error words.
  m_tsErr[0] = m_tsErr[1] = 0;
  {
    struct tm pt;
    const time_t ptt = static_cast<time_t>(P);
    localtime_r(&ptt, &pt);
    METERD_LOG(addInfo, "Chcd_TTRTV7::ReadArchData: arch time %lu  %02d-%02d-%04d %02d:%02d\r",
            static_cast<unsigned long>(P), pt.tm_mday, pt.tm_mon + 1, pt.tm_year + 1900, pt.tm_hour, pt.tm_min);
  }
  // Both ends of the range belong to it. For hourly records they are the shifted limits, so record
  // stamps are compared with record stamps.
  if (P > to || P < from) return 0;
  // The record in storage of its own, the parse's cursor bounded by it.
  unsigned char record[220];
  int size = static_cast<int>(expected);
  // If fewer bytes arrived than announced, only those are parsed: 200 bytes in all leave 194. The
  // size can't be negative, as len is at least 6 here, nor exceed the 220 bytes of the buffer, the
  // larger of the two record sizes.
  if (len - 6 < size) {
    size = len - 6;
    METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData: data size %d != page size %d !!!\r", size, expected);
  }
  memcpy(record, b.Data() + 6, static_cast<size_t>(size));
  if (gl_pLog && gl_pLog->isAvailable(7)) gl_pLog->dump("Chcd_TTRTV7::ReadArchData: dump: ", record, size);
  const int r = parse_inWork(CTTRTV7SmartBuffer(record, size), out, jsonType, archType, P);
  METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData: parse_inWork returned %d\r", r);
  METERD_LOG(addDebug, "Chcd_TTRTV7::ReadArchData finished.\r");
  return 1;
}

// Makes the text of one row from the bytes at the cursor. The cursor is passed by value, so
// reading here doesn't move the caller's, which parse_inWork advances itself. A size that doesn't
// suit the type, or an unknown type, gives "ERR" and leaves *value untouched.
std::string Chcd_TTRTV7::ParseToString(const TTRTV7ViewSettings& row, unsigned short size, CTTRTV7SmartBuffer at,
                                       double* value) {
  const JSONRPCparameter param = static_cast<JSONRPCparameter>(row.jsonParm);
  double v = 0;
  std::string text;
  auto tooLong = [&]() {
    METERD_LOG(addCritical, "Chcd_TTRTV7::ParseToString - too long value - %d. need additional work\r\n", size);
    return std::string("ERR");
  };
  // Even numbers up to 4 are signed and the odd ones after them unsigned, with widths of 1, 2 and
  // 4 bytes; 6 is a float and 7 a double.
  switch (row.type) {
    case 0:
    case 1:
      if (size != 1) return "ERR";
      at.Need(1, 1, "ParseToString");
      v = row.type == 0 ? static_cast<double>(static_cast<signed char>(at[0])) : at[0];
      text = General(cursortext::Scale(v, row.dec_pos), 6);
      break;
    case 2:
    case 3: {
      if (size > 2) return tooLong();
      at.Need(size, 2, "ParseToString");
      const unsigned raw = U16At(at, 0);
      // The sign depends on the type alone: 0xFF38 is -200 for type 2 and 65336 for type 3.
      v = row.type == 2 ? static_cast<double>(static_cast<int16_t>(raw)) : raw;
      v = cursortext::Scale(v, row.dec_pos);
      text = General(v, 6);
      break;
    }
    case 4:
    case 5: {
      if (size > 4) return tooLong();
      at.Need(size, 4, "ParseToString");
      // U32At takes the low register first, so a four-byte integer follows the same order as the
      // floats.
      const uint32_t raw = U32At(at, 0);
      v = row.type == 4 ? static_cast<double>(static_cast<int32_t>(raw)) : raw;
      v = cursortext::Scale(v, row.dec_pos);
      text = General(v, 6);
      break;
    }
    case 6:
      if (size > 4) return tooLong();
      text = at.GetFloatAsString(size, param, row.dec_pos, 0, &v);
      break;
    case 7:
      if (size > 8) return tooLong();
      text = at.GetDoubleAsString(size, param, row.dec_pos, 0, &v);
      break;
    default:
      METERD_LOG(addCritical, "Chcd_TTRTV7::ParseToString - wrong value type - %d.\r\n", row.type);
      return "ERR";
  }
  // Handed over before the unit conversion below. For pressure and heat the trace in parse_inWork
  // therefore shows a converted text beside an unconverted number.
  if (value) *value = v;
  // Units type 0: pressures come in MPa and heat in GJ.
  switch (row.dim) {
    case TU_PRESSURE: return std::isnan(v) ? "0" : Fixed(v / kMPaPerKgfCm2, 6);
    case TU_HEAT: return std::isnan(v) ? "0" : Fixed(v / kGJPerGcal, 6);
    case TU_HOURS: return Fixed(v, 6);
    default: return std::isnan(v) ? "0" : text;
  }
}

// Walks the row table and the record in step and appends the values to out, all with the given
// record time. Each branch of the loop must advance the cursor by row.size exactly once, or all
// later rows read the wrong bytes.
int Chcd_TTRTV7::parse_inWork(CTTRTV7SmartBuffer record, std::list<OneParameterFromHCD>* out,
                              JSONRPCParameterType jsonType, int, long time) {
  const bool integral = jsonType == JPT_DAILY_INTEGRAL_ARCH;
  const std::vector<Tv7Row>& rows = integral ? s_IntArchTSSettings : s_ArchTSSettings;
  const int count = static_cast<int>(rows.size());
  METERD_LOG(addInfo, "Chcd_TTRTV7::parse_inWork: arch time %lu, units %d \r", static_cast<unsigned long>(time),
          m_unitsType);
  int parsed = 0;
  for (int i = 0; i < count; ++i) {
    const Tv7Row& row = rows[i];
    const uint32_t raw = row.rawParam;
    const int sys = static_cast<int>(row.sys & 0xFF);
    JSONRPCParameterType h;
    // An integral row in an hourly or daily record is labelled with the integral kind of that
    // archive; the integral record has a single kind for all its rows.
    if (jsonType == JPT_HOURLY_ARCH) h = row.jsonType == KIND_INTEGRAL ? JPT_HOURLY_INTEGRAL_ARCH : JPT_HOURLY_ARCH;
    else if (jsonType == JPT_DAILY_ARCH) h = row.jsonType == KIND_INTEGRAL ? JPT_DAILY_INTEGRAL_ARCH : JPT_DAILY_ARCH;
    else h = JPT_DAILY_INTEGRAL_ARCH;
    if (row.dumpTitle) {
      record.Need(4, 4, "parse_inWork");
      m_pLowLevelConnector->logging(record.Data(), 4, row.dumpTitle);
    }
    // Stands before the parameter test and the parsing, so reserved and date bytes are neither
    // converted nor traced as values.
    if (row.special == Tv7Special::Skipped) {
      record += row.size;
      continue;
    }
    if (row.special == Tv7Special::ErrorStatus) {
      const unsigned status = static_cast<unsigned>(record[0]);
      const uint32_t conv = static_cast<uint32_t>(ConvErrTTRTV7(status));
      METERD_LOG(addDebug, "raw param[%d] %d(%s): size %d, system %u, val raw x%X, conv %u\r", i, raw, "Err_Type",
              row.size, static_cast<unsigned>(sys), status, conv);
      // A status row for system 0, 1 or 2 adds its bits to that word alone; a row with a higher
      // system number adds them to all three.
      for (int s = 0; s < 3; ++s)
        if (sys > 2 || sys == s) m_tsErr[s] |= conv;
      record += row.size;
      continue;
    }
    METERD_LOG(addDebug, "raw param[%d] %d, size %d, sys %d, dim %d, dec_pos %d, jsonParm %d, jsonType %d (%d)\r", i, raw,
            row.size, sys, row.dim, row.dec_pos, row.jsonParm, h, jsonType);
    METERD_LOG(addDebug, "%s", RawName(raw));
    // A row without a parameter has nowhere to go and is passed over, unless it is marked
    // LoggedOnly, in which case it is still parsed for the trace.
    if (row.jsonParm == JP_NONE && row.special != Tv7Special::LoggedOnly) {
      METERD_LOG(addDebug, "param - %d;%d : skip UNKNOWN_JSONRPC!\r\n", row.jsonParm, h);
      record += row.size;
      continue;
    }
    double v = 0;
    const std::string text = ParseToString(row, static_cast<unsigned short>(row.size), record, &v);
    METERD_LOG(addDebug, "param - %d;%d  val - %s [%g]\r\n", row.jsonParm, h, text.c_str(), v);
    // Parameter 30 is parsed and traced but not appended. The cursor still moves on below.
    if (row.jsonParm == 30) {
      METERD_LOG(addDebug, "param - %d;%d  val - %s, skip!\r\n", row.jsonParm, h, text.c_str());
    } else {
      for (int s = 0; s < 2; ++s) {
        // A row of system 0 or 1 goes to that system only. A row with a higher number is common to
        // the meter and is appended once for each system.
        if (sys <= 1 && sys != s) continue;
        out->emplace_back(static_cast<JSONRPCparameter>(row.jsonParm), h, text, m_mapPropertiesString[row.dim],
                          OPC_GOOD, 0, static_cast<unsigned char>(s), time);
        ++parsed;
      }
    }
    record += row.size;
  }
  METERD_LOG(addDebug, "Chcd_TTRTV7::parse_inWork: parsed %d values, store system errors  [ x%X, x%X, x%X ]\r", parsed,
          m_tsErr[0], m_tsErr[1], m_tsErr[2]);
  // Comes after the loop because the status rows stand near the end of the record. FindArchDate
  // cleared both words for this record, and the integral table has no status rows, so an integral
  // record reports 0 here.
  for (int s = 0; s < 2; ++s) {
    out->emplace_back(JP_ER, jsonType, std::to_string(m_tsErr[s]), std::string(), OPC_GOOD, 0,
                      static_cast<unsigned char>(s), time);
    METERD_LOG(addDebug, "param iERParam[%d] - %d;%d  val - %u\r", s, JP_ER, jsonType, m_tsErr[s]);
  }
  METERD_LOG(addInfo, "Chcd_TTRTV7::parse_inWork:Done.\r");
  return 0;
}

namespace {
// Constructing this object at program start enters the driver in the registry, which then creates
// instances through NewDriver. The key has to match as a whole, not as the beginning of a longer
// one.
const RegisterDriver kRegistration({"Chcd_TTRTV7", {{18, "t-34", KeyMatch::Whole}}, &NewDriver<Chcd_TTRTV7>});
}  // namespace
