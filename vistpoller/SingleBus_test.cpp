// Single-bus mode in one process: the manufacturer table, the line set per meter, and the
// pass (who runs when, the pause file, the pause between passes) with the daemon's clock.
#include "vistpoller/SingleBus.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5.h"

namespace {

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syspaths::set_root(dir.path());
    base::make_dirs(dir.path() + "/tmp");
    vist::setClock([this] { return clock; });
    vist::setSleeper([this](unsigned s) {
      slept += s;
      clock += s;
    });
  }
  void TearDown() override {
    syspaths::set_root("");
    vist::setClock(nullptr);
    vist::setSleeper(nullptr);
  }
  TempDir dir;
  int64_t clock = 10800 * 160000 + 600;  // the first hour of three
  unsigned slept = 0;
};

TEST_F(BusTest, ManufacturerTable) {
  struct Case {
    const char* manufacturer;
    bool driver;
    bool km56i;
  } cases[] = {
      {"km-5-6i", true, true}, {"km-5", true, false}, {"km-5x", true, false}, {"KM-5", false, false},
      {"vis-t", false, false}, {"vis-t-modbus", false, false}, {"sa-94-2m", false, false}, {"km5", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<HCDBaseDriver> d(createBusDriver(c.manufacturer, "m"));
    ASSERT_EQ(d != nullptr, c.driver) << c.manufacturer;
    if (!d) continue;
    KM5* km5 = dynamic_cast<KM5*>(d.get());
    ASSERT_NE(km5, nullptr);
    EXPECT_EQ(km5->km56i, c.km56i) << c.manufacturer;
    EXPECT_FALSE(km5->isATT_mustbe);
    EXPECT_EQ(km5->getUUID(), "m");
  }
}

TEST_F(BusTest, LineIsSetForEachMeter) {
  int master = -1, slave = -1;
  char name[64];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  SingleBus bus;
  BusConfig even;
  even.portName = name;
  even.speed = 3;
  even.baud = 9600;
  even.parity = 1;
  BusConfig none;
  none.portName = "/dev/none-such-port";
  none.speed = 1;
  none.baud = 2400;
  none.parity = 2;
  struct termios t;
  ASSERT_TRUE(bus.configurePort(even));
  ASSERT_EQ(tcgetattr(bus.tty_fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  // A pseudo-terminal does not keep the parity-enable flag; the odd flag it keeps.
  EXPECT_FALSE(t.c_cflag & PARODD);
  EXPECT_EQ(t.c_cc[VTIME], 6);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  const int fd = bus.tty_fd;
  // The second meter's other port name is not opened: the line stays the first one's.
  ASSERT_TRUE(bus.configurePort(none));
  EXPECT_EQ(bus.tty_fd, fd);
  ASSERT_EQ(tcgetattr(bus.tty_fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_TRUE(t.c_cflag & PARODD);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  ::close(bus.tty_fd);
  ::close(master);
  ::close(slave);
  SingleBus closed;
  EXPECT_FALSE(closed.configurePort(none));
  BusConfig unknown;
  unknown.speed = 9;
  EXPECT_EQ(busLineBaud(unknown), 9600u);
  unknown.speed = 1;
  EXPECT_EQ(busLineBaud(unknown), 2400u);
  unknown.baud = 1200;
  EXPECT_EQ(busLineBaud(unknown), 1200u);
}

// A meter driver that counts what the pass asks of it.
class CountingDriver : public HCDBaseDriver {
 public:
  std::string getDriverType() override { return "COUNT"; }
  void run_main() override { ++runs; }
  bool needDescription() override { return describe && !described; }
  void getDescription() override {
    ++descriptions;
    described = descriptions >= describeAfter;
  }
  bool is_all_archives_ok() override { return archivesOk; }
  int runs = 0, descriptions = 0, describeAfter = 1;
  bool describe = false, described = false, archivesOk = true;
};

TEST_F(BusTest, PassPollsEachMeterWhenDueAndSleeps) {
  SingleBus bus;
  auto* plain = new CountingDriver;
  plain->setUUID("p");
  auto* described = new CountingDriver;
  described->setUUID("d");
  described->describe = true;
  described->describeAfter = 2;
  described->archivesOk = false;
  BusConfig a, b;
  a.uuid = "p";
  b.uuid = "d";
  b.serial = 77;
  b.subsystemCount = 2;
  b.systemTypes[1] = "gvs";
  bus.addDriver(std::unique_ptr<HCDBaseDriver>(plain), a);
  bus.addDriver(std::unique_ptr<HCDBaseDriver>(described), b);
  EXPECT_EQ(described->tc_sernum, 77u);
  EXPECT_EQ(described->subsystem_count, 2);
  EXPECT_EQ(described->systemTypes[1], "gvs");

  bus.runPass();
  EXPECT_EQ(plain->runs, 1);
  EXPECT_EQ(described->descriptions, 1);
  EXPECT_EQ(described->runs, 0) << "not polled before its description was read";
  EXPECT_EQ(base::read_regular_file(dir.path() + "/tmp/extds_pause", 100), "7200");
  // Within the poll period nobody runs; the pass still ends.
  clock += 100;
  bus.runPass();
  EXPECT_EQ(plain->runs, 1);
  EXPECT_EQ(described->descriptions, 1);
  // Due again: the description is read, then the meter is polled.
  clock += 360;
  bus.runPass();
  EXPECT_EQ(plain->runs, 2);
  EXPECT_EQ(described->descriptions, 2);
  EXPECT_EQ(described->runs, 1);
  // A force-update file makes a meter due at once.
  base::write_file_atomically(dir.path() + "/tmp/hmd_force_update_p", "", 0644);
  bus.runPass();
  EXPECT_EQ(plain->runs, 3);
  EXPECT_EQ(described->runs, 1);
  // Everything up to date: the next pass removes the pause file.
  described->archivesOk = true;
  bus.runPass();
  EXPECT_TRUE(bus.all_ok);
  bus.runPass();
  EXPECT_FALSE(std::ifstream(dir.path() + "/tmp/extds_pause").good());
}

TEST_F(BusTest, KM5OnTheBusWithoutAPortPollsNothing) {
  SingleBus bus;
  BusConfig k;
  k.uuid = "k";
  k.serial = 5;
  k.subsystemCount = 1;
  k.portName = "/dev/none-such-port";
  bus.addDriver(std::unique_ptr<HCDBaseDriver>(createBusDriver("km-5", "k")), k);
  bus.runPass();
  EXPECT_LE(bus.tty_fd, 0);
  auto* km5 = dynamic_cast<KM5*>(bus.drivers[0].get());
  ASSERT_NE(km5, nullptr);
  EXPECT_EQ(km5->tc_sernum, 5u);
  EXPECT_TRUE(km5->needDescription());
  EXPECT_EQ(km5->lastRunTime, 0) << "the clock query failed: no pass";
}

}  // namespace
