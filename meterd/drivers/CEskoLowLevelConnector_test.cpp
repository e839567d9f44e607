// The ESKO link layer against a scripted port and a clock that only counts: frames, the
// 261/14 answer rule, resends, the refusals and the meter's error answers.
#include "meterd/drivers/CEskoLowLevelConnector.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "meterd/testing/test_family.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A 13-byte request.
Bytes Request(unsigned char letter, unsigned char sub, unsigned char b4 = 0) {
  // Byte 1 stays zero because the link fills in the address.
  Bytes r(13, 0);
  r[2] = letter;
  r[3] = sub;
  r[4] = b4;
  return r;
}

// An answer of `len` bytes to `request`: echo, letter with bit 7, data, sum.
Bytes Answer(const Bytes& request, size_t len, unsigned char kindByte = 0) {
  // Bytes 0 to 4 repeat the request, so byte 1 carries whatever address the given frame has. From
  // byte 5 on each byte holds its own index modulo 256, which lets a test recognise a position by
  // its value. A nonzero kindByte replaces the letter; otherwise 'R' (0x52) becomes 0xD2.
  Bytes a(len, 0);
  for (int i = 0; i < 5; ++i) a[i] = request[i];
  a[2] = kindByte ? kindByte : static_cast<unsigned char>(request[2] | 0x80);
  for (size_t i = 5; i + 1 < len; ++i) a[i] = static_cast<unsigned char>(i);
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < len; ++i) sum += a[i];
  a[len - 1] = static_cast<unsigned char>(sum);
  return a;
}

class EskoLink : public ::testing::Test {
 protected:
  // Link and port share one counting clock, so pauses and slow reads add up on the same time line
  // without real waiting. Address 7 is what the tests expect in byte 1 of every frame written.
  EskoLink() : link_(&port_, false) {
    link_.SetClock(&clock_);
    link_.m_ucNetAddr = 7;
    port_.clock = &clock_;
  }
  FamilyRoot root_;
  ScriptedPort port_;
  FakeLinkClock clock_;
  CMTR06LowLevelConnector link_;
};

TEST_F(EskoLink, FrameCarriesAddressAndSumAndTheAnswerLengthFollowsTheCommand) {
  // The characters add up to 477, which is 0x1DD, so 0xDD remains.
  EXPECT_EQ(CMTR06LowLevelConnector::CalcCS(reinterpret_cast<const unsigned char*>("123456789"), 9), 0xDD);
  // The table covers both sides of the length rule: 'A' gets the long answer except with
  // sub-command 3, and other letters get the short one whatever their sub-command.
  struct Case {
    unsigned char letter, sub;
    size_t wire;
    int remaining;
  } cases[] = {{'A', 4, 261, 260}, {'A', 1, 261, 260}, {'A', 3, 14, 13}, {'R', 0, 14, 13}, {'T', 'G', 14, 13}};
  for (const Case& c : cases) {
    Bytes req = Request(c.letter, c.sub);
    req[1] = 0x55;  // the link puts its own address there
    Bytes expectedFrame = req;
    expectedFrame[1] = 7;
    unsigned sum = 0;
    for (unsigned char b : expectedFrame) sum += b;
    expectedFrame.push_back(static_cast<unsigned char>(sum));
    port_.written.clear();
    // The answer is built from the finished frame, so it echoes address 7 and not the 0x55 of the
    // request.
    port_.reads.push_back({1, Answer(expectedFrame, c.wire)});
    CMTR06SmartBuffer b = link_.SendString(req.data(), 13, "X", false);
    ASSERT_EQ(port_.written.size(), 1u);
    EXPECT_EQ(port_.written[0], expectedFrame);
    EXPECT_EQ(b.Remaining(), c.remaining) << c.letter;
    // The filler makes this predictable: index 12 holds 12, and index 259 holds 259 - 256 = 3.
    EXPECT_EQ(b[c.remaining - 1], (c.remaining - 1) & 0xFF);  // the last byte before the sum
    EXPECT_EQ(req[1], 0x55);                 // the request itself stays as it was
  }
  EXPECT_EQ(link_.m_ucLastError, 0);
  // No 10 ms pauses are included, since each answer arrived in a single read.
  EXPECT_EQ(clock_.slept, 5 * 100);  // one 100 ms pause before each read
}

// The 14 bytes come as 3 and then 11. The first read leaves the answer incomplete, which costs one
// warning and one 10 ms pause; the request is not written again.
TEST_F(EskoLink, AnAnswerInPiecesIsCollectedWithShortPauses) {
  const Bytes req = Request('G', 0, 0x58);
  Bytes frame = req;
  frame[1] = 7;
  const Bytes answer = Answer(frame, 14);
  port_.reads.push_back({1, Bytes(answer.begin(), answer.begin() + 3)});
  port_.reads.push_back({1, Bytes(answer.begin() + 3, answer.end())});
  CMTR06SmartBuffer b = link_.SendString(req.data(), 13, "GetCurrentData", false);
  EXPECT_EQ(b.Remaining(), 13);
  EXPECT_EQ(clock_.slept, 100 + 10);
  EXPECT_NE(root_.log().find("CMTR06LowLevelConnector::ReadCount - Read not full string, got 3, need 14 \r\n"),
            std::string::npos);
}

// Walks the number of failed reads from 0 to 5. Up to 4 failures the next attempt succeeds, so 4
// failures mean 5 writes; the fifth failure uses the last attempt and the exception leaves
// SendString.
TEST_F(EskoLink, FailedReadsAreResentFiveTimesThenWrongPacket) {
  const Bytes req = Request('R', 0, 0x10);
  Bytes frame = req;
  frame[1] = 7;
  for (int failures = 0; failures <= 5; ++failures) {
    root_.clear_log();
    port_.reads.clear();
    port_.written.clear();
    for (int i = 0; i < failures; ++i) port_.reads.push_back({i % 2 ? 0 : -1, {}});  // a hang-up counts like -1
    // With five failures no good answer is queued, because no attempt would be left to read it.
    if (failures < 5) port_.reads.push_back({1, Answer(frame, 14)});
    const std::string log_before = root_.log();
    if (failures < 5) {
      EXPECT_EQ(link_.SendString(req.data(), 13, "GetModel", false).Remaining(), 13) << failures;
    } else {
      EXPECT_THROW(link_.SendString(req.data(), 13, "GetModel", false), CWrongPacketException);
    }
    EXPECT_EQ(port_.written.size(), static_cast<size_t>(failures < 5 ? failures + 1 : 5));
    const std::string log = root_.log();
    // The Resend line is logged after each failed read, the fifth included, although no sixth
    // write follows.
    EXPECT_EQ(count_of(log, "CMTR06LowLevelConnector::Resend "), failures) << log;
    for (int i = 0; i < failures; ++i)
      EXPECT_NE(log.find("CMTR06LowLevelConnector::Resend " + std::to_string(i) + " time"), std::string::npos);
  }
  EXPECT_FALSE(path_exists(root_.path("/mnt/storage/MTR06.debug.log")));  // resends are no refusals
}

TEST_F(EskoLink, RefusedAnswersEndTheExchangeAtOnce) {
  const Bytes req = Request('R', 0, 0x10);
  Bytes frame = req;
  frame[1] = 7;
  Bytes badSum = Answer(frame, 14);
  // Inverting every bit guarantees a different sum.
  badSum[13] ^= 0xFF;
  Bytes swapped = Answer(frame, 14);  // a known letter without bit 7 is the meter's error answer
  swapped[2] = 'R';
  // Clearing bit 7 of byte 2 lowers the total by 0x80, so the sum is lowered too. The frame stays
  // consistent, and the clear bit alone causes the refusal.
  swapped[13] = static_cast<unsigned char>(swapped[13] - 0x80);
  struct Case {
    const char* name;
    // The first two rows pass returnOnError as true and still expect an exception: a bad sum or an
    // unknown letter is not covered by that flag. The last two send the same error answer and
    // differ only in the flag.
    Bytes answer;
    bool returnOnError;
    bool throws;
    const char* line;
    unsigned char lastError;
  } cases[] = {
      {"wrong sum", badSum, true, true, "CMTR06LowLevelConnector::SendString - WRONG CS: x", 0},
      {"unknown letter", Answer(frame, 14, 'X' | 0x80), true, true, "CMTR06LowLevelConnector::SendString - Wrong Packet Type", 0},
      {"error answer", swapped, false, true, "CMTR06LowLevelConnector::CheckResult - Error on return answer. Cmd x52", 'R'},
      {"error answer tolerated", swapped, true, false, "CMTR06LowLevelConnector::CheckResult - Error on return answer. Cmd x52", 'R'},
  };
  for (const Case& c : cases) {
    root_.clear_log();
    port_.reads.clear();
    port_.written.clear();
    // Cleared for each row, so a value of 'R' can come only from this exchange; the first two rows
    // expect it to stay 0.
    link_.m_ucLastError = 0;
    const int flushes = port_.flushes;
    const long long slept = clock_.slept;
    port_.reads.push_back({1, c.answer});
    if (c.throws) {
      EXPECT_THROW(link_.SendString(req.data(), 13, "GetModel", c.returnOnError), CDisconnectException) << c.name;
    } else {
      CMTR06SmartBuffer b = link_.SendString(req.data(), 13, "GetModel", c.returnOnError);
      EXPECT_TRUE(b.Empty());
      EXPECT_EQ(b.Remaining(), 0);
    }
    EXPECT_EQ(port_.written.size(), 1u) << c.name;  // never resent
    EXPECT_EQ(port_.flushes, flushes + 1) << c.name;
    // 100 ms before the read and 500 ms of settling after the refusal.
    EXPECT_EQ(clock_.slept - slept, 100 + 500) << c.name;
    EXPECT_NE(root_.log().find(c.line), std::string::npos) << c.name << root_.log();
    EXPECT_EQ(link_.m_ucLastError, c.lastError) << c.name;
  }
  // Error answers leave a line in the error log: code = byte 2, function = byte 1.
  EXPECT_EQ(count_of(read_file(root_.path("/mnt/storage/MTR06.debug.log")),
                     "Error on return answer. Code error 82. function 7 Func name - GetModel\n"),
            2);
}

// The fake clock moves one second per piece, so the 5 s deadline passes after five pieces with 50
// of the 261 bytes collected. Running out of time is covered by returnOnError, so the tolerant
// round gets an empty cursor instead of the exception.
TEST_F(EskoLink, AnswerThatTricklesPastFiveSecondsFailsOrIsTolerated) {
  const Bytes req = Request('A', 1);
  Bytes frame = req;
  frame[1] = 7;
  const Bytes answer = Answer(frame, 261);
  for (bool tolerant : {false, true}) {
    // Removes the pieces the previous round left unread.
    port_.reads.clear();
    port_.perRead = 1000;  // each piece takes a second
    for (int i = 0; i < 10; ++i) port_.reads.push_back({1, Bytes(answer.begin() + i * 10, answer.begin() + i * 10 + 10)});
    if (tolerant) {
      EXPECT_TRUE(link_.SendString(req.data(), 13, "FindArchRecNum", true).Empty());
    } else {
      EXPECT_THROW(link_.SendString(req.data(), 13, "FindArchRecNum", false), CDisconnectException);
    }
    EXPECT_NE(root_.log().find("CMTR06LowLevelConnector::SendString: cmd x41(A) failed!!!"), std::string::npos);
  }
  port_.perRead = 0;
}

TEST_F(EskoLink, ShortWriteAndAnAnswerLongerThanAskedEndTheExchange) {
  const Bytes req = Request('G', 0);
  port_.shortWrite = true;
  // No answer is queued, as the exchange must end before any read.
  EXPECT_THROW(link_.SendString(req.data(), 13, "X", false), CDisconnectException);
  EXPECT_NE(root_.log().find("CMTR06LowLevelConnector::SendString failed - Sent not full string"), std::string::npos);
  port_.shortWrite = false;
  // A 14-byte request whose answer claims 'A' with a page: only 14 bytes were asked for,
  // and the cursor never goes past them.
  Bytes frame = req;
  frame[1] = 7;
  Bytes a = Answer(frame, 14, 'A' | 0x80);
  a[3] = 1;
  // Byte 3 was changed after Answer() had set the sum, so the sum is worked out again; otherwise
  // the answer would be refused before its length is considered.
  unsigned sum = 0;
  for (int i = 0; i < 13; ++i) sum += a[i];
  a[13] = static_cast<unsigned char>(sum);
  port_.reads.push_back({1, a});
  CMTR06SmartBuffer b = link_.SendString(req.data(), 13, "X", false);
  EXPECT_EQ(b.Remaining(), 13);
}

// Checks that the second make logs under its own class name and writes to its own error file.
TEST(EskoLinkTM3E, SameExchangeUnderItsOwnNames) {
  FamilyRoot root;
  ScriptedPort port;
  FakeLinkClock clock;
  CTM3ELowLevelConnector link(&port, true);
  link.SetClock(&clock);
  const Bytes req = Request('R', 0, 0x10);
  // No address is set on this link, so byte 1 stays 0 and the error line reads "function 0"; 0x52
  // appears there in decimal as 82.
  Bytes frame = req;
  Bytes swapped = Answer(frame, 14);
  swapped[2] = 0x52;
  swapped[13] = static_cast<unsigned char>(swapped[13] - 0x80);
  port.reads.push_back({1, swapped});
  EXPECT_THROW(link.SendString(req.data(), 13, "GetModel", false), CDisconnectException);
  EXPECT_NE(root.log().find("CTM3ELowLevelConnector::CheckResult - Error on return answer. Cmd x52"), std::string::npos);
  EXPECT_NE(read_file(root.path("/mnt/storage/TM3E.debug.log"))
                .find(" CTM3ELowLevelConnector::CheckResult - Error on return answer. Code error 82. function 0 Func "
                      "name - GetModel\n"),
            std::string::npos);
}

}  // namespace
