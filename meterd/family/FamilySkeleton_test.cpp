// The family skeleton: unit tables, the two date functions.
#include "meterd/family/FamilySkeleton.h"

#include <gtest/gtest.h>

#include "meterd/family/FamilySmartBuffer.h"
#include "meterd/testing/test_family.h"

namespace {

// Checks both ends of each range, the texts taken from the tables, and the blank that stands at
// keys without a unit.
TEST(UnitTables, RangesAndTextsOfEachMake) {
  struct Case {
    UnitTable table;
    int first, last;
    std::map<int, std::string> texts;
  } cases[] = {
      {UnitTable::OMEGATR, 1, 38, {{7, "Гкал"}, {11, "т3"}, {14, "т3ч"}, {16, "Aтм"}, {20, "C"}, {22, " "}, {38, " "}}},
      {UnitTable::TTRTV7, 1, 38, {{12, "Гкал"}, {15, "м3ч"}, {29, "ч"}, {30, " "}}},
      {UnitTable::MTR06, 1, 37, {{8, "т3"}, {13, "т3"}, {16, "Aтм"}, {19, "ч"}, {30, " "}, {37, " "}}},
      {UnitTable::TM3E, 1, 37, {{11, "м3ч"}, {12, "т3ч"}, {13, "м3ч"}, {14, "т3ч"}, {17, "C"}, {30, " "}}},
      {UnitTable::VKT9, 7, 49, {{7, "Гкал"}, {9, "Гкал/ч"}, {19, "МПа"}, {20, "кгс/см2"}, {42, "Гкал"}, {49, " "}}},
  };
  for (const Case& c : cases) {
    std::map<int, std::string> units;
    EXPECT_EQ(FillUnitTable(units, c.table), 1);
    EXPECT_EQ(units.begin()->first, c.first);
    EXPECT_EQ(units.rbegin()->first, c.last);
    // A map holds its keys sorted and once each, so the right first key, last key and size
    // together prove there are no gaps: 7..49 must give 43 entries. This runs before the text
    // checks because operator[] would add a missing key.
    EXPECT_EQ(units.size(), static_cast<size_t>(c.last - c.first + 1));
    for (const auto& t : c.texts) EXPECT_EQ(units[t.first], t.second) << t.first;
  }
  // "Aтм" starts with the Latin A; the degree is the Latin C.
  std::map<int, std::string> units;
  FillUnitTable(units, UnitTable::MTR06);
  // Spelled in UTF-8 bytes, because a Cyrillic capital A looks the same in the source but would be
  // D0 90.
  EXPECT_EQ(units[16], "A\xD1\x82\xD0\xBC");
  EXPECT_EQ(units[17], "C");
  // count() does not insert, unlike the operator[] of the next check.
  EXPECT_EQ(units.count(38), 0u);
  EXPECT_EQ(units[50], "");  // a key the table lacks gives an empty unit
}

TEST(UnitTables, VKT9EnergyFollowsTheLastCall) {
  std::map<int, std::string> units;
  FillUnitTable(units, UnitTable::VKT9, false);
  // A spoilt text at a key that does not depend on the flag shows that the second call rewrites
  // the whole range, not just the energy units.
  units[11] = "changed";
  FillUnitTable(units, UnitTable::VKT9, true);
  EXPECT_EQ(units[7], "ГДж");
  EXPECT_EQ(units[8], "ГДж");
  EXPECT_EQ(units[9], "ГДж/ч");
  EXPECT_EQ(units[42], "ГДж");
  EXPECT_EQ(units[11], "т3");
}

// The base date is 2026-06-25, hour 10, and each row shifts it by its deltas. Rows with two
// differing fields show the order of the checks: day wins over hour, and year over month.
TEST(CheckArchDate, FirstDifferingFieldDecides) {
  FamilyRoot root;
  struct tm want = {};
  want.tm_year = 126;
  want.tm_mon = 5;
  want.tm_mday = 25;
  want.tm_hour = 10;
  struct Case {
    int dYear, dMon, dDay, dHour, dateOnly, result;
    const char* line;
  } cases[] = {
      {0, 0, 0, 0, 0, 1, nullptr},
      {0, 0, 0, 2, 1, 1, nullptr},
      {0, 0, 0, 2, 0, 0, "Chcd_MTR06::CheckArchDate - Returned Hour 12 != requested 10! \r\n"},
      {0, 0, -1, 2, 0, 0, "Chcd_MTR06::CheckArchDate - Returned Day 24 != requested 25! \r\n"},
      {0, 1, 0, 0, 1, 0, "Chcd_MTR06::CheckArchDate - Returned Month 7 != requested 6! \r\n"},
      {-1, 1, 0, 0, 0, 0, "Chcd_MTR06::CheckArchDate - Returned Year 2025 != requested 2026! \r\n"},
  };
  for (const Case& c : cases) {
    // Without this, a line logged by an earlier row could satisfy the search of a later one.
    root.clear_log();
    struct tm got = want;
    got.tm_year += c.dYear;
    got.tm_mon += c.dMon;
    got.tm_mday += c.dDay;
    got.tm_hour += c.dHour;
    EXPECT_EQ(CheckArchDate(&want, &got, c.dateOnly, "Chcd_MTR06"), c.result);
    if (c.line) {
      EXPECT_NE(root.log().find(c.line), std::string::npos) << root.log();
    }
  }
}

TEST(GetDateFromVTDataRap, BothOrdersAndTheCheckedSubscript) {
  FamilyRoot root;
  // mktime works in local time, so the zone is fixed to UTC and reloaded before the expected
  // seconds can hold.
  setenv("TZ", "UTC", 1);
  tzset();
  unsigned char vkt9[] = {26, 6, 25, 10};
  CVKT9SmartBuffer b9(vkt9, 4);
  EXPECT_EQ(GetDateFromVTDataRap(b9, false, DateBytes::VKT9), 1782381600L);  // 2026-06-25 10:00 UTC
  // Without the hour the result is midnight, 36000 seconds (10 hours) earlier.
  EXPECT_EQ(GetDateFromVTDataRap(b9, true, DateBytes::VKT9), 1782345600L);
  unsigned char vkt7[] = {25, 6, 26, 10};
  CVKT7SmartBuffer b7(vkt7, 4);
  EXPECT_EQ(GetDateFromVTDataRap(b7, false, DateBytes::VKT7), 1782381600L);
  // The hour is byte 3: four bytes with it, three without.
  CVKT9SmartBuffer three(vkt9, 3);
  EXPECT_EQ(GetDateFromVTDataRap(three, true, DateBytes::VKT9), 1782345600L);
  EXPECT_THROW(GetDateFromVTDataRap(three, false, DateBytes::VKT9), CDisconnectException);
  CVKT9SmartBuffer two(vkt9, 2);
  // The third date byte is needed even without the hour, so index 2 of a two-byte cursor throws.
  EXPECT_THROW(GetDateFromVTDataRap(two, true, DateBytes::VKT9), CDisconnectException);
}

}  // namespace
