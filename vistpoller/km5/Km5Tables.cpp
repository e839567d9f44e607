/*
 * Holds the fixed knowledge about the meter as tables: which value lies at which offset of which
 * page, from which firmware a page counts, and under which names values and archives are
 * published. A page row points to its field rows, and passesGate tells whether the firmware
 * reaches the page's gate. The archive tables go by model number, and their names lead on to the
 * hourly and daily codes. All of it is constant after it has been built, so callers share the
 * pointers and references and own nothing.
 */
#include "vistpoller/km5/Km5Tables.h"

namespace km5 {

const char* const kErrorCode = "_A57";

// Any number without a case of its own is called "Hourly", so an unknown type does not show up as
// one.
const char* archiveTypeName(int type) {
  switch (type) {
    case kDaily: return "Daily";
    case kMonthly: return "Monthly";
    case kYearly: return "Yearly";
    case kErrors: return "Errors_db";
    default: return "Hourly";
  }
}

namespace {

// The last value says that the field waits for its page's version gate. Q1 in kSystem1 is the one
// field with false, and it is decoded on older firmware too. The offset counts data bytes, four to
// a float.
#define N(offset, name) {offset, name, nullptr, NameRule::Plain, true}

const ValueField kEnergy1[] = {N(0, "IE1")};
const ValueField kMass1[] = {N(0, "IM1")};
const ValueField kMass2[] = {N(0, "IM2")};
const ValueField kTime1[] = {N(0, "IT1")};
const ValueField kSystem1[] = {
    {0, "Q1", nullptr, NameRule::Plain, false},
    N(4, "M1"),
    N(8, "P1"),
    {12, "P2", "P3", NameRule::Gvs, true},
    N(16, "T1"),
    {20, "T2", "T3", NameRule::Gvs, true},
};
const ValueField kMassFlow1[] = {N(0, "M1")};
const ValueField kSystem2[] = {N(0, "Q2"), N(4, "M2"), N(8, "Q4"), N(12, "M4"), N(16, "T5"), N(20, "T4")};
const ValueField kMassFlow5[] = {N(4, "M5")};
// Offsets 40 and 52 are left out, so those floats are not decoded. On a GVS meter the two rows at
// 16 and 20 swap their names.
const ValueField kMeasured[] = {
    N(0, "M1"),
    N(4, "M2"),
    N(8, "M4"),
    N(12, "T1"),
    {16, "T2", "T3", NameRule::Gvs, true},
    {20, "T3", "T2", NameRule::Gvs, true},
    N(24, "Ta"),
    N(28, "P1"),
    {32, "P2", "P3", NameRule::Gvs, true},
    N(36, "P4"),
    N(44, "T4"),
    N(48, "T5"),
    N(56, "IE2"),
    N(60, "T6"),
};
const ValueField kTotals[] = {
    N(8, "IM1"),
    {12, "IM2", "IM3", NameRule::Model3, true},
    {16, "Vi", "IE4", NameRule::Model5or6, true},
    {20, "IQ1", "IM4", NameRule::Model6, true},
    {24, "IQ2", "IM5", NameRule::Model6, true},
    N(28, "IE1"),
    N(32, "Tp"),
};

#undef N

// The count comes from the array itself, so a new field row needs no other change. It works only
// with a real array; the clock page, which has no fields, is written out by hand.
#define PAGE(cmd, sel, gate, clock, gvs, fields) \
  {cmd, sel, gate, clock, gvs, fields, static_cast<int>(sizeof fields / sizeof fields[0])}

// The order of the rows matters, because a later page replaces values of the same name. M1 is on
// three pages and the measured page gives the final one; IE1 and IM1 end with the totals page.
const CurrentPage kPages[kCurrentPageCount] = {
    {kCmdPage, 0, 0.0f, true, false, nullptr, 0},
    PAGE(kCmdPage, 1, 0.0f, false, false, kEnergy1),
    PAGE(kCmdPage, 2, 0.0f, false, false, kMass1),
    PAGE(kCmdPage, 3, 0.0f, false, false, kMass2),
    PAGE(kCmdPage, 4, 0.0f, false, false, kTime1),
    PAGE(kCmdPage, 5, 1.58f, false, true, kSystem1),
    PAGE(kCmdPage, 6, 0.0f, false, false, kMassFlow1),
    PAGE(kCmdPage, 7, 1.59f, false, false, kSystem2),
    PAGE(kCmdPage, 8, 1.86f, false, false, kMassFlow5),
    PAGE(kCmdMeasured, 0, 1.59f, false, true, kMeasured),
    PAGE(kCmdFlows, 0, 2.1f, false, false, kTotals),
};

#undef PAGE

// The masks have to be joined with OR. Two rows share 0x4000, and adding them would give 0x8000, a
// different flag.
const StatusBit kStatusBits[kStatusBitCount] = {
    {2, 0, 0x2},     {2, 1, 0x4},    {2, 3, 0x8 | 0x80000}, {2, 4, 0x20000}, {2, 5, 0x40000},
    {4, 2, 0x4000},  {4, 3, 0x4000}, {5, 0, 0x40},          {5, 1, 0x100000},
};

const FlowLimitCells kPlainCells = {70, 68, 75, 73};
// Each system lies two cells after the one before: the first maximum is at 114 + 2n and its
// minimum at 108 + 2n, so index 2 has 118 and 112.
const FlowLimitCells kSystemCells[3] = {{114, 108, 115, 109}, {116, 110, 117, 111}, {118, 112, 119, 113}};

// Presence per model 1..7 of each place; place 12 is "IV3" on model 3.
struct ParamRow {
  const char* name;
  int kind;
  bool present[7];
};
// "ta" and "Vi" are present on no model but keep their rows, since a row's position gives the
// place number of all that follow.
const ParamRow kParams[kArchiveParamCount] = {
    {"ta", 0, {false, false, false, false, false, false, false}},
    {"P1", 0, {true, true, true, true, true, true, true}},
    {"P2", 0, {true, true, true, true, true, true, true}},
    {"P3", 0, {false, false, true, true, false, false, false}},
    {"T1", 0, {true, true, true, true, true, true, true}},
    {"T2", 0, {true, true, true, true, true, true, true}},
    {"T3", 0, {false, false, true, true, true, false, true}},
    {"IM1", 1, {true, true, true, true, true, true, true}},
    {"IM2", 1, {true, true, true, true, true, true, true}},
    {"Vi", 1, {false, false, false, false, false, false, false}},
    {"IV1", 1, {true, true, true, true, true, false, true}},
    {"IV2", 1, {false, true, true, true, true, false, true}},
    {"IQ", 1, {true, true, true, true, true, true, true}},
    {"IT", 1, {true, true, true, true, true, true, true}},
};

// Filled by a constructor at program start, so a static initialiser in another source file must
// not rely on archiveParams.
struct ModelTable {
  ArchiveParam rows[7][kArchiveParamCount];
  ModelTable() {
    for (int m = 0; m < 7; ++m)
      for (int p = 0; p < kArchiveParamCount; ++p) {
        const ParamRow& row = kParams[p];
        const char* name = (m == 2 && p == 11) ? "IV3" : row.name;
        rows[m][p] = {p + 1, row.present[m], name, row.kind};
      }
  }
};
const ModelTable kModelTable;

std::map<std::string, std::string> identity(std::initializer_list<const char*> names) {
  std::map<std::string, std::string> m;
  for (const char* n : names) m[n] = n;
  return m;
}

}  // namespace

const CurrentPage* currentPages() { return kPages; }

// A gate of 0 means none. Both sides are float, so firmware 2.1f meets the gate 2.1f exactly.
bool passesGate(float version, float gate, bool isATT) { return isATT || gate <= 0.0f || version >= gate; }

const StatusBit* statusBits() { return kStatusBits; }

const FlowLimitCells* flowLimitCells(bool km56i, int subsystem) {
  if (!km56i) return &kPlainCells;
  // The result is null for a system outside 0 to 2 and has to be checked; a plain meter ignores
  // the number.
  return subsystem >= 0 && subsystem <= 2 ? &kSystemCells[subsystem] : nullptr;
}

const ArchiveParam* archiveParams(int model) {
  return model >= 1 && model <= 7 ? kModelTable.rows[model - 1] : nullptr;
}

const std::map<std::string, std::string>& momentNames() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> names =
        identity({"dP",  "IE1", "IM1", "IM2", "IM3", "IM4", "IM5", "Q1",  "Q2",  "Q3",  "Q4",
                  "Q5",  "IT1", "M1",  "M2",  "M3",  "M4",  "M5",  "P1",  "P2",  "P3",  "P4",
                  "P5",  "IQ1", "IQ2", "IQ3", "IQ4", "IQ5", "T1",  "T2",  "T3",  "T4",  "T5"});
    // Two names lead to IT1 here, so Tp and IT1 share one published item.
    names["Tp"] = "IT1";
    return names;
  }();
  return m;
}

namespace {
struct CodeRow {
  const char* name;
  const char* hourly;
  const char* daily;
};
// A daily code is the hourly number plus 28: A1 and A29, A17 and A45. A new row has to keep that
// distance in both columns.
const CodeRow kCodes[] = {
    {"IQ", "A1", "A29"},   {"IT", "A4", "A32"},   {"IV1", "A6", "A34"},  {"IV2", "A8", "A36"},
    {"IV3", "A10", "A38"}, {"IM1", "A12", "A40"}, {"IM2", "A14", "A42"}, {"IM3", "A16", "A44"},
    {"P1", "A17", "A45"},  {"P2", "A18", "A46"},  {"P3", "A19", "A47"},  {"T1", "A20", "A48"},
    {"T2", "A21", "A49"},  {"T3", "A22", "A50"},  {"ER", "A28", "A56"},
};
}  // namespace

const std::map<std::string, std::string>& hourlyCodes() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> codes;
    for (const CodeRow& r : kCodes) codes[r.name] = r.hourly;
    return codes;
  }();
  return m;
}

const std::map<std::string, std::string>& dailyCodes() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> codes;
    for (const CodeRow& r : kCodes) codes[r.name] = r.daily;
    return codes;
  }();
  return m;
}

}  // namespace km5
