/*
 * Exercises the base driver on a clock, a folder and a terminal that the tests control. The
 * fixture moves the root to a temporary folder, where the force-update files are created, and
 * feeds vist::now from a member that tests advance by hand, so poll periods pass without waiting.
 * The table tests keep one driver through all their steps, so each step builds on the run time
 * left by the one before.
 */
#include "vistpoller/HCDBaseDriver.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/VistClock.h"

namespace {

class TestDriver : public HCDBaseDriver {
 public:
  std::string getDriverType() override { return "TEST"; }
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syspaths::set_root(dir.path());
    base::make_dirs(dir.path() + "/tmp");
    // The clock is read through the fixture at each call, so changing the member is enough to move
    // time. The hook refers to this object and has to be removed in TearDown.
    vist::setClock([this] { return clock; });
    driver.setUUID("m");
  }
  void TearDown() override {
    syspaths::set_root("");
    vist::setClock(nullptr);
    vist::setSleeper(nullptr);
  }
  std::string forceFile() { return dir.path() + "/tmp/hmd_force_update_m"; }
  TempDir dir;
  // Far above the initial lastRunTime of 0, so a new driver is already past its period.
  int64_t clock = 1489500000;
  TestDriver driver;
};

TEST_F(DriverTest, ConstructionValues) {
  // A separate object, because SetUp has already changed the UUID of the fixture's driver.
  TestDriver d;
  EXPECT_EQ(d.getUUID(), "na");
  EXPECT_EQ(d.tty_fd, -1);
  EXPECT_EQ(d.tc_sernum, 0xFFFFFFFFu);
  EXPECT_EQ(d.tc_baud, -1);
  EXPECT_EQ(d.tc_parity, -1);
  EXPECT_FALSE(d.pauseFlag);
  EXPECT_EQ(d.subsystem_count, 0);
  EXPECT_EQ(d.getDisplayName(), "NO_DRIVER_NAME");
  EXPECT_TRUE(d.isOffline());
  EXPECT_TRUE(d.is_all_archives_ok());
  EXPECT_FALSE(d.needDescription());
  EXPECT_EQ(d.getPollPeriod(), 360);
  for (const std::string& t : d.systemTypes) EXPECT_EQ(t, "");
}

TEST_F(DriverTest, IsTimeToRunWithForceUpdateFiles) {
  struct Step {
    // Seconds since the previous step, not since the start. The forced run comes at 200, so 559 is
    // one second short of the period and 560 is due. The file made at 560 is not looked at then;
    // the call at 561 takes it, and 961 is due again after 400.
    int64_t advance;
    bool forceFile;
    bool due;
    bool fileLeft;
  } steps[] = {
      {0, false, true, false},    // new driver: due at once
      {100, false, false, false},  // within the period
      {100, true, true, false},    // force update consumed, period restarts
      {0, false, false, false},
      {359, false, false, false},  // 359 s after the forced run
      {1, true, true, true},       // 360 s: due by the period, the file stays
      {1, false, true, false},     // ... and is consumed by the next call
      {400, false, true, false},
  };
  int i = 0;
  for (const Step& s : steps) {
    clock += s.advance;
    if (s.forceFile) write_file(forceFile(), "");
    EXPECT_EQ(driver.isTimeToRun(), s.due) << "step " << i;
    EXPECT_EQ(path_exists(forceFile()), s.fileLeft) << "step " << i;
    ++i;
  }
}

// The poll period by a board clock that is set: forward makes the poll due at once, back past
// the last run too (the period is over), back by less than the time since the last run
// leaves the rest of the period.
TEST_F(DriverTest, IsTimeToRunWhenTheBoardClockIsSet) {
  const int64_t kDay = 86400;
  struct Step {
    const char* name;
    // Added to the clock, negative when it is set back. The run at 360 leads to one three days
    // later; the jump back lands at 370, before that run, and is due. From there 729 is within the
    // period, 329 lies before the run at 370 and is due, and 689 completes 360 seconds from it.
    int64_t advance;
    bool due;
  } steps[] = {
      {"new driver: due at once", 0, true},
      {"within the period", 200, false},
      {"set back by less than the time since the run", -100, false},
      {"the rest of the period passed (equal)", 260, true},
      {"clock forward by days", 3 * kDay, true},
      {"within the period", 10, false},
      {"set back by days", -3 * kDay, true},
      {"within the period of that run", 359, false},
      {"set back by less than the period, past the run", -400, true},
      {"at the run itself (no time since it)", 0, false},
      {"the period from there", 360, true},
  };
  for (const Step& s : steps) {
    clock += s.advance;
    EXPECT_EQ(driver.isTimeToRun(), s.due) << s.name;
  }
}

TEST_F(DriverTest, CheckForceUpdateByKind) {
  write_file(dir.path() + "/tmp/hmd_force_update_archives_m", "");
  // Each kind looks for its own file name, so the archives file is neither seen nor removed by
  // kind 0.
  EXPECT_FALSE(driver.checkForceUpdate(0));
  EXPECT_TRUE(driver.checkForceUpdate(1));
  EXPECT_FALSE(path_exists(dir.path() + "/tmp/hmd_force_update_archives_m"));
  write_file(forceFile(), "");
  // An unknown kind answers false without touching the file, which the next kind 0 call still
  // finds.
  EXPECT_FALSE(driver.checkForceUpdate(2));
  EXPECT_TRUE(path_exists(forceFile()));
  EXPECT_TRUE(driver.checkForceUpdate(0));
  EXPECT_FALSE(driver.checkForceUpdate(0));
}

TEST_F(DriverTest, MatchSerialRemembersTheFirst) {
  EXPECT_TRUE(driver.matchSerial(5));
  EXPECT_TRUE(driver.matchSerial(5));
  EXPECT_FALSE(driver.matchSerial(6));
}

TEST_F(DriverTest, SetSystemTypeIgnoresIndexesPastFive) {
  driver.setSystemType(5, "heat");
  driver.setSystemType(6, "cold");
  EXPECT_EQ(driver.systemTypes[5], "heat");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(driver.systemTypes[i], "");
}

TEST_F(DriverTest, TransfersUseThePortAndTheirPauseFlag) {
  PtyPair pty;
  driver.setTtyFd(open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY));
  struct termios t;
  tcgetattr(driver.tty_fd, &t);
  // Raw mode keeps the terminal from echoing or altering the bytes.
  cfmakeraw(&t);
  t.c_cc[VTIME] = 2;
  // With VMIN 0 and VTIME 2 a read returns after at most 0.2 seconds without data instead of
  // blocking.
  t.c_cc[VMIN] = 0;
  tcsetattr(driver.tty_fd, TCSANOW, &t);
  write_file(dir.path() + "/tmp/pause_hmd", "");
  int sleeps = 0;
  // Stands in for real sleeping and removes the pause file at the second call. That ends the wait
  // after exactly two sleeps; if the file stayed, the paused exchange would go on waiting.
  vist::setSleeper([&](unsigned) {
    if (++sleeps == 2) unlink((dir.path() + "/tmp/pause_hmd").c_str());
  });
  const uint8_t req[] = {0x42};
  ExchangeReply reply;
  // The test has one thread, so the reply is queued before the request goes out.
  pty.send({7});
  EXPECT_EQ(driver.transfer(1, req, reply, 8, false), 1);  // flag 0: no wait
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(reply.length, 1);
  // The pause file was there during the first exchange too, but its argument was false.
  // transferChunked has no such argument and follows this member.
  driver.pauseFlag = true;
  pty.send({8, 9});
  EXPECT_EQ(driver.transferChunked(1, req, reply, 8), 1);  // the driver's own flag
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(reply.length, 2);
  // One request byte from each exchange: the pause delayed the second but did not drop it.
  EXPECT_EQ(pty.receive(2), (std::vector<unsigned char>{0x42, 0x42}));
  close(driver.tty_fd);
}

}  // namespace
