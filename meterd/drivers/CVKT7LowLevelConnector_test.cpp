// The VKT-7 link layer against a scripted port: CRC placement in the caller's frame,
// answer lengths per function, exception answers, refused answers, resends.
#include "meterd/drivers/CVKT7LowLevelConnector.h"

#include <gtest/gtest.h>

#include "common/checksums.h"
#include "meterd/testing/test_family.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The link is given pointers to the port and the clock. It is declared last, so it is destroyed
// before them.
class Vkt7Link : public ::testing::Test {
 protected:
  Vkt7Link() : link_(&port_, false) { link_.SetClock(&clock_); }
  FamilyRoot root_;
  ScriptedPort port_;
  FakeLinkClock clock_;
  CVKT7LowLevelConnector link_;
};

// A read request (function 03 at index 3); the two last zeros only hold the place of the CRC.
const Bytes kRead = {0xFF, 0xFF, 0x00, 0x03, 0x3F, 0xFE, 0x00, 0x00, 0x00, 0x00};

TEST_F(Vkt7Link, CrcOfBytesTwoToSizeMinusThreeGoesIntoTheLastTwo) {
  // Seven bytes arrive, but the cursor shows five: address, function, count 2 and the data 7 and
  // 8.
  port_.reads.push_back({1, WithCrc({0, 3, 2, 7, 8})});
  CVKT7SmartBuffer b = link_.SendString(kRead.data(), 10, "X", false);
  ASSERT_EQ(port_.written.size(), 1u);
  Bytes expected(kRead.begin(), kRead.begin() + 8);
  const unsigned short crc = ModbusCrc16(expected.data() + 2, 6);
  expected.push_back(crc & 0xFF);
  expected.push_back(crc >> 8);
  EXPECT_EQ(port_.written[0], expected);
  EXPECT_EQ(kRead[8], 0);  // the caller's template stays as it was
  EXPECT_EQ(b.Remaining(), 5);
  EXPECT_EQ(b[4], 8);
  // A 4-byte frame carries the CRC of nothing (and no function an answer could match).
  const Bytes tiny = {0xFF, 0xFF, 0, 0};
  port_.reads.push_back({1, WithCrc({0, 3, 0})});
  EXPECT_THROW(link_.SendString(tiny.data(), 4, "X", false), CDisconnectException);
  // CRC-16/MODBUS starts at FFFF and no byte changes it, so both CRC bytes are FF. The last one
  // doubles as the request's function, which is why the 03 answer above is refused.
  EXPECT_EQ(port_.written[1], (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Vkt7Link, AnswerLengthsAndExceptionAnswers) {
  const Bytes write = {0xFF, 0xFF, 0x00, 0x10, 0x3F, 0xFD, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00};
  // Eight bytes with the CRC. Byte 2 is 0x3F here, so the expected 6 shows that it is not used as
  // a length.
  port_.reads.push_back({1, WithCrc({0, 0x10, 0x3F, 0xFD, 0, 0})});
  EXPECT_EQ(link_.SendString(write.data(), 13, "X", false).Remaining(), 6);
  // The same exception answer under both settings: the outcome differs, yet the code 3 is kept
  // either way.
  for (bool returnOnError : {false, true}) {
    port_.reads.push_back({1, WithCrc({0, 0x90, 3, 0})});
    if (returnOnError) {
      EXPECT_TRUE(link_.SendString(write.data(), 13, "SendDataForArch3", true).Empty());
    } else {
      EXPECT_THROW(link_.SendString(write.data(), 13, "SendDataForArch3", false), CDisconnectException);
    }
    EXPECT_EQ(link_.m_ucLastError, 3);
  }
  port_.reads.push_back({1, WithCrc({0, 0x83, 5, 0})});
  EXPECT_TRUE(link_.SendString(kRead.data(), 10, "get_arch_values_2", true).Empty());
  EXPECT_EQ(link_.m_ucLastError, 5);
  const std::string err = read_file(root_.path("/mnt/storage/vkt7.debug.log"));
  // 144 is 0x90 in decimal, and the function value 3 is built from bytes 2 and 3 as 3 | 0 << 8.
  // The count is 2 because both rounds of the loop log this line, while the later 83 answer has
  // another code and name.
  EXPECT_EQ(count_of(err, " CVKT7LowLevelConnector::CheckResult - Error on return answer. Code error 3. Type packet - "
                          "144. function 3 Func name - SendDataForArch3\n"),
            2)
      << err;
  EXPECT_EQ(port_.flushes, 0);
}

TEST_F(Vkt7Link, RefusedAnswers) {
  Bytes swapped = WithCrc({0, 3, 2, 7, 8});
  // With five bytes before it the CRC sits at 5 and 6. The length stays right, so only the byte
  // order can cause the refusal.
  std::swap(swapped[5], swapped[6]);
  const struct {
    const char* what;
    Bytes answer;
    const char* line;
  } cases[] = {
      {"swapped CRC", swapped, "CVKT7LowLevelConnector::SendString - WRONG CRC"},
      {"unknown function", WithCrc({0, 4, 2, 7, 8}), "CVKT7LowLevelConnector::SendString - WrongTypePacket"},
      {"foreign function", WithCrc({0, 0x10, 0x3F, 0xFD, 0, 0}), "Foreign answer: function x10"},
      {"foreign exception", WithCrc({0, 0x90, 3, 0}), "Foreign answer: function x90"},
  };
  for (const auto& c : cases) {
    root_.clear_log();
    port_.written.clear();
    port_.reads.clear();
    port_.reads.push_back({1, c.answer});
    // Passing true shows that returnOnError does not cover a foreign exception: 0x90 without bit 7
    // is 0x10, not 03, so it throws instead of giving an empty cursor.
    EXPECT_THROW(link_.SendString(kRead.data(), 10, "X", true), CDisconnectException) << c.what;
    EXPECT_NE(root_.log().find(c.line), std::string::npos) << c.what << root_.log();
    // One write means that none of these refusals is resent.
    EXPECT_EQ(port_.written.size(), 1u);
  }
}

TEST_F(Vkt7Link, FailedReadsAreResentAtOnceThreeTimesThenWrongPacket) {
  for (int failures = 0; failures <= 3; ++failures) {
    root_.clear_log();
    port_.reads.clear();
    port_.written.clear();
    clock_.slept = 0;
    // Alternates -1 and 0, since a failed read and an empty one must each cost an attempt.
    for (int i = 0; i < failures; ++i) port_.reads.push_back({i % 2 ? 0 : -1, {}});
    if (failures < 3) {
      port_.reads.push_back({1, WithCrc({0, 3, 1, 9})});
      EXPECT_EQ(link_.SendString(kRead.data(), 10, "X", false).Remaining(), 4);
    } else {
      EXPECT_THROW(link_.SendString(kRead.data(), 10, "X", false), CWrongPacketException);
    }
    // Two failures and then an answer make 3 writes; three failures also make 3, as there is no
    // fourth attempt.
    EXPECT_EQ(port_.written.size(), static_cast<size_t>(failures < 3 ? failures + 1 : 3));
    const std::string log = root_.log();
    for (int i = 0; i < failures; ++i)
      EXPECT_NE(log.find("CVKT7LowLevelConnector::Resend " + std::to_string(i) + " time"), std::string::npos);
    EXPECT_EQ(count_of(log, "CVKT7LowLevelConnector::Resend "), failures);
    // One failure gives two attempts and 200 ms. ReadCount's own pause would add to this, but it
    // follows only a short read, not a failed one.
    EXPECT_EQ(clock_.slept, 100 * std::min(failures + 1, 3));  // only the pause before each read
  }
  EXPECT_EQ(port_.flushes, 0);
}

}  // namespace
