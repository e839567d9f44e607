/*
 * Checks the termios built from the settings without any device, then drives a real SerialPort
 * over a pseudo-terminal pair. The fixture keeps the master end as the peer and gives the slave's
 * name to the port, so each test writes bytes on one side and checks what the port returns or
 * throws.
 */
#include "devices/serial_port.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>

namespace devices {
namespace {

TEST(MakeTermios, DefaultsAreSevenBitsEvenParityRaw) {
  SerialSettings s;  // 9600 7E1
  struct termios t = make_termios(s);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
  EXPECT_TRUE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & PARODD);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
}

TEST(MakeTermios, SizesParitiesAndRatesAcceptedOrRefused) {
  struct Case {
    long baud;
    int size;
    const char* parity;
    bool ok;
    tcflag_t csize;
    bool parenb, parodd;
  } cases[] = {
      {19200, 8, "N", true, CS8, false, false}, {2400, 5, "O", true, CS5, true, true},
      {115200, 6, "E", true, CS6, true, false}, {9600, 9, "N", false, 0, false, false},
      {9600, 4, "N", false, 0, false, false},   {9600, 8, "M", false, 0, false, false},
      {9600, 8, "e", false, 0, false, false},   {9601, 8, "N", false, 0, false, false},
  };
  // Refused rows leave the loop early, so their flag columns are not compared. The lower-case "e"
  // row pins that parity letters are case-sensitive.
  for (const Case& c : cases) {
    SerialSettings s;
    s.baudrate = c.baud;
    s.bytesize = c.size;
    s.parity = c.parity;
    if (!c.ok) {
      EXPECT_THROW(make_termios(s), SerialIOError) << c.baud << c.size << c.parity;
      continue;
    }
    struct termios t = make_termios(s);
    EXPECT_EQ(t.c_cflag & CSIZE, c.csize);
    EXPECT_EQ(bool(t.c_cflag & PARENB), c.parenb);
    EXPECT_EQ(bool(t.c_cflag & PARODD), c.parodd);
  }
}

// The port's own time-outs and bounds, on an openpty pair whose master the test drives.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256];
    ASSERT_EQ(openpty(&master_, &keep_, name, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(master_, &t);
    // Raw mode keeps the terminal layer from altering or echoing the bytes of the test.
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    settings_.device = name;
    settings_.bytesize = 8;
    settings_.parity = "N";
    // Short, because the tests that wait for silence or a missing byte sit through it in full.
    settings_.timeout = 0.2;
  }
  void TearDown() override {
    close(master_);
    close(keep_);
  }
  void peer_writes(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), ssize_t(s.size())); }
  int master_ = -1, keep_ = -1;
  SerialSettings settings_;
};

TEST_F(SerialPortTest, ReadStopsAtCountOrTimeOut) {
  // The port is opened before the peer writes, since the constructor flushes whatever is already
  // queued.
  SerialPort port(settings_);
  peer_writes("abcdef");
  EXPECT_EQ(port.read(4), "abcd");
  EXPECT_EQ(port.read(10), "ef");  // time-out with what arrived
  EXPECT_EQ(port.read(3), "");
}

TEST_F(SerialPortTest, ReadUntilSilenceIsBoundedInBytes) {
  SerialPort port(settings_);
  peer_writes("reply\r\n");
  EXPECT_EQ(port.read_until_silence(4096, 5), "reply\r\n");
  // 100 bytes against a bound of 64 fail on the byte count, long before the 5 second limit
  // matters.
  peer_writes(std::string(100, 'x'));
  EXPECT_THROW(port.read_until_silence(64, 5), ReplyOverrun);
}

TEST_F(SerialPortTest, DiscardInputDropsWhatWasWaiting) {
  SerialPort port(settings_);
  peer_writes("stale");
  // Gives "stale" time to reach the input queue; a byte arriving after the flush would be read
  // along with "new".
  usleep(50 * 1000);
  port.discard_input();
  peer_writes("new");
  EXPECT_EQ(port.read(10), "new");
}

TEST_F(SerialPortTest, OpeningAMissingDeviceIsAnInputOutputError) {
  settings_.device = "/nonexistent/tty";
  // Braces make this a temporary; with parentheses the statement would declare a variable named
  // settings_.
  EXPECT_THROW(SerialPort{settings_}, SerialIOError);
}

}  // namespace
}  // namespace devices
