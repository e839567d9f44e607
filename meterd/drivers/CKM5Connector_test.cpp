// The KM-5 link: pinned request frames, the answer rules and the attempts, against a port
// whose meter is a function of each written frame (no real pauses).
#include "meterd/drivers/CKM5Connector.h"

#include <gtest/gtest.h>

#include <vector>

#include "meterd/testing/test_family.h"
#include "standins/metersim/km5.h"

namespace {

typedef std::vector<unsigned char> Bytes;

TEST(KM5Frames, PinnedRequests) {
  const struct {
    unsigned address;
    unsigned char selector, command;
    Bytes data;
    Bytes frame;
  } cases[] = {
      {12345, 0, 44, {}, {0x45, 0x23, 0x01, 0x00, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4B, 0x95}},
      {12345, 2, 8, {}, {0x45, 0x23, 0x01, 0x02, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6D, 0x73}},
      {1, 0, 14, {0x46, 0x04}, {0x01, 0x00, 0x00, 0x00, 0x0E, 0x46, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x4D, 0x59}},
      // Only the lowest eight digits travel.
      {123456789, 0, 0, {}, {0x89, 0x67, 0x45, 0x23, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x58}},
  };
  for (const auto& c : cases) {
    unsigned char data[9] = {};
    std::copy(c.data.begin(), c.data.end(), data);
    unsigned char frame[16];
    CKM5Connector::MakePacket(c.address, c.selector, c.command, data, frame);
    EXPECT_EQ(Bytes(frame, frame + 16), c.frame) << c.address << "/" << int(c.command);
    // The simulator's own builder agrees.
    EXPECT_EQ(metersim::km5::Request(c.address, c.selector, c.command, c.data), c.frame);
  }
}

TEST(KM5Frames, CheckBytes) {
  const unsigned char b[] = {0x45, 0x23, 0x01, 0x00, 0x2C};
  EXPECT_EQ(CKM5Connector::CRC(b, 5, 1), 0x4B);
  EXPECT_EQ(CKM5Connector::CRC(b, 5, 2), 0x95);
  EXPECT_EQ(CKM5Connector::CRC(b, 0, 1), 0);
  EXPECT_EQ(CKM5Connector::CRC(b, 5, 3), 0);
}

TEST(KM5Frames, AnswerRules) {
  const Bytes good = metersim::km5::Reply(metersim::km5::Request(5, 0, 44, {}), Bytes(8, 0x11));
  Bytes other = good;
  other[4] = 9;
  other[other.size() - 2] = xorsum::Xor(other.data(), static_cast<int>(other.size() - 2));
  other[other.size() - 1] = xorsum::Sum(other.data(), static_cast<int>(other.size() - 2));
  Bytes badXor = good, badSum = good;
  badXor[badXor.size() - 2] ^= 1;
  badSum.back() ^= 1;
  // Six bytes: byte 4 is both the command and the XOR of bytes 0..3, byte 5 their sum.
  const Bytes six = {0x01, 0x02, 0x04, 0x08, 0x0F, 0x0F};
  const struct {
    const char* name;
    Bytes reply;
    unsigned char command;
    bool accepted;
  } cases[] = {{"good", good, 44, true},      {"other command", other, 44, false}, {"xor", badXor, 44, false},
               {"sum", badSum, 44, false},    {"six", six, 0x0F, true},           {"six, other", six, 0x0E, false},
               {"five", Bytes(good.begin(), good.begin() + 5), 44, false}};
  for (const auto& c : cases)
    EXPECT_EQ(CKM5Connector::ReplyMatches(c.reply.data(), static_cast<int>(c.reply.size()), c.command), c.accepted)
        << c.name;
}

class KM5Link : public ::testing::Test {
 protected:
  KM5Link() : port_([this](const Bytes& f) { return meter_(f); }, &clock_), link_(&port_) { link_.SetClock(&clock_); }
  FamilyRoot root_;
  FakeLinkClock clock_;
  std::function<Bytes(const Bytes&)> meter_;
  ResponderPort port_;
  CKM5Connector link_;
};

TEST_F(KM5Link, RefusedAnswersAreAskedAgainAndAnyAddressIsTaken) {
  int n = 0;
  meter_ = [&](const Bytes& request) {
    ++n;
    Bytes r = metersim::km5::Reply(request, Bytes(8, 0x22));
    if (n == 1) return Bytes(r.begin(), r.begin() + 5);  // too short
    if (n == 2) r[4] = 9;                                 // another command (checks wrong too)
    if (n == 3) r.back() ^= 1;                            // bad sum
    if (n == 4) {
      r[0] = 0x99;  // another address, right checks: taken
      r.resize(r.size() - 2);
      r.push_back(xorsum::Xor(r.data(), static_cast<int>(r.size())));
      r.push_back(xorsum::Sum(r.data(), static_cast<int>(r.size() - 1)));
    }
    return r;
  };
  unsigned char reply[72];
  const unsigned char data[9] = {};
  ASSERT_EQ(link_.SendData(5, 0, 44, data, reply), 1);
  EXPECT_EQ(port_.writes.size(), 4u);
  EXPECT_EQ(reply[0], 0x99);
  EXPECT_EQ(reply[5], 0x22);
  EXPECT_EQ(reply[20], 0);  // zero past the reply
  // Every attempt starts with a flush, so a late answer is never taken for the next.
  EXPECT_EQ(port_.flushes, 4);
  EXPECT_EQ(clock_.slept, 4 * 100);
}

TEST_F(KM5Link, FifteenAttemptsThenNothing) {
  meter_ = [](const Bytes&) { return Bytes(); };
  unsigned char reply[72];
  const unsigned char data[9] = {};
  EXPECT_EQ(link_.SendData(5, 0, 0, data, reply), 0);
  EXPECT_EQ(port_.writes.size(), 15u);
}

}  // namespace
