// The meters' serial line: the settings as the line gets them, devices that are refused,
// a line that does not take its settings, and a line on descriptor 0.
#include "base/serial_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"

namespace {

TEST(SerialLineSettings, TermiosOfTheSettings) {
  using base::LineParity;
  const struct {
    unsigned baud;
    int bits;
    LineParity parity;
    bool twoStop, iexten;
    uint8_t tenths;
    speed_t speed;
    tcflag_t size, parityFlags, stop;
  } cases[] = {
      {9600, 8, LineParity::None, false, false, 100, B9600, CS8, 0, 0},
      {2400, 8, LineParity::Even, false, true, 6, B2400, CS8, PARENB, 0},
      {19200, 7, LineParity::Odd, true, false, 5, B19200, CS7, PARENB | PARODD, CSTOPB},
      {1200, 8, LineParity::OddFlagOnly, false, true, 9, B1200, CS8, PARODD, 0},
      {115200, 5, LineParity::None, false, false, 30, B115200, CS5, 0, 0},
      {4000000, 6, LineParity::Even, true, false, 0, B4000000, CS6, PARENB, CSTOPB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    base::LineSettings s;
    s.baud = c.baud;
    s.data_bits = c.bits;
    s.parity = c.parity;
    s.two_stop_bits = c.twoStop;
    s.extended_input = c.iexten;
    s.read_timeout_tenths = c.tenths;
    struct termios t;
    ASSERT_TRUE(base::serial_line_termios(s, &t));
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parityFlags);
    EXPECT_EQ(t.c_cflag & CSTOPB, c.stop);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | CRTSCTS), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, c.iexten ? static_cast<tcflag_t>(IEXTEN) : 0u);
    EXPECT_EQ(t.c_cc[VTIME], c.tenths);
    EXPECT_EQ(t.c_cc[VMIN], 0);
  }
  // No speed of 0 (it hangs the line up), no rate the line does not know, no 9 bits.
  for (unsigned baud : {0u, 14400u, 12345u}) {
    base::LineSettings s;
    s.baud = baud;
    struct termios t;
    EXPECT_FALSE(base::serial_line_termios(s, &t)) << baud;
  }
  for (int bits : {4, 9}) {
    base::LineSettings s;
    s.data_bits = bits;
    struct termios t;
    EXPECT_FALSE(base::serial_line_termios(s, &t)) << bits;
  }
}

TEST(SerialLineOpen, OnlyACharacterDeviceIsALine) {
  TempDir dir;
  const std::string plain = dir.path() + "/plain";
  { std::ofstream(plain) << "x"; }
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  for (const std::string& path : {plain, dir.path(), dir.path() + "/missing", dir.path() + "/fifo"}) {
    std::string error;
    EXPECT_EQ(base::open_serial_line(path, &error), -1) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  EXPECT_EQ(read_file(plain), "x");
}

TEST(SerialLineSet, APseudoTerminalTakesSpeedAndStopBits) {
  PtyPair pty;
  std::string error;
  const int fd = base::open_serial_line(pty.slave_path, &error);
  ASSERT_GE(fd, 0) << error;
  base::LineSettings s;
  s.baud = 19200;
  s.two_stop_bits = true;
  s.read_timeout_tenths = 6;
  EXPECT_TRUE(base::set_serial_line(fd, s, &error)) << error;
  struct termios t;
  ASSERT_EQ(tcgetattr(pty.slave_keep, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
  EXPECT_EQ(t.c_cc[VTIME], 6);
  // A pseudo-terminal keeps no parity bit; even parity, set again and again (a bus sets
  // the line before every meter's turn), is still a line at its speed.
  EXPECT_TRUE(base::is_pseudo_terminal(fd));
  s.parity = base::LineParity::Even;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(base::set_serial_line(fd, s, &error)) << error;
  ::close(fd);
}

TEST(SerialLineSet, ALineThatDoesNotTakeItsSettingsIsReported) {
  // A character device that is no terminal: tcsetattr fails.
  std::string error;
  const int fd = base::open_serial_line("/dev/null", &error);
  ASSERT_GE(fd, 0) << error;
  base::LineSettings s;
  EXPECT_FALSE(base::is_pseudo_terminal(fd));
  EXPECT_FALSE(base::set_serial_line(fd, s, &error));
  EXPECT_NE(error.find("9600"), std::string::npos) << error;
  ::close(fd);
  // A rate no line has is refused before the line is touched.
  PtyPair pty;
  const int tty = base::open_serial_line(pty.slave_path, &error);
  ASSERT_GE(tty, 0);
  s.baud = 14400;
  EXPECT_FALSE(base::set_serial_line(tty, s, &error));
  EXPECT_NE(error.find("14400"), std::string::npos) << error;
  ::close(tty);
}

TEST(SerialLineSet, DescriptorZeroIsALine) {
  PtyPair pty;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Standard input closed, as a launcher may leave it: the line gets descriptor 0.
    ::close(0);
    std::string error;
    const int fd = base::open_serial_line(pty.slave_path, &error);
    if (fd != 0) ::_exit(2);
    base::LineSettings s;
    s.baud = 4800;
    if (!base::set_serial_line(fd, s, &error)) ::_exit(3);
    if (::write(fd, "ping", 4) != 4) ::_exit(4);
    ::tcdrain(fd);
    ::_exit(0);
  }
  EXPECT_EQ(pty.receive(4), (std::vector<unsigned char>{'p', 'i', 'n', 'g'}));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(pty.slave_keep, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
}

}  // namespace
