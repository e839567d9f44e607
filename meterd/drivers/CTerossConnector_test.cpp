// The Teleross-TM / Metrolog-TM link: pinned frames, the answer size rule, the echo probe
// and both check bytes, against a port whose meter is a function of each written frame.
#include "meterd/drivers/CTerossConnector.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "meterd/testing/test_family.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A meter answer of `size` bytes: the request's address and command, `data`, the checks.
Bytes Answer(const Bytes& request, size_t size, const Bytes& data) {
  Bytes a(size, 0);
  std::copy(request.begin(), request.begin() + 5, a.begin());
  std::copy(data.begin(), data.end(), a.begin() + 5);
  a[size - 2] = xorsum::Xor(a.data(), static_cast<int>(size - 2));
  a[size - 1] = xorsum::Sum(a.data(), static_cast<int>(size - 2));
  return a;
}

// A meter's answer to `request`: command 0 (the probe too) with its device type, so
// that it never equals the probe; anything else with `data`.
Bytes MeterAnswer(const Bytes& request, size_t size, const Bytes& data) {
  if (request[4] == 0) return Answer(request, 16, {'T', 'L', 'R', '-', 'T', 'M', 0, 3});
  return Answer(request, size, data);
}

class TerossLink : public ::testing::Test {
 protected:
  TerossLink() : port_([this](const Bytes& f) { return meter_ ? meter_(f) : Bytes(); }), link_(&port_) {
    link_.SetClock(&clock_);
  }
  FamilyRoot root_;
  FakeLinkClock clock_;
  std::function<Bytes(const Bytes&)> meter_;
  ResponderPort port_;
  CTerossConnector link_;
};

TEST(TerossFrames, PinnedRequests) {
  FamilyRoot root;
  CTerossConnector link(nullptr);
  unsigned char frame[16];
  const unsigned char data[] = {0x00, 0x01, 0x07};
  link.BuildFrame(16, 3, data, frame);
  EXPECT_EQ(Bytes(frame, frame + 16),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0x17, 0x19}));
  // The address goes least significant byte first; the probe is command 0 without data.
  link.setNetAddress(0x12345678);
  link.BuildFrame(0, 0, nullptr, frame);
  EXPECT_EQ(Bytes(frame, frame + 16), (Bytes{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x14}));
}

TEST(TerossFrames, AnswerSizeRule) {
  const struct {
    unsigned length;
    int frame;
  } cases[] = {{0, 16}, {9, 16}, {10, 32}, {25, 32}, {26, 72}, {65, 72}, {66, 0}, {200, 0}};
  for (const auto& c : cases) EXPECT_EQ(CTerossConnector::AnswerFrameSize(c.length), c.frame) << c.length;
}

TEST_F(TerossLink, EveryExpectedLengthReadsItsFrameSize) {
  for (unsigned short length : {0, 9, 10, 25, 26, 65}) {
    const size_t size = static_cast<size_t>(CTerossConnector::AnswerFrameSize(length));
    Bytes data(length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i + 1);
    meter_ = [&](const Bytes& r) { return MeterAnswer(r, size, data); };
    unsigned char out[72] = {};
    ASSERT_EQ(link_.SendReadRequest(16, 0, nullptr, length, length ? out : nullptr), length) << length;
    EXPECT_EQ(Bytes(out, out + length), data);
  }
}

TEST_F(TerossLink, ProbeDecidesTheEchoMode) {
  // An echoing line: the probe comes back as sent; each exchange then reads 16 more bytes.
  port_.echo = true;
  meter_ = [](const Bytes& r) { return Answer(r, 16, {0xAB}); };
  unsigned char out[1];
  ASSERT_EQ(link_.SendReadRequest(2, 0, nullptr, 1, out), 1);
  EXPECT_EQ(link_.echoMode(), CTerossConnector::kEchoes);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(port_.writes.size(), 2u);
  ASSERT_EQ(link_.SendReadRequest(2, 0, nullptr, 1, out), 1);
  EXPECT_EQ(port_.writes.size(), 3u);  // no second probe

  // An echo of other bytes is taken as an echo all the same.
  port_.echoOf = [](const Bytes&) { return Bytes(16, 0x55); };
  EXPECT_EQ(link_.SendReadRequest(2, 0, nullptr, 1, out), 1);

  // Only 15 echo bytes: the exchange fails.
  port_.echoOf = [](const Bytes&) { return Bytes(15, 0x55); };
  meter_ = nullptr;
  EXPECT_EQ(link_.SendReadRequest(2, 0, nullptr, 1, out), -1);
  EXPECT_NE(root_.log().find("Received wrong ECHO data count: 15. Expected min data count is 16"), std::string::npos);
}

TEST_F(TerossLink, ProbeAnsweredByTheMeterMeansNoEcho) {
  meter_ = [](const Bytes& r) { return MeterAnswer(r, 16, {}); };
  EXPECT_EQ(link_.SendReadRequest(2, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(link_.echoMode(), CTerossConnector::kNoEcho);
  // resetProtocol: the next exchange probes again.
  link_.resetProtocol();
  EXPECT_EQ(link_.SendReadRequest(2, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(port_.writes.size(), 4u);
  EXPECT_EQ(port_.writes[2][4], 0);  // the probe
}

TEST_F(TerossLink, ShortProbeLeavesTheModeOpen) {
  // 5 bytes to the probe, then proper answers: no echo read, and the next exchange probes.
  int n = 0;
  meter_ = [&](const Bytes& r) {
    ++n;
    if (n == 1) return Bytes(5, 0x11);
    return Answer(r, 16, {0x42});
  };
  unsigned char out[1];
  ASSERT_EQ(link_.SendReadRequest(2, 0, nullptr, 1, out), 1);
  EXPECT_EQ(link_.echoMode(), CTerossConnector::kUnknown);
  EXPECT_NE(root_.log().find("CheckProtoRequest. WARNING! Received wrong data count: 5. Expected min data count is 16"),
            std::string::npos);
  ASSERT_EQ(link_.SendReadRequest(2, 0, nullptr, 1, out), 1);
  EXPECT_EQ(link_.echoMode(), CTerossConnector::kNoEcho);
  EXPECT_EQ(port_.writes.size(), 4u);  // probe, request, probe, request
}

TEST_F(TerossLink, EitherCheckByteWrongFails) {
  for (int which : {2, 1}) {  // XOR, then sum
    root_.clear_log();
    meter_ = [&](const Bytes& r) {
      Bytes a = Answer(r, 72, Bytes(30, 7));
      a[a.size() - static_cast<size_t>(which)] ^= 1;
      return a;
    };
    unsigned char out[30] = {};
    EXPECT_EQ(link_.SendReadRequest(15, 0, nullptr, 30, out), -1);
    EXPECT_EQ(out[0], 0);  // nothing copied
    const std::string log = root_.log();
    EXPECT_NE(log.find("Received corrupted data. CRC failed."), std::string::npos);
    EXPECT_NE(log.find("CTerossConnector::crc mod 2 need"), std::string::npos);
    EXPECT_NE(log.find("CTerossConnector::crc mod 256 need"), std::string::npos);
  }
}

TEST_F(TerossLink, ShortAnswerAndTooLongARequestFail) {
  meter_ = [](const Bytes& r) {
    const Bytes a = MeterAnswer(r, 32, {});
    if (a.size() < 32) return a;  // the probe's answer, whole
    return Bytes(a.begin(), a.begin() + 20);
  };
  unsigned char out[72] = {};
  EXPECT_EQ(link_.SendReadRequest(16, 0, nullptr, 11, out), -1);
  EXPECT_NE(root_.log().find("Received wrong data count: 20. Expected min data count is 32"), std::string::npos);
  // 66 answer bytes fit no frame: refused before anything is sent.
  const size_t writes = port_.writes.size();
  EXPECT_EQ(link_.SendReadRequest(16, 0, nullptr, 66, out), -1);
  EXPECT_EQ(port_.writes.size(), writes);
  EXPECT_NE(root_.log().find("Wrong result data length requested!"), std::string::npos);
}

TEST_F(TerossLink, FixedPausesOfOneExchange) {
  meter_ = [](const Bytes& r) { return MeterAnswer(r, 16, {}); };
  link_.SendReadRequest(2, 0, nullptr, 0, nullptr);  // the probe: 1 ms + 1 ms
  clock_.slept = 0;
  link_.SendReadRequest(2, 0, nullptr, 0, nullptr);
  EXPECT_EQ(clock_.slept, 60);
}

}  // namespace
