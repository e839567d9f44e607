// metersim's MAGIKA A-xxx read by libmodbus's RTU client over a socat pair: registers,
// the string window and a date search, framed by an implementation that is not ours.
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>

#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "standins/metersim/magika.h"
#include "standins/metersim/sim_line.h"

namespace {

// Runs a simulated meter on one end of a socat pair and a libmodbus client on the other. SetUp
// opens the meter's end; each test then calls Start with the version it wants before it uses the
// client, and Offered performs the write, length read and string reads of one window exchange. The
// clock is fixed, so register values and record stamps can be compared exactly.
class MagikaUnderLibmodbus : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    pair_.reset(new SocatPair(dir_.path()));
    fd_ = open(pair_->b.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd_, 0);
    metersim::SetRawLine(fd_, 9600);
  }
  void Start(int version) {
    metersim::MeterOptions o;
    o.address = 4;
    o.clock = &clock_;
    // With the clock at 12:15:30, five hours keep the records of 11:00 back to 07:00, which the
    // search test counts on.
    o.hours = 5;
    o.days = 3;
    o.version = version;
    line_.reset(new metersim::Line(make_, fd_, metersim::LineOptions()));
    line_->AddMeter(4, make_.NewMeter(o));
    line_->Start();
    ctx_ = modbus_new_rtu(pair_->a.c_str(), 9600, 'N', 8, 1);
    ASSERT_EQ(modbus_connect(ctx_), 0) << modbus_strerror(errno);
    modbus_set_slave(ctx_, 4);
    modbus_set_response_timeout(ctx_, 2, 0);
  }
  void TearDown() override {
    if (ctx_) modbus_close(ctx_), modbus_free(ctx_);
    // The line works on fd_, so it must stop before the descriptor is closed.
    if (line_) line_->Stop();
    if (fd_ >= 0) close(fd_);
  }
  // The string offered after `selector`, read as the window hands it out.
  std::string Offered(int selector) {
    EXPECT_EQ(modbus_write_register(ctx_, 1000, selector), 1) << modbus_strerror(errno);
    uint16_t length = 0;
    EXPECT_EQ(modbus_read_input_registers(ctx_, 1001, 1, &length), 1);
    std::string text;
    // The length is in bytes and a Modbus read carries at most 125 registers, so 540 bytes take
    // reads of 125, 125 and 20. Each starts at 1002 again, because the meter itself keeps the
    // position.
    for (int left = length / 2; left > 0; left -= 125) {
      uint16_t regs[125];
      const int n = left < 125 ? left : 125;
      EXPECT_EQ(modbus_read_input_registers(ctx_, 1002, n, regs), n) << modbus_strerror(errno);
      for (int i = 0; i < n; ++i) text += static_cast<char>(regs[i] >> 8), text += static_cast<char>(regs[i] & 0xFF);
    }
    return text;
  }

  TempDir dir_;
  std::unique_ptr<SocatPair> pair_;
  int fd_ = -1;
  // Declared before line_ and so destroyed after it: the meters hold a pointer to this clock.
  const metersim::Clock clock_{metersim::Clock::Mode::Fixed, metersim::ParseLocalTime("2026-06-25T12:15:30")};
  metersim::MagikaMake make_;
  std::unique_ptr<metersim::Line> line_;
  modbus_t* ctx_ = nullptr;
};

TEST_F(MagikaUnderLibmodbus, RegistersAndOldTemplate) {
  Start(metersim::MagikaMeter::kOldVersion);
  uint16_t regs[8];
  ASSERT_EQ(modbus_read_input_registers(ctx_, 15, 6, regs), 6) << modbus_strerror(errno);
  EXPECT_EQ(regs[0], 0x2606);
  EXPECT_EQ(regs[1], 0x2512);
  EXPECT_EQ(regs[2], 0x1530);
  ASSERT_EQ(modbus_read_input_registers(ctx_, 0, 4, regs), 4);
  EXPECT_EQ(regs[0], 0x0031);  // a zero byte, then "1234504"
  EXPECT_EQ(regs[3], 0x3034);
  ASSERT_EQ(modbus_read_input_registers(ctx_, 51, 1, regs), 1);
  EXPECT_EQ(regs[0], 0x4A10);
  ASSERT_EQ(modbus_read_input_registers(ctx_, 100, 2, regs), 2);  // Q1 = 5 + 12 * 0.25 = 8.0
  EXPECT_EQ(regs[0], 0x4100);
  EXPECT_EQ(regs[1], 0x0000);
  EXPECT_EQ(Offered(5), metersim::MagikaMeter::Template(true, false));
  // The wrong slave gets no answer; an address past the map an exception.
  EXPECT_EQ(modbus_read_input_registers(ctx_, 1190, 20, regs), -1);
  modbus_set_slave(ctx_, 5);
  // This read has to run into its timeout, so 0.3 seconds replace the two set by Start.
  modbus_set_response_timeout(ctx_, 0, 300000);
  EXPECT_EQ(modbus_read_input_registers(ctx_, 15, 6, regs), -1);
}

TEST_F(MagikaUnderLibmodbus, SearchAndRecordsOfTheNewTemplate) {
  // Version 0 stands for the default, which has the new template.
  Start(0);
  const std::string tmpl = Offered(30);
  EXPECT_EQ(tmpl.size(), 540u);
  EXPECT_EQ(tmpl.substr(0, 9), "0Day 0Mon");
  EXPECT_EQ(tmpl.substr(512, 2), "  ");  // the padding: exchanged bytes of spaces
  // Search 10:00 on 25 June 2026: the hourly record of 10:00 is the third newest.
  ASSERT_EQ(modbus_write_register(ctx_, 1000, 6), 1);
  // The record offered just before was never read, so it leaves the cursor alone, and this
  // selector discards it.
  ASSERT_EQ(modbus_write_register(ctx_, 1000, 31), 1);
  // Day and month, then year and hour, one byte each: 0x1906 and 0x1A0A.
  uint16_t date[2] = {25 << 8 | 6, 26 << 8 | 10};
  ASSERT_EQ(modbus_write_registers(ctx_, 1002, 2, date), 2) << modbus_strerror(errno);
  std::vector<uint16_t> states;
  for (int i = 0; i < 3; ++i) {
    uint16_t s = 0;
    ASSERT_EQ(modbus_read_input_registers(ctx_, 1001, 1, &s), 1);
    states.push_back(s);
  }
  EXPECT_EQ(states, (std::vector<uint16_t>{1, 1, 2}));
  // The search left the cursor on 10:00; reading that record moves it on, so the second call gets
  // the older 09:00.
  const std::string r10 = Offered(6), r9 = Offered(6);
  ASSERT_GE(r10.size(), 4u);
  EXPECT_EQ(r10.substr(0, 4), std::string("\x19\x06\x1A\x0A", 4));
  EXPECT_EQ(r9.substr(0, 4), std::string("\x19\x06\x1A\x09", 4));
  // A date before every record: not found.
  ASSERT_EQ(modbus_write_register(ctx_, 1000, 31), 1);
  // 01:00 on the same day lies before 07:00, the oldest record kept.
  date[1] = 26 << 8 | 1;
  ASSERT_EQ(modbus_write_registers(ctx_, 1002, 2, date), 2);
  uint16_t s = 0;
  // The first two polls answer 1 here too, so only the third value counts.
  for (int i = 0; i < 3; ++i) modbus_read_input_registers(ctx_, 1001, 1, &s);
  EXPECT_EQ(s, 3);
}

}  // namespace
