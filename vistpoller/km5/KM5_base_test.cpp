// The KM-5 bus wrapper: the outside data service's pause file, the drivers on one port,
// the line speed.
#include "vistpoller/km5/KM5_base.h"

#include <gtest/gtest.h>

#include "tests/support/test_pty.h"
#include "vistpoller/ConfigFetch.h"
#include "vistpoller/km5/test_km5.h"

namespace {

using km5test::Km5Test;

class BusTest : public Km5Test {
 protected:
  std::string pauseFile() { return dir.path() + "/tmp/extds_pause"; }
  bool paused() { return std::ifstream(pauseFile()).good(); }
};

TEST_F(BusTest, PauseFileFollowsTheArchiveHealth) {
  KM5_base bus({"a", "b", "c"}, false, false);
  ASSERT_EQ(bus.drivers.size(), 3u);
  EXPECT_EQ(bus.getUUID(), "a");
  EXPECT_EQ(bus.drivers[2]->getUUID(), "c");
  bus.drivers[1]->subsystem_count = 1;
  bus.drivers[1]->archives_ok[0] = false;
  // A pass in the first hour of three after a pass that left the archives behind.
  clock = 10800 * 160000 + 600;
  bus.pollPass();
  EXPECT_EQ(base::read_regular_file(pauseFile(), 100), "7200");
  EXPECT_FALSE(bus.loop.allArchivesOk);
  // Outside that hour the file is left as it is.
  ::unlink(pauseFile().c_str());
  clock = 10800 * 160000 + 3600;
  bus.pollPass();
  EXPECT_FALSE(paused());
  // Once all are up to date the next pass removes it, whatever the hour.
  base::write_file_atomically(pauseFile(), "7200", 0644);
  bus.drivers[1]->archives_ok[0] = true;
  bus.pollPass();
  EXPECT_TRUE(bus.loop.allArchivesOk);
  EXPECT_TRUE(paused());
  bus.pollPass();
  EXPECT_FALSE(paused());
}

TEST_F(BusTest, LineSpeed) {
  // The speed of the configuration ("port_params"."speed", 0 when missing) through the
  // fetch's fields to the line.
  const struct {
    unsigned configured;
    unsigned baud;
  } configured[] = {
      {1200, 1200},   {2400, 2400},   {4800, 4800},  {9600, 9600},   {19200, 19200},  {38400, 38400},
      {57600, 57600}, {115200, 115200},
      {0, 2400},  // none: code 1
      {300, 2400}, {12345, 2400}, {230400, 2400},  // outside 1200..115200: code 1
  };
  for (const auto& c : configured) {
    KM5_base bus({"a"}, false, false);
    MeterSettings s;
    s.portSpeed = c.configured;
    applySettings(s, bus);
    EXPECT_EQ(km5LineBaud(bus.tc_speed, bus.tc_baud), c.baud) << c.configured;
  }
  // A speed code alone (the configuration never fetched: -1).
  const struct {
    int code;
    unsigned baud;
  } codes[] = {{0, 9600}, {1, 2400}, {2, 4800}, {3, 9600}, {4, 19200}, {5, 38400}, {6, 57600}, {7, 115200},
               {8, 9600}, {-1, 9600}};
  for (const auto& c : codes) EXPECT_EQ(km5LineBaud(0, c.code), c.baud) << c.code;

  // The line itself: no speed configured opens 2400 baud, 8 data bits, no parity.
  PtyPair line;
  KM5_base bus({"a"}, false, false);
  MeterSettings none;
  none.portName = line.slave_path;
  applySettings(none, bus);
  bus.open_tty();
  ASSERT_EQ(bus.ttyResult, 0) << bus.lineError;
  ASSERT_GE(bus.tty_fd, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(line.slave_keep, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  EXPECT_EQ(t.c_cc[VTIME], 6);
  ::close(bus.tty_fd);
}

TEST_F(BusTest, FactoryFlags) {
  std::unique_ptr<KM5_base> att(createKM5_base({"a"}, false, true));
  EXPECT_TRUE(att->drivers[0]->isATT_mustbe);
  EXPECT_FALSE(att->drivers[0]->km56i);
  std::unique_ptr<KM5_base> six(createKM5_base({"a", "b"}, true, false));
  EXPECT_TRUE(six->drivers[1]->km56i);
  EXPECT_EQ(six->count, 2);
  std::unique_ptr<KM5_base> none(createKM5_base({}, false, false));
  EXPECT_EQ(none->getUUID(), "");
}

}  // namespace
