/*
 * Turns numbers from the meter into what the drivers report: unit texts by key, an error word from
 * status bits, and a verdict on an archive date. FillUnitTable chooses a key range and a text
 * table, and Fill writes both into the caller's map. The functions keep no state between calls;
 * apart from the log line of CheckArchDate, their results go back through the return value or the
 * map.
 */
#include "meterd/family/FamilySkeleton.h"

namespace {

struct UnitText {
  int key;
  const char* text;
};

// Keys 7 .. 29 of the OMEGA-TR, TV7 and MTR-06 tables.
const UnitText kOmegaUnits[] = {{7, "Гкал"}, {8, "т3"},  {10, "м3"}, {11, "т3"}, {12, "Гкал"}, {13, "т3"},
                                {14, "т3ч"}, {15, "м3ч"}, {16, "Aтм"}, {17, "C"}, {18, "C"},    {19, "ч"},
                                {20, "C"},   {21, "C"},   {23, "ч"},  {24, "ч"}, {25, "ч"},    {28, "ч"},
                                {29, "ч"}};

// Differs from kOmegaUnits only at keys 11, 12 and 13.
const UnitText kTM3EUnits[] = {{7, "Гкал"}, {8, "т3"}, {10, "м3"}, {11, "м3ч"}, {12, "т3ч"}, {13, "м3ч"},
                               {14, "т3ч"}, {15, "м3ч"}, {16, "Aтм"}, {17, "C"},  {18, "C"},   {19, "ч"},
                               {20, "C"},   {21, "C"},   {23, "ч"},   {24, "ч"},  {25, "ч"},   {28, "ч"},
                               {29, "ч"}};

// Keys 7, 8, 9 and 42 are left out because their unit depends on the gigajoule flag; FillUnitTable
// writes them itself.
const UnitText kVKT9Units[] = {{11, "т3"}, {13, "м3"}, {14, "м3ч"}, {15, "т3ч"}, {16, "м3ч"}, {17, "т3ч"},
                               {18, "м3ч"}, {19, "МПа"}, {20, "кгс/см2"}, {21, "C"}, {22, "C"}, {23, "ч"},
                               {24, "C"}, {25, "C"}, {27, "ч"}, {28, "ч"}, {29, "ч"}, {32, "ч"},
                               {33, "ч"}, {34, "ч"}};

// Blanks go in first and texts second; the other order would wipe the texts. The map is not
// cleared, so keys outside first..last keep what they held.
template <size_t N>
void Fill(std::map<int, std::string>& units, int first, int last, const UnitText (&texts)[N]) {
  for (int k = first; k <= last; ++k) units[k] = " ";
  for (const UnitText& u : texts) units[u.key] = u.text;
}

}  // namespace

int FillUnitTable(std::map<int, std::string>& units, UnitTable table, bool gigajoule) {
  switch (table) {
    case UnitTable::OMEGATR:
    case UnitTable::TTRTV7:
      Fill(units, 1, 38, kOmegaUnits);
      break;
    case UnitTable::MTR06:
      Fill(units, 1, 37, kOmegaUnits);
      break;
    case UnitTable::TM3E:
      Fill(units, 1, 37, kTM3EUnits);
      break;
    case UnitTable::VKT9:
      Fill(units, 7, 49, kVKT9Units);
      // Must follow Fill, which has just set these four keys to a blank.
      units[7] = gigajoule ? "ГДж" : "Гкал";
      units[8] = gigajoule ? "ГДж" : "Гкал";
      units[9] = gigajoule ? "ГДж/ч" : "Гкал/ч";
      units[42] = gigajoule ? "ГДж" : "Гкал";
      break;
  }
  return 1;
}

// Compares from year down to hour and stops at the first difference; minutes and seconds do not
// count. The log shows calendar numbers: tm_year 125 prints as 2025 and tm_mon 6 as 7.
int CheckArchDate(const struct tm* requested, const struct tm* returned, int dateOnly, const char* driverClass) {
  const char* field = nullptr;
  int got = 0, want = 0;
  if (returned->tm_year != requested->tm_year) {
    field = "Year";
    got = returned->tm_year + 1900;
    want = requested->tm_year + 1900;
  } else if (returned->tm_mon != requested->tm_mon) {
    field = "Month";
    got = returned->tm_mon + 1;
    want = requested->tm_mon + 1;
  } else if (returned->tm_mday != requested->tm_mday) {
    field = "Day";
    got = returned->tm_mday;
    want = requested->tm_mday;
  } else if (!dateOnly && returned->tm_hour != requested->tm_hour) {
    field = "Hour";
    got = returned->tm_hour;
    want = requested->tm_hour;
  }
  // A null field means that no comparison failed.
  if (!field) return 1;
  METERD_LOG(addDebug, "%s::CheckArchDate - Returned %s %d != requested %d! \r\n", driverClass, field, got, want);
  return 0;
}

// Several status bits may share a word bit (0x40 and 0x80 both give 0x4000), and one may set two.
// Status 0x401 gives 0x20000 | 0x800040 = 0x820040; unlisted bits such as 0x4 add nothing.
int ConvErrModbusAscii(unsigned int status) {
  static const struct {
    unsigned bit;
    int word;
  } kBits[] = {{0x1, 0x20000},      {0x2, 0x40000},       {0x10, 0x200000},     {0x20, 0x400000},
               {0x40, 0x4000},      {0x80, 0x4000},       {0x400, 0x800040},    {0x800, 0x1000040},
               {0x10000, 0x2},      {0x20000, 0x4},       {0x100000, 0x10},     {0x200000, 0x20},
               {0x1000000, 0x80},   {0x2000000, 0x100},   {0x10000000, 0x200},  {0x40000000, 0x4000}};
  int word = 0;
  for (const auto& b : kBits)
    if (status & b.bit) word |= b.word;
  return word;
}
