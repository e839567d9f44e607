/*
 * Talks to a VKT-9 heat meter and turns its answers into OneParameterFromHCD records. Fixed
 * requests go out through Send; answers are picked apart by position (system data, clock, archive
 * descriptors) or walked by parse_inWork along a row table giving each value's type, unit and
 * target parameter. Current blocks and archive pages share that walk, big-endian for the first and
 * little-endian for the second. Heat and error bits gather in members, so ResetAccumulators must
 * come before the parse calls of a reading and HandOver after them. init and GetSystemData fill
 * m_system, whose version and heat unit steer the parsing.
 */
#include "meterd/drivers/ChcdVKT9.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/shown_text.h"
#include "common/checksums.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"
#include "meterd/family/ValueRow.h"

using cursortext::General;

namespace {

// ------------------------------------------------------------------ requests
// Request bytes without address and CRC (the link layer adds both). Never written.
const unsigned char s_GetSerialNum[] = {0x03, 0x00, 0x00, 0x00, 0x02};
const unsigned char s_BeginReadSlaveID[] = {0x11};
// The register requests hold function, first register and register count, the last two high byte
// first. Here 0x0008 registers come back as 16 data bytes, which is what the a[2] > 15 test in
// GetSystemData relies on; a changed count needs its test changed too.
const unsigned char s_GetObjectID[] = {0x03, 0x00, 0x0B, 0x00, 0x08};
const unsigned char s_GetQUnits[] = {0x03, 0x01, 0x46, 0x00, 0x15};
const unsigned char s_GetTS1Scheme[] = {0x03, 0x01, 0x6B, 0x00, 0x03};
const unsigned char s_GetTS2Scheme[] = {0x03, 0x01, 0xA8, 0x00, 0x03};
const unsigned char s_GetNetAddr1[] = {0x03, 0x01, 0xE9, 0x00, 0x04};
const unsigned char s_GetNetAddr2[] = {0x03, 0x01, 0xED, 0x00, 0x04};
const unsigned char s_GetGLimits[] = {0x03, 0x00, 0x8A, 0x00, 0x24};
const unsigned char s_GetCurrentDate[] = {0x03, 0x00, 0x02, 0x00, 0x08};
// The three current blocks lie end to end: 41 + 77 registers gives 118, where TS1 starts, and 118
// + 124 gives 242, where TS2 starts. A different start or count here must go with a matching
// change in the row tables, which hold no register numbers.
const unsigned char s_BeginReadCommonData1[] = {0x04, 0x00, 0x29, 0x00, 0x4D};
const unsigned char s_BeginReadCurrTS1Data[] = {0x04, 0x00, 0x76, 0x00, 0x7C};
const unsigned char s_BeginReadCurrTS2Data[] = {0x04, 0x00, 0xF2, 0x00, 0x7C};
// 21 registers make 42 bytes, that is seven archive descriptors of three 16-bit words each, as
// GetTimestamps unpacks them.
const unsigned char s_GetArchDescr[] = {0x04, 0x00, 0x07, 0x00, 0x15};

const char kMaker[] = "ООО \"Теплоком\"";
const char kModel[] = "ВКТ-9";

// ------------------------------------------------------------------ layout tables
// The unit keys of the VKT-9 rows (texts in the unit table, FillUnitTable); keys without a
// text give the blank unit.
enum Vkt9Unit : int32_t {
  U_HEAT = 7,             // Гкал (ГДж): Qo
  U_HEAT_QG = 8,          // Гкал (ГДж): Qg
  U_HEAT_POWER = 9,       // Гкал/ч (ГДж/ч)
  U_BLANK_10 = 10,
  U_MASS = 11,            // т3
  U_BLANK_12 = 12,
  U_VOLUME = 13,          // м3
  U_VOLUME_FLOW_14 = 14,  // м3ч
  U_MASS_FLOW = 15,       // т3ч
  U_VOLUME_FLOW = 16,     // м3ч
  U_MASS_FLOW_17 = 17,    // т3ч
  U_PRESSURE = 19,        // МПа; the parser passes it on in kgf/cm2 (divided by 0.0980665)
  U_PRESSURE_ARCH = 20,   // кгс/см2
  U_TEMPERATURE = 21,     // C
  U_HOURS = 23,           // ч; the meter counts minutes, the parser passes on hours
  U_BLANK_35 = 35,
  U_BLANK_36 = 36,
  U_BLANK_37 = 37,
  U_BLANK_38 = 38,
  U_BLANK_39 = 39,
  U_BLANK_40 = 40,
  U_BLANK_41 = 41,
  U_HEAT_UNIT_FLAG = 42,  // Гкал (ГДж)
  U_BLANK_43 = 43,
  U_BLANK_44 = 44,
};

// Value bytes of a type; types 0 and 1 take a whole register in current blocks.
int TypeSize(int type, bool archive) {
  // The result is the step by which parse_inWork moves on after a row, so a wrong size shifts
  // every value behind it. A VT_UBYTE moves it by 1 in an archive part and by 2 in a current
  // block. An unknown type gives 0, and the next row would then start at the same byte.
  switch (type) {
    case VT_BYTE: case VT_UBYTE: return archive ? 1 : 2;
    case VT_SHORT: case VT_USHORT: return 2;
    case VT_LONG: case VT_ULONG: case VT_FLOAT: return 4;
    case VT_DOUBLE: return 8;
    default: return 0;
  }
}

// A value of a VKT-9 block: the value itself or one of the named rows below.
class Value : public RowBuilder<Value, Vkt9Row> {
 public:
  using RowBuilder::RowBuilder;
  // Both setters return Value&, so they can stand anywhere in a chain with the setters inherited
  // from RowBuilder.
  Value& special(Vkt9Special s) { m_row.special = s; return *this; }
  // The value's bytes also go to the make's dump file under this title (current blocks).
  Value& dumped(const char* title) { m_row.dumpTitle = title; return *this; }
};

// Qo of a heat system: held back and handed over as IE1 after the last block, in
// gigacalories (HandOver).
Value HeldQo() { return Value(6).unit(U_HEAT).param(JP_IE1).type(VT_DOUBLE).special(Vkt9Special::HeldQo); }
// The heat-unit flag of a heat system (or, common, only logged): the unit of its Qo.
Value HeatUnitFlag() { return Value(72).unit(U_HEAT_UNIT_FLAG).type(VT_UBYTE).special(Vkt9Special::HeatUnitFlag); }
// A state word: passed on as the text of the words so far, and ORed into the error-bit
// word (ER) of its heat systems through the conversion its kind names.
Value StateWord(uint32_t raw, Vkt9Special kind) { return Value(raw).unit(U_BLANK_38).type(VT_USHORT).special(kind); }
// Reserved registers: consumed, not read.
Value Filler(int type = VT_USHORT) { return Value(78).type(type).special(Vkt9Special::Skipped); }

// Collects the rows of one block in wire order. Rows carry no offset: a value's position is the
// sum of the sizes before it, so inserting, dropping or retyping a row moves all the later ones,
// and even values of no interest need a row.
class Table {
 public:
  // archive selects the byte sizes given by TypeSize; sys is stamped on the rows and later decides
  // which heat system receives the values.
  Table(bool archive, uint32_t sys) : m_archive(archive), m_sys(sys) {}
  Table& add(const Value& v) {
    // Works on a copy of the row, so the Value passed in can be reused by each() for the next raw
    // number. System and size are filled in here and need not be given in the row lists.
    Vkt9Row row = v.row();
    row.sys = m_sys;
    row.size = TypeSize(row.type, m_archive);
    m_rows.push_back(row);
    return *this;
  }
  // Several values that share every field but their raw number.
  Table& each(std::initializer_list<uint32_t> raws, const Value& v) {
    // Value(v) is a fresh copy for each number, so the shared pattern stays unchanged. The
    // Value(0) in the tables below is just such a pattern, and its 0 is replaced by raw().
    for (uint32_t raw : raws) add(Value(v).raw(raw));
    return *this;
  }
  // With the default type each filler covers 2 bytes in both kinds of block; with VT_UBYTE it
  // covers 1 byte in an archive part.
  Table& fillers(int n, int type = VT_USHORT) {
    for (int i = 0; i < n; ++i) add(Filler(type));
    return *this;
  }
  // The record date of an archive part: year, month, day, hour (skipped by the parser).
  Table& date() {
    // These rows only move the position on by 4 bytes. ReadArchData has already taken the record
    // time from the same bytes before parsing, and passes it in as the time of the records.
    for (uint32_t b = 0; b < 4; ++b)
      add(Value(b).unit(static_cast<int32_t>(b) + 1).type(VT_UBYTE).special(Vkt9Special::Skipped));
    return *this;
  }
  // Returns a copy because the Table is a temporary or a local in the functions below; a reference
  // would outlive the object it points into.
  std::vector<Vkt9Row> rows() const { return m_rows; }

 private:
  bool m_archive;
  uint32_t m_sys;
  std::vector<Vkt9Row> m_rows;
};

// Current values common to the meter: input registers 41..117.
std::vector<Vkt9Row> CommonRows() {
  // SYS_COMMON makes parse_inWork hand these values to both heat systems. The heat-unit flag takes
  // a full register here although it is a VT_UBYTE, since the table is built for a current block,
  // and as a common row it is only logged.
  return Table(false, SYS_COMMON)
      .add(Value(6).unit(U_HEAT).type(VT_DOUBLE).kind(1))
      .add(Value(21).unit(U_HEAT_POWER).type(VT_FLOAT))
      .add(Value(49).unit(U_HOURS).param(JP_IT1).type(VT_ULONG).kind(1))
      .add(Value(53).unit(U_HOURS).param(JP_A25).type(VT_ULONG).kind(1))
      .add(Value(45).unit(U_TEMPERATURE).dec(2).param(JP_T3).type(VT_SHORT))
      .add(Value(46).unit(U_PRESSURE).dec(4).param(JP_P3).type(VT_USHORT))
      .add(Value(48).unit(U_TEMPERATURE).dec(2).type(VT_USHORT))
      .add(StateWord(60, Vkt9Special::DeviceErrors).param(JP_EG))
      .add(StateWord(70, Vkt9Special::CommonErrors).param(JP_EG))
      .add(Value(71).unit(U_BLANK_40).type(VT_USHORT))
      .add(HeatUnitFlag())
      .fillers(16)
      .each({30, 31, 32}, Value(0).unit(U_VOLUME).param(JP_IE1).type(VT_DOUBLE))
      .each({33, 34, 35}, Value(0).unit(U_VOLUME_FLOW_14).type(VT_FLOAT))
      .each({63, 64, 65}, Value(0).unit(U_HOURS).type(VT_ULONG))
      .each({66, 67, 68}, Value(0).unit(U_BLANK_41).type(VT_ULONG))
      .add(StateWord(69, Vkt9Special::ExtraErrors).param(JP_F57))
      .fillers(16)
      .rows();
}

// Current values of one heat system: input registers 118..241 (TS1) or 242..365 (TS2).
std::vector<Vkt9Row> SystemRows(uint32_t sys) {
  // The rows add up to the 248 bytes of the 124 registers requested: 15 doubles make 120, the
  // flows, hours, state words, temperatures, pressures and two byte values another 96, and the
  // fillers 32. There is no heat-unit row, so the unit of Qo is the one set by ResetAccumulators.
  return Table(false, sys)
      .add(HeldQo().kind(1))
      .add(Value(7).unit(U_HEAT_QG).type(VT_DOUBLE).kind(1))
      .add(Value(8).unit(U_MASS).param(JP_IM1).type(VT_DOUBLE).kind(1))
      .add(Value(9).unit(U_MASS).param(JP_IM2).type(VT_DOUBLE).kind(1))
      .add(Value(10).unit(U_MASS).param(JP_IM3).type(VT_DOUBLE).kind(1))
      .each({11, 12, 13}, Value(0).unit(U_MASS).type(VT_DOUBLE).kind(1))
      .add(Value(14).unit(U_BLANK_12).type(VT_DOUBLE).kind(1))
      .add(Value(15).unit(U_VOLUME).param(JP_IQ1).type(VT_DOUBLE).kind(1))
      .add(Value(16).unit(U_VOLUME).param(JP_IQ2).type(VT_DOUBLE).kind(1))
      .add(Value(17).unit(U_VOLUME).param(JP_IQ3).type(VT_DOUBLE).kind(1))
      .each({18, 19, 20}, Value(0).unit(U_VOLUME).type(VT_DOUBLE).kind(1))
      .add(Value(21).unit(U_HEAT_POWER).type(VT_FLOAT))
      .add(Value(22).unit(U_BLANK_10).type(VT_FLOAT))
      .add(Value(23).unit(U_MASS_FLOW).param(JP_M1).type(VT_FLOAT))
      .add(Value(24).unit(U_MASS_FLOW).param(JP_M2).type(VT_FLOAT))
      .add(Value(25).unit(U_MASS_FLOW).param(JP_M3).type(VT_FLOAT))
      .add(Value(26).unit(U_MASS_FLOW_17).type(VT_FLOAT))
      .add(Value(27).unit(U_VOLUME_FLOW).param(JP_Q1).type(VT_FLOAT))
      .add(Value(28).unit(U_VOLUME_FLOW).param(JP_Q2).type(VT_FLOAT))
      .add(Value(29).unit(U_VOLUME_FLOW).param(JP_Q3).type(VT_FLOAT))
      .add(Value(49).unit(U_HOURS).param(JP_IT1).type(VT_ULONG).kind(1).dumped("TimeOfWork"))
      .add(Value(50).unit(U_HOURS).param(JP_A29).type(VT_ULONG).kind(1))
      .add(Value(51).unit(U_HOURS).type(VT_ULONG).kind(1))
      .add(Value(54).unit(U_HOURS).param(JP_A27).type(VT_ULONG).kind(1))
      .add(Value(55).unit(U_HOURS).param(JP_A28).type(VT_ULONG).kind(1))
      .add(Value(56).unit(U_HOURS).param(JP_A26).type(VT_ULONG).kind(1))
      .each({57, 58}, Value(0).unit(U_HOURS).type(VT_ULONG).kind(1))
      .add(StateWord(61, Vkt9Special::ChannelErrors).unit(U_BLANK_36).param(JP_EG).type(VT_ULONG))
      .add(StateWord(62, Vkt9Special::SystemErrors).unit(U_BLANK_37).param(JP_EG))
      .add(Value(36).unit(U_TEMPERATURE).dec(2).param(JP_T1).type(VT_SHORT))
      .add(Value(37).unit(U_TEMPERATURE).dec(2).param(JP_T2).type(VT_SHORT))
      .each({38, 39, 40, 41}, Value(0).unit(U_TEMPERATURE).dec(2).type(VT_SHORT))
      .add(Value(42).unit(U_PRESSURE).dec(4).param(JP_P1).type(VT_SHORT))
      .add(Value(43).unit(U_PRESSURE).dec(4).param(JP_P2).type(VT_SHORT))
      .add(Value(44).unit(U_PRESSURE).dec(4).type(VT_SHORT))
      .add(Value(73).unit(U_BLANK_43).type(VT_UBYTE).kind(JPT_LIMIT))
      .add(Value(74).unit(U_BLANK_44).type(VT_UBYTE).kind(JPT_LIMIT))
      .fillers(16)
      .rows();
}

// Common part of hourly and daily records.
std::vector<Vkt9Row> ArchCommonRows() {
  // The sizes must total 42, the length ReadArchData uses for the common part: 4 for the date, 4
  // for the heat, 6 for temperatures and pressure, 4 for hours, 4 for two state words, 12 for
  // volumes, 6 for hours and 2 for the last state word.
  return Table(true, SYS_COMMON)
      .date()
      .add(Value(6).unit(U_HEAT).type(VT_FLOAT))
      .add(Value(45).unit(U_TEMPERATURE).dec(2).param(JP_T3).type(VT_SHORT))
      .add(Value(46).unit(U_PRESSURE_ARCH).dec(3).param(JP_P3).type(VT_USHORT))
      .add(Value(48).unit(U_TEMPERATURE).dec(2).type(VT_USHORT))
      .add(Value(52).unit(U_HOURS).type(VT_USHORT))
      .add(Value(53).unit(U_HOURS).param(JP_A25).type(VT_USHORT))
      .add(StateWord(60, Vkt9Special::DeviceErrors).unit(U_BLANK_35).param(JP_EG))
      .add(StateWord(70, Vkt9Special::CommonErrors).param(JP_EG))
      .each({30, 31, 32}, Value(0).unit(U_VOLUME).type(VT_FLOAT))
      .each({63, 64, 65}, Value(0).unit(U_HOURS).type(VT_USHORT))
      .add(StateWord(69, Vkt9Special::ExtraErrors).unit(U_BLANK_39).param(JP_F57))
      .rows();
}

// Rows 0..14 of every TS part of a record: energies, masses, volumes as singles.
Table& ArchTotals(Table& t) {
  // 15 singles, so the rows that follow start at byte 60 of the part. HeldQo comes as a VT_DOUBLE
  // and has to be retyped here, or each later value would be read 4 bytes too far on.
  return t.add(HeldQo().type(VT_FLOAT))
      .add(Value(7).unit(U_HEAT_QG).type(VT_FLOAT))
      .add(Value(8).unit(U_MASS).param(JP_IM1).type(VT_FLOAT))
      .add(Value(9).unit(U_MASS).param(JP_IM2).type(VT_FLOAT))
      .add(Value(10).unit(U_MASS).param(JP_IM3).type(VT_FLOAT))
      .each({11, 12, 13}, Value(0).unit(U_MASS).type(VT_FLOAT))
      .add(Value(14).unit(U_BLANK_12).type(VT_FLOAT))
      .add(Value(15).unit(U_VOLUME).param(JP_IQ1).type(VT_FLOAT))
      .add(Value(16).unit(U_VOLUME).param(JP_IQ2).type(VT_FLOAT))
      .add(Value(17).unit(U_VOLUME).param(JP_IQ3).type(VT_FLOAT))
      .each({18, 19, 20}, Value(0).unit(U_VOLUME).type(VT_FLOAT));
}

// TS part of hourly and daily records, firmware other than 1.0.
std::vector<Vkt9Row> ArchSystemRows(uint32_t sys) {
  // The table needs a name because ArchTotals takes a non-const reference, which cannot bind to a
  // temporary. The 60 bytes of totals and 44 bytes below make the 104 of a TS part.
  Table t(true, sys);
  return ArchTotals(t)
      .add(Value(36).unit(U_TEMPERATURE).dec(2).param(JP_T1).type(VT_SHORT))
      .add(Value(37).unit(U_TEMPERATURE).dec(2).param(JP_T2).type(VT_SHORT))
      .each({38, 39, 40, 41}, Value(0).unit(U_TEMPERATURE).dec(2).type(VT_SHORT))
      .add(Value(42).unit(U_PRESSURE).dec(4).param(JP_P1).type(VT_USHORT))
      .add(Value(43).unit(U_PRESSURE).dec(4).param(JP_P2).type(VT_USHORT))
      .add(Value(44).unit(U_PRESSURE).dec(4).type(VT_USHORT))
      .add(Value(49).unit(U_HOURS).param(JP_IT1).type(VT_USHORT))
      .add(Value(50).unit(U_HOURS).param(JP_A29).type(VT_USHORT))
      .add(Value(51).unit(U_HOURS).type(VT_USHORT))
      .add(Value(54).unit(U_HOURS).param(JP_A27).type(VT_USHORT))
      .add(Value(55).unit(U_HOURS).param(JP_A28).type(VT_USHORT))
      .add(Value(56).unit(U_HOURS).param(JP_A26).type(VT_USHORT))
      .each({57, 58}, Value(0).unit(U_HOURS).type(VT_USHORT))
      .add(StateWord(61, Vkt9Special::ChannelErrors).unit(U_BLANK_36).param(JP_EG).type(VT_ULONG))
      .add(StateWord(62, Vkt9Special::SystemErrors).unit(U_BLANK_37).param(JP_EG))
      .add(Value(73).unit(U_BLANK_43).param(JP_TSType).type(VT_UBYTE))
      .add(HeatUnitFlag())
      .fillers(1)
      .rows();
}

// TS part of hourly and daily records, firmware 1.0 (no heat-unit byte).
std::vector<Vkt9Row> ArchSystemRows10(uint32_t sys) {
  // Also 104 bytes, but laid out differently: 6 reserved bytes stand between temperatures 38 and
  // 39, and only two hour counters follow the pressures. With no flag row here, parse_inWork takes
  // the unit of Qo from m_system when it meets the Qo row.
  Table t(true, sys);
  return ArchTotals(t)
      .add(Value(36).unit(U_TEMPERATURE).dec(2).param(JP_T1).type(VT_SHORT))
      .add(Value(37).unit(U_TEMPERATURE).dec(2).param(JP_T2).type(VT_SHORT))
      .add(Value(38).unit(U_TEMPERATURE).dec(2).type(VT_SHORT))
      .fillers(3)
      .each({39, 40, 41}, Value(0).unit(U_TEMPERATURE).dec(2).type(VT_SHORT))
      .add(Value(42).unit(U_PRESSURE).dec(4).param(JP_P1).type(VT_USHORT))
      .add(Value(43).unit(U_PRESSURE).dec(4).param(JP_P2).type(VT_USHORT))
      .add(Value(44).unit(U_PRESSURE).dec(4).type(VT_USHORT))
      .add(Value(49).unit(U_HOURS).param(JP_IT1).type(VT_USHORT))
      .add(Value(50).unit(U_HOURS).param(JP_A29).type(VT_USHORT))
      .add(StateWord(61, Vkt9Special::ChannelErrors).unit(U_BLANK_36).param(JP_EG).type(VT_ULONG))
      .add(StateWord(62, Vkt9Special::SystemErrors).unit(U_BLANK_37).param(JP_EG))
      .add(Value(73).unit(U_BLANK_43).param(JP_TSType).type(VT_UBYTE))
      .fillers(1, VT_UBYTE)
      .fillers(4)
      .rows();
}

// Common part of integral records.
std::vector<Vkt9Row> ArchICommonRows() {
  // Again 42 bytes: the hour counters grow to 4 bytes each, and temperatures, pressure and state
  // words give way to them. As neither integral table has a state word, the error words handed
  // over for these records are 0.
  return Table(true, SYS_COMMON)
      .date()
      .add(Value(6).unit(U_HEAT).type(VT_FLOAT))
      .add(Value(52).unit(U_HOURS).type(VT_ULONG))
      .add(Value(53).unit(U_HOURS).param(JP_A25).type(VT_ULONG))
      .each({30, 31, 32}, Value(0).unit(U_VOLUME).type(VT_FLOAT))
      .each({63, 64, 65}, Value(0).unit(U_HOURS).type(VT_ULONG))
      .fillers(1)
      .rows();
}

// TS part of integral records.
std::vector<Vkt9Row> ArchISystemRows(uint32_t sys) {
  // Again 104 bytes: 60 of totals, 32 of 4-byte hour counters, two single bytes and 10 reserved
  // ones.
  Table t(true, sys);
  return ArchTotals(t)
      .add(Value(49).unit(U_HOURS).param(JP_IT1).type(VT_ULONG))
      .add(Value(50).unit(U_HOURS).param(JP_A29).type(VT_ULONG))
      .add(Value(51).unit(U_HOURS).type(VT_ULONG))
      .add(Value(54).unit(U_HOURS).param(JP_A27).type(VT_ULONG))
      .add(Value(55).unit(U_HOURS).param(JP_A28).type(VT_ULONG))
      .add(Value(56).unit(U_HOURS).param(JP_A26).type(VT_ULONG))
      .each({57, 58}, Value(0).unit(U_HOURS).type(VT_ULONG))
      .add(Value(73).unit(U_BLANK_43).param(JP_TSType).type(VT_UBYTE))
      .add(HeatUnitFlag())
      .fillers(5)
      .rows();
}

// Built once during static initialization and constant from then on; parse_inWork only points at
// one of them. The two tables of a pair differ in nothing but the system number in their rows.
const std::vector<Vkt9Row> s_ViewCommonSettings = CommonRows();
const std::vector<Vkt9Row> s_ViewSettings1 = SystemRows(0);
const std::vector<Vkt9Row> s_ViewSettings2 = SystemRows(1);
const std::vector<Vkt9Row> s_ArchCommonSettings = ArchCommonRows();
const std::vector<Vkt9Row> s_ArchTSSettings1 = ArchSystemRows(0);
const std::vector<Vkt9Row> s_ArchTSSettings2 = ArchSystemRows(1);
// Used for firmware 1.0 with archive types 0 to 2. The integral tables below serve both firmware
// cases.
const std::vector<Vkt9Row> s_ArchTSSettings1_10 = ArchSystemRows10(0);
const std::vector<Vkt9Row> s_ArchTSSettings2_10 = ArchSystemRows10(1);
const std::vector<Vkt9Row> s_ArchICommonSettings = ArchICommonRows();
const std::vector<Vkt9Row> s_ArchITSSettings1 = ArchISystemRows(0);
const std::vector<Vkt9Row> s_ArchITSSettings2 = ArchISystemRows(1);

// Names for the debug log only; nullptr means that parse_inWork writes no extra line for this
// number.
const char* RawName(uint32_t raw) {
  switch (raw) {
    case 8: case 9: case 10: return "raw param Massa \r";
    case 6: return "raw param Qo \r";
    case 7: return "raw param Qg \r";
    case 54: return "raw param Tmin \r";
    case 55: return "raw param Tmax \r";
    case 49: return "raw param Tw \r";
    case 50: return "raw param Terr_nw \r";
    case 52: return "raw param Tp \r";
    case 53: return "raw param Terr_np \r";
    case 56: return "raw param Tdt \r";
    case 59: return "raw param Terr \r";
    default: return nullptr;
  }
}

// The meter counts these in minutes; they are passed on in hours.
bool IsHourKey(int dim) {
  // Of these keys the tables in use here carry 23, which is U_HOURS.
  return dim == 23 || dim == 27 || dim == 28 || dim == 29 || dim == 32 || dim == 33 || dim == 34;
}

// Chooses the branch in parse_inWork that gathers error bits instead of reading a number. A kind
// added here also needs a case in the switch there; otherwise it lands in the default, which logs
// it as ExtErr_Type and adds no bits.
bool IsStateWord(Vkt9Special s) {
  return s == Vkt9Special::DeviceErrors || s == Vkt9Special::ChannelErrors || s == Vkt9Special::SystemErrors ||
         s == Vkt9Special::CommonErrors || s == Vkt9Special::ExtraErrors;
}

// The big-endian single at answer position `i`, through the checked subscript.
float FloatAt(const CVKT9SmartBuffer& b, int i) {
  // Example: the bytes 42 C8 00 00 give 100.
  const unsigned char bytes[4] = {static_cast<unsigned char>(b[i]), static_cast<unsigned char>(b[i + 1]),
                                  static_cast<unsigned char>(b[i + 2]), static_cast<unsigned char>(b[i + 3])};
  return cursortext::SingleOfLowBytes(cursortext::Word32(bytes, 0), 4);
}

struct tm LocalOf(long t) {
  // localtime_r writes into the caller's own struct, so two results can be held side by side. The
  // outcome depends on the time zone of the process, and page requests and date comparisons are
  // built from it.
  const time_t tt = static_cast<time_t>(t);
  struct tm out = {};
  localtime_r(&tt, &out);
  return out;
}

// tm_mon counts from 0 and tm_year from 1900, hence the two corrections: day 5, month 2, year 124,
// hour 14 becomes "05.03.2024 14".
std::string DateText(const struct tm& t) {
  char buf[40];
  snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour);
  return buf;
}

}  // namespace

// ------------------------------------------------------------------ driver

Chcd_VKT9::Chcd_VKT9() : LinkDriver({"Chcd_ESKO", false, true, kHighestAddress}) {}

// Check value of one archive part, over its data bytes without the two check bytes behind them. It
// is separate from the CRC the link layer adds to a whole message.
uint16_t Chcd_VKT9::PartCheck(const unsigned char* data, int len) {
  return Crc16(data, static_cast<size_t>(len), 0x1021, 0xFFFF);
}

// Single way out to the connector for this driver's requests. The archive readers pass
// returnOnError as true and then look at m_ucLastError themselves, to tell a missing record from
// other trouble.
CVKT9SmartBuffer Chcd_VKT9::Send(const unsigned char* request, unsigned short size, const char* name,
                                 bool returnOnError) {
  return m_pLowLevelConnector->SendString(request, size, name, returnOnError);
}

// The last argument chooses the gigajoule texts, by the same value 1 that makes HandOver convert
// Qo.
int Chcd_VKT9::fillPropertiesString() {
  return FillUnitTable(m_mapPropertiesString, UnitTable::VKT9, m_system.m_ucQUnits == 1);
}

// Reads serial number, model and firmware version. The version matters beyond display, because
// IsVer10 decides which archive layout and which heat unit parse_inWork uses. A wrong packet ends
// the connection instead of leaving these half read.
void Chcd_VKT9::init() {
  try {
    METERD_LOG(addDebug, "GetSystemData: ask SerialNum\r");
    CVKT9SmartBuffer a = Send(s_GetSerialNum, sizeof s_GetSerialNum, "GetSerialNumber");
    // In a register answer a[2] is the count of data bytes and the data begin at a[3]. Four bytes
    // are needed here; a shorter answer leaves the stored number as it was.
    if (!a.Empty() && a[2] > 3) {
      m_system.m_nSerialNum = static_cast<uint32_t>(a[3]) << 24 | static_cast<uint32_t>(a[4]) << 16 |
                              static_cast<uint32_t>(a[5]) << 8 | static_cast<uint32_t>(a[6]);
      METERD_LOG(addDebug, "GetSystemData:SerialNum %lu\r\n", static_cast<unsigned long>(m_system.m_nSerialNum));
    }
    METERD_LOG(addDebug, "Init:read slave ID\r");
    a = Send(s_BeginReadSlaveID, sizeof s_BeginReadSlaveID, "GetSystemData");
    if (!a.Empty()) {
      // The text is put together only when level 7 is on, so normal runs skip the loop.
      if (gl_pLog && gl_pLog->isAvailable(7)) {
        std::string bytes;
        char one[8];
        for (int i = 0; i < a.Remaining(); ++i) {
          snprintf(one, sizeof one, "0x%X ", a[i]);
          bytes += one;
        }
        gl_pLog->addDebug("Init:read slave ID:ret size %d: %s\r\n", a.Remaining(), bytes.c_str());
      }
      // Eight data bytes reach up to a[10], the last position used. Model and version are each
      // kept twice, as a number and as text: bytes 1 and 2 give 258 and "1.2".
      if (a[2] > 7) {
        m_system.m_nModel = static_cast<uint16_t>(a[7] * 256 + a[8]);
        m_system.m_strModel = std::to_string(a[7]) + "." + std::to_string(a[8]);
        m_system.m_nVersion = static_cast<uint16_t>(a[9] * 256 + a[10]);
        m_system.m_strVersion = std::to_string(a[9]) + "." + std::to_string(a[10]);
        METERD_LOG(addDebug, "Init:read slave ID: model %s(%u), has TS2 %d, ver %s\r\n", m_system.m_strModel.c_str(),
                            m_system.m_nModel, 1, m_system.m_strVersion.c_str());
      }
    }
  } catch (const CWrongPacketException&) {
    // CWrongPacketException is turned into CDisconnectException, so the caller sees a lost
    // connection and fillPropertiesString is not reached.
    METERD_LOG(addDebug, "Init: exception\r\n");
    throw CDisconnectException();
  }
  fillPropertiesString();
}

// Asks for the settings one block after another and stores them in m_system. Each block is taken
// only if its byte count covers the positions read; otherwise the earlier values stay and the next
// request follows. The result is 1 also when blocks were short.
int Chcd_VKT9::GetSystemData() {
  SystemData& s = m_system;
  METERD_LOG(addDebug, "GetSystemData: ask SerialNum\r");
  CVKT9SmartBuffer a = Send(s_GetSerialNum, sizeof s_GetSerialNum, "GetSerialNumber");
  if (!a.Empty() && a[2] > 3) {
    s.m_nSerialNum = static_cast<uint32_t>(a[3]) << 24 | static_cast<uint32_t>(a[4]) << 16 |
                     static_cast<uint32_t>(a[5]) << 8 | static_cast<uint32_t>(a[6]);
    METERD_LOG(addDebug, "GetSystemData:SerialNum %lu\r\n", static_cast<unsigned long>(s.m_nSerialNum));
  }
  METERD_LOG(addDebug, "GetSystemData: ask abonent ID\r");
  a = Send(s_GetObjectID, sizeof s_GetObjectID, "GetObjectID");
  if (!a.Empty() && a[2] > 15) {
    std::string id;
    // The text arrives with the two characters of each register swapped, so the low byte is
    // appended first: a register holding "BA" yields "AB". Eight registers give 16 characters,
    // padding included.
    for (int r = 0; r < 8; ++r) {
      id += static_cast<char>(a[4 + 2 * r]);
      id += static_cast<char>(a[3 + 2 * r]);
    }
    s.m_strAbonent = id;
    METERD_LOG(addDebug, "GetSystemData: abonent %s\r\n", showntext::shown(s.m_strAbonent).c_str());
  }
  METERD_LOG(addDebug, "GetSystemData: ask Energy units and report day\r");
  a = Send(s_GetQUnits, sizeof s_GetQUnits, "GetQUnits");
  if (!a.Empty() && a[2] > 41) {
    // Both settings are small numbers in 16-bit registers, so only the low bytes a[4] and a[6] are
    // read.
    s.m_ucQUnits = static_cast<uint8_t>(a[4]);
    s.m_ucReportDay = static_cast<uint8_t>(a[6]);
  }
  s.m_strQUnits = s.m_ucQUnits ? "ГДж" : "Гкал";
  METERD_LOG(addDebug, "GetSystemData: Qunits %s, report date %u\r\n", s.m_strQUnits.c_str(), s.m_ucReportDay);
  // Both scheme requests are 5 bytes long. The array decays to a pointer here, so sizeof can't
  // give the length and it is written out in the call below.
  const unsigned char* schemes[2] = {s_GetTS1Scheme, s_GetTS2Scheme};
  const char* schemeNames[2] = {"GetTS1Scheme", "GetTS2Scheme"};
  for (int ts = 0; ts < 2; ++ts) {
    METERD_LOG(addDebug, "GetSystemData: ask Winter/Summer Scheme TS%d\r", ts + 1);
    a = Send(schemes[ts], 5, schemeNames[ts]);
    if (!a.Empty() && a[2] > 5) {
      s.m_ucWinterScheme[ts] = static_cast<uint8_t>(a[4]);
      s.m_ucSummerScheme[ts] = static_cast<uint8_t>(a[6]);
      METERD_LOG(addDebug, "GetSystemData: got WinterScheme%d %u, SummerScheme%d %u\r\n", ts + 1,
                          s.m_ucWinterScheme[ts], ts + 1, s.m_ucSummerScheme[ts]);
    }
  }
  METERD_LOG(addDebug, "GetSystemData: ask Comm1 params\r");
  // The answers to the two address requests are not used; only the exchange takes place.
  Send(s_GetNetAddr1, sizeof s_GetNetAddr1, "GetNetAddr1");
  METERD_LOG(addDebug, "GetSystemData: ask Comm2 params\r");
  Send(s_GetNetAddr2, sizeof s_GetNetAddr2, "GetNetAddr2");
  METERD_LOG(addDebug, "GetSystemData: ask G(M) Max/Min \r");
  a = Send(s_GetGLimits, sizeof s_GetGLimits, "s_GetGLimits");
  if (!a.Empty() && a[2] > 71) {
    for (int ts = 0; ts < 2; ++ts) {
      // The limits of the two systems start 32 bytes apart, at a[3] and a[35]. Within each, the
      // maxima are at 0 and 4 and the minima at 12 and 16; the four bytes at 8 are passed over.
      const int base = 3 + 32 * ts;
      s.m_fM1max[ts] = FloatAt(a, base);
      s.m_fM2max[ts] = FloatAt(a, base + 4);
      s.m_fM1min[ts] = FloatAt(a, base + 12);
      s.m_fM2min[ts] = FloatAt(a, base + 16);
      METERD_LOG(addDebug, "GetSystemData: s_GetGLimits returned: TS[%d] M1max=%g, M2max=%g, M1min=%g, M2min=%g\r", ts,
                          s.m_fM1max[ts], s.m_fM2max[ts], s.m_fM1min[ts], s.m_fM2min[ts]);
    }
  } else if (gl_pLog) {
    gl_pLog->addDebug("GetSystemData: GetGLimits returned Not Enough Data len %d, need 72 !!!\r",
                      a.Empty() ? 0 : a[2]);
  }
  return 1;
}

// Refreshes m_system and turns it into records. Each item is sent for system 0 and for system 1,
// including those the meter holds only once, such as the serial number.
std::list<OneParameterFromHCD> Chcd_VKT9::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  try {
    // Must come first, since the pushes below read what it stores. If it throws a wrong packet,
    // nothing has been pushed yet and the caller gets an empty list.
    GetSystemData();
    // One time for the whole set, so that its records belong together.
    const long T = Now();
    auto push = [&](JSONRPCparameter p, JSONRPCParameterType k, const std::string& v, int sys) {
      out.emplace_back(p, k, v, std::string(), OPC_GOOD, 0, static_cast<unsigned char>(sys), T);
    };
    for (int sys = 0; sys < 2; ++sys) {
      push(JP_MeterManufacturer, JPT_SYSTEM, kMaker, sys);
      push(JP_MeterModel, JPT_SYSTEM, kModel, sys);
      push(JP_Firmware, JPT_SYSTEM, m_system.m_strVersion, sys);
      push(JP_SerialNumber, JPT_SYSTEM, std::to_string(m_system.m_nSerialNum), sys);
    }
    // Winter and summer scheme travel in one text, split by a line feed: schemes 3 and 1 give
    // "3\n1".
    for (int sys = 0; sys < 2; ++sys)
      push(JP_TSType, JPT_SYSTEM,
           std::to_string(m_system.m_ucWinterScheme[sys]) + "\n" + std::to_string(m_system.m_ucSummerScheme[sys]), sys);
    for (int sys = 0; sys < 2; ++sys) {
      // A pair counts as not set when both its limits are 0, and is then sent as a blank. If one
      // of them is non-zero both are sent, so maximum 50 with minimum 0 gives "50" and "0".
      const bool m1 = m_system.m_fM1max[sys] != 0 || m_system.m_fM1min[sys] != 0;
      const bool m2 = m_system.m_fM2max[sys] != 0 || m_system.m_fM2min[sys] != 0;
      push(JP_M1max, JPT_LIMIT, m1 ? General(m_system.m_fM1max[sys], 12) : " ", sys);
      push(JP_M1min, JPT_LIMIT, m1 ? General(m_system.m_fM1min[sys], 12) : " ", sys);
      push(JP_M2max, JPT_LIMIT, m2 ? General(m_system.m_fM2max[sys], 12) : " ", sys);
      push(JP_M2min, JPT_LIMIT, m2 ? General(m_system.m_fM2min[sys], 12) : " ", sys);
    }
  } catch (const CWrongPacketException&) {
  }
  return out;
}

// Returns the meter's clock as a time_t value, or Now() if the answer is empty or too short, so a
// caller can't tell the two apart from the result.
long Chcd_VKT9::GetCurrentTimestamp() {
  METERD_LOG(addInfo, "In GetCurrentTimestamp \r\n");
  CVKT9SmartBuffer a = Send(s_GetCurrentDate, sizeof s_GetCurrentDate, "GetCurrentTimestamp");
  // The last field sits at a[14], which needs 12 data bytes. Each field is the low byte of its own
  // register, hence the even positions.
  if (!a.Empty() && a[2] > 11) {
    struct tm t = {};
    // The meter sends the year counted from 2000 and tm_year counts from 1900: 24 becomes 124. The
    // month goes from 1..12 to 0..11.
    t.tm_year = a[4] + 100;
    t.tm_mon = a[6] - 1;
    t.tm_mday = a[8];
    t.tm_hour = a[10];
    t.tm_min = a[12];
    t.tm_sec = a[14];
    // Tells mktime to take the fields as standard time, without daylight saving.
    t.tm_isdst = 0;
    METERD_LOG(addInfo, "current time heat meter - %02d.%02d.%04d %02d:%02d:%02d\r\n", t.tm_mday, t.tm_mon + 1,
                       t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return static_cast<long>(mktime(&t));
  }
  if (!a.Empty() && gl_pLog)
    gl_pLog->addInfo("GetCurrentTimestamp: SendString ret: %02x %02x  %02x %02x %02x\r\n", a[0], a[1], a[2], a[3],
                     a[4]);
  const long now = Now();
  METERD_LOG(addInfo, "GetCurrentTimestamp: current time %ld \r\n", now);
  return now;
}

OneParameterFromHCD Chcd_VKT9::GetCurrentDate() {
  const long meter = GetCurrentTimestamp();
  // The meter's clock is the value of the record, while Now() is its time stamp; comparing them
  // shows how far the meter's clock is off.
  return OneParameterFromHCD(JP_MDateTime, JPT_SYSTEM, std::to_string(meter), std::string(), OPC_GOOD, 0, 0, Now());
}

// ------------------------------------------------------------------ current values

void Chcd_VKT9::ResetAccumulators(uint8_t qoUnits, JSONRPCParameterType kind) {
  // Starts a new reading for both systems. Without it the error bits, which are only ever ORed in,
  // would carry over from the previous reading. The unit set here holds for Qo unless a row of the
  // block replaces it.
  for (int s = 0; s < 2; ++s) {
    m_ucQoUnits[s] = qoUnits;
    m_dQo[s] = 0.0;
    m_nQoType[s] = kind;
    m_nErrWord[s] = 0;
  }
}

// Closes a reading after its last block: one IE1 and one ER record per system. Qo had to wait
// because its unit flag comes later in an archive part than Qo itself, and the error words because
// several blocks add to them. A system whose part was absent still gets its records, with the
// values left by ResetAccumulators.
void Chcd_VKT9::HandOver(std::list<OneParameterFromHCD>* out, long time, JSONRPCParameterType errKind,
                         const char* qoText) {
  for (int s = 0; s < 2; ++s) {
    double qo = m_dQo[s];
    // Unit 1 means gigajoules, which are converted to gigacalories: 41.868 becomes 10. qoText is
    // used as the format of the message, so it must take an int and then a double.
    if (m_ucQoUnits[s] == 1) {
      METERD_LOG(addDebug, qoText, s, qo);
      qo /= 4.1868;
    }
    METERD_LOG(addDebug, "Chcd_VKT9::parse_inWork: parsed all values, store Qo[%d] %g(GKal)\r", s, qo);
    out->emplace_back(JP_IE1, m_nQoType[s], General(qo, 16), std::string(), OPC_GOOD, 0, static_cast<unsigned char>(s),
                      time);
  }
  METERD_LOG(addDebug, "Chcd_VKT9::parse_inWork: parsed all values, store system errors  [ x%X, x%X ]\r",
                      static_cast<unsigned>(m_nErrWord[0]), static_cast<unsigned>(m_nErrWord[1]));
  for (int s = 0; s < 2; ++s)
    out->emplace_back(JP_ER, errKind, std::to_string(m_nErrWord[s]), std::string(), OPC_GOOD, 0,
                      static_cast<unsigned char>(s), time);
}

// Reads the clock and then the common, TS1 and TS2 blocks into one list. The parse calls share the
// accumulators, so they must all lie between ResetAccumulators and HandOver. On a wrong packet the
// records gathered so far are returned, without the IE1 and ER records of HandOver.
std::list<OneParameterFromHCD> Chcd_VKT9::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  try {
    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: call GetCurrentDate\r");
    out.push_back(GetCurrentDate());
    // Current blocks have no unit flag per system, so the meter-wide setting from m_system applies
    // to both Qo values.
    ResetAccumulators(m_system.m_ucQUnits, JPT_CURRENT);
    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: get current common values\r");
    CVKT9SmartBuffer a = Send(s_BeginReadCommonData1, 5, "get_all_curtime_cur_integ_values_1");
    // System 16 selects the common table; 0 and 1 below select TS1 and TS2.
    parse_inWork(a, &out, JPT_CURRENT, 0, 16, Now());
    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: get current TS1 values\r");
    a = Send(s_BeginReadCurrTS1Data, 5, "get_all_curtime_cur_integ_values_1");
    parse_inWork(a, &out, JPT_CURRENT, 0, 0, Now());
    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: get current TS2 values\r");
    a = Send(s_BeginReadCurrTS2Data, 5, "get_all_curtime_cur_integ_values_1");
    // Kept in a variable so that the last block and the records of HandOver share the same time.
    const long T2 = Now();
    parse_inWork(a, &out, JPT_CURRENT, 0, 1, T2);
    HandOver(&out, T2, JPT_CURRENT,
             "Chcd_VKT9::get_all_curtime_cur_integ_values: Qunits=1, Qo[%d]=%g(GDzh), need conv to GKal\r");
  } catch (const CWrongPacketException&) {
    METERD_LOG(addInfo, "get_all_curtime_cur_integ_values: exception!\r");
  }
  return out;
}

// Translates the channel error bits into the bit layout of the ER word. Raw bits missing from the
// table are dropped, and two raw bits may set the same result bit, as 0x40 and 0x200 do. Example:
// raw 0x48 gives 0x4 for 0x8 and 0x2 for 0x40, together 0x6.
int Chcd_VKT9::conv_chan_state(int raw) {
  static const struct {
    int raw, bit;
  } kBits[] = {{0x8, 0x4},        {0x10, 0x40000}, {0x40, 0x2},     {0x80, 0x20000},  {0x200, 0x2},
               {0x400, 0x20000},  {0x1000, 0x8},   {0x2000, 0x80000}, {0x40000, 0x40}, {0x80000, 0x100000}};
  int n = 0;
  for (const auto& b : kBits)
    if (raw & b.raw) n |= b.bit;
  return n;
}

// Fetches a state word as an unsigned number in the byte order of its block.
int Chcd_VKT9::getRawState(const VKT9ViewSettings* row, int size, CVKT9SmartBuffer at, unsigned int* raw,
                           int littleEndian) {
  (void)size;
  *raw = 0;
  // Two row types are handled, the 16-bit and the 32-bit unsigned one, which are those the state
  // rows use. For another type the result stays 0, so a state row of a new type needs a branch
  // here.
  if (row->type == 3) {
    const unsigned b0 = at[0], b1 = at[1];
    *raw = littleEndian ? (b1 << 8 | b0) : (b0 << 8 | b1);
  } else if (row->type == 5) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(at[0]), static_cast<unsigned char>(at[1]),
                                    static_cast<unsigned char>(at[2]), static_cast<unsigned char>(at[3])};
    *raw = cursortext::Word32(bytes, littleEndian);
  }
  return 0;
}

// Reads one value at the current position, scales it by the row's dec_pos and returns it as text;
// the number also goes to *number if that is not null. On "ERR" *number is not written, so the
// caller should give it a start value, as parse_inWork does with 0.0.
std::string Chcd_VKT9::ParseToString(const VKT9ViewSettings& row, unsigned short size, CVKT9SmartBuffer at,
                                     int littleEndian, double* number) {
  const JSONRPCparameter param = static_cast<JSONRPCparameter>(row.jsonParm);
  static const char* const kNames[] = {"GetByteAsString",  "GetUByteAsString", "GetShortAsString", "GetUShortAsString",
                                       "GetLongAsString",  "GetULongAsString", "GetFloatAsString", "GetDoubleAsString"};
  if (row.type < 0 || row.type > 7) {
    METERD_LOG(addCritical, "Chcd_VKT9::ParseToString - wrong value type - %d.\r\n", row.type);
    return "ERR";
  }
  if (row.type <= 1) {
    // Byte values have to come with the size TypeSize gives them: 1 in the little-endian archive
    // parts, 2 in the big-endian current blocks.
    if (size != (littleEndian ? 1 : 2)) return "ERR";
    return row.type == 0 ? at.GetByteAsString(size, param, row.dec_pos, littleEndian, number)
                         : at.GetUByteAsString(size, param, row.dec_pos, littleEndian, number);
  }
  // 2 bytes for types 2 and 3, 8 for type 7 and 4 for types 4 to 6, in step with TypeSize.
  const int bytes = row.type <= 3 ? 2 : row.type == 7 ? 8 : 4;
  // Has to stand before the reads below, which go through the plain pointer p and no longer
  // through the buffer's subscript.
  at.Need(size, bytes, kNames[row.type]);
  const unsigned char* p = at.Data();
  if (gl_pLog && gl_pLog->isAvailable(7)) {
    std::string hex;
    char one[8];
    for (int i = 0; i < bytes; ++i) {
      snprintf(one, sizeof one, i ? ",%02x" : "%02x", p[i]);
      hex += one;
    }
    gl_pLog->addDebug("Chcd_VKT9::ParseToString:type %d, size %d, buff[hex]: %s\r", row.type, size, hex.c_str());
  }
  double v = 0;
  int digits = 6;
  switch (row.type) {
    case 2:
    case 3: {
      const unsigned w = littleEndian ? (p[1] << 8 | p[0]) : (p[0] << 8 | p[1]);
      // The cast to int16_t restores the sign: FF 38 in big-endian order is -200 for type 2 and
      // 65336 for type 3.
      v = row.type == 2 ? static_cast<double>(static_cast<int16_t>(w)) : static_cast<double>(w);
      break;
    }
    case 4:
      v = static_cast<double>(static_cast<int32_t>(cursortext::Word32(p, littleEndian)));
      break;
    case 5:
      v = static_cast<double>(cursortext::Word32(p, littleEndian));
      break;
    case 6:
      v = cursortext::SingleOfLowBytes(cursortext::Word32(p, littleEndian), 4);
      digits = 12;
      break;
    case 7:
      // The 8 bytes are not an IEEE double. The first four are a whole number and the next four a
      // single that is added to it, each in the block's byte order: 00 00 00 0C 3F 00 00 00 in a
      // current block gives 12.5.
      v = static_cast<double>(cursortext::Word32(p, littleEndian)) +
          cursortext::SingleOfLowBytes(cursortext::Word32(p + 4, littleEndian), 4);
      digits = 16;
      break;
  }
  // Scaling comes before *number is set, so the unit conversions in parse_inWork start from the
  // scaled value.
  v = cursortext::Scale(v, row.dec_pos);
  if (number) *number = v;
  return General(v, digits);
}

// Walks one block along its row table, turning rows into records or into accumulator changes. kind
// and archType choose the table, system the part of the meter, and time is stamped on the records.
// Qo and error bits only reach the members; the caller has to bring them out with HandOver.
int Chcd_VKT9::parse_inWork(CVKT9SmartBuffer block, std::list<OneParameterFromHCD>* out, JSONRPCParameterType kind,
                            int archType, int system, long time) {
  // Steps over the three header bytes to the first value. ReadArchData puts a header of the same
  // length before its parts so that this fits both sources.
  block += 3;
  const bool isver10 = IsVer10();
  METERD_LOG(addDebug, "parse_inWork: Version x%X, isver10 = %d\r", m_system.m_nVersion, isver10 ? 1 : 0);
  // These four kinds mean a register block from the meter's current data; any other kind is taken
  // as an archive part.
  const bool current = kind == JPT_CURRENT || kind == JPT_INTEGRAL || kind == JPT_SYSTEM || kind == JPT_LIMIT;
  const std::vector<Vkt9Row>* table = nullptr;
  if (current) {
    table = system == 0 ? &s_ViewSettings1 : system == 1 ? &s_ViewSettings2 : system == 16 ? &s_ViewCommonSettings
                                                                                           : nullptr;
  } else if (archType >= 0 && archType <= 2) {
    table = system == 0   ? (isver10 ? &s_ArchTSSettings1_10 : &s_ArchTSSettings1)
            : system == 1 ? (isver10 ? &s_ArchTSSettings2_10 : &s_ArchTSSettings2)
            : system == 16 ? &s_ArchCommonSettings
                           : nullptr;
  } else if (archType == 3 || archType == 6) {
    table = system == 0 ? &s_ArchITSSettings1 : system == 1 ? &s_ArchITSSettings2
                                            : system == 16 ? &s_ArchICommonSettings
                                                           : nullptr;
  }
  // With no table for this combination of type and system nothing is parsed, and the 0 returned is
  // the same as after a full walk.
  if (!table) return 0;
  // Registers come high byte first, archive parts low byte first. The flag goes down to
  // getRawState and ParseToString.
  const int littleEndian = current ? 0 : 1;
  // Texts of the state words met so far in this block. They are local, so the next block starts
  // empty again.
  std::string stateText, extText;

  CVKT9SmartBuffer at = block;
  for (size_t i = 0; i < table->size(); ++i) {
    const Vkt9Row& row = (*table)[i];
    if (current && row.dumpTitle) {
      // Only what the block holds: the dump never reads past the answer.
      const int n = at.Remaining() < 4 ? std::max(0, at.Remaining()) : 4;
      m_pLowLevelConnector->logging(at.Data(), n, row.dumpTitle);
    }
    const int size = TypeSize(row.type, !current);
    const uint32_t raw = row.rawParam;
    const bool skipped = row.special == Vkt9Special::Skipped;
    if (!skipped) {
      // Current rows name their own record type, since one block mixes several; in an archive part
      // the records all take the type the caller asked for.
      const JSONRPCParameterType recKind = current ? static_cast<JSONRPCParameterType>(row.jsonType) : kind;
      const int sysLow = static_cast<int>(row.sys & 0xFF);
      std::vector<int> systems;
      // A row belongs to one system by the low byte of sys; any other value there means it is sent
      // to both.
      if (sysLow == 0 || sysLow == 1)
        systems.push_back(sysLow);
      else
        systems = {0, 1};
      if (IsStateWord(row.special)) {
        unsigned int word = 0;
        // State words skip ParseToString, because their bits are needed whole and without scaling.
        getRawState(&row, size, at, &word, littleEndian);
        int n = 0;
        const char* name = "";
        switch (row.special) {
          case Vkt9Special::DeviceErrors: name = "DevErr_Type"; n = (word & 0x1000) ? 0x8000 : 0; break;
          case Vkt9Special::ChannelErrors: name = "ChErr_Type"; n = conv_chan_state(static_cast<int>(word)); break;
          case Vkt9Special::SystemErrors:
            // Example: the word 0x8202 has a bit of 0xE, 0x200 and 0x8000 set, so it gives 0x200,
            // 0x400 and 0x4000, together 0x4600.
            name = "TSErr_Type";
            if (word & 0xE) n |= 0x200;
            if (word & 0x200) n |= 0x400;
            if (word & 0x8000) n |= 0x4000;
            break;
          case Vkt9Special::CommonErrors: name = "ComnErr_Type"; n = (word & 0x400) ? 0x800 : 0; break;
          default: name = "ExtErr_Type"; n = 0; break;
        }
        METERD_LOG(addDebug, "raw param[%d] %d(%s): size %d, system %u, val raw x%X, conv %u\r", static_cast<int>(i),
                            raw, name, size, row.sys, word, static_cast<unsigned>(n));
        // ORed, not assigned, as the words of the common block and of the system's own block all
        // add to one ER value. A common row adds its bits to both systems.
        if (sysLow == 0 || sysLow == 1)
          m_nErrWord[sysLow] |= n;
        else
          m_nErrWord[0] |= n, m_nErrWord[1] |= n;
        // Text grows from row to row, so a later record repeats the earlier words: device word
        // 4096 and then common word 1024 are sent as "4096 " and "4096 1024 ". The extra errors
        // keep a text of their own and don't appear in that list.
        std::string& text = row.special == Vkt9Special::ExtraErrors ? extText : stateText;
        text += std::to_string(word) + " ";
        if (recKind >= 0) {
          for (int s : systems) {
            METERD_LOG(addDebug, "Call OneParameterFromHCD sys %d, jsonType %d\r", s, recKind);
            out->emplace_back(static_cast<JSONRPCparameter>(row.jsonParm), recKind, text,
                              m_mapPropertiesString[row.dim], OPC_GOOD, 0, static_cast<unsigned char>(s), time);
            METERD_LOG(addDebug, "param - %d;%d  val - %s, VKT9OPCQuality - %d, ERR - %d\r\n", row.jsonParm, recKind,
                                text.c_str(), OPC_GOOD, 0);
          }
        }
      } else {
        if (gl_pLog) {
          gl_pLog->addDebug("raw param[%d] %d, size %d, sys %d, dim %d, dec_pos %d, jsonParm %d, jsonType %d\r",
                            static_cast<int>(i), raw, size, row.sys, row.dim, row.dec_pos, row.jsonParm, recKind);
          if (const char* rn = RawName(raw)) gl_pLog->addDebug("%s", rn);
        }
        // Rows without a target parameter are logged at most, though the walk still steps over
        // their bytes. The unit flag is read regardless, because it is needed for Qo.
        if (row.jsonParm != JP_NONE || row.special == Vkt9Special::HeatUnitFlag) {
          double number = 0.0;
          std::string text = ParseToString(row, static_cast<unsigned short>(size), at, littleEndian, &number);
          // Minutes become hours, so 90 gives 1.5. The text is written anew from the number, since
          // the one from ParseToString is still in minutes.
          if (IsHourKey(row.dim)) {
            text = General(number / 60, 16);
          } else if (row.dim == 19) {
            // MPa to kgf/cm2: 0.980665 becomes 10. Only key 19 is converted; the pressures of the
            // archive's common part have key 20 and pass unchanged.
            number = number / 0.0980665;
            text = General(number, 16);
          }
          if (row.special == Vkt9Special::HeldQo) {
            if (sysLow == 0 || sysLow == 1) {
              // Value and record type are set aside for HandOver and no record is made here,
              // because the unit may not be known yet at this row.
              m_nQoType[sysLow] = recKind;
              m_dQo[sysLow] = number;
              // Archive parts of firmware 1.0 bring no unit flag, so the setting read by
              // GetSystemData is used. It replaces the 0 that ReadArchData gave to
              // ResetAccumulators.
              if (!current && isver10) m_ucQoUnits[sysLow] = m_system.m_ucQUnits;
            }
          } else if (row.special == Vkt9Special::HeatUnitFlag) {
            if (sysLow == 0 || sysLow == 1) {
              // Firmware 1.0 again takes the general setting, which covers the integral parts,
              // whose table has a flag row for every firmware. Otherwise any non-zero flag counts
              // as gigajoules.
              m_ucQoUnits[sysLow] = (!current && isver10) ? m_system.m_ucQUnits : (number != 0 ? 1 : 0);
              METERD_LOG(addDebug, "raw param Qunits %u(got %g), system %d\r", m_ucQoUnits[sysLow], number, sysLow);
            } else if (gl_pLog) {
              gl_pLog->addDebug("raw param Qunits got %g, system %d\r", number, sysLow);
            }
          } else {
            for (int s : systems) {
              out->emplace_back(static_cast<JSONRPCparameter>(row.jsonParm), recKind, text,
                                m_mapPropertiesString[row.dim], OPC_GOOD, 0, static_cast<unsigned char>(s), time);
              METERD_LOG(addDebug, "param - %d;%d  val - %s, VKT9OPCQuality - %d, ERR - %d\r\n", row.jsonParm, recKind,
                                  text.c_str(), OPC_GOOD, 0);
            }
          }
        }
      }
    }
    // Stops at the end of the data even if the table has rows left. The test follows the reading
    // of the row, so a value that ends exactly with the block is still taken.
    if (size >= at.Remaining()) break;
    at += size;
  }
  METERD_LOG(addDebug, "Chcd_VKT9::parse_inWork:Done.\r");
  return 0;
}

// ------------------------------------------------------------------ archives

bool Chcd_VKT9::GetTimestamps(Timestamps* ts) {
  try {
    CVKT9SmartBuffer a = Send(s_GetArchDescr, sizeof s_GetArchDescr, "GetTimestamps");
    if (!a.Empty() && a[2] > 41) {
      for (int n = 0; n < 7; ++n) {
        // Each descriptor takes 6 bytes with the high byte first: size, tail, head. Number 1, the
        // daily archive, starts at a[9].
        const int p = 3 + 6 * n;
        m_archDescr[n].size = static_cast<uint16_t>(a[p] << 8 | a[p + 1]);
        m_archDescr[n].tail = static_cast<uint16_t>(a[p + 2] << 8 | a[p + 3]);
        m_archDescr[n].head = static_cast<uint16_t>(a[p + 4] << 8 | a[p + 5]);
        METERD_LOG(addDebug, "Chcd_VKT9::GetTimestamps: arch[%d] size %u+1, tail %u, head %u\r", n, m_archDescr[n].size,
                            m_archDescr[n].tail, m_archDescr[n].head);
      }
    }
    METERD_LOG(addDebug, "\nChcd_VKT9::GetTimestamps: ask the newest hourly page\r");
    // Request for one page: code 0x41, archive, mask 0x08 for the part that holds the date, page
    // number and page count. Here the page number goes low byte first, so page 300 is sent as 2C
    // 01.
    const unsigned char hourly[] = {0x41, 0x00, 0x08, static_cast<unsigned char>(m_archDescr[0].tail & 0xFF),
                                    static_cast<unsigned char>(m_archDescr[0].tail >> 8), 0x01};
    a = Send(hourly, sizeof hourly, "GetTimestamps");
    if (!a.Empty()) {
      METERD_LOG(addDebug, "\nChcd_VKT9::GetTimestamps: got %d bytes\r", a.Remaining());
      // a[6] is the number of pages returned, and with 0 there is no date to read behind it.
      if (a[6] == 0) {
        METERD_LOG(addDebug, "Chcd_VKT9::GetTimestamps: No hourly pages returned, exit...\r");
        return false;
      }
      CVKT9SmartBuffer d = a;
      // The page data start at position 7, and the first four bytes are year, month, day and hour.
      d += 7;
      METERD_LOG(addInfo, "last hour arch - %02d.%02d.%04d %02d \r\n", d[2], d[1], d[0] + 2000, d[3]);
      ts->m_firstHourly = GetDateFromVTDataRap(d, false, DateBytes::VKT9);
    }
    METERD_LOG(addDebug, "Chcd_VKT9::GetTimestamps: call GetCurrentTimestamp()\r");
    ts->m_meterTime = GetCurrentTimestamp();
    METERD_LOG(addDebug, "Chcd_VKT9::GetTimestamps: ask the newest daily page\r");
    const unsigned char daily[] = {0x41, 0x01, 0x08, static_cast<unsigned char>(m_archDescr[1].tail & 0xFF),
                                   static_cast<unsigned char>(m_archDescr[1].tail >> 8), 0x01};
    a = Send(daily, sizeof daily, "GetTimestamps");
    if (!a.Empty()) {
      // Unlike the hourly case, an empty daily archive is no failure: the time is set to 0 and the
      // result stays true.
      if (a[6] == 0) {
        METERD_LOG(addDebug, "last day arch: min_time_day = 0\r\n");
        ts->m_firstDaily = 0;
      } else {
        CVKT9SmartBuffer d = a;
        d += 7;
        ts->m_firstDaily = GetDateFromVTDataRap(d, true, DateBytes::VKT9);
        METERD_LOG(addInfo, "last day arch - %02d.%02d.%04d %02d\r\n", d[2], d[1], d[0] + 2000, 0);
      }
    }
    METERD_LOG(addDebug, "Chcd_VKT9::GetTimestamps: Done.\r");
    return true;
  } catch (const std::exception& e) {
    METERD_LOG(addCritical, "Chcd_VKT9::GetTimestamps: exception occured: %s\r\n", e.what());
    return false;
  }
}

// Checks an answer to the 0x42 date search, for FindArchDate and ReadArchData alike. It holds only
// if the archive type and the full date are those asked for, so an answer for a different day is
// turned down. fn only names the caller in the log.
bool Chcd_VKT9::DateAnswerMatches(CVKT9SmartBuffer& a, const struct tm& when, int archive, const char* fn) {
  const std::string date = DateText(when);
  // Error 3 on an empty answer is treated as "no record for this date".
  if (a.Empty() && m_pLowLevelConnector->m_ucLastError == 3) {
    METERD_LOG(addDebug, "Chcd_VKT9::%s - No data in arch to %s\r\n", fn, date.c_str());
    return false;
  }
  METERD_LOG(addDebug, "Chcd_VKT9::%s - Ask data %s - %s\r", fn, date.c_str(), "");
  // The page number is read from a[6] and a[7], so at least 8 bytes must be there before the
  // subscripts below.
  if (a.Remaining() <= 7) {
    METERD_LOG(addDebug, "Chcd_VKT9::%s - NOT ENOUGH DATA returned: %d !!!\r\n", fn, a.Remaining());
    return false;
  }
  if (a[2] != archive) {
    METERD_LOG(addDebug, "Chcd_VKT9::%s - WRONG ARCH TYPE %d returned, need %d! \r\n", fn, a[2], archive);
    return false;
  }
  METERD_LOG(addDebug, "Chcd_VKT9::%s: date %d-%d-%d, page %d\r", fn, a[5], a[4], a[3], a[6] + a[7] * 256);
  // The answer counts the year from 2000 and the month from 1, so the tm fields are brought to
  // that form: year 124 is compared as 24 and month 2 as 3.
  const struct {
    const char* field;
    int got, want;
  } fields[] = {{"Year", a[3], when.tm_year - 100}, {"Month", a[4], when.tm_mon + 1}, {"Day", a[5], when.tm_mday}};
  for (const auto& f : fields) {
    if (f.got != f.want) {
      METERD_LOG(addDebug, "Chcd_VKT9::%s - Returned %s %d != requested %d! \r\n", fn, f.field, f.got, f.want);
      return false;
    }
  }
  return true;
}

// Looks up the page that holds a date. The caller finds the page number in a[6] and a[7], low byte
// first; an empty buffer says that there is none.
CVKT9SmartBuffer Chcd_VKT9::FindArchDate(long when, JSONRPCParameterType kind, std::string name, int archive) {
  const struct tm t = LocalOf(when);
  // The search goes by day only. The hour of when is not sent, so any time of one local day asks
  // for the same page.
  const unsigned char request[] = {0x42, static_cast<unsigned char>(archive), static_cast<unsigned char>(t.tm_year - 100),
                                   static_cast<unsigned char>(t.tm_mon + 1), static_cast<unsigned char>(t.tm_mday)};
  METERD_LOG(addDebug, "Chcd_VKT9::FindArchDate: ask find arch type %d(JSONRPC [%d] %s) page for %s\r", archive, kind,
                      name.c_str(), DateText(t).c_str());
  CVKT9SmartBuffer a = Send(request, sizeof request, "FindArchDate", true);
  if (!DateAnswerMatches(a, t, archive, "FindArchDate")) return CVKT9SmartBuffer();
  return a;
}

// Reads one archive page, checks it and appends its records to out. For archive 0 the page comes
// from the caller through *page and when only serves the messages; other archives look the page up
// by the date in when. Returns 1 if records were added and 0 otherwise, with out unchanged in the
// second case.
int Chcd_VKT9::ReadArchData(long when, long from, long to, JSONRPCParameterType kind, std::string name, int archive,
                            unsigned short* page, std::list<OneParameterFromHCD>* out) {
  const struct tm t = LocalOf(when);
  const std::string date = DateText(t);
  unsigned pageNo = page ? *page : 0;
  if (archive != 0) {
    const unsigned char find[] = {0x42, static_cast<unsigned char>(archive), static_cast<unsigned char>(t.tm_year - 100),
                                  static_cast<unsigned char>(t.tm_mon + 1), static_cast<unsigned char>(t.tm_mday)};
    METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData: ask find arch type %d(JSONRPC %d [%s]) page for %s\r", archive, kind,
                        name.c_str(), date.c_str());
    CVKT9SmartBuffer a = Send(find, sizeof find, "ReadArchData", true);
    if (!DateAnswerMatches(a, t, archive, "ReadArchData")) return 0;
    pageNo = static_cast<unsigned>(a[6] + a[7] * 256);
  }
  // 0x38 is 0x08 for the common part, 0x10 for TS1 and 0x20 for TS2; the same bits appear in the
  // parts table below.
  const unsigned char mask = 0x38;
  const unsigned char request[] = {0x41, static_cast<unsigned char>(archive), mask,
                                   static_cast<unsigned char>(pageNo & 0xFF), static_cast<unsigned char>(pageNo >> 8),
                                   0x01};
  METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData: ask type %d, mask %x, from page %d, npages %d, date %s\r", archive, mask,
                      pageNo, 1, date.c_str());
  CVKT9SmartBuffer a = Send(request, sizeof request, "ReadArchData", true);
  if (a.Empty() && m_pLowLevelConnector->m_ucLastError == 3) {
    METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData - No data in arch %d, mask x%x, page %d!!!\r\n", archive, mask, pageNo);
    return 0;
  }
  // The page count at a[6] is the last header byte used, so 7 bytes are the least that can be
  // examined.
  if (a.Empty() || a.Remaining() <= 6) {
    METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData - NOT ENOUGH DATA returned: %d !!!\r\n", a.Remaining());
    return 0;
  }
  if (a[2] != archive) {
    METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData - WRONG ARCH TYPE %d, need %d!!!\r\n", a[2], archive);
    return 0;
  }
  // The answer has its own mask, which may name fewer parts than were asked for. Everything below
  // goes by this one, not by the request.
  const int present = a[3];
  const unsigned next = static_cast<unsigned>(a[4] + a[5] * 256);
  METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData: ret %d pages for arch %d, mask x%x, from page %d, next page %d.\r\n",
                      a[6], archive, present, pageNo, next);
  if (a[6] == 0) {
    METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData - No pages returned for arch %d, mask x%x, page %d!!!\r\n", archive,
                        present, pageNo);
    return 0;
  }
  // The record time stands in the first bytes of the common part, so a page without that part
  // can't be dated.
  if (!(present & 0x08)) {
    METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData - No date returned for arch %d, mask x%x, page %d!!!\r\n", archive,
                        present, pageNo);
    return 0;
  }
  // Moved on as soon as the header is accepted, before the checks and the time window. If the page
  // is refused further down, the caller's next call still goes on to the following page.
  if (page) *page = static_cast<unsigned short>(next);

  struct Part {
    int bit, len, sys;
    int pos = 0;
  };
  // Bit, data length and system number for parse_inWork. The lengths must match the totals of the
  // archive tables, and the order must be that of the parts in the page.
  Part parts[3] = {{0x08, 42, 16}, {0x10, 104, 0}, {0x20, 104, 1}};
  int pos = 7;
  for (Part& part : parts) {
    // An absent part takes no room. With all three present they start at 7, 51 and 157, since each
    // is followed by two check bytes; without TS1 the TS2 part starts at 51.
    if (!(present & part.bit)) continue;
    part.pos = pos;
    METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData: Check CRC for part %d, pos %d, size %d\r", part.bit, pos, part.len);
    CVKT9SmartBuffer p = a;
    p += pos;
    // PartCheck reads through a plain pointer, so the part and its two check bytes have to be
    // confirmed first.
    p.Need(part.len + 2, part.len + 2, "CVKT9Buffer []");
    const uint16_t check = PartCheck(p.Data(), part.len);
    const int lo = p[part.len], hi = p[part.len + 1];
    // The check bytes come low byte first. Every part is tested before any is parsed, so a bad
    // last part can't leave the records of the earlier ones in out.
    if (lo != (check & 0xFF) || hi != (check >> 8)) {
      METERD_LOG(addCritical, "Chcd_VKT9::ReadArchData - WRONG ARCH PAGE CRC: x%02x%02x(LH), got x%02x%02x(LH)\r\n",
                             check & 0xFF, check >> 8, lo, hi);
      return 0;
    }
    pos += part.len + 2;
  }
  METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData: parsing received pages\r");
  // Starts with unit 0, which means no conversion; the flag row of each system, or the general
  // setting for firmware 1.0, replaces it during the parse.
  ResetAccumulators(0, kind);

  // A copy is moved, as the positions in parts count from the start of a.
  CVKT9SmartBuffer d = a;
  d += 7;
  const long recTime = GetDateFromVTDataRap(d, archive != 0, DateBytes::VKT9);
  METERD_LOG(addInfo, "Chcd_VKT9::ReadArchData arch time %lu  %02d-%02d-%04d %02d\r", static_cast<unsigned long>(recTime),
                     d[2], d[1], d[0] + 2000, archive != 0 ? 0 : d[3]);
  // Hourly pages are read by number, one after the other, and can run outside the wanted time;
  // those are dropped here. For the other archives the date was already matched, so from and to
  // play no role.
  if (archive == 0 && (recTime > to || recTime < from)) return 0;

  for (const Part& part : parts) {
    if (!(present & part.bit)) continue;
    // Rebuilds the shape of a register answer around the part: three header bytes, then the data.
    // The longest part needs 107 of the 256 bytes, and the rest stays zero.
    unsigned char block[256] = {};
    block[0] = 0x00;
    block[1] = 0x04;
    block[2] = static_cast<unsigned char>(part.len);
    CVKT9SmartBuffer p = a;
    p += part.pos;
    memcpy(block + 3, p.Data(), static_cast<size_t>(part.len));
    parse_inWork(CVKT9SmartBuffer::FromFrame(block, sizeof block), out, kind, archive, part.sys, recTime);
  }
  // Follows the last part, when both units and all error bits are in.
  HandOver(out, recTime, kind, "Chcd_VKT9::parse_inWork: store Qo[%d] %g(GDzh), need conv to GKal\r");
  METERD_LOG(addDebug, "Chcd_VKT9::ReadArchData finished.\r");
  return 1;
}

// Reads a time span of hourly or daily records into out. Returns 0 when the span has been gone
// through, even if no record was found, and 2 for a kind it doesn't handle. A wrong packet is
// passed on as a disconnect.
int Chcd_VKT9::get_arch_values(JSONRPCParameterType kind, long from, long to, std::list<OneParameterFromHCD>* out) {
  try {
    if (kind == JPT_HOURLY_ARCH) {
      const char* name = "HOURLY";
      // Starts at the beginning of the first local day, because pages are searched by date; the
      // hours before from are then dropped by the window in ReadArchData.
      for (long d = local_midnight(from); d <= to;) {
        const struct tm t = LocalOf(d);
        METERD_LOG(addInfo, "Start find Hourly values at %ld %d-%d-%d %d, JSON type %d[%s], VKT9 type %d\r\n", d,
                           t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, kind, name, 0);
        CVKT9SmartBuffer found = FindArchDate(d, kind, name, 0);
        if (found.Empty()) {
          d += 3600;
          continue;
        }
        unsigned short p = static_cast<unsigned short>(found[6] + found[7] * 256);
        // When the whole day lies before to, the window closes at its 23:00 record (82800 is 23
        // hours). If hours are missing, the 24 reads run into the following day, and this limit
        // keeps out records that the next round will fetch.
        const long upper = to > d + 86399 ? d + 82800 : to;
        // p is moved to the next page by ReadArchData, so one date search serves the whole day.
        // The time passed in only labels the messages.
        for (int k = 0; k < 24; ++k) {
          METERD_LOG(addInfo, "Ask Hourly values at %ld %d-%d-%d %d, page %d, JSON type %d[%s], VKT9 type %d\r\n",
                             d + 3600L * k, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, k, p, kind, name, 0);
          ReadArchData(d + 3600L * k, from, upper, kind, name, 0, &p, out);
        }
        METERD_LOG(addInfo, "Got %d Hourly values from %lu to %lu, beg %lu, end %lu\r", static_cast<int>(out->size()),
                           out->empty() ? 0UL : static_cast<unsigned long>(out->front().time),
                           out->empty() ? 0UL : static_cast<unsigned long>(out->back().time),
                           static_cast<unsigned long>(from), static_cast<unsigned long>(to));
        d += 86400;
      }
      return 0;
    }
    if (kind == JPT_DAILY_ARCH) {
      // The loop itself keeps to the span. Each day is asked for twice: archive 1 for the daily
      // values and archive 3 for the integral ones, each with its own record type.
      for (long e = from; e <= to; e += 86400) {
        METERD_LOG(addInfo, "Start read Daily values at %ld, JSON type %d[%s], VKT9 type %d\r\n", e, 5, "DAILY", 1);
        // No page pointer is needed, as ReadArchData finds the page of these archives by date.
        ReadArchData(e, from, to, JPT_DAILY_ARCH, "DAILY", 1, nullptr, out);
        const struct tm t = LocalOf(e);
        METERD_LOG(addInfo, "Start read Integral Daily values at %ld %d-%d-%d, JSON type %d[%s], VKT9 type %d\r\n", e,
                           t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, 2, "IDAILY", 3);
        ReadArchData(e, from, to, JPT_DAILY_INTEGRAL_ARCH, "IDAILY", 3, nullptr, out);
      }
      return 0;
    }
    return 2;
  } catch (const CWrongPacketException&) {
    throw CDisconnectException();
  }
}

namespace {
// Runs during static initialization and ties the name, the key and the factory of this driver
// together in the registry.
const RegisterDriver kRegistration({"Chcd_VKT9", {{2, "vkt-9", KeyMatch::Whole}}, &NewDriver<Chcd_VKT9>});
}  // namespace
