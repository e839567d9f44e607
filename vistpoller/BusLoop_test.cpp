// The bus loop's waits, and the lines of the normal-mode openers: set at the make's speed,
// closed and reported when they cannot be set, and usable on descriptor 0.
#include "vistpoller/BusLoop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_pty.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5_base.h"
#include "vistpoller/sa94/SA94.h"
#include "vistpoller/vist/VIST_base.h"
#include "vistpoller/vistmodbus/VISTmodbus_base.h"

namespace {

struct EndOfLoop {};

class CountingMeter : public HCDBaseDriver {
 public:
  explicit CountingMeter(std::vector<std::string>* events) : events_(events) {}
  std::string getDriverType() override { return "COUNT"; }
  bool isTimeToRun() override { return true; }
  void run_main() override { events_->push_back("pass"); }

 private:
  std::vector<std::string>* events_;
};

class BusLoopWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    base::make_dirs(root.path("/tmp"));
    vist::setClock([] { return int64_t{1} * 3600 + 60; });
  }
  void TearDown() override {
    vist::setClock(nullptr);
    vist::setSleeper(nullptr);
  }
  // The loop's first steps, until its third wait.
  std::vector<std::string> firstSteps(bool pauseFirst) {
    std::vector<std::string> events;
    CountingMeter meter(&events);
    vist::setSleeper([&](unsigned s) {
      events.push_back("wait " + std::to_string(s));
      if (std::count(events.begin(), events.end(), "wait 5") == 3) throw EndOfLoop();
    });
    BusLoop loop("3600", 5, pauseFirst);
    EXPECT_THROW(loop.run({&meter}), EndOfLoop);
    return events;
  }
  testsupport::TempRoot root;
};

TEST_F(BusLoopWaits, OneWaitBetweenPassesBeforeOrAfterTheFirst) {
  EXPECT_EQ(firstSteps(true), (std::vector<std::string>{"wait 5", "pass", "wait 5", "pass", "wait 5"}));
  EXPECT_EQ(firstSteps(false), (std::vector<std::string>{"pass", "wait 5", "pass", "wait 5", "pass", "wait 5"}));
}

// Each normal-mode opener on a line: its descriptor, what it says went wrong.
struct Opened {
  int fd;
  std::string error;
};

Opened openWith(const std::string& kind, const std::string& dev) {
  std::unique_ptr<HCDBaseDriver> d;
  if (kind == "KM5") d.reset(createKM5_base({"u"}, false, false));
  if (kind == "VIST") d.reset(createVIST_base({"u"}));
  if (kind == "VISTmodbus") d.reset(createVISTmodbus_base({"u"}));
  if (kind == "SA94") d.reset(createSA94("u"));
  d->dev = dev;
  d->tc_speed = 9600;
  d->tc_baud = 3;
  d->tc_parity = 2;
  d->open_tty();
  return {d->tty_fd, d->lineError};
}

TEST(MeterLines, ALineThatCannotBeSetIsClosedAndReported) {
  testsupport::TempRoot root;
  for (const char* kind : {"KM5", "VIST", "VISTmodbus", "SA94"}) {
    SCOPED_TRACE(kind);
    // /dev/null opens as a character device but takes no line settings.
    const Opened null = openWith(kind, "/dev/null");
    EXPECT_EQ(null.fd, -1);
    EXPECT_NE(null.error.find("9600"), std::string::npos) << null.error;
    const Opened missing = openWith(kind, root.path("/dev/none"));
    EXPECT_EQ(missing.fd, -1);
    EXPECT_NE(missing.error.find("/dev/none"), std::string::npos) << missing.error;
    PtyPair line;
    const Opened ok = openWith(kind, line.slave_path);
    EXPECT_GE(ok.fd, 0);
    EXPECT_EQ(ok.error, "");
    struct termios t;
    ASSERT_EQ(tcgetattr(line.slave_keep, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    if (ok.fd >= 0) ::close(ok.fd);
  }
  // The KM-5 bus's own result: -1 for a line not set.
  KM5_base bus({"u"}, false, false);
  bus.dev = "/dev/null";
  bus.open_tty();
  EXPECT_EQ(bus.ttyResult, -1);
}

TEST(MeterLines, DescriptorZeroIsALine) {
  testsupport::TempRoot root;
  PtyPair line;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Standard input closed, as a launcher may leave it: the line gets descriptor 0.
    ::close(0);
    KM5_base bus({"u"}, false, false);
    bus.dev = line.slave_path;
    bus.tc_speed = 19200;
    bus.open_tty();
    if (bus.tty_fd != 0 || bus.ttyResult != 0) ::_exit(2);
    const uint8_t request[4] = {'p', 'i', 'n', 'g'};
    ExchangeReply reply;
    bus.transfer(4, request, reply, 8, false);
    ::_exit(0);
  }
  EXPECT_EQ(line.receive(4), (std::vector<unsigned char>{'p', 'i', 'n', 'g'}));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
