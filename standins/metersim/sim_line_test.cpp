// One line, several makes: each meter answers only frames of its own protocol and address,
// a request that no meter takes stays unanswered without holding up the next one, and a
// fault rule may name the make it spoils. Requests are built here by hand, the log of the
// line tells which make took each.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/checksums.h"
#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_faults.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/tem_family.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace metersim {
namespace {

// TEM-104 clock read: 0x55, address, its inverse, group 0x0F, command 0x02, length 2, data.
Bytes TemClock(uint8_t address) {
  Bytes r = {0x55, address, static_cast<uint8_t>(~address), 0x0F, 0x02, 0x02, 0x10, 0x0A};
  r.push_back(tem::Check(r.data(), r.size()));
  return r;
}

// MKTS address probe: one block, function 0, CRC-16/KERMIT low byte first.
Bytes MktsProbe(uint8_t address) {
  Bytes r = {address, 0, 0, 0, 1, 0x00, 0, 0};
  const uint16_t crc = Crc16Reflected(r.data(), 6, kKermitPolynomial, 0);
  r[6] = crc & 0xFF, r[7] = crc >> 8;
  return r;
}

// Modbus RTU: read two holding registers from 0.
Bytes ModbusRead(uint8_t address) {
  Bytes r = {address, 0x03, 0x00, 0x00, 0x00, 0x02};
  AppendModbusCrc(r);
  return r;
}

class MetersimSharedLine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    LineOptions lo;
    lo.log = dir_.path() + "/requests";
    lo.clock = &clock_;
    line_.reset(new Line(master_, lo));
    Add("tem-104", 1);
    Add("mkts", 7);
    Add("tsrv-042", 1);
    Add("magika-axxx", 2);
  }
  void TearDown() override {
    line_->Stop();
    close(master_);
    close(slave_);
  }
  void Add(const char* key, int address) {
    MeterOptions o;
    o.address = address;
    o.clock = &clock_;
    o.hours = 6;
    o.days = 3;
    line_->AddMeter(*FindMake(key), address, FindMake(key)->NewMeter(o));
  }
  // Writes `request` and collects what comes back until the line is quiet for 300 ms.
  Bytes Exchange(const Bytes& request) {
    EXPECT_EQ(write(slave_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes got;
    struct pollfd p = {slave_, POLLIN, 0};
    while (poll(&p, 1, 300) > 0) {
      uint8_t buf[512];
      const ssize_t n = read(slave_, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  std::vector<std::string> Log() const {
    std::ifstream in(dir_.path() + "/requests");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The last log line without its time: "address command answered|silent make".
  std::string LastLogged() const {
    const std::vector<std::string> lines = Log();
    return lines.empty() ? "" : lines.back().substr(lines.back().find(' ') + 1);
  }

  TempDir dir_;
  Clock clock_{Clock::Mode::Fixed, ParseLocalTime("2026-06-25T12:15:30")};
  int master_ = -1, slave_ = -1;
  std::unique_ptr<Line> line_;
};

TEST_F(MetersimSharedLine, EachMeterAnswersOnlyItsOwnProtocolAndAddress) {
  line_->Start();
  struct Case {
    const char* what;
    Bytes request;
    bool answered;
    const char* logged;
  } cases[] = {
      {"TEM-104 at 1", TemClock(1), true, "1 clock.10 answered tem-104"},
      {"MKTS at 7", MktsProbe(7), true, "7 00 answered mkts"},
      {"Modbus 1: the TSRV-042", ModbusRead(1), true, "1 03.0000 answered tsrv-042"},
      {"Modbus 2: the MAGIKA", ModbusRead(2), true, "2 03.0000 answered magika-axxx"},
      {"Modbus 3: nobody", ModbusRead(3), false, "3 03.0000 silent tsrv-042"},
      {"MKTS at 1: nobody", MktsProbe(1), false, "1 00 silent mkts"},
  };
  for (const Case& c : cases) {
    const Bytes answer = Exchange(c.request);
    EXPECT_EQ(!answer.empty(), c.answered) << c.what;
    EXPECT_EQ(LastLogged(), c.logged) << c.what;
  }
  // A request of one make at its meter's address, sent to the other makes' meters there,
  // is answered once: the TEM-104's answer starts with 0xAA, the TSRV-042 stays out.
  const Bytes tem = Exchange(TemClock(1));
  ASSERT_EQ(tem.size(), 17u);
  EXPECT_EQ(tem[0], 0xAA);
  EXPECT_EQ(line_->Requests(), 5u);
}

TEST_F(MetersimSharedLine, AnUnansweredRequestDoesNotHoldUpTheNext) {
  line_->Start();
  // The TEM-104 request to address 2 is complete, but the MKTS framing takes its first
  // bytes for the head of a two-block frame and waits: the MKTS probe that follows ends
  // that wait, the TEM request goes unanswered and the probe is answered.
  const Bytes lost = TemClock(2);
  ASSERT_EQ(write(slave_, lost.data(), lost.size()), static_cast<ssize_t>(lost.size()));
  EXPECT_FALSE(Exchange(MktsProbe(7)).empty());
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" 2 clock.10 silent tem-104"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(" 7 00 answered mkts"), std::string::npos) << log[1];
  // Alone on a quiet line, the same request is logged once the line has been quiet.
  ASSERT_EQ(write(slave_, lost.data(), lost.size()), static_cast<ssize_t>(lost.size()));
  EXPECT_TRUE(testsupport::wait_until([&] { return Log().size() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(LastLogged(), "2 clock.10 silent tem-104");
}

TEST_F(MetersimSharedLine, BytesOneMakeWaitsOnDoNotHideAnotherMakesRequest) {
  line_->Start();
  // Five bytes that the MKTS framing reads as the head of a 32-block frame, then a TEM-104
  // request: answered at once, not after the line has been quiet.
  Bytes bytes = {0x00, 0x00, 0x00, 0x00, 0x20};
  const Bytes request = TemClock(1);
  bytes.insert(bytes.end(), request.begin(), request.end());
  const Bytes answer = Exchange(bytes);
  ASSERT_EQ(answer.size(), 17u);
  EXPECT_EQ(answer[0], 0xAA);
}

TEST_F(MetersimSharedLine, FaultRulesMayNameTheMake) {
  FaultRule rule;
  std::string error;
  EXPECT_FALSE(ParseFault("silence:make=", &rule, &error));
  ASSERT_TRUE(ParseFault("silence:make=magika-axxx:count=0", &rule, &error)) << error;
  line_->AddFault(rule);
  line_->Start();
  EXPECT_TRUE(Exchange(ModbusRead(2)).empty());
  EXPECT_FALSE(Exchange(ModbusRead(1)).empty());
  EXPECT_FALSE(Exchange(TemClock(1)).empty());
  EXPECT_TRUE(Exchange(ModbusRead(2)).empty());
  EXPECT_EQ(line_->Faults(), 2u);
}

}  // namespace
}  // namespace metersim
