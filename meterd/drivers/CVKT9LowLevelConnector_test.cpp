// The VKT-9 link layer against a scripted port: frames and CRC placement, answer lengths
// per function, exception answers, refused answers, resends.
#include "meterd/drivers/CVKT9LowLevelConnector.h"

#include <gtest/gtest.h>

#include "common/checksums.h"
#include "meterd/testing/test_family.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Every test talks to a meter at address 5, so accepted answers start with 5 unless the test
// changes the address.
class Vkt9Link : public ::testing::Test {
 protected:
  Vkt9Link() : link_(&port_, false) {
    link_.SetClock(&clock_);
    link_.m_ucNetAddr = 5;
  }
  FamilyRoot root_;
  ScriptedPort port_;
  FakeLinkClock clock_;
  // Declared last because it keeps pointers to port_ and clock_: members are destroyed in reverse
  // order, so both outlive it.
  CVKT9LowLevelConnector link_;
};

TEST(ModbusCrc, CatalogueCheckValue) {
  // The length 9 covers the digits alone, without the terminating zero of the literal.
  EXPECT_EQ(ModbusCrc16(reinterpret_cast<const unsigned char*>("123456789"), 9), 0x4B37);
}

TEST_F(Vkt9Link, FrameIsAddressRequestAndCrcLowByteFirst) {
  const Bytes req = {0x03, 0x00, 0x02, 0x00, 0x08};
  port_.reads.push_back({1, WithCrc({5, 3, 2, 0xAA, 0xBB})});
  CVKT9SmartBuffer b = link_.SendString(req.data(), 5, "GetCurrentTimestamp", false);
  ASSERT_EQ(port_.written.size(), 1u);
  // 05 03 00 02 00 08 has the CRC 0x4C65 (catalogue Modbus example form).
  const Bytes frame = WithCrc({5, 3, 0, 2, 0, 8});
  EXPECT_EQ(port_.written[0], frame);
  EXPECT_EQ(b.Remaining(), 5);
  // The index counts from the address byte: 5, 3, 2, 0xAA, 0xBB, so the last data byte is at 4.
  EXPECT_EQ(b[4], 0xBB);
  // Just the pause between write and read. The whole answer was ready, so ReadCount had no reason
  // to sleep.
  EXPECT_EQ(clock_.slept, 100);
}

TEST_F(Vkt9Link, AnswerLengthFollowsTheFunction) {
  const Bytes page = {0x41, 0, 0x38, 0, 0, 1};
  // The totals are head plus DataLength: a 0x04 answer with byte count 154 has 3 + 154 = 157
  // bytes, and a page with mask 0x38 has 4 + 259 = 263. Only for 0x06 does the cursor hold less
  // than the frame, 3 of 6 bytes.
  struct Case {
    Bytes request;
    Bytes head;
    size_t total;   // answer bytes before the CRC
    int remaining;  // of the cursor
  } cases[] = {
      {{0x03, 0, 0, 0, 2}, {5, 0x03, 4}, 7, 7},
      {{0x04, 0, 0x29, 0, 0x4D}, {5, 0x04, 154}, 157, 157},
      {{0x11}, {5, 0x11, 8}, 11, 11},
      {{0x06, 0, 1, 0, 2}, {5, 0x06, 0}, 6, 3},
      {{0x42, 0, 26, 6, 25}, {5, 0x42, 0}, 8, 8},
      {page, {5, 0x41, 0, 0x00}, 7, 7},
      {page, {5, 0x41, 0, 0x08}, 51, 51},
      {page, {5, 0x41, 0, 0x10}, 113, 113},
      {page, {5, 0x41, 0, 0x18}, 157, 157},
      {page, {5, 0x41, 0, 0x28}, 157, 157},
      {page, {5, 0x41, 0, 0x38}, 263, 263},
  };
  for (const Case& c : cases) {
    Bytes a = c.head;
    // Pads the short head with zeros up to the full answer, so the CRC is computed over the length
    // SendString must work out.
    a.resize(c.total, 0);
    if (c.request[0] == 0x41) a[6] = 1;
    Bytes wire = WithCrc(a);
    wire.push_back(0x77);  // a stray byte after the answer is never read
    port_.reads.clear();
    port_.reads.push_back({1, wire});
    CVKT9SmartBuffer b = link_.SendString(c.request.data(), static_cast<unsigned short>(c.request.size()), "X", false);
    EXPECT_EQ(b.Remaining(), c.remaining) << std::hex << int(c.request[0]) << " mask " << int(a.size() > 3 ? a[3] : 0);
    // The scripted read is still queued with nothing but the stray byte, which proves the count
    // was exact; one byte more or less would change what is left.
    ASSERT_EQ(port_.reads.size(), 1u);
    EXPECT_EQ(port_.reads.front().bytes, Bytes{0x77});
  }
}

TEST_F(Vkt9Link, ExceptionAnswerThrowsOrGivesAnEmptyCursor) {
  const Bytes req = {0x42, 0, 26, 6, 25};
  for (bool returnOnError : {false, true}) {
    port_.reads.clear();
    // 0xC2 is 0x42 with bit 7 set, and 2 is the exception code.
    port_.reads.push_back({1, WithCrc({5, 0xC2, 2})});
    // Reset in each pass, so that the 2 expected below must come from this exchange.
    link_.m_ucLastError = 0;
    if (returnOnError) {
      CVKT9SmartBuffer b = link_.SendString(req.data(), 5, "FindArchDate", true);
      EXPECT_TRUE(b.Empty());
      EXPECT_EQ(b.Remaining(), 0);
    } else {
      EXPECT_THROW(link_.SendString(req.data(), 5, "FindArchDate", false), CDisconnectException);
    }
    EXPECT_EQ(link_.m_ucLastError, 2);
  }
  // The error line is expected in both passes, since it is written before returnOnError is looked
  // at. It shows the function in decimal: 194 is 0xC2.
  const std::string err = read_file(root_.path("/mnt/storage/VKT9.debug.log"));
  EXPECT_EQ(count_of(err, " CVKT9LowLevelConnector::CheckResult - Error on return answer. Code error 2. function 194 "
                          "Func name - FindArchDate\n"),
            2)
      << err;
  EXPECT_GE(port_.flushes, 2);
}

TEST_F(Vkt9Link, RefusedAnswers) {
  const Bytes req = {0x03, 0x00, 0x02, 0x00, 0x08};
  Bytes good = WithCrc({5, 3, 2, 1, 2});
  Bytes swapped = good;
  // Bytes 0 to 4 are the frame, so 5 and 6 are the CRC; swapping them gives a high-byte-first
  // answer, which must be refused.
  std::swap(swapped[5], swapped[6]);
  const struct {
    const char* what;
    Bytes answer;
    const char* line;
  } cases[] = {
      {"swapped CRC", swapped, "CVKT9LowLevelConnector::SendString - WRONG CRC: x"},
      {"foreign address", WithCrc({6, 3, 2, 1, 2}), "Foreign answer: address 6"},
      {"foreign function", WithCrc({5, 4, 2, 1, 2}), "Foreign answer: address 5, function x4"},
      {"unknown function", WithCrc({5, 0x10, 2, 1, 2}), "Foreign answer"},
  };
  // Function 0x10 is refused as foreign because it differs from the request's 0x03; the comparison
  // comes before any length is looked up.
  for (const auto& c : cases) {
    root_.clear_log();
    port_.reads.clear();
    port_.reads.push_back({1, c.answer});
    EXPECT_THROW(link_.SendString(req.data(), 5, "X", false), CDisconnectException) << c.what;
    EXPECT_NE(root_.log().find(c.line), std::string::npos) << c.what << root_.log();
    // A refusal must end the call after one write, unlike a failed read.
    EXPECT_EQ(port_.written.size(), 1u) << c.what;  // never resent
    port_.written.clear();
  }
  // Address 0 takes an answer from any address.
  link_.m_ucNetAddr = 0;
  port_.reads.clear();
  port_.reads.push_back({1, WithCrc({9, 3, 2, 1, 2})});
  EXPECT_EQ(link_.SendString(req.data(), 5, "X", false).Remaining(), 5);
}

TEST_F(Vkt9Link, FailedReadsAreResentThreeTimesThenWrongPacket) {
  const Bytes req = {0x11};
  const Bytes answer = WithCrc({5, 0x11, 2, 9, 1});
  // Zero, one and two failures are followed by a good answer; with three no attempt is left for
  // it.
  for (int failures = 0; failures <= 3; ++failures) {
    root_.clear_log();
    port_.reads.clear();
    port_.written.clear();
    for (int i = 0; i < failures; ++i) port_.reads.push_back({i % 2 ? 0 : -1, {}});  // 0 bytes counts like -1
    if (failures < 3) {
      port_.reads.push_back({1, answer});
      EXPECT_EQ(link_.SendString(req.data(), 1, "X", false).Remaining(), 5);
    } else {
      EXPECT_THROW(link_.SendString(req.data(), 1, "X", false), CWrongPacketException);
    }
    // Each failure costs one write and the good answer one more: 1, 2 and 3 writes for 0, 1 and 2
    // failures, and still 3 when all attempts fail.
    EXPECT_EQ(port_.written.size(), static_cast<size_t>(failures < 3 ? failures + 1 : 3));
    const std::string log = root_.log();
    // The third failure writes its Resend line too, although no fourth write follows, so the lines
    // equal the failures. Their numbers start at 0.
    EXPECT_EQ(count_of(log, "CVKT9LowLevelConnector::Resend "), failures);
    for (int i = 0; i < failures; ++i)
      EXPECT_NE(log.find("CVKT9LowLevelConnector::Resend " + std::to_string(i) + " time"), std::string::npos);
  }
}

TEST_F(Vkt9Link, AnAnswerCutShortCostsAnAttempt) {
  const Bytes req = {0x03, 0x00, 0x02, 0x00, 0x08};
  const Bytes answer = WithCrc({5, 3, 4, 1, 2, 3, 4});
  // Five of nine bytes: the head of 3 is complete and announces 4 data bytes plus the CRC, but
  // only 2 of those 6 arrive before the read fails.
  port_.reads.push_back({1, Bytes(answer.begin(), answer.begin() + 5)});
  port_.reads.push_back({-1, {}});
  port_.reads.push_back({1, answer});
  // The second attempt starts again from the head, so the bytes of the cut answer don't count: 3 +
  // 4 = 7 remain.
  EXPECT_EQ(link_.SendString(req.data(), 5, "X", false).Remaining(), 7);
  EXPECT_EQ(port_.written.size(), 2u);
}

}  // namespace
