// The MAGIKA archive record decoders on records written out by hand from the meter's
// column forms: both templates, dates with hour 24, the text and skip columns, and
// columns that reach past the record's buffer.
#include "meterd/drivers/MAGIKAArchRecord.h"

#include <gtest/gtest.h>

#include <cstring>

#include "meterd/drivers/ChcdMAGIKAAXXX.h"
#include "meterd/testing/test_modbus.h"

namespace {

typedef std::vector<unsigned char> Bytes;
typedef std::vector<std::string> Items;

// A record's bytes in transmission order as the register buffer the driver reads
// (length / 2 + 1 registers, zero-filled).
std::vector<unsigned short> Regs(const Bytes& bytes) {
  std::vector<unsigned short> r(bytes.size() / 2 + 1, 0);
  for (size_t i = 0; i < bytes.size(); ++i)
    r[i / 2] |= static_cast<unsigned short>(bytes[i] << ((i % 2) ? 0 : 8));
  return r;
}

struct Decoded {
  int result;
  std::vector<std::string> values;  // "param/type=text unit" in list order
  long time;
};

std::string Show(const OneParameterFromHCD& p) {
  return std::to_string(p.param) + "/" + std::to_string(p.type) + "=" + p.value + (p.unit.empty() ? "" : " " + p.unit);
}

Decoded Old(bool hourly, const Items& items, const Bytes& bytes, long start = 1) {
  static const MagikaOldDict hour = MagikaOldDictionary(ParamsArchHour), day = MagikaOldDictionary(ParamsArchDay);
  std::vector<unsigned short> r = Regs(bytes);
  std::list<OneParameterFromHCD> out;
  Decoded d{0, {}, start};
  d.result = parseArchString(hourly ? hour : day, r.data(), static_cast<int>(r.size()), items, &out, d.time);
  for (const auto& p : out) d.values.push_back(Show(p));
  return d;
}

Decoded New(bool hourly, const Items& items, const Bytes& bytes, long start = 1) {
  static const MagikaNewDict hour = MagikaNewDictionary(true), day = MagikaNewDictionary(false);
  std::vector<unsigned short> r = Regs(bytes);
  std::list<OneParameterFromHCD> out;
  Decoded d{0, {}, start};
  d.result = parseArchString2013(hourly ? hour : day, r.data(), static_cast<int>(r.size()), items, &out, d.time);
  for (const auto& p : out) d.values.push_back(Show(p));
  return d;
}

class MagikaRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(MagikaRecord, TablesAndMaps) {
  EXPECT_EQ(ParamsCur.size(), 73u);
  EXPECT_EQ(ParamsArchHour.size(), 48u);
  EXPECT_EQ(ParamsArchDay.size(), 63u);
  EXPECT_EQ(ParamsNewArchDay.size(), 38u);
  int read = 0;
  for (const auto& row : ParamsCur) read += row.param != JP_NONE;
  EXPECT_EQ(read, 20);
  const MagikaNewDict hour = MagikaNewDictionary(true), day = MagikaNewDictionary(false);
  EXPECT_EQ(hour.at("SM1").type, JPT_HOURLY_INTEGRAL_ARCH);
  EXPECT_EQ(hour.at("M1").type, JPT_HOURLY_ARCH);
  EXPECT_EQ(hour.at("Year").type, JPT_HOURLY_INTEGRAL_ARCH);
  EXPECT_EQ(day.at("SM1").type, JPT_DAILY_INTEGRAL_ARCH);
  EXPECT_EQ(day.at("M1").type, JPT_DAILY_ARCH);
  uint32_t bits;
  const float divisor = day.at("P1").divisor;
  memcpy(&bits, &divisor, 4);
  EXPECT_EQ(bits, 0x3F77C41Au);
}

TEST_F(MagikaRecord, ErrorByte) {
  const struct {
    unsigned char code;
    unsigned word;
  } cases[] = {{0x87, 33286}, {0x78, 0}, {0x05, 516}, {0x01, 4}, {0x02, 2}, {0x04, 0x200}, {0x80, 0x8000}};
  for (const auto& c : cases) EXPECT_EQ(ChcdMAGIKAAXXX::parseErrorCode(c.code), c.word) << int(c.code);
}

TEST_F(MagikaRecord, OldDateHourAndTwoByteColumn) {
  // DATE takes four bytes, HOUR none, the daily TNORM two (least significant first).
  Decoded d = Old(false, {"DATE", "HOUR", "TNORM"}, {0x05, 0x03, 0x17, 0x24, 0x5A, 0x00});
  EXPECT_EQ(d.time, Local(2017, 3, 5, 0));  // the hour is ignored in daily records
  EXPECT_EQ(d.values, (Items{"18/5=1.5 h"}));  // 90 minutes
  d = Old(true, {"DATE", "HOUR", "TNORM"}, {0x05, 0x03, 0x17, 0x24, 0x5A});
  EXPECT_EQ(d.time, Local(2017, 3, 6, 0));
  EXPECT_EQ(d.values, (Items{"18/4=1.5 h"}));
  d = Old(true, {"DATE"}, {0x05, 0x03, 0x17, 0x13});
  EXPECT_EQ(d.time, Local(2017, 3, 5, 13));
  // Two-byte minutes.
  d = Old(false, {"TMIN", "TMAX"}, {0x2C, 0x01, 0x00, 0x00});
  EXPECT_EQ(d.values, (Items{"28/5=0 min", "27/5=300 min"}));
}

TEST_F(MagikaRecord, OldByteColumnsAndUnknownItems) {
  // ERRORCODE 5 -> 516; an item the dictionary lacks takes no byte; ERRORCODE1 is read past.
  Decoded d = Old(true, {"ERRORCODE", "XYZ", "ERRORCODE1", "TAVARIA"}, {0x05, 0x07, 0x09});
  EXPECT_EQ(d.values, (Items{"29/4=9 min", "14/4=516"}));
}

TEST_F(MagikaRecord, OldTotalTimeTwice) {
  // The first sTNORM is IT1 (three bytes, least significant first); the second is read past.
  Decoded d = Old(false, {"sTNORM", "sTNORM", "TNORM"}, {0x10, 0x27, 0x00, 0xFF, 0xFF, 0xFF, 0x3C, 0x00});
  EXPECT_EQ(d.values, (Items{"18/5=1 h", "18/2=10000 min"}));
}

TEST_F(MagikaRecord, OldFloatsInMemoryOrder) {
  // 10.5 is 0x41280000. At an even position, archive types read most significant first,
  // integral types least significant first; at an odd position the memory order shows.
  const struct {
    Items items;
    Bytes bytes;
    Items values;
  } cases[] = {
      {{"T1"}, {0x41, 0x28, 0x00, 0x00}, {"6/5=10.5 C"}},
      {{"sM1"}, {0x00, 0x00, 0x28, 0x41}, {"22/2=10.5 t"}},
      // Odd position 1: R[2], R[1], R[4], R[3], that is W[3], W[0], W[5], W[2].
      {{"MODES", "T1"}, {0x28, 0x99, 0x00, 0x41, 0x99, 0x00}, {"6/5=10.5 C"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Old(false, c.items, c.bytes).values, c.values) << c.items.back();
}

TEST_F(MagikaRecord, OldColumnPastTheBufferEndsTheRecord) {
  // Two bytes make a buffer of two registers (four bytes): T1 fits, the next float not.
  Decoded d = Old(false, {"T1", "T2"}, {0x41, 0x28});
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(d.values.size(), 1u);
}

TEST_F(MagikaRecord, TemplateItems) {
  const struct {
    std::string item;
    int type;
    std::string name;
    int group, index;
  } cases[] = {
      {"5t@1.2", 5, "t2", 1, 2}, {"8Q", 8, "Q", 1, 0}, {"hExt", 17, "Ext", 1, 0}, {"0Day", 0, "Day", 1, 0},
      {"5", 19, "", 1, 0},       {"Z@3", 35, "", 3, 0}, {"1P@2.300", 1, "P44", 2, 44}, {"b@@x", 11, "", 0, 0},
  };
  for (const auto& c : cases) {
    const _MAGIKAAXXX_TEMPLATE_ITEM t = parseNewArchTemplateParam(c.item);
    EXPECT_EQ(t.typeCode, c.type) << c.item;
    EXPECT_EQ(t.name, c.name) << c.item;
    EXPECT_EQ(t.group, c.group) << c.item;
    EXPECT_EQ(t.index, c.index) << c.item;
  }
}

TEST_F(MagikaRecord, NewColumnsByTypeDigit) {
  const struct {
    std::string item;
    Bytes bytes;
    std::string value;  // "" for none
  } cases[] = {
      {"5t@1.2", {0xFF, 0x38}, "7/5=-200 C"},
      {"8Q", {0x41, 0x20, 0x00, 0x00}, "17/5=10.000000 Gcal"},
      {"1Tn", {0x00, 0x5A}, "18/5=1.5 h"},
      {"0Err", {0x87}, "14/5=33286"},
      {"1V1", {0x01, 0x02}, "19/5=258 m3"},
      {"2V2", {0x01, 0x00, 0x00}, "20/5=65536 m3"},
      {"3M1", {0x00, 0x01, 0x00, 0x00}, "22/5=65536 t"},
      {"7M2", {0xFF, 0xFF, 0xFF, 0xFE}, "23/5=-2 t"},
      {"AM3", {0x42}, "24/5=42 t"},
      {"Dt1", {0xFF, 0x9C}, "6/5=-1 C"},
      {"Et1", {0x27, 0x10}, "6/5=100 C"},
      {"9SQ", {0x40, 0x24, 0, 0, 0, 0, 0, 0}, "17/2=10.000000 Gcal"},
      {"FSV1", {0, 0, 0, 0, 0, 0, 0x01, 0x00}, "19/2=256 m3"},
      {"GSV2", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "20/2=-1 m3"},
      {"1P1", {0x00, 0x64}, "9/5=103.323 at"},  // 100 / 0.967836
      {"8P2", {0x42, 0xC8, 0x00, 0x00}, "10/5=103.323 at"},
      {"1Tr", {0x00, 0x78}, "30/5=2 h"},  // parameter none is handed on in this template
      {"1Xyz", {0x00, 0x78}, ""},
  };
  for (const auto& c : cases) {
    Decoded d = New(false, {c.item}, c.bytes);
    EXPECT_EQ(d.result, 0) << c.item;
    EXPECT_EQ(d.values, c.value.empty() ? Items{} : Items{c.value}) << c.item;
  }
}

TEST_F(MagikaRecord, NewDateColumns) {
  // Day, Month, Year, Hour over 5 3 17 24 consume four bytes; the hourly map moves hour 24
  // to the next day, the daily map ignores the hour.
  const Items items = {"0Day", "0Month", "0Year", "0Hour", "4Mode", "1Tn"};
  const Bytes bytes = {5, 3, 17, 24, 7, 0x00, 0x3C};
  Decoded d = New(true, items, bytes);
  EXPECT_EQ(d.time, Local(2017, 3, 6, 0));
  EXPECT_EQ(d.values, (Items{"18/4=1 h", "30/4=7"}));
  d = New(false, items, bytes);
  EXPECT_EQ(d.time, Local(2017, 3, 5, 0));
  d = New(true, items, {5, 3, 17, 13, 0, 0, 0});
  EXPECT_EQ(d.time, Local(2017, 3, 5, 13));
}

TEST_F(MagikaRecord, NewSkipAndTextColumns) {
  // H over a first byte of 3 passes five bytes; I passes its text and the zero byte.
  Decoded d = New(false, {"HExt", "1V1", "IText", "1V2", "IEmpty", "1V3"},
                  {3, 9, 9, 9, 9, 0x00, 0x01, 'a', 'b', 0, 0x00, 0x02, 0, 0x00, 0x03});
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.values, (Items{"21/5=3 m3", "20/5=2 m3", "19/5=1 m3"}));
}

TEST_F(MagikaRecord, NewRecordEnds) {
  // B stops the record; the values before it stay.
  Decoded d = New(false, {"1V1", "BX", "1V2"}, {0x00, 0x01, 0x00, 0x02});
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(d.values, (Items{"19/5=1 m3"}));
  // Unsupported digits and columns past the buffer.
  EXPECT_EQ(New(false, {"JV1"}, {1, 2}).result, -1);
  EXPECT_EQ(New(false, {"9SQ"}, {1, 2}).result, -1);
  EXPECT_EQ(New(false, {"HExt"}, {200, 1}).result, -1);
  EXPECT_EQ(New(false, {"0Day"}, {1}).result, -1);
}

}  // namespace
