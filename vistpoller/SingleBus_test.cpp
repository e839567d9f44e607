#include "vistpoller/SingleBus.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5.h"
#include "vistpoller/sa94/SA94.h"
#include "vistpoller/vistmodbus/HCD_VISTmodbus.h"

namespace {

// What the pass did, in order, across every driver of a test.
std::vector<std::string> gCalls;

class FakeDriver : public HCDBaseDriver {
 public:
  explicit FakeDriver(const std::string& id) { setUUID(id); }
  std::string getDriverType() override { return "FAKE"; }
  bool isTimeToRun() override {
    gCalls.push_back(uuid + ".due?");
    seenFds.push_back(tty_fd);
    struct termios t;
    if (tty_fd > 0 && tcgetattr(tty_fd, &t) == 0) seenLines.push_back(t);
    return due;
  }
  bool needDescription() override { return !described; }
  void getDescription() override {
    gCalls.push_back(uuid + ".describe");
    described = descriptionSucceeds;
  }
  void run_main() override { gCalls.push_back(uuid + ".run"); }
  bool is_all_archives_ok() override {
    gCalls.push_back(uuid + ".ok?");
    return archivesOk;
  }

  bool due = true;
  bool described = true;
  bool descriptionSucceeds = true;
  bool archivesOk = true;
  std::vector<int> seenFds;
  std::vector<struct termios> seenLines;  // the line settings met at each turn
};

HCDBaseDriver* makeFake(const std::string& id) { return new FakeDriver(id); }

const std::vector<BusDriverRow> kFakeTable = {
    {"km-5-6i", false, makeFake}, {"km-5", true, makeFake}, {"vis-t-modbus", false, makeFake},
    {"vis-t", false, makeFake},   {"sa-94-2m", false, makeFake},
};

class SingleBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    syspaths::set_root(dir.path());
    base::make_dirs(dir.path() + "/tmp");
    vist::setClock([this] { return clock; });
  }
  void TearDown() override {
    syspaths::set_root("");
    vist::setClock(nullptr);
  }
  // A record per meter: manufacturer, port, speed in baud, parity letter.
  SingleBus::ConfigFetcher fetcher() {
    return [this](const std::string& uuid, BusConfig& record) {
      auto it = meters.find(uuid);
      if (it == meters.end()) return;  // the request could not be sent: record unfilled
      MeterSettings s;
      s.manufacturer = it->second.manufacturer;
      s.portName = it->second.port;
      s.speed = it->second.baud;
      s.parity = it->second.parity;
      s.serial = 4711;
      s.systemTypes[0] = "heat";
      s.systemTypes[1] = "gvs";
      fillBusConfig(uuid, s, record);
      if (adjust) adjust(record);
    };
  }
  FakeDriver& fake(size_t i, SingleBus& bus) { return static_cast<FakeDriver&>(*bus.drivers().at(i)); }
  std::string pauseFile() { return dir.path() + "/tmp/extds_pause"; }

  struct Meter {
    std::string manufacturer, port;
    uint32_t baud;
    std::string parity;
  };
  std::map<std::string, Meter> meters;
  std::function<void(BusConfig&)> adjust;  // changes a record after the fetch
  TempDir dir;
  int64_t clock = 3 * 3600 * 100000LL;  // an hour whose number since 1970 is divisible by 3
};

TEST(SingleBusTable, ManufacturersChooseTheirRows) {
  const struct {
    const char* manufacturer;
    int row;  // index into the table, -1 for none
  } cases[] = {
      {"km-5-6i", 0}, {"km-5", 1},         {"km-5-4", 1},      {"km-5-6", 1},  {"vis-t-modbus", 2},
      {"vis-t", 3},   {"sa-94-2m", 4},     {"KM-5", -1},       {"VIS-T", -1},  {"km-", -1},
      {"vis-t2", -1}, {"sa-94-2m ", -1},   {"", -1},           {"tem-104", -1},
  };
  std::vector<BusDriverRow> table = {
      {"km-5-6i", false, reinterpret_cast<BusDriverFactory>(1)},
      {"km-5", true, reinterpret_cast<BusDriverFactory>(2)},
      {"vis-t-modbus", false, reinterpret_cast<BusDriverFactory>(3)},
      {"vis-t", false, reinterpret_cast<BusDriverFactory>(4)},
      {"sa-94-2m", false, reinterpret_cast<BusDriverFactory>(5)},
  };
  for (const auto& c : cases) {
    const BusDriverFactory want = c.row < 0 ? nullptr : table[static_cast<size_t>(c.row)].create;
    EXPECT_EQ(busDriverFor(table, c.manufacturer), want) << c.manufacturer;
  }
  // The daemon's own table has the five manufacturers in this order.
  ASSERT_EQ(busDrivers().size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_STREQ(busDrivers()[i].manufacturer, table[i].manufacturer);
    EXPECT_EQ(busDrivers()[i].prefix, table[i].prefix);
  }
}

TEST(SingleBusLine, SettingsOfARecord) {
  const struct {
    unsigned baud;
    int32_t speedCode;
    int32_t parity;
    speed_t speed;  // B0: no speed, the line is not set
    tcflag_t parityFlags;
  } cases[] = {
      {9600, 3, 1, B9600, PARENB},     {2400, 1, 2, B2400, PARODD}, {1200, 1, 1, B1200, PARENB},
      {115200, 7, 2, B115200, PARODD}, {0, 0, 1, B0, PARENB},       {9600, 3, 0, B9600, 0},
      {9600, 3, 3, B9600, 0},          {0, 3, 1, B9600, PARENB},    {0, 1, 2, B2400, PARODD},
      {0, 8, 1, B0, PARENB},
  };
  for (const auto& c : cases) {
    BusConfig record;
    record.baud = c.baud;
    record.speed = c.speedCode;
    record.parity = c.parity;
    base::LineSettings line;
    const bool set = busLineSettings(record, &line);
    EXPECT_EQ(set, c.speed != B0) << c.baud << " " << c.speedCode;
    if (!set) continue;
    struct termios t;
    ASSERT_TRUE(base::serial_line_termios(line, &t));
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud;
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parityFlags) << c.baud << " " << c.parity;
    EXPECT_EQ(t.c_cflag & ~(CBAUD | PARENB | PARODD), static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(IEXTEN));
    EXPECT_EQ(t.c_cc[VTIME], 6);
    EXPECT_EQ(t.c_cc[VMIN], 0);
  }
}

TEST_F(SingleBusTest, EachKnownMeterGetsADriverSetUpFromItsRecord) {
  PtyPair line;
  meters = {{"k", {"km-5", line.slave_path, 9600, "E"}},
            {"x", {"TEM-104", line.slave_path, 9600, "E"}},
            {"v", {"vis-t", line.slave_path, 2400, "N"}}};
  SingleBus bus(fetcher(), kFakeTable);
  bus.addDrivers({"k", "x", "gone", "v"});
  ASSERT_EQ(bus.drivers().size(), 2u);
  EXPECT_EQ(bus.drivers()[0]->getUUID(), "k");
  EXPECT_EQ(bus.drivers()[1]->getUUID(), "v");
  EXPECT_EQ(bus.configs().size(), 4u);
  EXPECT_EQ(bus.configs().at("gone").manufacturer, "");
  const HCDBaseDriver& k = *bus.drivers()[0];
  EXPECT_EQ(k.tc_sernum, 4711u);
  EXPECT_EQ(k.subsystem_count, 2);
  EXPECT_EQ(k.systemTypes[1], "gvs");
  EXPECT_EQ(k.tc_baud, 3);
  EXPECT_EQ(k.tc_parity, 1);
  EXPECT_EQ(k.dev, line.slave_path);
  EXPECT_FALSE(k.pauseFlag);
  EXPECT_FALSE(k.km56iFlag);
  EXPECT_EQ(bus.drivers()[1]->tc_parity, 2);
  EXPECT_EQ(bus.ttyFd(), -1);  // nothing is opened before the first turn
}

TEST_F(SingleBusTest, TheLineIsSetForEachMeterBeforeItsTurn) {
  PtyPair line;
  meters = {{"k", {"km-5", line.slave_path, 9600, "E"}}, {"v", {"vis-t", line.slave_path, 2400, "N"}}};
  SingleBus bus(fetcher(), kFakeTable);
  bus.addDrivers({"k", "v"});
  bus.runPass();
  ASSERT_GT(bus.ttyFd(), 0);
  ASSERT_EQ(fake(0, bus).seenLines.size(), 1u);
  ASSERT_EQ(fake(1, bus).seenLines.size(), 1u);
  const struct termios seen[2] = {fake(0, bus).seenLines[0], fake(1, bus).seenLines[0]};
  // A pseudo-terminal keeps no parity-enable bit (the kernel clears it); PARODD tells
  // the two meters' lines apart here, busLineSettings below checks the rest.
  EXPECT_EQ(cfgetospeed(&seen[0]), B9600);
  EXPECT_FALSE(seen[0].c_cflag & PARODD);
  EXPECT_EQ(cfgetospeed(&seen[1]), B2400);
  EXPECT_TRUE(seen[1].c_cflag & PARODD);
  for (const struct termios& t : seen) {
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(t.c_cc[VTIME], 6);
    EXPECT_EQ(t.c_cc[VMIN], 0);
  }
  // Both drivers got the one shared descriptor.
  EXPECT_EQ(fake(0, bus).seenFds, std::vector<int>{bus.ttyFd()});
  EXPECT_EQ(fake(1, bus).seenFds, std::vector<int>{bus.ttyFd()});
}

TEST_F(SingleBusTest, TheFirstPortOpenedServesEveryMeter) {
  PtyPair first, second;
  meters = {{"a", {"vis-t", first.slave_path, 9600, "E"}}, {"b", {"sa-94-2m", second.slave_path, 9600, "E"}}};
  SingleBus bus(fetcher(), kFakeTable);
  bus.addDrivers({"a", "b"});
  bus.runPass();
  ASSERT_GT(bus.ttyFd(), 0);
  char path[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(bus.ttyFd());
  ASSERT_GT(readlink(link.c_str(), path, sizeof path - 1), 0);
  EXPECT_EQ(std::string(path), first.slave_path);
  EXPECT_EQ(fake(1, bus).seenFds, std::vector<int>{bus.ttyFd()});
}

TEST_F(SingleBusTest, APortThatCannotBeOpenedIsTriedAgainOnEachTurn) {
  meters = {{"a", {"vis-t", dir.path() + "/no-such-tty", 9600, "E"}}};
  SingleBus bus(fetcher(), kFakeTable);
  bus.addDrivers({"a"});
  bus.runPass();
  EXPECT_EQ(bus.ttyFd(), -1);
  EXPECT_EQ(fake(0, bus).seenFds.back(), -1);
  // The driver still had its turn (its exchanges then do nothing).
  EXPECT_EQ(gCalls, (std::vector<std::string>{"a.due?", "a.run", "a.ok?"}));
  PtyPair line;
  meters["a"].port = line.slave_path;
  bus.addDrivers({});  // nothing new; the record keeps its old port name
  bus.runPass();
  EXPECT_LE(bus.ttyFd(), 0);
}

TEST_F(SingleBusTest, AMeterWhoseLineCannotBeSetIsReportedOnceAndSendsNothing) {
  PtyPair line;
  // "a" has its speed; "b" has none (its record never got one); "n" is on a device that
  // takes no line settings at all.
  meters = {{"a", {"km-5", line.slave_path, 9600, "N"}}, {"b", {"vis-t", line.slave_path, 9600, "N"}}};
  SingleBus bus(fetcher(), kFakeTable);
  std::vector<std::string> reports;
  bus.setReporter([&](const std::string& text) { reports.push_back(text); });
  adjust = [](BusConfig& record) {
    if (record.uuid != "b") return;
    record.baud = 0;
    record.speed = 0;
  };
  bus.addDrivers({"a", "b"});
  adjust = nullptr;
  for (int pass = 0; pass < 3; ++pass) bus.runPass();
  // a had the line at its speed on every turn; b never had a descriptor.
  for (int fd : fake(0, bus).seenFds) EXPECT_GE(fd, 0);
  EXPECT_EQ(fake(1, bus).seenFds, (std::vector<int>{-1, -1, -1}));
  ASSERT_EQ(fake(0, bus).seenLines.size(), 3u);
  EXPECT_EQ(cfgetospeed(&fake(0, bus).seenLines.back()), static_cast<speed_t>(B9600));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("b"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("not polled"), std::string::npos) << reports[0];

  meters = {{"n", {"vis-t", "/dev/null", 9600, "N"}}, {"m", {"km-5", "/dev/null", 9600, "N"}}};
  SingleBus nulls(fetcher(), kFakeTable);
  reports.clear();
  nulls.setReporter([&](const std::string& text) { reports.push_back(text); });
  nulls.addDrivers({"n", "m"});
  for (int pass = 0; pass < 3; ++pass) nulls.runPass();
  EXPECT_EQ(nulls.ttyFd(), -1);
  EXPECT_EQ(fake(0, nulls).seenFds, (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(fake(1, nulls).seenFds, (std::vector<int>{-1, -1, -1}));
  // One report for each meter, not one a pass.
  EXPECT_EQ(reports.size(), 2u);
}

// A meter whose "serial" was no address is set up but never due.
TEST_F(SingleBusTest, AMeterWithoutAnAddressIsNeverDue) {
  SingleBus bus(
      [](const std::string& uuid, BusConfig& record) {
        MeterSettings s;
        s.manufacturer = "sa-94-2m";
        s.serial = 0;
        s.serialUsable = uuid != "x";
        s.serialText = "\"abc\"";
        fillBusConfig(uuid, s, record);
      },
      kFakeTable);
  testing::internal::CaptureStderr();
  bus.addDrivers({"a", "x"});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(bus.drivers().size(), 2u);
  EXPECT_FALSE(bus.drivers()[0]->configurationError);
  EXPECT_TRUE(bus.drivers()[1]->configurationError);
  EXPECT_TRUE(bus.drivers()[0]->HCDBaseDriver::isTimeToRun());
  EXPECT_FALSE(bus.drivers()[1]->HCDBaseDriver::isTimeToRun());
  EXPECT_NE(err.find("serial \"abc\" of x is no address of a FAKE meter; the meter is not polled"), std::string::npos)
      << err;
}

// The makes' own address ranges: VIST-Modbus slaves answer at 1 to 247, KM-5 addresses
// have eight decimal digits; the others take any 32-bit serial.
TEST_F(SingleBusTest, SerialAddressRangesOfTheMakes) {
  HCD_VISTmodbus modbus("m");
  KM5 km5("k", false, false);
  SA94 sa94("s");
  const struct {
    uint32_t serial;
    bool modbusOk, km5Ok;
  } cases[] = {{0, false, true}, {1, true, true}, {247, true, true}, {248, false, true},
               {99999999, false, true}, {100000000, false, false}, {0xFFFFFFFFu, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(modbus.acceptsAddress(c.serial), c.modbusOk) << c.serial;
    EXPECT_EQ(km5.acceptsAddress(c.serial), c.km5Ok) << c.serial;
    EXPECT_TRUE(sa94.acceptsAddress(c.serial)) << c.serial;
  }
}

TEST_F(SingleBusTest, DriversRunWhenDueAndOnlyOnceDescribed) {
  meters = {{"a", {"km-5", dir.path() + "/none", 9600, "E"}},
            {"b", {"km-5-6i", dir.path() + "/none", 9600, "E"}},
            {"c", {"vis-t", dir.path() + "/none", 9600, "E"}}};
  SingleBus bus(fetcher(), kFakeTable);
  bus.addDrivers({"a", "b", "c"});
  fake(0, bus).described = false;  // reads its description, then runs
  fake(1, bus).described = false;  // its description fails: it does not run
  fake(1, bus).descriptionSucceeds = false;
  fake(2, bus).due = false;  // not due: neither described nor run, but asked for its archives
  bus.runPass();
  EXPECT_EQ(gCalls, (std::vector<std::string>{"a.due?", "a.describe", "a.run", "a.ok?", "b.due?", "b.describe",
                                              "b.ok?", "c.due?", "c.ok?"}));
  gCalls.clear();
  fake(1, bus).descriptionSucceeds = true;
  bus.runPass();
  EXPECT_EQ(gCalls, (std::vector<std::string>{"a.due?", "a.run", "a.ok?", "b.due?", "b.describe", "b.run",
                                              "b.ok?", "c.due?", "c.ok?"}));
}

TEST_F(SingleBusTest, TheExtdsPauseFollowsTheArchivesOfThePreviousPass) {
  meters = {{"a", {"km-5", dir.path() + "/none", 9600, "E"}}, {"b", {"vis-t", dir.path() + "/none", 9600, "E"}}};
  SingleBus bus(fetcher(), kFakeTable);
  bus.addDrivers({"a", "b"});
  fake(0, bus).archivesOk = false;
  struct Step {
    int64_t hourOffset;  // from an hour divisible by 3
    bool aOk;            // what a reports in this pass
    bool fileAfter;      // /tmp/extds_pause holds "7200" after the pass
  } steps[] = {
      // The file follows what the previous pass reported.
      {1, false, false},  // first pass outside the hour: nothing written
      {0, false, true},   // behind, in the hour: written
      {1, true, true},    // behind after the previous pass, outside the hour: left alone
      {2, true, false},   // all up to date after the previous pass: removed, whatever the hour
      {0, false, false},  // up to date after the previous pass: not written in the hour
      {3, false, true},   // behind again, next divisible hour: written
  };
  const int64_t base = clock;
  for (const Step& s : steps) {
    clock = base + s.hourOffset * 3600 + 59;
    fake(0, bus).archivesOk = s.aOk;
    bus.runPass();
    std::ifstream in(pauseFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(in.is_open() && text == "7200", s.fileAfter) << "hour +" << s.hourOffset;
  }
}

TEST_F(SingleBusTest, TheFirstPassInADivisibleHourPausesTheDataService) {
  meters = {{"a", {"vis-t", dir.path() + "/none", 9600, "E"}}};
  SingleBus bus(fetcher(), kFakeTable);
  bus.addDrivers({"a"});
  bus.runPass();
  std::ifstream in(pauseFile());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "7200");
  bus.runPass();  // every archive was up to date: removed
  EXPECT_FALSE(std::ifstream(pauseFile()).is_open());
}

}  // namespace
