// The MKTS link against a port that answers in pieces: frames pinned byte for byte, the
// reply search behind stray bytes, result bytes, block counts, the check word, resends and
// the protocol type that only its own reads see.
#include "meterd/drivers/CMKTSConnector.h"

#include <gtest/gtest.h>

#include "common/checksums.h"
#include "meterd/testing/test_cycle_port.h"
#include "meterd/testing/test_mkts.h"
#include "meterd/testing/test_family.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The first argument is taken by value, so the caller's array (`good` in the judged cases) stays
// whole while the copy grows.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Member order matters: `link_` takes the address of `port_`, and `answer_` exists before the port
// whose callback uses it. The fake clock stands in for the real one, so five attempts cost no real
// waiting.
class MktsLink : public ::testing::Test {
 protected:
  // The port's callback looks up `answer_` at each call instead of copying it, so a test can
  // assign a new answer after the fixture is built and the port uses it from then on.
  MktsLink()
      : port_([this](const Bytes& frame) { return answer_(frame); }), link_(&port_) {
    link_.SetClock(&clock_);
  }
  // The calculation-state request of system 1 (2 reply bytes).
  int CalcState(unsigned char* out) {
    const unsigned char sys = 1;
    // Goes through the retrying call, so a refused reply shows up as five writes. Both frames take
    // two blocks: 1 + 9 = 10 bytes out, 2 + 9 = 11 bytes back.
    return link_.SendReadRequest(0x2E, 0x60, 1, &sys, 2, out);
  }
  FamilyRoot root_;
  FakeLinkClock clock_;
  std::function<std::vector<Bytes>(const Bytes&)> answer_ = [](const Bytes&) { return std::vector<Bytes>(); };
  CyclePort port_;
  CMKTSConnector link_;
};

TEST(Crc16, CatalogueCheckValues) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>("123456789");
  EXPECT_EQ(Crc16Reflected(text, 9, kKermitPolynomial, 0), 0x2189);
  EXPECT_EQ(Crc16Reflected(text, 9, kArcPolynomial, 0), 0xBB3D);
  // Continued: the CRC so far is the initial value of the rest.
  EXPECT_EQ(Crc16Reflected(text + 4, 5, kKermitPolynomial, Crc16Reflected(text, 4, kKermitPolynomial, 0)), 0x2189);
  // MODBUS uses the ARC polynomial too but starts from 0xFFFF instead of 0, hence another check
  // value for the same text.
  EXPECT_EQ(ModbusCrc16(text, 9), 0x4B37);
}

TEST(MktsFrames, RequestsArePinned) {
  struct Case {
    uint32_t address;
    unsigned char function, subcode;
    Bytes data;
    Bytes frame;
  } cases[] = {
      // Sub-code and 2 data bytes: 7 + 2 + 2 = 11 bytes, so two blocks, fill 0, CRC last.
      {1, 0x49, 0x60, {1, 0}, {0x01, 0, 0, 0, 0x02, 0x49, 0x60, 0x01, 0, 0, 0, 0, 0, 0, 0x24, 0xBE}},
      // The address probe: no sub-code, no data, one block.
      {5, 0x00, 0, {}, {0x05, 0, 0, 0, 0x01, 0x00, 0x5F, 0x0D}},
  };
  for (const Case& c : cases) {
    const int blocks = CMKTSConnector::BlockCount(static_cast<int>(c.data.size()), c.subcode != 0);
    Bytes frame(static_cast<size_t>(8 * blocks));
    // The result counts the bytes under the CRC, not the frame: 14 for two blocks, 6 for one.
    EXPECT_EQ(CMKTSConnector::makeRequest(c.address, c.function, c.subcode, static_cast<unsigned short>(c.data.size()),
                                          c.data.data(), static_cast<unsigned char>(blocks), frame.data()),
              8 * blocks - 2);
    EXPECT_EQ(frame, c.frame);
  }
  EXPECT_EQ(CMKTSConnector::BlockCount(142, true), 19);  // 151 bytes: 19 blocks
  // The smallest frame fills its block exactly: 4 address bytes, block count, function and 2 CRC
  // bytes make 8.
  EXPECT_EQ(CMKTSConnector::BlockCount(0, false), 1);
}

TEST_F(MktsLink, ExchangeSendsThePinnedFrameAndCopiesTheData) {
  // 0xAE is the request's 0x2E with bit 7 set. The 0x00 after it is the result byte, then come the
  // two data bytes, the fill and the check word.
  answer_ = [](const Bytes&) {
    return std::vector<Bytes>{{0x01, 0, 0, 0, 0x02, 0xAE, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0x61, 0x55}};
  };
  unsigned char out[2] = {};
  EXPECT_EQ(CalcState(out), 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 1);
  ASSERT_EQ(port_.writes.size(), 1u);
  EXPECT_EQ(port_.writes[0].size(), 16u);
  // The sum also shows that the first exchange was enough; a second one would bring it to 600.
  EXPECT_EQ(clock_.slept, 300);  // 100 ms before the write, 200 ms after
  EXPECT_GE(port_.flushes, 1);
}

TEST_F(MktsLink, RepliesAreJudged) {
  const Bytes good = MktsReply(0x2E, 0x00, {1, 1});
  Bytes wrongFunction = good;
  // The check word is left as it was and so no longer fits, yet the case expects "Received wrong
  // data." and not "CRC failed.": the function is judged before the CRC.
  wrongFunction[5] = 0x2E;
  Bytes badCrc = good;
  badCrc.back() ^= 0xFF;
  // The link keeps its default address 1, so a reply from address 2 must be refused.
  Bytes otherAddress = MktsReply(0x2E, 0x00, {1, 1}, 0, 2);
  struct Case {
    const char* name;
    Bytes reply;
    int result;
    const char* line;  // expected in the log, or ""
  } cases[] = {
      {"no stray bytes", good, 2, ""},
      {"one stray byte", Cat({0x55}, good), 2, ""},
      {"four stray bytes", Cat({1, 2, 3, 4}, good), 2, ""},
      {"five stray bytes", Cat({1, 2, 3, 4, 5}, good), -1, "Received wrong data."},
      {"function without bit 7", wrongFunction, -1, "Received wrong data."},
      {"another address", otherAddress, -1, "Received wrong data."},
      {"result 0x20", MktsReply(0x2E, 0x20, {1, 1}), 2, ""},
      {"result 0x40", MktsReply(0x2E, 0x40, {1, 1}), 2, ""},
      {"result 0x80", MktsReply(0x2E, 0x80, {1, 1}), 2, ""},
      {"result 0x01", MktsReply(0x2E, 0x01, {1, 1}), -1, "OPC does not SUCCESSFUL 1."},
      {"bad check word", badCrc, -1, "CRC failed."},
      {"more blocks", MktsReply(0x2E, 0x00, {1, 1}, 3), -1, "Received more data 3 when expected 2."},
      {"zero block count", [&] { Bytes b = good; b[4] = 0; return b; }(), -1, "Received wrong data."},
      // One block has no room for result byte, data and check word after a sub-code.
      {"one block after a sub-code", MktsReply(0x2E, 0x00, {}, 1), -1, "Received wrong data."},
      {"cut short", Bytes(good.begin(), good.begin() + 12), -1, "Received wrong data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a line logged by an earlier case could satisfy the search below.
    root_.clear_log();
    answer_ = [&](const Bytes&) { return std::vector<Bytes>{c.reply}; };
    unsigned char out[2] = {};
    // A single exchange is used so that each case gives one judgement; the retrying call would
    // repeat the refused ones. `out` is both the request's data byte and the reply buffer.
    EXPECT_EQ(link_.SendOneReadRequest(0x2E, 0x60, 1, out, 2, out), c.result);
    if (*c.line) {
      EXPECT_NE(root_.log().find(c.line), std::string::npos) << root_.log();
    }
  }
}

TEST_F(MktsLink, FewerBlocksGiveFewerBytes) {
  // Asked for 124 bytes (17 blocks); the meter sends 3 blocks: 15 data bytes.
  Bytes data(20);
  // Twenty numbered bytes are more than three blocks can carry (24 - 9 = 15), so each data place
  // holds a non-zero value and the last one copied must be 15.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i + 1);
  answer_ = [&](const Bytes&) { return std::vector<Bytes>{MktsReply(0x4B, 0, data, 3)}; };
  unsigned char out[124] = {};
  const unsigned char req[3] = {1, 0, 0};
  EXPECT_EQ(link_.SendReadRequest(0x4B, 0x60, 3, req, 124, out), 15);
  EXPECT_EQ(out[14], 15);
  EXPECT_EQ(out[15], 0);
  // A short reply is still a positive result and ends the attempts.
  EXPECT_EQ(port_.writes.size(), 1u);
}

TEST_F(MktsLink, AnswerInPiecesIsCollected) {
  const Bytes good = MktsReply(0x2E, 0, {1, 0});
  // The cuts fall inside the address (after 3 bytes) and inside the data (after 9), so the block
  // count in byte 4 is not there yet when the first piece has come. The two 0xEE bytes lie behind
  // the 16 of the frame and must not spoil it.
  answer_ = [&](const Bytes&) {
    return std::vector<Bytes>{Bytes(good.begin(), good.begin() + 3), Bytes(good.begin() + 3, good.begin() + 9),
                              Bytes(good.begin() + 9, good.end()), {0xEE, 0xEE}};
  };
  unsigned char out[2] = {};
  EXPECT_EQ(CalcState(out), 2);
  EXPECT_EQ(out[1], 0);
}

TEST_F(MktsLink, FailureIsTriedFiveTimes) {
  answer_ = [](const Bytes&) { return std::vector<Bytes>(); };
  unsigned char out[2] = {};
  EXPECT_EQ(CalcState(out), -1);
  EXPECT_EQ(port_.writes.size(), 5u);
  // Silence is judged like any other reply: each attempt leaves its own error line.
  EXPECT_EQ(count_of(root_.log(), "Received wrong data."), 5);
}

// A good reply without data gives 0, which is not positive, so SendReadRequest goes on to the next
// attempt although nothing failed. Callers that probe an address this way must take 0 as success
// and -1 as failure.
TEST_F(MktsLink, RequestWithoutReplyDataIsAlwaysSentFiveTimes) {
  answer_ = [](const Bytes& f) { return std::vector<Bytes>{MktsReply(f[5], -1, {})}; };
  EXPECT_EQ(link_.SendReadRequest(0x00, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(port_.writes.size(), 5u);
}

TEST_F(MktsLink, ShortWriteFailsTheExchange) {
  port_.shortWrite = true;
  unsigned char out[2] = {};
  EXPECT_EQ(link_.SendOneReadRequest(0x2E, 0x60, 1, out, 2, out), -1);
  EXPECT_NE(root_.log().find("Failed to send data."), std::string::npos);
}

TEST_F(MktsLink, BlockEndOfCycleReadsIsSetOnlyForItsOwnRead) {
  port_.setProtoType(0);
  answer_ = [](const Bytes&) { return std::vector<Bytes>{MktsReply(0x2E, 0, {1, 1})}; };
  unsigned char out[2] = {};
  EXPECT_EQ(CalcState(out), 2);
  // One entry means one cycle read, made under type 1, while the port had type 0 before and has it
  // again afterwards.
  EXPECT_EQ(port_.typesSeen, std::vector<int>{1});
  EXPECT_EQ(port_.getProtoType(), 0);
}

TEST_F(MktsLink, NetworkAddressGoesLeastSignificantByteFirst) {
  link_.setNetAddress(0x01020304);
  // The reply has to carry the same address, or the exchange would be refused and repeated.
  answer_ = [](const Bytes&) { return std::vector<Bytes>{MktsReply(0x2E, 0, {1, 1}, 0, 0x01020304)}; };
  unsigned char out[2] = {};
  EXPECT_EQ(CalcState(out), 2);
  // The parentheses around the second `Bytes` are needed: the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(Bytes(port_.writes[0].begin(), port_.writes[0].begin() + 4), (Bytes{4, 3, 2, 1}));
}

}  // namespace
