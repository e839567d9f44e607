// Pinned SA-94 frames and records: literal bytes with the result they must give, so that a
// misreading shared by the driver and the simulator cannot pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "vistpoller/sa94/SA94Frame.h"
#include "vistpoller/sa94/SA94Records.h"
#include "vistpoller/sa94/SA94Tables.h"

using namespace sa94;

namespace {

// Copies just requestLength bytes, so comparing the vectors checks the length as well as the
// content.
std::vector<uint8_t> request(const SA94Frame& f) { return std::vector<uint8_t>(f.request, f.request + f.requestLength); }

// Local times in a zone without summer time, so that the meter's conversion is plain.
class SA94Records : public ::testing::Test {
 protected:
  // In a POSIX TZ string the sign is reversed: "MSK-3" is three hours ahead of UTC. tzset makes
  // the C library take up the new value.
  void SetUp() override {
    setenv("TZ", "MSK-3", 1);
    tzset();
  }
  // struct tm counts years from 1900 and months from 0, so June 2026 is stored as 126 and 5. The
  // other fields, tm_isdst among them, stay 0.
  static int64_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t = {};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    return meterLocalTime(t);
  }
};

}  // namespace

TEST(SA94Frames, Requests) {
  SA94Frame f;
  initFrame(f, 74565);
  setAddressSelect(f);
  // 74565 is 0x12345: the top six bits give 4, the middle seven 0x46 and the low seven 0x45; C0 is
  // then set in the first byte.
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0xC4, 0x46, 0x45}));
  EXPECT_TRUE(f.replyExpected);
  initFrame(f, 1048575);
  setAddressSelect(f);
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0xFF, 0x7F, 0x7F}));
  initFrame(f, 0x1000000 | 74565);  // bits above 19 are not sent
  setAddressSelect(f);
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0xC4, 0x46, 0x45}));

  // The same frame goes from builder to builder, so a length or byte left over from a longer
  // request would show in the next comparison.
  setExtendedReadCommand(f, 2, 300);
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0xB7, 0x54, 0x2C}));
  setExtendedReadCommand(f, 7, 511);
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0xB7, 0x7F, 0x3F}));
  setReadCommand(f, 3, 5);
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0xA3, 0x05}));
  setFirmwareRead(f);
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0xA0, 0x02}));
  setSettingsRead(f);
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0xA0, 0x00}));
  setParameterRead(f, 12);
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0x8C}));
  EXPECT_TRUE(f.replyExpected);
  // Plants a stale reply, so that the two zeros checked at the end prove the clearing.
  f.reply[5] = 9;
  f.replyLength = 6;
  setEndCommand(f);
  EXPECT_EQ(request(f), (std::vector<uint8_t>{0x01}));
  EXPECT_FALSE(f.replyExpected);
  EXPECT_EQ(f.reply[5], 0);  // a builder clears the reply
  EXPECT_EQ(f.replyLength, 0);
}

// Covers each scaled field: 1194 = 4500 hundredths gives 45, 01F4 = 500 gives 5, 0708 = 1800 s
// over 1800 gives 1, and 0E10 = 3600 over 1800 gives 2.
TEST_F(SA94Records, HourlyRecordOfFirmware3) {
  // 15.06.26 10:00; A3 0E10 = 3600 s = 1 h; _A20 09C4 = 2500 hundredths; A1 = 12.5.
  uint8_t r[32] = {0x00, 0x15, 0x06, 0x26, 0x00, 0x10, 0x0E, 0x10, 0x81, 0x00, 0x00, 0x00, 0x84, 0x48, 0x00, 0x00,
                   0x09, 0xC4, 0x11, 0x94, 0x01, 0xF4, 0x07, 0x08, 0x00, 0x00, 0x0E, 0x10, 0x84, 0x48, 0x00, 0x00};
  const int64_t now = local(2026, 6, 15, 12);
  const DecodedRecord d = decodeRecord(HOURLY_DB, layoutFor(HOURLY_DB, 3), r, 32, true, now);
  ASSERT_FALSE(d.implausible);
  EXPECT_EQ(d.time, local(2026, 6, 15, 10));
  std::vector<std::pair<std::string, float>> got;
  for (const DecodedValue& v : d.values) got.emplace_back(v.name, v.value);
  const std::vector<std::pair<std::string, float>> want = {
      {"A3", 1.0f},     {"A12", 1.0f},   {"A14", 12.5f},        {"_A20", 25.0f}, {"_A21", 45.0f},
      {"A22", 5.0f},    {"A26", 1.0f},   {"A25", 0.0f},         {"A24", 2.0f},   {"A1", 12.5f}};
  // Comparing whole vectors pins the order of the values too, which is the order of the layout's
  // rows.
  EXPECT_EQ(got, want);

  // Without a third sensor the A22 temperature is left out.
  const DecodedRecord noT3 = decodeRecord(HOURLY_DB, layoutFor(HOURLY_DB, 3), r, 32, false, now);
  for (const DecodedValue& v : noT3.values) EXPECT_NE(v.name, "A22");
  EXPECT_EQ(noT3.values.size(), want.size() - 1);
}

// The limit ahead depends on the record kind: the same midnight, 12 h ahead of now, passes as a
// daily record and fails as an hourly one.
TEST_F(SA94Records, PlausibilityWindows) {
  const int64_t now = local(2026, 6, 15, 12);
  uint8_t r[32] = {};
  struct Case {
    int kind;
    uint8_t day, month, year;
    bool implausible;
  } cases[] = {
      {DAILY_DB, 0x18, 0x06, 0x26, true},   // three days ahead
      {DAILY_DB, 0x16, 0x06, 0x26, false},  // the next day at 00:00: 12 h ahead
      {HOURLY_DB, 0x16, 0x06, 0x26, true},  // the same for an hourly record: more than 1 h
      {HOURLY_DB, 0x15, 0x06, 0x26, false},
      {HOURLY_DB, 0x01, 0x06, 0x25, true},  // 379 days back
      {DAILY_DB, 0x10, 0x06, 0x25, false},  // 370 days back
  };
  for (const Case& c : cases) {
    // Day, month and year are BCD in bytes 1..3. The rest of the record stays 0, so an hourly case
    // stands at 00:00.
    r[1] = c.day, r[2] = c.month, r[3] = c.year;
    EXPECT_EQ(decodeRecord(c.kind, layoutFor(c.kind, 3), r, 32, true, now).implausible, c.implausible)
        << int(c.day) << "." << int(c.month) << "." << int(c.year) << " kind " << c.kind;
  }
}

TEST_F(SA94Records, ErrorRecords) {
  const int64_t now = local(2026, 6, 15, 12);
  // Byte 0 holds the code in its low bits, and bit 7 marks the stop: 85 is code 5 with quality 0,
  // while 05 is code 5 with quality 192. Bytes 5..7 are hour, minute and second in BCD.
  const uint8_t stop[8] = {0x85, 0x14, 0x06, 0x26, 0x00, 0x23, 0x59, 0x58};
  ErrorEvent e = decodeErrorRecord(stop, now);
  EXPECT_EQ(e.code, 5);
  EXPECT_EQ(e.quality, 0);
  EXPECT_EQ(e.time, local(2026, 6, 14, 23, 59, 58));
  EXPECT_FALSE(e.implausible);
  const uint8_t start[8] = {0x05, 0x14, 0x06, 0x26, 0xAA, 0x23, 0x59, 0x58};
  e = decodeErrorRecord(start, now);
  EXPECT_EQ(e.code, 5);
  EXPECT_EQ(e.quality, 192);
  const uint8_t old[8] = {0x01, 0x01, 0x01, 0x24, 0x00, 0x00, 0x00, 0x00};  // 2.5 years back
  EXPECT_TRUE(decodeErrorRecord(old, now).implausible);
  EXPECT_EQ(recordTime(ERROR_DB, stop), local(2026, 6, 14, 23, 59, 58));
}

// The same bytes give two times: the hourly kind reads the hour 23 from byte 5, the daily kind
// ignores it and gives midnight.
TEST_F(SA94Records, RecordTimesOfTheSearches) {
  const uint8_t hourly[8] = {0x00, 0x15, 0x06, 0x26, 0x00, 0x23, 0x00, 0x00};
  EXPECT_EQ(recordTime(HOURLY_DB, hourly), local(2026, 6, 15, 23));
  EXPECT_EQ(recordTime(DAILY_DB, hourly), local(2026, 6, 15));
}

TEST_F(SA94Records, NoLayoutDecodesNothing) {
  uint8_t r[64] = {0x00, 0x15, 0x06, 0x26, 0x00, 0x10};
  // The record holds a valid date, yet without a layout it is not used.
  const DecodedRecord d = decodeRecord(HOURLY_DB, nullptr, r, 64, true, local(2026, 6, 15, 12));
  EXPECT_TRUE(d.values.empty());
  EXPECT_LT(d.time, local(2000, 1, 1));  // earlier than any resume point
}
