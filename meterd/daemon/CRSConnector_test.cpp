/*
 * Runs the raw port on a pseudo-terminal whose far end plays the meter, and checks bytes, return
 * values and the termios state of the line. A second descriptor on the same terminal, slave_keep,
 * shows what the connector has set, since line settings belong to the terminal and not to a
 * descriptor. The remaining tests cover the settings table without a device, ports that must stay
 * closed, the choice of connector and the LED file.
 */
#include "meterd/daemon/CRSConnector.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "meterd/daemon/cmodbusconnector.h"
#include "common/syspaths.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"

namespace {

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override { syspaths::set_root(tmp_.path()); }
  // The name is written last, so every connector built from these settings opens the test
  // terminal, whatever `extra` holds.
  std::map<std::string, std::string> settings(std::map<std::string, std::string> extra = {}) {
    extra["name"] = pty_.slave_path;
    return extra;
  }
  TempDir tmp_;
  PtyPair pty_;
};

TEST_F(SerialTest, WritesAndReadsOverTheLine) {
  CRSConnector c(settings(), 500);
  unsigned char req[3] = {1, 2, 3};
  EXPECT_EQ(c.WriteBuffer(req, 3, true), 3);
  EXPECT_EQ(pty_.receive(3), (std::vector<unsigned char>{1, 2, 3}));
  pty_.send({9, 8});
  unsigned char buf[16];
  // Sixteen bytes are asked for and two returned: ReadBuffer hands over what is there and doesn't
  // wait for the buffer to fill.
  EXPECT_EQ(c.ReadBuffer(buf, sizeof buf, true), 2);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(c.ReadBuffer(buf, sizeof buf, false), -1);  // time-out
}

TEST_F(SerialTest, CycleReadJoinsChunksAndReportsShortAnswers) {
  CRSConnector c(settings(), 500);
  // Three pairs with 50 ms gaps force the reader to join chunks. Each gap is well below the 500 ms
  // port time-out, which the call selects by passing 0.
  std::thread peer([&] {
    for (int i = 0; i < 3; ++i) {
      pty_.send({static_cast<unsigned char>(i), static_cast<unsigned char>(i)});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  unsigned char buf[6];
  EXPECT_EQ(c.ReadBufferCycle(buf, 6, true, 0), 6);
  peer.join();
  // The last byte comes from the third pair, so the chunks were stored one after another and not
  // over each other.
  EXPECT_EQ(buf[5], 2);

  pty_.send({1, 2, 3});
  unsigned char ten[10];
  EXPECT_EQ(c.ReadBufferCycle(ten, 10, false, 200), 3);  // time-out after 3 of 10
  EXPECT_EQ(c.ReadBufferCycle(ten, 10, false, 100), -1);  // nothing at all
}

// The same 64-byte frame is read with room for 68, and four more bytes follow 300 ms later. Type 1
// stops at 8 * 8 = 64 bytes; type 0 knows no frame length and waits for the rest.
TEST_F(SerialTest, BlockFramesEndEarlyOnlyWithProtocolTypeOne) {
  for (int type : {1, 0}) {
    SCOPED_TRACE(type);
    CRSConnector c(settings(), 500);
    c.setProtoType(type);
    std::vector<unsigned char> frame(64, 0xAA);
    frame[4] = 8;  // eight blocks of eight bytes
    pty_.send(frame);
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pty_.send({1, 2, 3, 4});
    });
    unsigned char buf[68];
    EXPECT_EQ(c.ReadBufferCycle(buf, 68, false, 2000), type == 1 ? 64 : 68);
    // Joined before the next read, so the late bytes have been sent by then. They are still unread
    // after type 1, giving 4, and already consumed with type 0, giving -1.
    late.join();
    unsigned char rest[8];
    EXPECT_EQ(c.ReadBufferCycle(rest, 8, false, 100), type == 1 ? 4 : -1);
  }
}

TEST(SerialLine, SettingsFollowTheTable) {
  struct Case {
    std::map<std::string, std::string> s;
    speed_t speed;
    tcflag_t size, parity, stop;
  } cases[] = {
      {{}, B9600, CS8, 0, 0},
      {{{"speed", "19200"}, {"data", "7"}, {"parity", "O"}, {"stop", "2"}}, B19200, CS7, PARENB | PARODD, CSTOPB},
      {{{"speed", "115200"}, {"data", "9"}, {"parity", "N"}, {"stop", "1.5"}}, B115200, CS8, 0, 0},
      {{{"speed", "4000000"}, {"data", "5"}, {"parity", "E"}, {"timeout", "3000"}}, B4000000, CS5, PARENB, 0},
      {{{"speed", "1200"}, {"data", "6"}, {"parity", "e"}}, B1200, CS6, 0, 0},
  };
  // The first case gives the defaults, 9600 baud, 8 bits, no parity, one stop bit. The others mix
  // valid values with ones that fall back: data "9", stop "1.5" and lower-case parity "e".
  for (const Case& k : cases) {
    struct termios t;
    ASSERT_TRUE(CRSConnector::LineSettings(k.s, CRSConnector::kPortTimeoutMs, &t));
    EXPECT_EQ(cfgetospeed(&t), k.speed);
    EXPECT_EQ(cfgetispeed(&t), k.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, k.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), k.parity);
    EXPECT_EQ(t.c_cflag & CSTOPB, k.stop);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag, 0u);  // raw: no echo, no canonical input, no signals
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    // 100 tenths of a second come from kPortTimeoutMs, 10000 / 100.
    EXPECT_EQ(t.c_cc[VTIME], 100);  // the configured "timeout" is not used
    EXPECT_EQ(t.c_cc[VMIN], 0);
  }
  // A missing speed means 9600, but one that is present must be a whole number from the table: an
  // empty string and "9600x" are both refused.
  struct termios t;
  // "0" would hang the line up.
  for (const char* bad : {"14400", "fast", "", "9600x", "0"})
    EXPECT_FALSE(CRSConnector::LineSettings({{"speed", bad}}, 10000, &t)) << bad;
}

TEST_F(SerialTest, OpenAppliesSpeedAndStopBitsToTheLine) {
  CRSConnector c(settings({{"speed", "19200"}, {"stop", "2"}}), CRSConnector::kPortTimeoutMs);
  struct termios t;
  ASSERT_EQ(tcgetattr(pty_.slave_keep, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
}

TEST_F(SerialTest, UnknownSpeedLeavesPortClosedInsteadOfHangingUp) {
  // The line is compared before and after: the speed is checked before the device is opened, so a
  // refused one must leave the terminal as it was.
  struct termios before;
  tcgetattr(pty_.slave_keep, &before);
  CRSConnector c(settings({{"speed", "14400"}}), 200);
  struct termios after;
  tcgetattr(pty_.slave_keep, &after);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  unsigned char b[1] = {0};
  EXPECT_EQ(c.WriteBuffer(b, 1, false), -1);
  EXPECT_EQ(c.ReadBuffer(b, 1, false), -1);
  EXPECT_EQ(c.ReadBufferCycle(b, 1, false, 0), -1);
  EXPECT_EQ(c.Flushes(), -1);
}

TEST_F(SerialTest, PathThatIsNotASerialDeviceIsRefused) {
  const std::string file = tmp_.path() + "/plain";
  write_file(file, "x");
  CRSConnector c({{"name", file}}, 200);
  unsigned char b[1] = {0};
  EXPECT_EQ(c.WriteBuffer(b, 1, false), -1);
  // The refused write must not have reached the file, although the path itself can be opened.
  EXPECT_EQ(read_file(file), "x");
  CRSConnector missing({{"name", tmp_.path() + "/none"}}, 200);
  EXPECT_EQ(missing.ReadBuffer(b, 1, false), -1);
  // Closing a port that never opened reports -1 and closes nothing.
  EXPECT_EQ(missing.close_device(), -1);
}

TEST_F(SerialTest, ALineThatDoesNotTakeItsSettingsIsClosed) {
  // /dev/null opens as a character device but takes no line settings.
  CRSConnector c({{"name", "/dev/null"}, {"speed", "9600"}}, 200);
  unsigned char b[1] = {0};
  EXPECT_EQ(c.WriteBuffer(b, 1, false), -1);
  EXPECT_EQ(c.ReadBuffer(b, 1, false), -1);
  EXPECT_EQ(c.Flushes(), -1);
  EXPECT_EQ(c.close_device(), -1);
}

TEST_F(SerialTest, DescriptorZeroIsAPort) {
  // A child process is used because descriptor 0 has to be free for the port, and closing it here
  // would take standard input from the whole test run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Standard input closed, as a launcher may leave it: the port gets descriptor 0.
    ::close(0);
    // open takes the lowest free number, so the port becomes descriptor 0 and a check such as m_fd
    // > 0 would treat it as closed.
    CRSConnector c(settings({{"speed", "4800"}}), 200);
    unsigned char req[4] = {'p', 'i', 'n', 'g'};
    // Each step has its own exit code: 2 for the write, 3 for the drain, 4 for the close. _exit
    // skips the destructors and exit handlers, which belong to the parent.
    if (c.WriteBuffer(req, 4, false) != 4) ::_exit(2);
    if (c.Drain() != 0) ::_exit(3);
    ::_exit(c.close_device() == 0 ? 0 : 4);
  }
  EXPECT_EQ(pty_.receive(4), (std::vector<unsigned char>{'p', 'i', 'n', 'g'}));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The speed set by the child is still on the terminal, which shows that descriptor 0 was
  // configured as well as written to.
  struct termios t;
  ASSERT_EQ(tcgetattr(pty_.slave_keep, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
}

TEST_F(SerialTest, FactoryPicksModbusOnlyForExactName) {
  // The protocol name is compared with its case, so "Modbus" and "MODBUS" give a connector that is
  // not a Modbus one, as an empty name does.
  for (const char* proto : {"Modbus", "", "MODBUS"}) {
    std::unique_ptr<CConnector> c(CConnector::init(settings({{"protocol", proto}}), 0));
    EXPECT_EQ(dynamic_cast<CModbusConnector*>(c.get()), nullptr) << proto;
    EXPECT_EQ(c->getProtoType(), 0);
  }
  // The second argument of init comes back as the protocol type, the value that ReadBufferCycle
  // tests.
  std::unique_ptr<CConnector> raw(CConnector::init(settings(), 1));
  EXPECT_EQ(raw->getProtoType(), 1);
  std::unique_ptr<CConnector> m(CConnector::init(settings({{"protocol", "modbus"}}), 0));
  EXPECT_NE(dynamic_cast<CModbusConnector*>(m.get()), nullptr);
}

TEST_F(SerialTest, SendLedBlinksInItsFile) {
  const std::string led = tmp_.path() + "/proc/leds/kr_red";
  // The directories must exist before the connector does, because the LED's first "0" is expected
  // in the file too.
  ASSERT_TRUE(mkdir((tmp_.path() + "/proc").c_str(), 0755) == 0 &&
              mkdir((tmp_.path() + "/proc/leds").c_str(), 0755) == 0);
  {
    // The inner block destroys the connector, and its LEDs with it, before the file is read for
    // the last time, so no state is added during the checks.
    CRSConnector c(settings(), 200);
    unsigned char b[1] = {0};
    for (int i = 0; i < 40; ++i) c.WriteBuffer(b, 1, true);  // merge into one blink
    for (int i = 0; i < 100 && read_file(led).find("10") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // "0" at start, then blinks of "1" "0", and "0" at the end.
  const std::string states = read_file(led);
  EXPECT_EQ(states.substr(0, 3), "010");
  // Forty writes in quick succession may show as two blinks at most, not as forty.
  EXPECT_LE(std::count(states.begin(), states.end(), '1'), 2);
}

}  // namespace
