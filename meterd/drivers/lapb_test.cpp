// LAPB framing and the ELTEKO link: frames pinned byte for byte, stuffing, the frame search
// (runs of flags, a shared flag, broken frames), and the link's answer assembly over frames
// and reads, with its bounds.
#include "meterd/drivers/lapb.h"

#include <gtest/gtest.h>

#include "meterd/drivers/CEltekoConnector.h"
#include "meterd/testing/test_cycle_port.h"
#include "meterd/testing/test_family.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The prepared frame belongs to `l`, so its bytes are copied out before `l` is destroyed.
Bytes Connect() {
  LAPB l(0);
  unsigned char* f;
  const int n = l.getConnectRequest(&f);
  return Bytes(f, f + n);
}

// The frame of a body (check sequence appended here).
Bytes FrameOf(Bytes body) {
  // makeFrame overwrites the last two bytes of the body it is given, so the two added here are
  // only room for the check sequence.
  body.resize(body.size() + 2);
  // countFrameLen expects the information length; passing the whole body length only makes the
  // buffer larger, and it is cut to the written size below.
  Bytes frame(static_cast<size_t>(LAPB::countFrameLen(static_cast<unsigned char>(body.size()))) + 4);
  LAPB l(0);
  const int n = l.makeFrame(body.data(), static_cast<unsigned char>(body.size()), frame.data());
  frame.resize(static_cast<size_t>(n));
  return frame;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The connect body is 03 3F 40 E0. The 0 inserted after the first five ones of 0x3F turns it into
// 0x5F, shifts the rest by one bit and spills into a fifth byte, hence 7 bytes with the flags. The
// disconnect body 03 53 40 CD has no run of five ones, so it goes out unchanged in 6.
TEST(Lapb, PreparedFramesArePinned) {
  LAPB l(0);
  unsigned char* f = nullptr;
  ASSERT_EQ(l.getConnectRequest(&f), 7);
  EXPECT_EQ(Bytes(f, f + 7), (Bytes{0x7E, 0x03, 0x5F, 0x80, 0xC0, 0x01, 0x7E}));
  ASSERT_EQ(l.getDisConnectRequest(&f), 6);
  EXPECT_EQ(Bytes(f, f + 6), (Bytes{0x7E, 0x03, 0x53, 0x40, 0xCD, 0x7E}));
  // Both forms give 5 x 4 + 3 = 23 here; they part from address 64 on, where the 6-bit form wraps
  // around to 3.
  EXPECT_EQ(LAPB::make6bitAddress(5), 0x17);
  EXPECT_EQ(LAPB::make13bitAddress(5), 23);
}

TEST(Lapb, Stuffing) {
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{0xFF}, {0xDF, 0x01}},        // 11111 0 111
      {{0x1F}, {0x1F, 0x00}},        // five ones, then the inserted 0, then 000
      {{0x00}, {0x00}},
      {{0x3F}, {0x5F, 0x00}},        // 111110 1 0
      {{0xF0, 0x03}, {0xF0, 0x05, 0x00}},  // the run crosses the byte boundary
  };
  // Each case also goes back through doDeStuffing, which must return the input's length without
  // the fill bits: the last one sends 16 bits as 17, filled up to 24, and gets 23 back, which is 2
  // whole bytes.
  for (const Case& c : cases) {
    unsigned char out[8] = {}, back[8] = {};
    const int n = LAPB::doStuffing(out, c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(Bytes(out, out + n), c.out);
    EXPECT_EQ(LAPB::doDeStuffing(back, out, n), static_cast<int>(c.in.size()));
    EXPECT_EQ(Bytes(back, back + c.in.size()), c.in);
  }
}

TEST(Lapb, InformationFramesCarryNoFlagInside) {
  LAPB l(0);
  // No data: body 03 00 and the check sequence.
  unsigned char frame[64];
  int n = l.makeRequest(nullptr, 0, frame);
  unsigned char body[64];
  bool seq;
  int pos = 0;
  // The 4 bytes are address, control and the two of the check sequence.
  ASSERT_EQ(LAPB::parseFrame(body, frame, n, &seq, &pos), 4);
  EXPECT_EQ(body[0], 0x03);
  EXPECT_EQ(body[1], 0x00);
  // Every byte value, flags among them, never shows a flag between the flags.
  Bytes data(200);
  // Odd places hold the flag value itself, whose six ones in a row must be broken up; even places
  // run 0xFF, 0xFD and so on down to 0x39.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 2 ? 0x7E : 0xFF - i);
  std::vector<unsigned char> big(static_cast<size_t>(LAPB::countFrameLen(200)));
  n = l.makeRequest(data.data(), 200, big.data());
  ASSERT_LE(n, static_cast<int>(big.size()));
  // The range leaves out the opening flag at 0 and the closing one at n - 1.
  EXPECT_EQ(std::count(big.begin() + 1, big.begin() + n - 1, 0x7E), 0);
  std::vector<unsigned char> out(big.size());
  pos = 0;
  ASSERT_EQ(LAPB::parseFrame(out.data(), big.data(), n, &seq, &pos), 204);
  EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 202), data);
  EXPECT_EQ(pos, n - 1);
  // Refused before anything is written, so `big`, sized for 200 bytes, is not overrun.
  EXPECT_EQ(l.makeRequest(data.data(), 252, big.data()), 0);  // the body would pass 255 bytes
}

TEST(Lapb, FramesFoundOneAfterAnother) {
  FamilyRoot root;
  const Bytes a = FrameOf({0x03, 0x00, 'a', 'b'}), b = FrameOf({0x03, 0x22, 'c'});
  // Stripping the outer flags lets the cases below choose how many flags stand between the two
  // bodies.
  const Bytes bodyA(a.begin() + 1, a.end() - 1), bodyB(b.begin() + 1, b.end() - 1);
  const Bytes flag{0x7E};
  struct Case {
    const char* name;
    Bytes line;
  } cases[] = {
      {"flags between", Cat({flag, bodyA, flag, flag, flag, bodyB, flag})},
      {"one shared flag", Cat({flag, bodyA, flag, bodyB, flag})},
      {"noise ahead", Cat({{0x11, 0x22}, a, b})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char body[64];
    bool seq = true;
    int pos = 0;
    ASSERT_EQ(LAPB::parseFrame(body, c.line.data(), static_cast<int>(c.line.size()), &seq, &pos), 6);
    EXPECT_EQ(body[2], 'a');
    // `pos` is an index into the whole line while parseFrame adds an index relative to the pointer
    // it got, so each call must pass data() + pos and the length that remains.
    ASSERT_EQ(LAPB::parseFrame(body, c.line.data() + pos, static_cast<int>(c.line.size()) - pos, &seq, &pos), 5);
    EXPECT_EQ(body[2], 'c');
    EXPECT_TRUE(seq);  // control 0x22: send number 1, receive number 1
    // What is left is the closing flag of the second frame, which opens nothing further.
    EXPECT_EQ(LAPB::parseFrame(body, c.line.data() + pos, static_cast<int>(c.line.size()) - pos, &seq, &pos), -1);
  }
}

TEST(Lapb, BrokenFramesAreRefused) {
  FamilyRoot root;
  Bytes bad = FrameOf({0x03, 0x00, 'x'});
  // Index 3 is the 'x', after flag, address and control. 0x78 becomes 0x79, which makes no run of
  // five ones and no flag, so the frame keeps its shape and only the check sequence can refuse it.
  bad[3] ^= 0x01;
  struct Case {
    const char* name;
    Bytes line;
    int position;  // after the call
  } cases[] = {
      {"bad check sequence", bad, static_cast<int>(bad.size()) - 1},
      {"no closing flag", {0x7E, 0x03, 0x00, 0x12}, 0},
      {"only flags", {0x7E, 0x7E, 0x7E}, 0},
      {"body of one byte", {0x7E, 0x03, 0x7E}, 2},
      {"nothing", {}, 0},
  };
  // The positions tell the two kinds of failure apart: without a closed frame it stays 0, while a
  // closed but bad frame moves it to the closing flag, index 2 for the one-byte body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char body[16];
    bool seq;
    int pos = 0;
    EXPECT_EQ(LAPB::parseFrame(body, c.line.data(), static_cast<int>(c.line.size()), &seq, &pos), -1);
    EXPECT_EQ(pos, c.position);
  }
  // Flags alone never reach the stage that waits for a closing flag, and the third case ends in
  // that stage.
  EXPECT_EQ(LAPB::checkFrame(Bytes{0x7E, 0x7E, 0x7E}.data(), 3), 0);
  EXPECT_EQ(LAPB::checkFrame(Bytes{0x7E, 0x01, 0x7E}.data(), 3), 1);
  EXPECT_EQ(LAPB::checkFrame(Bytes{0x01, 0x7E, 0x01}.data(), 3), 0);
}

// ------------------------------------------------------------------ the ELTEKO link

// Answer frames carrying `answer` in pieces of `piece` bytes, with a receive-ready frame
// between them.
std::vector<Bytes> AnswerFrames(const Bytes& answer, size_t piece) {
  // Data frames land at even indexes and receive-ready frames at odd ones; the tests below pick
  // frames by that order. The last piece may be shorter.
  std::vector<Bytes> out;
  for (size_t at = 0; at < answer.size(); at += piece) {
    Bytes body{0x03, 0x00};
    body.insert(body.end(), answer.begin() + at, answer.begin() + std::min(answer.size(), at + piece));
    out.push_back(FrameOf(body));
    out.push_back(FrameOf({0x03, 0x11}));
  }
  return out;
}

// The first two bytes announce the length of the whole answer, themselves included, low byte
// first: 300 becomes 2C 01. `delivered` must be at least 2; making it differ from `announced`
// gives a short or overlong answer.
Bytes TrfAnswer(int announced, int delivered) {
  Bytes a(static_cast<size_t>(delivered));
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i * 7);
  a[0] = static_cast<unsigned char>(announced & 0xFF);
  a[1] = static_cast<unsigned char>(announced >> 8);
  return a;
}

class EltekoLink : public ::testing::Test {
 protected:
  // The callback reads answer_ at each write, so a test may set it after construction. port_ must
  // stay declared before link_, which takes its address.
  EltekoLink() : port_([this](const Bytes& f) { return Meter(f); }), link_(&port_) { link_.SetClock(&clock_); }
  std::vector<Bytes> Meter(const Bytes& frame) {
    // A frame of 6 bytes is taken for the disconnect request, which gets the same acknowledgement
    // as connect; any other frame counts as the data request.
    if (frame == Connect() || frame.size() == 6) return {FrameOf({0x03, 0x73})};  // UA
    return answer_;
  }
  FamilyRoot root_;
  FakeLinkClock clock_;
  std::vector<Bytes> answer_;
  CyclePort port_;
  CEltekoConnector link_;
};

TEST_F(EltekoLink, TrfRequestAtTheStartOf2024) {
  // The zone is fixed so that the expected bytes do not depend on the host's; tzset makes each
  // change of TZ take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  link_.setOEMId(0x0102);
  link_.setDevId(1);
  const Bytes trf = link_.MakeTrf(1, 0, nullptr, 1704067200L);
  EXPECT_EQ(trf, (Bytes{0x0B, 0x00, 0x02, 0x01, 0x01, 0x00, 0x52, 0xC3, 0x5A, 0x80, 0x01}));
  unsetenv("TZ");
  tzset();
}

TEST_F(EltekoLink, AnswerOverSeveralFramesAndReads) {
  // 300 bytes in pieces of 40 make 8 data frames, the last with 20 bytes, and with the
  // receive-ready frames the 16 joined below.
  const Bytes answer = TrfAnswer(300, 300);
  const std::vector<Bytes> frames = AnswerFrames(answer, 40);
  // All frames in one stream, cut into reads that end inside frames.
  const Bytes all = Cat({frames[0], frames[1], frames[2], frames[3], frames[4], frames[5], frames[6], frames[7],
                         frames[8], frames[9], frames[10], frames[11], frames[12], frames[13], frames[14],
                         frames[15]});
  port_.piecewise = true;
  // The first data frame takes at least 46 bytes, so the cut at 30 falls inside it and the link
  // has to keep the part it has until the next read.
  answer_ = {Bytes(all.begin(), all.begin() + 30), Bytes(all.begin() + 30, all.begin() + 170),
             Bytes(all.begin() + 170, all.end())};
  std::list<unsigned char> got;
  EXPECT_EQ(link_.SendReadRequest(1, 0, nullptr, &got), 1) << root_.log();
  // The announced length stays in the result, and nothing of the receive-ready frames gets into
  // it.
  EXPECT_EQ(Bytes(got.begin(), got.end()), answer);
  // Connect, request, disconnect.
  ASSERT_EQ(port_.writes.size(), 3u);
  EXPECT_EQ(port_.writes[0], Connect());
  EXPECT_EQ(port_.writes[2], (Bytes{0x7E, 0x03, 0x53, 0x40, 0xCD, 0x7E}));
  EXPECT_TRUE(link_.LastConnectAnswered());
}

TEST_F(EltekoLink, IncompleteOrBrokenAnswersFail) {
  // Index 2 is the second data frame, so the failure comes after a good first half.
  Bytes badFrame = AnswerFrames(TrfAnswer(80, 80), 40)[2];
  badFrame[5] ^= 0x04;
  const std::vector<Bytes> good = AnswerFrames(TrfAnswer(80, 80), 40);
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
  } cases[] = {
      {"299 of 300", AnswerFrames(TrfAnswer(300, 299), 50)},
      {"longer than announced", AnswerFrames(TrfAnswer(60, 80), 80)},
      {"bad check sequence", {good[0], good[1], badFrame, good[3]}},
      {"never closes", {Bytes(good[0].begin(), good[0].end() - 1)}},
      {"silence", {}},
  };
  // The same link serves every case, so each request also has to start afresh after the failure
  // before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.reads;
    std::list<unsigned char> got;
    EXPECT_EQ(link_.SendReadRequest(2, 0, nullptr, &got), 0);
  }
}

TEST_F(EltekoLink, ChatteringLineFailsWithinTheArea) {
  // Receive-ready frames without end: the answer never comes and the reads stop at the
  // area's size.
  Bytes chatter;
  // Every frame here is well formed, so the size limit has to end the reading, not a bad check
  // sequence; 20000 bytes are well past the 5220 in the expected message.
  while (chatter.size() < 20000) {
    const Bytes rr = FrameOf({0x03, 0x11});
    chatter.insert(chatter.end(), rr.begin(), rr.end());
  }
  answer_ = {chatter};
  std::list<unsigned char> got;
  EXPECT_EQ(link_.SendReadRequest(8, 0, nullptr, &got), 0);
  EXPECT_NE(root_.log().find("answer does not fit in 5220 bytes"), std::string::npos);
}

TEST_F(EltekoLink, SilentConnectIsReported) {
  // This port answers no write at all, connect included, which LastConnectAnswered must tell apart
  // from a request that failed after a good connect.
  CyclePort silent([](const Bytes&) { return std::vector<Bytes>(); });
  CEltekoConnector link(&silent);
  link.SetClock(&clock_);
  std::list<unsigned char> got;
  EXPECT_EQ(link.SendReadRequest(1, 0, nullptr, &got), 0);
  EXPECT_FALSE(link.LastConnectAnswered());
  EXPECT_NE(root_.log().find("ERROR NO DATA READ! CONNECT FAILED!"), std::string::npos);
}

}  // namespace
