// The TEM-05M4 tables and checks, by the meter's table bytes written out by hand.
#include "meterd/drivers/ChcdTEM05M4.h"

#include <gtest/gtest.h>

namespace {

using namespace tem05m4;

// The last two cases are areas that yield no request: area 0, and 6, the first number past the
// table.
TEST(TEM05M4, RequestsCarryTheirCheckByte) {
  const struct {
    E05M4DataArea area;
    std::vector<unsigned char> request;
  } cases[] = {
      {DA05_SCHEME, {0x02, 0xFD, 0x03, 0x07, 0x06, 0x01, 0xEF}},       // 0x100 - (3 + 7 + 6 + 1)
      {DA05_VERSION, {0x02, 0xFD, 0x03, 0x07, 0x39, 0x01, 0xBC}},
      {DA05_COUNTERS, {0x02, 0xFD, 0x03, 0x07, 0x05, 0x02, 0xEF}},
      {DA05_TEMPERATURES, {0x02, 0xFD, 0x03, 0x00, 0x0A, 0x14, 0xDF}},
      {DA05_PRESSURES, {0x02, 0xFD, 0x03, 0x00, 0x1E, 0x14, 0xCB}},
      {DA05_OPEN, {}},
      {static_cast<E05M4DataArea>(6), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Request(c.area), c.request) << c.area;
  EXPECT_EQ(answerLength[DA05_OPEN], 3);
  EXPECT_EQ(answerLength[DA05_PRESSURES], 21);
}

TEST(TEM05M4, AnswerChecksAndStatusCodes) {
  // Three bytes: the sum of byte 0 (L - 3 = 0) equals the last byte.
  const unsigned char good3[] = {0x05, 0xAA, 0x05};
  const unsigned char bad3[] = {0x05, 0xAA, 0x06};
  // Byte 0 equals byte 2, so this answer would pass the sum check; kStatusRefused can only come
  // from the test of byte 0 made before it.
  const unsigned char refused[] = {0x07, 0x00, 0x07};
  EXPECT_EQ(AnswerStatus(DA05_COUNTERS, good3, 3), kStatusOk);
  EXPECT_EQ(AnswerStatus(DA05_COUNTERS, bad3, 3), kStatusBadCheck);
  // The bytes that passed above, now with a size of 2, one short of the area's length.
  EXPECT_EQ(AnswerStatus(DA05_COUNTERS, good3, 2), kStatusShort);
  EXPECT_EQ(AnswerStatus(DA05_COUNTERS, refused, 3), kStatusRefused);
  // Twenty-one bytes: bytes 0 to 18 summed into byte 20.
  unsigned char t[21] = {};
  unsigned sum = 0;
  // Byte 19 stays 0 and is not summed. The values run from 0 to 234 and their sum, 13 * 171 = 2223
  // = 0x8AF, leaves 0xAF in byte 20.
  for (int i = 0; i < 19; ++i) sum += t[i] = static_cast<unsigned char>(i * 13);
  t[20] = static_cast<unsigned char>(sum);
  EXPECT_EQ(AnswerStatus(DA05_TEMPERATURES, t, 21), kStatusOk);
  EXPECT_TRUE(isValidResult(t, 21, kStatusOk));
  EXPECT_FALSE(isValidResult(refused, 3, kStatusOk));
  for (unsigned char s : {250, 251, 252, 253}) EXPECT_FALSE(isValidResult(t, 21, s)) << int(s);
  // 249 lies just below the failure range and pins its lower bound.
  EXPECT_TRUE(isValidResult(t, 21, 249));
}

}  // namespace
