// The SA-94 conversions, tube tables, naming rules and firmware/parameter tables, each
// against the values the meter's documentation gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "vistpoller/sa94/SA94Codec.h"
#include "vistpoller/sa94/SA94Naming.h"
#include "vistpoller/sa94/SA94Tables.h"
#include "vistpoller/sa94/SA94Tubes.h"

using namespace sa94;

// Byte 0 is the exponent, with 81 standing for 2^0; bit 7 of byte 1 is the sign, and the bits
// after it are the fraction under a hidden leading 1. For 84 48: 2^3 times (1 + 72/128) = 8 *
// 1.5625 = 12.5. Exponent bytes 01 and 02 come out as zero that keeps its sign.
TEST(SA94Codec, MeterFloats) {
  struct Case {
    uint8_t b[4];
    float value;
    bool negative;
  } cases[] = {
      {{0x81, 0x00, 0x00, 0x00}, 1.0f, false},  {{0x81, 0x80, 0x00, 0x00}, -1.0f, true},
      {{0x84, 0x48, 0x00, 0x00}, 12.5f, false}, {{0x87, 0x48, 0x00, 0x00}, 100.0f, false},
      {{0x00, 0x00, 0x00, 0x00}, 0.0f, false},  {{0x01, 0x80, 0x00, 0x00}, -0.0f, true},
      {{0x02, 0x80, 0x00, 0x00}, -0.0f, true},  {{0x8C, 0x61, 0x00, 0x00}, 3600.0f, false},
  };
  for (const Case& c : cases) {
    const float v = floatFromMeter(c.b);
    EXPECT_EQ(v, c.value) << int(c.b[0]) << " " << int(c.b[1]);
    // -0.0 equals 0.0 in a comparison, so only the sign bit tells the two zeros apart.
    EXPECT_EQ(std::signbit(v), c.negative) << int(c.b[0]);
    // Both names of the conversion must give the same result.
    EXPECT_EQ(decodeMeterFloat(c.b), v);
  }
}

TEST(SA94Codec, BcdBigEndianAndSpaces) {
  EXPECT_EQ(bcdToByte(0x59), 59);
  EXPECT_EQ(bcdToByte(0x99), 99);
  // The digits are not range checked: FF is 15 * 10 + 15 = 165, so a caller sees an impossible
  // number, not an error.
  EXPECT_EQ(bcdToByte(0xFF), 165);
  EXPECT_EQ(fromBcd(0x07), 7);
  const uint8_t be[2] = {0x0E, 0x10};
  // The high byte comes first: 0E10 is 14 * 256 + 16 = 3600.
  EXPECT_EQ(floatFromBE16(be), 3600.0f);
  const uint8_t high[2] = {0xFF, 0xFF};
  // The word is unsigned: FFFF is 65535, not -1.
  EXPECT_EQ(decodeUInt16(high), 65535.0f);

  const uint8_t source[] = "M 4 61 x";
  // The output starts as zeros, and these end the string for the comparison below.
  uint8_t out[16] = {};
  stripSpaces(source, out, 6);  // "M 4 61": the bytes after the length stay out
  EXPECT_STREQ(reinterpret_cast<char*>(out), "M461");
}

// A zero current value is replaced by the previous one; a value other than zero is kept and
// becomes the new previous. Negative zero counts as zero, so it is filled too.
TEST(SA94Codec, FillFromPrevious) {
  struct Case {
    double current, previous, wantCurrent, wantPrevious;
  } cases[] = {{0.0, 5.0, 5.0, 5.0}, {3.0, 5.0, 3.0, 3.0}, {-0.0, 5.0, 5.0, 5.0}, {0.0, 0.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    // Both arguments are changed in place, hence the copies of the constant case data.
    double cur = c.current, prev = c.previous;
    carryPrevEnergy(cur, prev);
    EXPECT_EQ(cur, c.wantCurrent);
    EXPECT_EQ(prev, c.wantPrevious);
  }
}

// The first argument is the flow code and the second the diameter code, each valid from 0 to 10. A
// code of 11 on either side gives -1, not a neighbouring entry.
TEST(SA94Tubes, Tables) {
  EXPECT_EQ(maxFlowByCodes(10, 10), 4000.0f);
  EXPECT_EQ(maxFlowByCodes(0, 1), 0.6f);
  EXPECT_EQ(maxFlowByCodes(4, 3), 10.0f);
  EXPECT_EQ(maxFlowByCodes(11, 0), -1.0f);
  EXPECT_EQ(maxFlowByCodes(0, 11), -1.0f);
  EXPECT_EQ(lookupFlowMax(255, 255), -1.0f);
  // The codes are not in order of size: code 11 is the 6 mm tube, below code 0. A code past the
  // table falls back to 10.
  const int diameters[] = {10, 15, 25, 40, 50, 80, 100, 150, 200, 300, 400, 6};
  for (unsigned code = 0; code < 12; ++code) EXPECT_EQ(diameterByCode(code), diameters[code]) << code;
  EXPECT_EQ(dnFromCode(12), 10);
  EXPECT_EQ(dnFromCode(255), 10);
  EXPECT_EQ(percentOf(5, 60.0f), 3.0f);
  // The -1 of an unknown tube is not caught here: 2 percent of it is -0.02, so a negative limit
  // can reach the caller.
  EXPECT_EQ(percentOf(2, -1.0f), -0.02f);
  // Every row is eleven consecutive steps of one series: each is above the one before.
  for (unsigned dn = 0; dn <= 10; ++dn)
    for (unsigned code = 1; code <= 10; ++code) EXPECT_GT(maxFlowByCodes(code, dn), maxFlowByCodes(code - 1, dn));
}

// The index is one less than the number in the code: 0 is A1 and 21 is A22. Some codes carry a
// leading underscore, and the last index, 56, has no number at all.
TEST(SA94Naming, ArchiveCodes) {
  const auto& codes = ArchiveCodes();
  ASSERT_EQ(codes.size(), 57u);
  EXPECT_EQ(codes.at(0), "A1");
  EXPECT_EQ(codes.at(19), "_A20");
  EXPECT_EQ(codes.at(20), "_A21");
  EXPECT_EQ(codes.at(21), "A22");
  EXPECT_EQ(codes.at(28), "A29");
  EXPECT_EQ(codes.at(47), "_A48");
  EXPECT_EQ(codes.at(48), "_A49");
  EXPECT_EQ(codes.at(49), "A50");
  EXPECT_EQ(codes.at(55), "A56");
  EXPECT_EQ(codes.at(56), "X");
}

// From firmware 14 the placeholders p1..p3 turn into an IQ name when status bits 04 and 40 are
// both set, and into an IM name otherwise, even with one of the two set. Firmware 13 keeps p1. T3
// stays with status 04 and becomes empty with 00 or 40.
TEST(SA94Naming, CurrentNames) {
  struct Case {
    const char* name;
    int firmware;
    unsigned status;
    const char* want;
  } cases[] = {
      {"T3", 3, 0x00, ""},      {"T3", 17, 0x40, ""},     {"T3", 17, 0x04, "T3"},  {"p1", 13, 0x44, "p1"},
      {"p1", 14, 0x44, "IQ1"},  {"p1", 14, 0x04, "IM1"},  {"p1", 14, 0x40, "IM1"}, {"p2", 15, 0x44, "IQ2"},
      {"p2", 15, 0x00, "IM2"},  {"p3", 16, 0x02, "IM3"},  {"p3", 16, 0x08, "IM3"}, {"p3", 16, 0x20, "IM3"},
      {"p3", 16, 0x44, "IQ3"},  {"M1", 17, 0x00, "M1"},
  };
  for (const Case& c : cases) {
    // The name is rewritten in place, so each case starts from its own copy.
    std::string name = c.name;
    resolveCurrentName(name, c.firmware, c.status);
    EXPECT_EQ(name, c.want) << c.name << " fw " << c.firmware << " status " << c.status;
  }
}

// The daily code is the hourly one plus 28: p1 with status 44 is A6 by the hour and A34 by the
// day. Error records, firmware 13 and names that are not placeholders pass through unchanged.
TEST(SA94Naming, ArchiveNames) {
  struct Case {
    int kind;
    const char* name;
    int firmware;
    unsigned status;
    const char* want;
  } cases[] = {
      {HOURLY_DB, "p1", 15, 0x44, "A6"},  {HOURLY_DB, "p1", 15, 0x04, "A12"}, {DAILY_DB, "p1", 15, 0x44, "A34"},
      {DAILY_DB, "p1", 15, 0x04, "A40"},  {HOURLY_DB, "p2", 14, 0x44, "A8"},  {HOURLY_DB, "p2", 14, 0x00, "A14"},
      {DAILY_DB, "p2", 14, 0x44, "A36"},  {DAILY_DB, "p2", 14, 0x00, "A42"},  {HOURLY_DB, "p3", 17, 0x08, "A16"},
      {HOURLY_DB, "p3", 17, 0x44, "A10"}, {DAILY_DB, "p3", 17, 0x20, "A44"},  {DAILY_DB, "p3", 17, 0x00, "A38"},
      {ERROR_DB, "p1", 15, 0x44, "p1"},   {HOURLY_DB, "p1", 13, 0x44, "p1"},  {HOURLY_DB, "A1", 15, 0x44, "A1"},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    resolveArchiveName(c.kind, name, c.firmware, c.status);
    EXPECT_EQ(name, c.want) << c.name << " kind " << c.kind << " status " << c.status;
  }
  // The two rules agree on every status: the renamed item goes with its own hourly code.
  const std::pair<const char*, const char*> pairs[] = {{"IQ1", "A6"}, {"IM1", "A12"}, {"IQ2", "A8"},
                                                       {"IM2", "A14"}, {"IM3", "A16"}, {"IQ3", "A10"}};
  // Runs through the 128 values of the low seven status bits for each placeholder.
  for (unsigned status = 0; status < 0x80; ++status)
    for (const char* placeholder : {"p1", "p2", "p3"}) {
      std::string item = placeholder, code = placeholder;
      renameCurrentParam(item, 15, status);
      chooseArchiveCode(HOURLY_DB, code, 15, status);
      // An item name that is in no pair is passed over without a check, so a new name needs a pair
      // here to be covered.
      for (const auto& p : pairs)
        if (item == p.first) {
          EXPECT_EQ(code, p.second) << item << " " << status;
        }
    }
}

// The more specific text has to win: "M461-mv5" is firmware 17, although "M461" by itself is 15.
// Text after a known name does not prevent a match, as in "M461v4", but a cut name such as "M46"
// finds nothing.
TEST(SA94Tables, FirmwareSearch) {
  struct Case {
    const char* text;
    int firmware;  // -1: none
    const char* model;
  } cases[] = {
      {"M461-mv5", 17, "SA94/3A"}, {"M461v4", 15, "SA94/3"},    {"3015", 9, "SA94/2M"},
      {"M41", -1, ""},             {"SA94_UNKNOWNX", 0, "SA94/1"}, {"MTE1", 7, "SA94/2"},
      {"", -1, ""},                {"M46", -1, ""},              {"100", 1, "SA94/1"},
  };
  for (const Case& c : cases) {
    const Version* v = findVersion(c.text);
    if (c.firmware < 0) {
      EXPECT_EQ(v, nullptr) << c.text;
      // Leaves the case before the pointer is used, since no version was found.
      continue;
    }
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(v->firmwareId, c.firmware) << c.text;
    // Compares the characters; EXPECT_EQ on two C strings would compare the pointers.
    EXPECT_STREQ(v->model, c.model) << c.text;
  }
  // "M 461" once its space is removed.
  uint8_t stripped[16] = {};
  stripSpaces(reinterpret_cast<const uint8_t*>("M 461"), stripped, 5);
  EXPECT_EQ(findVersion(reinterpret_cast<char*>(stripped))->firmwareId, 15);

  // Stops the test on a wrong size, as the loop below indexes 18 entries.
  ASSERT_EQ(Versions().size(), 18u);
  const int order[] = {17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  // The flags go by position in the list, not by firmware number: position 7 is firmware 10, the
  // first without extended statistics.
  const bool extended[] = {true, true, true, true, true, true, true, false, true,
                           false, true, true, false, true, false, true, false, false};
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(Versions()[i].firmwareId, order[i]);
    EXPECT_EQ(Versions()[i].extendedStatistics, extended[i]) << i;
  }
}

TEST(SA94Tables, CurrentSets) {
  std::vector<int> ids;
  for (const CurrentSet& s : CURRENT_DB()) ids.push_back(s.firmwareId);
  EXPECT_EQ(ids, (std::vector<int>{3, 10, 7, 6, 11, 9, 12, 14, 16, 15, 17}));
  // A firmware without its own set gets a null pointer, not the set of a neighbour.
  for (int fw : {0, 1, 2, 4, 5, 8, 13}) EXPECT_EQ(currentSetFor(fw), nullptr) << fw;

  std::vector<int> fw3;
  // A row out of use would appear as -1, so the list below also proves that firmware 3 reads all
  // of its rows.
  for (const CurrentRow& r : currentSetFor(3)->rows) fw3.push_back(r.inUse ? r.paramNumber : -1);
  EXPECT_EQ(fw3, (std::vector<int>{0, 2, 3, 5, 7, 8, 10, 11, 12}));
  EXPECT_EQ(currentSetFor(10)->rows.size(), 14u);
  EXPECT_EQ(currentSetFor(17)->rows.size(), 16u);

  for (const CurrentSet& s : CURRENT_DB()) {
    for (size_t i = 0; i < s.rows.size(); ++i) {
      const CurrentRow& r = s.rows[i];
      // Firmware 3 leaves some parameters out, so its row 1 is parameter 2. In the other sets the
      // row index is the parameter number, and the checks by index below rest on that.
      if (s.firmwareId != 3) {
        EXPECT_EQ(r.paramNumber, i) << s.firmwareId;
      }
      // Parameters 6 and 13 are not read in any set; where their rows exist, they keep the later
      // indexes in step.
      if (r.paramNumber == 6 || r.paramNumber == 13) {
        EXPECT_FALSE(r.inUse) << s.firmwareId;
      }
    }
  }
  // Names by firmware, rows 0 8 13 and the scale rows.
  const CurrentSet* heat = currentSetFor(9);
  EXPECT_STREQ(heat->rows[0].name, "Q1");
  EXPECT_STREQ(heat->rows[8].name, "IQ1");
  const CurrentSet* later = currentSetFor(15);
  EXPECT_STREQ(later->rows[8].name, "p1");
  EXPECT_STREQ(later->rows[13].name, "p3");
  // 0.001 t/s of M1 is 3.6 t/h; 7200 s of IT1 is 2 h; 1 MPa of P1 is 10.197162 kgf/cm2.
  const CurrentRow& m1 = later->rows[0];
  // The comparison is exact. 0.001f lies slightly above 0.001, so the product lands on the float
  // just above 3.6f.
  EXPECT_EQ(0.001f * m1.factor, 3.6000001f);
  // scaleOp 1 divides by the factor; the other scaled rows here multiply by it.
  EXPECT_EQ(later->rows[12].scaleOp, 1);
  EXPECT_EQ(7200.0f / later->rows[12].factor, 2.0f);
  EXPECT_EQ(1.0f * later->rows[14].factor, 10.197162f);
  EXPECT_EQ(1000.0f * later->rows[7].factor, 859.844971f);
  EXPECT_EQ(later->rows[10].valueKind, 1);
  EXPECT_EQ(later->rows[11].valueKind, 0);
}

namespace {

// A layout row stores its size but not its position, so this flat copy adds the offset.
struct Field {
  int offset;
  const char* name;
  int type;
  float factor;
  int op;
};

// The decoded fields of a layout with their byte offsets (date and hour included).
std::vector<Field> decodedFields(const RecordLayout& layout, int* covered) {
  std::vector<Field> out;
  int offset = 0;
  for (const LayoutRow& r : layout.rows) {
    if (r.inUse) out.push_back(Field{offset, r.name, r.fieldType, r.factor, r.scaleOp});
    // Rows out of use still move the offset, because they stand for bytes that are in the record
    // but are not decoded. Skipping them would shift every later field.
    offset += r.fieldSize;
  }
  *covered = offset;
  return out;
}

// Gives a layout as one line, so that a mismatch prints readably: offset, name, type, then the
// factor unless it is 1. std::to_string prints six decimals, so factors that differ only beyond
// that look the same.
std::string describe(const std::vector<Field>& fields) {
  std::string s;
  for (const Field& f : fields) {
    s += std::to_string(f.offset) + " " + f.name + " " + std::to_string(f.type);
    if (f.factor != 1.0f) s += (f.op == 1 ? " /" : " x") + std::to_string(f.factor);
    s += "; ";
  }
  return s;
}

}  // namespace

// Pins the order of the layouts and the bytes they span. Firmwares 1, 2, 8 and 13 have no layout
// of either kind.
TEST(SA94Tables, LayoutOrdersAndCoverage) {
  std::vector<int> hourly, daily;
  for (const RecordLayout& l : HOURLY_DB_LAYOUTS()) hourly.push_back(l.firmwareId);
  for (const RecordLayout& l : DAILY_DB_LAYOUTS()) daily.push_back(l.firmwareId);
  EXPECT_EQ(hourly, (std::vector<int>{0, 3, 10, 7, 5, 6, 4, 11, 9, 12, 14, 16, 15, 17}));
  EXPECT_EQ(daily, (std::vector<int>{3, 0, 4, 11, 9, 12, 10, 7, 5, 6, 14, 15, 16, 17}));
  for (int fw : {1, 2, 8, 13}) {
    EXPECT_EQ(layoutFor(HOURLY_DB, fw), nullptr);
    EXPECT_EQ(layoutFor(DAILY_DB, fw), nullptr);
  }
  // These four have records of 32 bytes, the rest 64.
  const std::set<int> small = {0, 3, 10, 5};
  for (const RecordLayout& l : HOURLY_DB_LAYOUTS()) {
    int covered = 0;
    const std::vector<Field> f = decodedFields(l, &covered);
    EXPECT_EQ(covered, small.count(l.firmwareId) ? 32 : 64) << "hourly " << l.firmwareId;
    // Guards the access to the first two fields, which in an hourly layout are the date at byte 0
    // and the hour at byte 5.
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[0].offset, 0);
    EXPECT_EQ(f[0].type, 0);
    EXPECT_EQ(f[1].offset, 5);
    EXPECT_EQ(f[1].type, 1);
  }
  for (const RecordLayout& l : DAILY_DB_LAYOUTS()) {
    int covered = 0;
    decodedFields(l, &covered);
    int want = small.count(l.firmwareId) ? 32 : 64;
    // These daily layouts end before the 64th byte, so the covered size is not the record size for
    // them.
    if (l.firmwareId == 4 || l.firmwareId == 11 || l.firmwareId == 12) want = 61;
    if (l.firmwareId == 7) want = 60;
    EXPECT_EQ(covered, want) << "daily " << l.firmwareId;
  }
}

// Each string is the full list of decoded fields, so a gap between offsets is undecoded bytes: in
// hourly firmware 9 the hour at 5 is followed by _A20 at 16. Names are compared with their case,
// so "time" of firmware 17 differs from "Time".
TEST(SA94Tables, LayoutFields) {
  struct Case {
    int kind;
    int firmware;
    const char* fields;
  } cases[] = {
      {HOURLY_DB, 0, "0 Date 0; 5 Time 1; 8 A5 2; 12 A7 2; 16 _A20 2; 20 _A21 2; 24 A22 2; "},
      {HOURLY_DB, 10,
       "0 Date 0; 5 Time 1; 6 A3 3 /3600.000000; 8 A12 2; 12 A14 2; 16 _A20 3 x0.010000; 18 _A21 3 x0.010000; "
       "20 A22 3 x0.010000; 22 A26 3 /1800.000000; 24 A25 3 /1800.000000; 26 A24 3 /1800.000000; 28 A1 2; "},
      {HOURLY_DB, 9,
       "0 Date 0; 5 Time 1; 16 _A20 2; 20 _A21 2; 24 A22 2; 32 A17 2 x10.197162; 36 A18 2 x10.197162; 40 A5 2; "
       "44 A7 2; 48 A11 2; 52 A13 2; 56 A3 2; 60 A2 2 x0.859845; "},
      {HOURLY_DB, 5,
       "0 Date 0; 5 Time 1; 8 A5 2; 12 A7 2; 16 _A20 2 x0.010000; 20 _A21 2 x0.010000; 24 A22 2 x0.010000; "},
      {HOURLY_DB, 4,
       "0 Date 0; 5 Time 1; 6 A3 3 /3600.000000; 8 A12 2; 12 A14 2; 16 _A20 3 x0.010000; 18 _A21 3 x0.010000; "
       "20 A22 3 x0.010000; 22 A26 3 /1800.000000; 24 A25 3 /1800.000000; 26 A24 3 /1800.000000; 28 A1 2; "
       "32 A17 2 x10.197162; 36 A18 2 x10.197162; 40 A5 2; 44 A7 2; 48 A6 2; 52 A8 2; 56 A4 2; "},
      {HOURLY_DB, 12,
       "0 Date 0; 5 Time 1; 6 A3 3 /3600.000000; 8 A12 2; 12 A14 2; 16 _A20 3 x0.010000; 18 _A21 3 x0.010000; "
       "20 A22 3 x0.010000; 22 A26 3 /1800.000000; 24 A25 3 /1800.000000; 26 A24 3 /1800.000000; 28 A1 2; "
       "32 A17 2 x10.197162; 36 A18 2 x10.197162; 48 A6 2; 52 A8 2; 56 A4 2; "},
      {HOURLY_DB, 16,
       "0 Date 0; 5 Time 1; 8 A12 2; 12 A14 2; 16 _A20 3 x0.010000; 18 _A21 3 x0.010000; 20 A22 3 x0.010000; "
       "22 A26 3 /1800.000000; 24 A25 3 /1800.000000; 26 A24 3 /1800.000000; 28 A1 2; 32 A17 2 x10.197162; "
       "36 A18 2 x10.197162; 52 p3 2; 56 A4 2; 60 A19 2; "},
      {HOURLY_DB, 17,
       "0 Date 0; 5 time 1; 8 p1 2; 12 p2 2; 16 _A20 3 x0.010000; 18 _A21 3 x0.010000; 20 A22 3 x0.010000; "
       "22 A26 3 /1800.000000; 24 A25 3 /1800.000000; 26 A24 3 /1800.000000; 28 A1 2; 32 A17 2 x10.197162; "
       "36 A18 2 x10.197162; 52 p3 2; 56 A4 2; 60 A19 2; "},
      {DAILY_DB, 3,
       "0 Date 0; 4 A32 2; 8 A40 2; 12 A42 2; 16 _A48 3 x0.010000; 18 _A49 3 x0.010000; 20 A50 3 x0.010000; "
       "22 A54 3 /1800.000000; 24 A53 3 /1800.000000; 26 A52 3 /1800.000000; 28 A29 2; "},
      {DAILY_DB, 0,
       "0 Date 0; 4 A29 2 x0.859845; 8 A33 2; 12 A35 2; 16 _A48 2; 20 _A49 2; 24 A50 2; "},
      {DAILY_DB, 11,
       "0 Date 0; 4 A32 2; 8 A40 2; 12 A42 2; 16 _A48 3 x0.010000; 18 _A49 3 x0.010000; 20 A50 3 x0.010000; "
       "22 A54 3 /1800.000000; 24 A53 3 /1800.000000; 26 A52 3 /1800.000000; 28 A29 2; 32 A45 2 x10.197162; "
       "36 A46 2 x10.197162; 48 A34 2; 52 A36 2; "},
      {DAILY_DB, 9,
       "0 Date 0; 4 A29 2 x0.859845; 16 _A48 2; 20 _A49 2; 24 A50 2; 32 A45 2 x10.197162; 36 A46 2 x10.197162; "
       "40 A33 2; 44 A35 2; 48 A39 2; 52 A41 2; 56 A31 2; "},
      {DAILY_DB, 6,
       "0 Date 0; 4 A29 2 x0.859845; 16 _A48 2; 20 _A49 2; 24 A50 2; 32 A45 2 x10.197162; 36 A46 2 x10.197162; "
       "40 A34 2; 44 A36 2; 48 A40 2; 52 A42 2; 56 A32 2; "},
      {DAILY_DB, 5, "0 Date 0; 4 A29 2 x0.859845; 16 _A48 2; 20 _A49 2; 24 A50 2; "},
      {DAILY_DB, 14,
       "0 date 0; 4 A32 2; 8 A40 2; 12 A42 2; 16 _A48 3 x0.010000; 18 _A49 3 x0.010000; 20 A50 3 x0.010000; "
       "22 A54 3 /1800.000000; 24 A53 3 /1800.000000; 26 A52 3 /1800.000000; 28 A29 2; 32 A45 2 x10.197162; "
       "36 A46 2 x10.197162; 52 p3 2; 60 A47 2; "},
      {DAILY_DB, 17,
       "0 Date 0; 4 A32 2; 8 p1 2; 12 p2 2; 16 _A48 3 x0.010000; 18 _A49 3 x0.010000; 20 A50 3 x0.010000; "
       "22 A54 3 /1800.000000; 24 A53 3 /1800.000000; 26 A52 3 /1800.000000; 28 A29 2; 32 A45 2 x10.197162; "
       "36 A46 2 x10.197162; 52 p3 2; 60 A47 2; "},
  };
  for (const Case& c : cases) {
    const RecordLayout* layout = layoutFor(c.kind, c.firmware);
    // Stops before the null pointer is used below.
    ASSERT_NE(layout, nullptr) << c.firmware;
    int covered = 0;
    EXPECT_EQ(describe(decodedFields(*layout, &covered)), c.fields) << "kind " << c.kind << " fw " << c.firmware;
  }
  // Groups that decode alike.
  int a = 0, b = 0;
  // The first firmware of a group is the reference for the others. Only hourly layouts are
  // compared: daily ones can differ within a group, as 11 and 9 have their own.
  for (const auto& group : std::vector<std::vector<int>>{{3, 10}, {6, 7, 9}, {11, 12}, {14, 16}, {15, 17}})
    for (int fw : group)
      EXPECT_EQ(describe(decodedFields(*layoutFor(HOURLY_DB, fw), &a)),
                describe(decodedFields(*layoutFor(HOURLY_DB, group[0]), &b)));
}
