// The MAGIKA driver against a port that notes every request: clock, current values,
// system values, and the archive dialogue (template, search, records, end code).
#include "meterd/drivers/ChcdMAGIKAAXXX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "meterd/daemon/CHcdEmptyDriver.h"
#include "meterd/testing/test_family.h"
#include "meterd/testing/test_modbus.h"

namespace {

typedef std::vector<std::string> Calls;
typedef std::vector<unsigned char> Bytes;

void PutFloat(std::map<int, unsigned short>& regs, int addr, float v) {
  uint32_t bits;
  memcpy(&bits, &v, 4);
  regs[addr] = static_cast<unsigned short>(bits >> 16);
  regs[addr + 1] = static_cast<unsigned short>(bits & 0xFFFF);
}

class MagikaDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    drv_.m_driverSettings["serial"] = "7";
    drv_.SaveConnector(&port_);
    SetClock({0x17, 0x03, 0x05, 0x14, 0x20, 0x00});  // 2017-03-05 14:20:00
  }
  void SetClock(const Bytes& bcd) { FakeModbus::PutBytes(port_.input, 15, bcd); }
  std::vector<std::string> Show(const std::list<OneParameterFromHCD>& l) {
    std::vector<std::string> out;
    for (const auto& p : l)
      out.push_back(std::to_string(p.param) + "/" + std::to_string(p.type) + "=" + p.value +
                    (p.unit.empty() ? "" : " " + p.unit));
    return out;
  }
  FakeModbus port_;
  ChcdMAGIKAAXXX drv_;
};

TEST_F(MagikaDriver, ClockBytes) {
  const struct {
    Bytes bcd;
    long time;
  } cases[] = {
      {{0x17, 0x03, 0x05, 0x24, 0x30, 0x00}, Local(2017, 3, 6, 0, 30)},
      {{0x25, 0x12, 0x31, 0x23, 0x59, 0x59}, Local(2025, 12, 31, 23, 59) + 59},
  };
  for (const auto& c : cases) EXPECT_EQ(ChcdMAGIKAAXXX::ClockOf(c.bcd.data()), c.time);
}

TEST_F(MagikaDriver, InitReadsTheClockOfItsSlaveAndGivesUpAfterThreeTries) {
  EXPECT_EQ(port_.timeoutMs, ChcdMAGIKAAXXX::kTimeOutMs);
  drv_.init();
  EXPECT_EQ(port_.calls, (Calls{"R4 15 6"}));
  EXPECT_EQ(port_.lastSlave, 7);
  port_.failingAlways.insert("R4 15 6");
  port_.calls.clear();
  EXPECT_THROW(drv_.init(), CDisconnectException);
  EXPECT_EQ(port_.calls, (Calls{"R4 15 6", "R4 15 6", "R4 15 6"}));
}

TEST_F(MagikaDriver, PortThatIsNotModbusIsRefused) {
  NotModbusPort serial;
  ChcdMAGIKAAXXX drv;
  drv.SaveConnector(&serial);
  EXPECT_THROW(drv.init(), CDisconnectException);
  EXPECT_TRUE(drv.get_all_curtime_cur_integ_values().empty());
  Timestamps t;
  EXPECT_FALSE(drv.GetTimestamps(&t));
  std::list<OneParameterFromHCD> l;
  EXPECT_EQ(drv.get_arch_values(JPT_HOURLY_ARCH, 0, 1, &l), -1);
}

// A Modbus slave answers at 1 to 247: other texts ("abc", "5x") are configuration
// errors, never the broadcast address 0.
TEST_F(MagikaDriver, SlaveAddressFromSettings) {
  FakeModbus port;
  ExpectSerialAddresses<ChcdMAGIKAAXXX>(
      {{nullptr, 1}, {"12", 12}, {"247", 247}, {"5x", -1}, {"0", -1}, {"248", -1}, {"300", -1}},
      [] { return new ChcdMAGIKAAXXX; }, [&](ChcdMAGIKAAXXX& d) { d.SaveConnector(&port); },
      [](const ChcdMAGIKAAXXX& d) { return d.Connector()->NetAddress(); });
}

TEST_F(MagikaDriver, CurrentValues) {
  drv_.init();
  PutFloat(port_.input, 100, 1.25f);      // Q1
  PutFloat(port_.input, 140, 71.25f);     // T1
  PutFloat(port_.input, 430, 90.0f);      // IT1, minutes
  PutFloat(port_.input, 420, 1234567.0f); // IE1
  PutFloat(port_.input, 170, 6.5f);       // P1, passed on unscaled
  port_.failing.insert("R4 142 2");       // T2
  port_.calls.clear();
  const std::vector<std::string> v = Show(drv_.get_all_curtime_cur_integ_values());
  ASSERT_EQ(v.size(), 20u);  // MDateTime and 19 of the 20 rows
  EXPECT_EQ(v[0], "45/7=" + std::to_string(Local(2017, 3, 5, 14, 20)));
  EXPECT_EQ(v[1], "0/0=1.25 m3/h");
  EXPECT_EQ(v[7], "6/0=71.25 C");
  EXPECT_EQ(v[8], "8/0=0 C");  // T2 left out
  EXPECT_EQ(v[9], "9/0=6.5 atm");
  EXPECT_EQ(v[15], "17/1=1.23457e+06 Gcal");
  EXPECT_EQ(v[16], "18/1=1.5 h");
  for (const std::string& c : port_.calls) EXPECT_NE(c, "R4 160 2");  // rows of parameter none are never asked
  EXPECT_EQ(port_.calls.size(), 21u);
}

TEST_F(MagikaDriver, CurrentValuesWithoutClockCostTheConnection) {
  drv_.init();
  port_.failingAlways.insert("R4 15 6");
  EXPECT_THROW(drv_.get_all_curtime_cur_integ_values(), CDisconnectException);
  ChcdMAGIKAAXXX fresh;
  EXPECT_TRUE(fresh.get_all_curtime_cur_integ_values().empty());  // not ready
}

TEST_F(MagikaDriver, SystemValuesByVersion) {
  FakeModbus::PutBytes(port_.input, 0, {0, '1', '2', '3', '4', '5', '6', '7'});
  const struct {
    unsigned short version;
    Bytes model;
    unsigned short calc;
    std::vector<std::string> values;
    bool old;
  } cases[] = {
      {0x0000, {}, 0, {"47/7=1", "34/7=1234567 string"}, true},
      {0x4A10, {}, 0, {"47/7=1", "34/7=1234567 string"}, true},
      {0x1415, {5, 'A', '1', '2', '3', 0, 0}, 3, {"32/7=A123 string", "47/7=2", "34/7=1234567 string"}, false},
      {0x1415, {1, 'A'}, 0, {"32/7= string", "47/7=1", "34/7=1234567 string"}, false},
      {0x1415, {16, 'A', 'B'}, 0, {"34/7=1234567 string"}, false},
  };
  for (const auto& c : cases) {
    ChcdMAGIKAAXXX drv;
    drv.SaveConnector(&port_);
    drv.init();
    port_.input[51] = c.version;
    port_.input[11] = c.calc;
    Bytes model = c.model;
    model.resize(16, 0);
    FakeModbus::PutBytes(port_.input, 801, model);
    EXPECT_EQ(Show(drv.get_all_system_values()), c.values) << std::hex << c.version;
    EXPECT_EQ(drv.OldArchive(), c.old);
  }
  port_.failing.insert("R4 51 1");
  EXPECT_TRUE(drv_.get_all_system_values().empty());
}

// Model and serial number are bytes of the meter's registers: whatever they hold, the
// value files and the log lines show them on one line with their controls escaped.
TEST_F(MagikaDriver, ModelAndSerialTextsAreShownEscaped) {
  FamilyRoot root;
  drv_.init();
  port_.input[51] = 0x1415;
  for (const HostileText& c : SevenByteHostileTexts()) {
    Bytes model = {8};
    model.insert(model.end(), c.sent.begin(), c.sent.end());
    model.resize(16, 0);
    FakeModbus::PutBytes(port_.input, 801, model);
    Bytes serial = {0};
    serial.insert(serial.end(), c.sent.begin(), c.sent.end());
    FakeModbus::PutBytes(port_.input, 0, serial);
    root.clear_log();
    const std::list<OneParameterFromHCD> values = drv_.get_all_system_values();
    EXPECT_NE(root.log().find("model " + c.shown), std::string::npos) << root.log();
    ExpectTextShown(root, values, "MeterModel", c.shown);
    ExpectTextShown(root, values, "SerialNumber", c.shown);
  }
}

TEST_F(MagikaDriver, Timestamps) {
  drv_.init();
  Timestamps t;
  ASSERT_TRUE(drv_.GetTimestamps(&t));
  EXPECT_EQ(t.m_meterTime, Local(2017, 3, 5, 14, 20));
  EXPECT_EQ(t.m_firstHourly, Local(2017, 3, 5, 14) - 889L * 3600);
  EXPECT_EQ(t.m_firstDaily, Local(2017, 3, 5, 0) - 370L * 86400);
  port_.failing.insert("R4 15 6");
  EXPECT_FALSE(drv_.GetTimestamps(&t));
}

// The 2013-template meter of the archive tests: hourly records of Day Month Year Hour and
// V1, newest first from the hour before the clock.
class MagikaArchive : public MagikaDriver {
 protected:
  void SetUp() override {
    MagikaDriver::SetUp();
    port_.input[51] = 0x1415;
    drv_.init();
    drv_.get_all_system_values();
    port_.calls.clear();
  }
  static Bytes Record(long t, unsigned short v1) {
    struct tm tm;
    time_t tt = t;
    localtime_r(&tt, &tm);
    return {static_cast<unsigned char>(tm.tm_mday), static_cast<unsigned char>(tm.tm_mon + 1),
            static_cast<unsigned char>(tm.tm_year - 100), static_cast<unsigned char>(tm.tm_hour),
            static_cast<unsigned char>(v1 >> 8), static_cast<unsigned char>(v1)};
  }
  // The template, then per record its length at 1001 and its bytes at 1002.
  void Offer(const std::vector<long>& times, std::deque<unsigned short> states = {}) {
    const std::string tmpl = "0Day 0Month 0Year 0Hour 1V1 ";
    port_.at1001.push_back(static_cast<unsigned short>(tmpl.size()));
    for (char c : tmpl) port_.at1002.push_back(static_cast<unsigned char>(c));
    for (unsigned short s : states) port_.at1001.push_back(s);
    for (long t : times) {
      const Bytes r = Record(t, static_cast<unsigned short>((t / 3600) % 1000));
      port_.at1001.push_back(static_cast<unsigned short>(r.size()));
      port_.at1002.insert(port_.at1002.end(), r.begin(), r.end());
    }
    port_.at1001.push_back(0);
  }
  std::vector<long> Times(const std::list<OneParameterFromHCD>& l) {
    std::vector<long> out;
    for (const auto& p : l) out.push_back(p.time);
    return out;
  }
};

TEST_F(MagikaArchive, OtherTypesSendNothing) {
  std::list<OneParameterFromHCD> l;
  EXPECT_EQ(drv_.get_arch_values(JPT_MONTHLY_ARCH, 0, 10, &l), 0);
  EXPECT_TRUE(port_.calls.empty());
}

TEST_F(MagikaArchive, RecentHourlyWindowIsReadWithoutSearch) {
  const long h = 3600, end = Local(2017, 3, 5, 13), beg = end - 3 * h;
  Offer({end, end - h, end - 2 * h, end - 3 * h, end - 4 * h});
  std::list<OneParameterFromHCD> l;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, beg, end, &l), 0);
  EXPECT_EQ(Times(l), (std::vector<long>{beg, beg + h, beg + 2 * h, end}));  // oldest first
  EXPECT_EQ(l.front().value, std::to_string((beg / 3600) % 1000));
  EXPECT_EQ(l.front().type, JPT_HOURLY_ARCH);
  EXPECT_EQ(port_.calls, (Calls{"R4 15 6", "W6 1000 30", "R4 1001 1", "R4 1002 14", "R4 51 1",
                                "W6 1000 6", "R4 1001 1", "R4 1002 3", "W6 1000 6", "R4 1001 1", "R4 1002 3",
                                "W6 1000 6", "R4 1001 1", "R4 1002 3", "W6 1000 6", "R4 1001 1", "R4 1002 3",
                                "W6 1000 8"}));
}

// The record of 12:00 lies about its date (year 2099 under right checks, or erased memory
// read as all ones): the window keeps the true records around it and nothing past the
// meter's clock.
TEST_F(MagikaArchive, LyingRecordDatesStayOutOfTheWindow) {
  const long h = 3600, end = Local(2017, 3, 5, 13), beg = end - 3 * h;
  for (const Bytes& lie : {Bytes{5, 3, 99, 12, 0, 1}, Bytes(6, 0xFF)}) {
    port_.at1001.clear();
    port_.at1002.clear();
    Offer({end});
    port_.at1001.pop_back();  // the end of the records follows the lie and the older ones
    port_.at1001.push_back(static_cast<unsigned short>(lie.size()));
    port_.at1002.insert(port_.at1002.end(), lie.begin(), lie.end());
    for (long t : {end - 2 * h, end - 3 * h, end - 4 * h}) {
      const Bytes r = Record(t, 1);
      port_.at1001.push_back(static_cast<unsigned short>(r.size()));
      port_.at1002.insert(port_.at1002.end(), r.begin(), r.end());
    }
    port_.at1001.push_back(0);
    std::list<OneParameterFromHCD> l;
    drv_.get_arch_values(JPT_HOURLY_ARCH, beg, end, &l);
    const std::vector<long> times = Times(l);
    for (long t : times) EXPECT_LE(t, Local(2017, 3, 5, 14, 20));
    EXPECT_EQ(std::count(times.begin(), times.end(), end), 1);
    EXPECT_EQ(std::count(times.begin(), times.end(), end - 2 * h), 1);
  }
}

// A meter whose clock runs ahead of the board's (set) clock: its records past the board's
// clock and an hour are passed over like those past its own clock, and logged so.
TEST_F(MagikaArchive, RecordsPastTheBoardsClockStayOutOfTheWindow) {
  FamilyRoot root;
  CJSONRPCConnector rpc("magika-2", 0);
  drv_.m_pJSONRPCConnector = &rpc;
  const long board = Local(2026, 12, 18, 9);  // a board clock that is set
  drv_.SetClock([board] { return board; });
  SetClock({0x26, 0x12, 0x18, 0x15, 0x20, 0x00});  // the meter: 2026-12-18 15:20:00
  const long h = 3600, end = Local(2026, 12, 18, 14), beg = end - 5 * h;
  port_.calls.clear();
  Offer({end, end - h, end - 2 * h, end - 3 * h, end - 4 * h, end - 5 * h, end - 6 * h});
  std::list<OneParameterFromHCD> l;
  drv_.get_arch_values(JPT_HOURLY_ARCH, beg, end, &l);
  // 10:00 lies within the hour's margin of the board's 09:00; 11:00 .. 14:00 are passed over.
  EXPECT_EQ(Times(l), (std::vector<long>{beg, beg + h})) << root.log();
  const std::string log = root.log();
  EXPECT_NE(log.find("Passed over: hourly record 2026-12-18 14:00:00 of magika-2, past board clock 2026-12-18 09:00:00"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("record 2026-12-18 10:00:00"), std::string::npos) << log;
  drv_.m_pJSONRPCConnector = nullptr;
}

TEST_F(MagikaArchive, OlderWindowIsSearchedAndKeepsOnlyItsOwnRecords) {
  // Window 02:00 .. 05:00: the search asks for 06:00; the 06:00 record belongs to the next
  // window and the 01:00 record that ends the read to the previous one.
  const long h = 3600, beg = Local(2017, 3, 5, 2), end = Local(2017, 3, 5, 5);
  Offer({end + h, end, end - h, end - 2 * h, beg, beg - h}, {1, 1, 2});
  std::list<OneParameterFromHCD> l;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, beg, end, &l), 0);
  EXPECT_EQ(Times(l), (std::vector<long>{beg, beg + h, beg + 2 * h, end}));
  const Calls head(port_.calls.begin(), port_.calls.begin() + 11);
  EXPECT_EQ(head, (Calls{"R4 15 6", "W6 1000 30", "R4 1001 1", "R4 1002 14", "R4 51 1", "W6 1000 6", "W6 1000 31",
                         "W16 1002 0503 1106", "R4 1001 1", "R4 1001 1", "R4 1001 1"}));
  EXPECT_EQ(port_.calls.back(), "W6 1000 8");

  // The same window when the record at its start is missing: the record before it ends
  // the read and is not handed over.
  port_.calls.clear();
  port_.at1001.clear();
  port_.at1002.clear();
  l.clear();
  Offer({end + h, end, beg - h}, {2});
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, beg, end, &l), 0);
  EXPECT_EQ(Times(l), (std::vector<long>{end}));
}

TEST_F(MagikaArchive, DailySearchAsksForTheEndOfTheNextDay) {
  // Window ending 2017-03-04 00:00 with the clock on 10 March: search 5 March, hour 24.
  SetClock({0x17, 0x03, 0x10, 0x14, 0x20, 0x00});
  Offer({}, {3});
  std::list<OneParameterFromHCD> l;
  EXPECT_EQ(drv_.get_arch_values(JPT_DAILY_ARCH, Local(2017, 3, 1, 0), Local(2017, 3, 4, 0), &l), -1);
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(port_.calls, (Calls{"R4 15 6", "W6 1000 20", "R4 1001 1", "R4 1002 14", "R4 51 1", "W6 1000 2",
                                "W6 1000 21", "W16 1002 0503 1118", "R4 1001 1", "W6 1000 4"}));
}

TEST_F(MagikaArchive, DailyWindowOfYesterdayIsNotSearched) {
  // Clock on 5 March; the window ends 3 March, whose next day plus one is the clock's day.
  Offer({Local(2017, 3, 3, 0)});
  std::list<OneParameterFromHCD> l;
  EXPECT_EQ(drv_.get_arch_values(JPT_DAILY_ARCH, Local(2017, 3, 3, 0), Local(2017, 3, 3, 0), &l), 0);
  EXPECT_EQ(port_.calls[5], "W6 1000 2");
  EXPECT_EQ(port_.calls[6], "R4 1001 1");
}

TEST_F(MagikaArchive, FailuresWriteTheEndCode) {
  const long h = 3600, end = Local(2017, 3, 5, 13), beg = end - 3 * h;
  const struct {
    const char* name;
    std::function<void()> arrange;
    size_t values;
  } cases[] = {
      {"template", [&] { port_.failing.insert("W6 1000 30"); }, 0},
      {"search stuck", [&] { Offer({}, std::deque<unsigned short>(200, 1)); }, 0},
      {"length 0 after two", [&] { Offer({end, end - h}); }, 2},
      {"string", [&] { Offer({end, end - h}); port_.failing.insert("R4 1002 3"); }, 0},
      {"time stands still", [&] { Offer({end, end, end, end, end, end, end}); }, 1},
  };
  for (const auto& c : cases) {
    port_.calls.clear();
    port_.at1001.clear();
    port_.at1002.clear();
    port_.failing.clear();
    c.arrange();
    const long from = std::string(c.name) == "search stuck" ? beg - 10 * h : beg;
    const long to = std::string(c.name) == "search stuck" ? end - 10 * h : end;
    std::list<OneParameterFromHCD> l;
    EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, from, to, &l), -1) << c.name;
    EXPECT_EQ(l.size(), c.values) << c.name;
    EXPECT_EQ(port_.calls.back(), "W6 1000 8") << c.name;
  }
}

TEST_F(MagikaArchive, RecordLoopIsBoundedByTheWindow) {
  // Record times that keep falling but never reach the window's start (a meter that
  // skips the window): at most the window's records plus two are read.
  const long h = 3600, end = Local(2017, 3, 5, 13), beg = end - h;
  std::vector<long> times;
  for (int i = 0; i < 10; ++i) times.push_back(end + 10 * h - i * h);
  Offer(times);
  std::list<OneParameterFromHCD> l;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, beg, end, &l), -1);
  int lengths = 0;
  for (const std::string& c : port_.calls) lengths += c == "W6 1000 6";
  EXPECT_EQ(lengths, 4);
}

}  // namespace
