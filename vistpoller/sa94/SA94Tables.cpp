/*
 * Holds what differs between firmwares: the version prefixes, the current parameters and the byte
 * layouts of hourly and daily records. findVersion turns the firmware text into an id, and
 * currentSetFor and layoutFor search their tables by that id. Each table is built at its first use
 * in a function static and not changed afterwards, so the pointers the lookups return stay valid
 * while the program runs. Ids 1, 2, 8 and 13 have a version entry but neither a set nor a layout,
 * so callers must expect null.
 */
#include "vistpoller/sa94/SA94Tables.h"

#include "vistpoller/sa94/SA94Naming.h"

namespace sa94 {

namespace {

// Factors as the meter's single-precision values.
const float kHour = 3600.0f;
// Used as a divisor on 16-bit times: a raw 5400 gives 3.
const float kHalfHour = 1800.0f;
// Used as a multiplier: a raw temperature of 6543 gives 65.43.
const float kCent = 0.01f;
const float kGcalPerMwh = 0.859845f;
// Multiplies pressures: 0.6 becomes about 6.12.
const float kKgfPerMpa = 10.197162f;

// --- current-parameter rows, by parameter number
CurrentRow value(const char* name, uint8_t number, float factor, int op) {
  return CurrentRow{true, 2, factor, op, name, number};
}
// Keeps the row's place and parameter number in the set while marking it as not in use.
CurrentRow unused(const char* name, uint8_t number, int kind, float factor) {
  return CurrentRow{false, kind, factor, 0, name, number};
}
const CurrentRow kTime{true, 1, 1.0f, 0, "time", 10};
const CurrentRow kDate{true, 0, 1.0f, 0, "date", 11};

// The sixteen rows of the later sets; `flow` names rows 0 1 and 8 9, `p` the energy pair.
std::vector<CurrentRow> fullSet(const char* m1, const char* m2, const char* i1, const char* i2,
                                const char* thirteen) {
  // kHour serves both ways: op 0 multiplies the first two rows by 3600, op 1 divides IT1, so 7200
  // becomes 2. Parameter numbers equal row positions here, and the cut to 14 rows in buildCurrent
  // relies on that order.
  return {value(m1, 0, kHour, 0),  value(m2, 1, kHour, 0),  value("T1", 2, 1.0f, 0),
          value("T2", 3, 1.0f, 0), value("T3", 4, 1.0f, 0), value("dT", 5, 1.0f, 0),
          unused("P", 6, 2, 1.0f), value("IE1", 7, kGcalPerMwh, 0), value(i1, 8, 1.0f, 0),
          value(i2, 9, 1.0f, 0),   kTime,                   kDate,
          value("IT1", 12, kHour, 1), unused(thirteen, 13, 3, 1.0f),
          value("P1", 14, kKgfPerMpa, 0), value("P2", 15, kKgfPerMpa, 0)};
}

std::vector<CurrentSet> buildCurrent() {
  // Numbers 1, 4, 6 and 9 are left out, so a row's position is not its parameter number in this
  // set; T1 is row 1 but number 2.
  const std::vector<CurrentRow> fw3 = {value("M1", 0, kHour, 0),  value("T1", 2, 1.0f, 0),
                                       value("T2", 3, 1.0f, 0),   value("dT", 5, 1.0f, 0),
                                       value("IE1", 7, kGcalPerMwh, 0), value("IM1", 8, 1.0f, 0),
                                       kTime,                     kDate,
                                       value("IT1", 12, kHour, 1)};
  std::vector<CurrentRow> fw10 = fullSet("M1", "M2", "IM1", "IM2", "");
  // Drops rows 14 and 15, the pressures P1 and P2, and keeps 0 to 13.
  fw10.resize(14);
  const std::vector<CurrentRow> heat = fullSet("Q1", "Q2", "IQ1", "IQ2", "");
  const std::vector<CurrentRow> mass = fullSet("M1", "M2", "IM1", "IM2", "");
  // The placeholders suit only ids above 13, since renameCurrentParam leaves p1, p2 and p3 as they
  // are below that; the ids given this set are 14 to 17.
  const std::vector<CurrentRow> resolved = fullSet("M1", "M2", "p1", "p2", "p3");
  return {{3, fw3},       {10, fw10},      {7, heat},       {6, heat},
          {11, mass},     {9, heat},       {12, mass},      {14, resolved},
          {16, resolved}, {15, resolved},  {17, resolved}};
}

// --- archive layout rows
LayoutRow date(const char* name) { return LayoutRow{name, true, 1.0f, 0, 4, 0}; }
LayoutRow hour(const char* name) { return LayoutRow{name, true, 1.0f, 0, 1, 1}; }
// decodeRecord uses only the size of such a row and passes over it before looking at name or type,
// so one label can stand on several rows.
LayoutRow skip(const char* name, int size) { return LayoutRow{name, false, 1.0f, 0, size, 2}; }
// Size and type belong together: decodeRecord takes no value from a type 2 row shorter than 4
// bytes or a type 3 row shorter than 2.
LayoutRow f(const char* name, float factor = 1.0f, int op = 0) { return LayoutRow{name, true, factor, op, 4, 2}; }
LayoutRow u(const char* name, float factor = 1.0f, int op = 0) { return LayoutRow{name, true, factor, op, 2, 3}; }

// The first list is taken by value, so a shared piece such as fw4head stays unchanged for the next
// layout built from it.
std::vector<LayoutRow> join(std::vector<LayoutRow> a, const std::vector<LayoutRow>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes 16..27 of the later layouts: temperatures in hundredths, times in half hours.
std::vector<LayoutRow> hourlyCounters() {
  // The time codes run downwards in byte order: A26 is at bytes 22..23, A25 at 24..25 and A24 at
  // 26..27. The spelling of A22 matters, as decodeRecord finds the third temperature by name.
  return {u("_A20", kCent), u("_A21", kCent), u("A22", kCent),
          u("A26", kHalfHour, 1), u("A25", kHalfHour, 1), u("A24", kHalfHour, 1)};
}
std::vector<LayoutRow> dailyCounters() {
  // Same offsets and scaling as the hourly block, with each code 28 higher. A50 is matched by name
  // in decodeRecord, as A22 is.
  return {u("_A48", kCent), u("_A49", kCent), u("A50", kCent),
          u("A54", kHalfHour, 1), u("A53", kHalfHour, 1), u("A52", kHalfHour, 1)};
}

std::vector<RecordLayout> buildHourly() {
  // Offsets are the running sum of the sizes: the date fills bytes 0..3, one byte is skipped and
  // the hour lands on byte 5. Every hourly layout must keep this start, because recordTime reads
  // byte 5 without consulting a layout.
  const std::vector<LayoutRow> fw0 = {date("Date"), skip("X", 1), hour("Time"), skip("X", 2), f("A5"), f("A7"),
                                      f("_A20"), f("_A21"), f("A22"), skip("P", 4)};
  const std::vector<LayoutRow> fw3 = join(join({date("Date"), skip("X", 1), hour("Time"),
                                                u("A3", kHour, 1), f("A12"), f("A14")},
                                               hourlyCounters()),
                                          {f("A1")});
  const std::vector<LayoutRow> fw6 = {date("Date"), skip("STATUS", 1), hour("Time"), skip("UNSUPPORT", 2),
                                      skip("A5", 4), skip("A7", 4), f("_A20"), f("_A21"), f("A22"),
                                      skip("A5", 4), f("A17", kKgfPerMpa), f("A18", kKgfPerMpa), f("A5"),
                                      f("A7"), f("A11"), f("A13"), f("A3"), f("A2", kGcalPerMwh)};
  const std::vector<LayoutRow> fw5 = {date("Date"), skip("STATUS", 1), hour("Time"), skip("UNSUPPORT", 2),
                                      f("A5"), f("A7"), f("_A20", kCent), f("_A21", kCent),
                                      f("A22", kCent), skip("A5", 4)};
  // The 40 bytes that fw4 and fw11 share: 16 up to A14, 12 of counters and three floats.
  const std::vector<LayoutRow> fw4head = join(join({date("Date"), skip("STATUS", 1), hour("Time"),
                                                    u("A3", kHour, 1), f("A12"), f("A14")},
                                                   hourlyCounters()),
                                              {f("A1"), f("A17", kKgfPerMpa), f("A18", kKgfPerMpa)});
  const std::vector<LayoutRow> fw4 = join(fw4head, {f("A5"), f("A7"), f("A6"), f("A8"), f("A4"), skip("A5", 4)});
  // Same byte positions as fw4, but A5 and A7 yield no value; their two skips keep A6 at byte 48.
  const std::vector<LayoutRow> fw11 =
      join(fw4head, {skip("A5", 4), skip("A7", 4), f("A6"), f("A8"), f("A4"), skip("A5", 4)});
  // Follows the 28 bytes before it: three skipped floats at 40..51 put p3 at byte 52, and A19 ends
  // the record at byte 63. chooseArchiveCode later makes p3 A16 or A10.
  const std::vector<LayoutRow> tail = {f("A1"), f("A17", kKgfPerMpa), f("A18", kKgfPerMpa), skip("A5", 4),
                                       skip("A7", 4), skip("A5", 4), f("p3"), f("A4"), f("A19")};
  const std::vector<LayoutRow> fw14 = join(
      join({date("Date"), skip("Status", 1), hour("Time"), skip("A3", 2), f("A12"), f("A14")}, hourlyCounters()),
      tail);
  // Differs from fw14 in bytes 8..15: there the codes are fixed as A12 and A14, here the status
  // picks A6 or A12 and A8 or A14.
  const std::vector<LayoutRow> fw15 =
      join(join({date("Date"), skip("A5", 1), hour("time"), skip("A5", 2), f("p1"), f("p2")}, hourlyCounters()),
           tail);
  return {{0, fw0},   {3, fw3},   {10, fw3},  {7, fw6},   {5, fw5},   {6, fw6},   {4, fw4},
          {11, fw11}, {9, fw6},   {12, fw11}, {14, fw14}, {16, fw14}, {15, fw15}, {17, fw15}};
}

std::vector<RecordLayout> buildDaily() {
  // Daily layouts have no hour row, so the record's time stays at midnight, as in recordTime. The
  // date and three floats fill 16 bytes, which puts the counters at the same offset as in hourly
  // records.
  const std::vector<LayoutRow> fw3 =
      join(join({date("Date"), f("A32"), f("A40"), f("A42")}, dailyCounters()), {f("A29")});
  const std::vector<LayoutRow> fw0 = {date("Date"), f("A29", kGcalPerMwh), f("A33"), f("A35"), f("_A48"),
                                      f("_A49"), f("A50"), skip("P", 4)};
  // Appended to fw3, so a change of size there moves all these rows and reaches ids 4, 11 and 12
  // as well as 3 and 10.
  const std::vector<LayoutRow> fw4 =
      join(fw3, {f("A45", kKgfPerMpa), f("A46", kKgfPerMpa), skip("A33", 4), skip("A35", 4), f("A34"), f("A36"),
                 skip("A5", 1), skip("A5", 3), skip("A5", 1)});
  const std::vector<LayoutRow> fw9 = {date("Date"), f("A29", kGcalPerMwh), skip("A5", 4), skip("A5", 4),
                                      f("_A48"), f("_A49"), f("A50"), skip("A5", 4), f("A45", kKgfPerMpa),
                                      f("A46", kKgfPerMpa), f("A33"), f("A35"), f("A39"), f("A41"), f("A31"),
                                      skip("A5", 4)};
  // Same positions as fw9 up to byte 59, but bytes 40..59 carry A34, A36, A40, A42 and A32 in
  // place of A33, A35, A39, A41 and A31.
  const std::vector<LayoutRow> fw7 = {date("Date"), f("A29", kGcalPerMwh), skip("A33", 4), skip("A35", 4),
                                      f("_A48"), f("_A49"), f("A50"), skip("A5", 4), f("A45", kKgfPerMpa),
                                      f("A46", kKgfPerMpa), f("A34"), f("A36"), f("A40"), f("A42"), f("A32")};
  // The extra skip adds no value; if a record ends before it, decodeRecord stops there and keeps
  // what it has decoded.
  const std::vector<LayoutRow> fw6 = join(fw7, {skip("A5", 4)});
  const std::vector<LayoutRow> fw5 = {date("Date"), f("A29", kGcalPerMwh), skip("A33", 4), skip("A35", 4),
                                      f("_A48"), f("_A49"), f("A50"), skip("A5", 4)};
  const std::vector<LayoutRow> fw14 =
      join(join({date("date"), f("A32"), f("A40"), f("A42")}, dailyCounters()),
           {f("A29"), f("A45", kKgfPerMpa), f("A46", kKgfPerMpa), skip("A33", 4), skip("A35", 4), skip("A5", 4),
            f("p3"), skip("UNSUPPORT", 1), skip("UNSUPPORT", 3), f("A47")});
  // With the daily shift of 28, p1 becomes A34 or A40 and p2 A36 or A42; fw14 has A40 and A42
  // fixed in those places.
  const std::vector<LayoutRow> fw15 =
      join(join({date("Date"), f("A32"), f("p1"), f("p2")}, dailyCounters()),
           {f("A29"), f("A45", kKgfPerMpa), f("A46", kKgfPerMpa), skip("A33", 4), skip("A35", 4), skip("A5", 4),
            f("p3"), skip("A5", 1), skip("A5", 3), f("A47")});
  return {{3, fw3},  {0, fw0},   {4, fw4},   {11, fw4},  {9, fw9},   {12, fw4},  {10, fw3},
          {7, fw7},  {5, fw5},   {6, fw6},   {14, fw14}, {15, fw15}, {16, fw14}, {17, fw15}};
}

}  // namespace

const std::vector<Version>& Versions() {
  // Order matters because findVersion takes the first prefix that fits: M461-m must precede M461
  // and M451-m must precede M451, or the longer names would get ids 15 and 14.
  static const std::vector<Version> versions = {
      {17, "M461-m", "SA94/3A", true}, {16, "M451-m", "SA94/3A", true}, {15, "M461", "SA94/3", true},
      {14, "M451", "SA94/3", true},    {13, "M411", "SA94/3", true},    {12, "M401", "SA94/3", true},
      {11, "M301", "SA94/2M", true},   {10, "M300", "SA94/2M", false},  {9, "301", "SA94/2M", true},
      {8, "300", "SA94/2M", false},    {7, "MTE1", "SA94/2", true},     {6, "201", "SA94/2", true},
      {5, "200", "SA94/2", false},     {4, "M101", "SA94/1", true},     {3, "M100", "SA94/1", false},
      {2, "101", "SA94/1", true},      {1, "100", "SA94/1", false},     {0, "SA94_UNKNOWN", "SA94/1", false},
  };
  return versions;
}

const std::vector<CurrentSet>& CURRENT_DB() {
  static const std::vector<CurrentSet> sets = buildCurrent();
  return sets;
}

const std::vector<RecordLayout>& HOURLY_DB_LAYOUTS() {
  static const std::vector<RecordLayout> layouts = buildHourly();
  return layouts;
}

const std::vector<RecordLayout>& DAILY_DB_LAYOUTS() {
  static const std::vector<RecordLayout> layouts = buildDaily();
  return layouts;
}

const Version* findVersion(const std::string& firmwareText) {
  // compare looks at no more characters than the entry's name has, so trailing text is ignored,
  // while a text shorter than the name does not match.
  for (const Version& v : Versions())
    if (firmwareText.compare(0, std::string::traits_type::length(v.name), v.name) == 0) return &v;
  return nullptr;
}

// Ids 0, 4 and 5 also give null here, although they have archive layouts.
const CurrentSet* currentSetFor(int firmwareId) {
  for (const CurrentSet& set : CURRENT_DB())
    if (set.firmwareId == firmwareId) return &set;
  return nullptr;
}

const RecordLayout* layoutFor(int archiveKind, int firmwareId) {
  const std::vector<RecordLayout>* layouts =
      archiveKind == HOURLY_DB ? &HOURLY_DB_LAYOUTS() : archiveKind == DAILY_DB ? &DAILY_DB_LAYOUTS() : nullptr;
  // Reached for ERROR_DB, whose records have a fixed form; decodeRecord accepts the null and
  // decodes no values.
  if (!layouts) return nullptr;
  for (const RecordLayout& layout : *layouts)
    if (layout.firmwareId == firmwareId) return &layout;
  return nullptr;
}

}  // namespace sa94
