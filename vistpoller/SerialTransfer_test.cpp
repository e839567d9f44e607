/*
 * Runs both exchanges, the pause gate, the checksum and the serial-line helpers against
 * pseudo-terminals and a temporary directory. The fixture moves the system paths into that
 * directory, so LED and pause files are ordinary files that a test can write and read back.
 * PtyPair plays the meter: a test queues the reply on it first, then calls the exchange. Pauses
 * run through a replaced sleeper and take no real time.
 */
#include "vistpoller/SerialTransfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/VistClock.h"

namespace {

// Both exchanges have this signature, so one test body can loop over the two.
typedef int (*Exchange)(int, int, int, const uint8_t*, ExchangeReply&, int, bool);

// The daemon's end of a pseudo-terminal, raw, with a read time-out of 0.2 s.
int openLine(const std::string& path, int flags = O_RDWR) {
  const int fd = open(path.c_str(), flags | O_NOCTTY);
  struct termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cc[VTIME] = 2;
  // With VMIN 0 readWithin takes VTIME as its limit; otherwise a silent line would hold the
  // exchange without end.
  t.c_cc[VMIN] = 0;
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syspaths::set_root(dir.path());
    base::make_dirs(dir.path() + "/tmp");
    base::make_dirs(dir.path() + "/proc/leds");
    // The LED files have to exist beforehand, because setLed opens them without creating them.
    write_file(dir.path() + "/proc/leds/kr_red", "");
    write_file(dir.path() + "/proc/leds/lan", "");
    // Comes after the root is set: a descriptor kept from an earlier test would still lead to that
    // test's directory.
    resetLeds();
  }
  void TearDown() override {
    resetLeds();
    syspaths::set_root("");
    // The sleeper installed by PauseGate refers to local variables of that test, so it must not
    // outlive it.
    vist::setSleeper(nullptr);
  }
  TempDir dir;
};

TEST_F(TransferTest, BothExchangesOnAPty) {
  for (Exchange exchange : {&exchangeBytes, &exchangeChunks}) {
    PtyPair pty;
    const int fd = openLine(pty.slave_path);
    // The meter's reply is waiting in the line before the request goes out.
    pty.send({0x10, 0x20, 0x30});
    const uint8_t request[] = {'C', 'A', 'L', 'L'};
    ExchangeReply reply;
    EXPECT_EQ(exchange(fd, 10, 4, request, reply, 16, false), 0);
    EXPECT_EQ(pty.receive(4), std::vector<unsigned char>(request, request + 4));
    ASSERT_EQ(reply.length, 3);
    // The vector keeps the full buffer size of 16; only `length` tells that 3 bytes came.
    ASSERT_EQ(reply.bytes.size(), 16u);  // the buffer, zero past the reply
    EXPECT_EQ(std::vector<uint8_t>(reply.bytes.begin(), reply.bytes.begin() + 4),
              (std::vector<uint8_t>{0x10, 0x20, 0x30, 0}));
    close(fd);
  }
  // Each LED went on and off once per blink (one request each, the reply in one piece or more).
  EXPECT_EQ(read_file(dir.path() + "/proc/leds/kr_red"), "1010");
  // Only the start is compared. exchangeBytes blinks once for a reply, but exchangeChunks blinks
  // for each chunk, so the file may be longer than two blinks.
  EXPECT_EQ(read_file(dir.path() + "/proc/leds/lan").substr(0, 4), "1010");
}

TEST_F(TransferTest, ALongerReplyIsCutAtTheBufferSizeAndTheRestStays) {
  for (Exchange exchange : {&exchangeBytes, &exchangeChunks}) {
    PtyPair pty;
    const int fd = openLine(pty.slave_path);
    pty.send({1, 2, 3, 4, 5, 6, 7});
    const uint8_t request[] = {0x55};
    ExchangeReply reply;
    exchange(fd, 10, 1, request, reply, 4, false);
    ASSERT_EQ(reply.length, 4);
    EXPECT_EQ(reply.bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    uint8_t rest[8];
    // Of the 7 bytes sent, 4 filled the buffer, so 3 must still be waiting in the port's input.
    EXPECT_EQ(read(fd, rest, sizeof rest), 3);
    close(fd);
  }
}

TEST_F(TransferTest, NoReplyFailedWriteOrNoPortGiveAnEmptyReply) {
  const uint8_t request[] = {1, 2};
  for (Exchange exchange : {&exchangeBytes, &exchangeChunks}) {
    {
      PtyPair pty;  // silent meter
      const int fd = openLine(pty.slave_path);
      ExchangeReply reply;
      exchange(fd, 10, 2, request, reply, 8, false);
      EXPECT_EQ(reply.length, 0);
      EXPECT_TRUE(reply.bytes.empty());
      close(fd);
    }
    {
      PtyPair pty;  // the write fails: what waits in the line is not read
      // A read-only descriptor makes the write fail while reading would still work, so an
      // untouched input shows that the exchange stopped before its read loop.
      const int fd = openLine(pty.slave_path, O_RDONLY);
      pty.send({9, 9});
      ExchangeReply reply;
      exchange(fd, 10, 2, request, reply, 8, false);
      EXPECT_EQ(reply.length, 0);
      EXPECT_TRUE(reply.bytes.empty());
      uint8_t buf[4];
      EXPECT_EQ(read(fd, buf, sizeof buf), 2);
      close(fd);
    }
    for (int fd : {0, -1}) {
      ExchangeReply reply;
      exchange(fd, 10, 2, request, reply, 8, false);
      EXPECT_EQ(reply.length, 0);
      EXPECT_TRUE(reply.bytes.empty());
    }
  }
  // Only the silent meter's requests were written, one per exchange; no reply blinked.
  EXPECT_EQ(read_file(dir.path() + "/proc/leds/kr_red"), "1010");
  // The receive LED is lit only after a byte has come, so its file stays as SetUp left it.
  EXPECT_EQ(read_file(dir.path() + "/proc/leds/lan"), "");
}

TEST_F(TransferTest, PauseGate) {
  const std::string hmd = dir.path() + "/tmp/pause_hmd";
  const std::string all = dir.path() + "/tmp/pause_hmd_all";
  struct Case {
    bool hmd, all, flag;
    int hmdSteps, allSteps;  // sleeps after which each file goes away
    // Shows that the gate does not return to the first file once it has passed it.
    bool hmdComesBack;       // put back while the gate waits for the other file
    int expectedSleeps;
  } cases[] = {
      {true, false, true, 3, 0, false, 3},
      {true, false, false, 3, 0, false, 0},
      {false, true, false, 0, 2, false, 2},
      {false, true, true, 0, 2, false, 2},
      {true, true, true, 2, 5, true, 5},
  };
  for (const Case& c : cases) {
    if (c.hmd) write_file(hmd, "");
    if (c.all) write_file(all, "");
    int sleeps = 0;
    std::vector<unsigned> steps;
    // Stands in for the real sleep and changes the files between two looks of the gate, as outside
    // programs would.
    vist::setSleeper([&](unsigned s) {
      steps.push_back(s);
      ++sleeps;
      // The count is at least 1 here, so a step number of 0 never matches and its file is left
      // alone.
      if (sleeps == c.hmdSteps) unlink(hmd.c_str());
      // In the last case pause_hmd goes after sleep 2, returns at sleep 3 while the gate waits for
      // pause_hmd_all, and that file goes at sleep 5. The gate then opens with pause_hmd present,
      // after 5 sleeps in all.
      if (c.hmdComesBack && sleeps == c.hmdSteps + 1) write_file(hmd, "");
      if (sleeps == c.allSteps) unlink(all.c_str());
    });
    waitWhilePaused(c.flag);
    EXPECT_EQ(sleeps, c.expectedSleeps);
    for (unsigned s : steps) EXPECT_EQ(s, 10u);
    // A case can end with its file still there, as when the flag is off and nothing slept; left
    // behind, it would hold up the next case.
    unlink(hmd.c_str());
    unlink(all.c_str());
  }
}

TEST(Checksum8, SumModulo256) {
  struct Case {
    std::vector<uint8_t> bytes;
    // The cases cover no bytes at all, a carry out of 8 bits (0x101 becomes 1), a plain sum, and
    // 256 ones, which wrap round to exactly 0.
    uint8_t sum;
  } cases[] = {{{}, 0}, {{0xFF, 0x02}, 1}, {{1, 2, 3}, 6}, {std::vector<uint8_t>(256, 1), 0}};
  for (const Case& c : cases) EXPECT_EQ(checksum8(c.bytes.data(), c.bytes.size()), c.sum);
}

TEST(SerialLine, OnlyCharacterDevicesOpen) {
  PtyPair pty;
  const int fd = openSerialPort(pty.slave_path);
  EXPECT_GT(fd, 0);
  close(fd);
  TempDir dir;
  write_file(dir.path() + "/plain", "");
  // A regular file can be opened for reading and writing, so here it is the device check that
  // refuses it.
  EXPECT_EQ(openSerialPort(dir.path() + "/plain"), -1);
  EXPECT_EQ(openSerialPort(dir.path()), -1);
  EXPECT_EQ(openSerialPort(dir.path() + "/missing"), -1);
}

TEST(SerialLine, EveryConfiguredSpeedOpens) {
  const std::map<unsigned, speed_t> speeds = {{1200, B1200},   {2400, B2400},   {4800, B4800},
                                              {9600, B9600},   {19200, B19200}, {38400, B38400},
                                              {57600, B57600}, {115200, B115200}};
  for (const auto& s : speeds) {
    // B0 is no speed of the table, so the comparison below fails if `out` was not written.
    speed_t out = B0;
    EXPECT_TRUE(termiosSpeed(s.first, &out));
    EXPECT_EQ(out, s.second);
  }
  speed_t out;
  EXPECT_FALSE(termiosSpeed(300, &out));
  EXPECT_EQ(baudOfSpeedCode(0), 1200u);
  EXPECT_EQ(baudOfSpeedCode(5), 38400u);
  EXPECT_EQ(baudOfSpeedCode(7), 115200u);
  // The codes -1 and 8 lie just outside the table's 0 to 7 on either side.
  EXPECT_EQ(baudOfSpeedCode(-1), 0u);
  EXPECT_EQ(baudOfSpeedCode(8), 0u);
  EXPECT_EQ(speedCodeOfBaud(1200), 0);
  EXPECT_EQ(speedCodeOfBaud(57600), 6);
  EXPECT_EQ(speedCodeOfBaud(300), -1);
}

}  // namespace
