#include "meterd/daemon/CHcdEmptyDriver.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/CHcdBaseDriver.h"

#include <sys/file.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "meterd/daemon/CHcdEmptyDriver.h"
#include "meterd/daemon/Scheduler.h"
#include "meterd/daemon/logger.h"
#include "common/archive_dates.h"
#include "common/syspaths.h"
#include "tests/support/test_tempdir.h"

namespace {

struct ArchCall {
  int type;
  long from, to;
  CHcdBaseDriver::EventWindow events = {};  // the events the base asked of an hourly call
};

// A driver with a scripted meter.
class FakeDriver : public CHcdBaseDriver {
 public:
  ~FakeDriver() override { Stop(); }
  void SaveConnector(CConnector*) override {}
  void init() override {
    ++inits;
    if (fail_init || inits <= fail_first_inits) throw CDisconnectException();
  }
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override {
    ++cycles;
    if (fail_cycles > 0) {
      --fail_cycles;
      throw CDisconnectException();
    }
    return {OneParameterFromHCD(JP_T1, JPT_CURRENT, std::to_string(cycles.load()), "C", OPC_GOOD, 0, 0, 1000)};
  }
  std::list<OneParameterFromHCD> get_all_system_values() override {
    return {OneParameterFromHCD(JP_SerialNumber, JPT_SYSTEM, "SN1", "", OPC_GOOD, 0, 0, 1000)};
  }
  bool HourlyStampsAtHourEnd() const override { return end_stamps; }
  bool GetTimestamps(Timestamps* out) override {
    if (!have_clock) return false;
    *out = clock;
    if (meter_clock) out->m_meterTime = meter_clock();
    return true;
  }
  int get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* out) override {
    std::lock_guard<std::mutex> g(mu);
    const EventWindow window = HourlyEventWindow(from, to);
    calls.push_back({type, from, to, type == JPT_HOURLY_ARCH ? window : EventWindow()});
    // A journal: its events of the window, each at its own time.
    if (type == JPT_HOURLY_ARCH)
      for (long t : events)
        if (window.Holds(t))
          out->push_back(OneParameterFromHCD(JP_EG, type, std::to_string(t % 7), "", OPC_GOOD, 0, 0, t));
    if (arch_records)
      for (long t = from; t <= std::max(to, records_until); t += type == JPT_HOURLY_ARCH ? 3600 : 86400) {
        if (keeps && !keeps(type, t)) continue;
        out->push_back(OneParameterFromHCD(JP_T1, type, "1", "", OPC_GOOD, 0, 0, stamp ? stamp(t) : t));
        if (two_files) out->push_back(OneParameterFromHCD(JP_T2, type, "2", "", OPC_GOOD, 0, 0, stamp ? stamp(t) : t));
      }
    if (arch_fails) throw CDisconnectException();  // the meter is lost in mid-read
    return 0;
  }
  EventWindow Window(long from, long to) const { return HourlyEventWindow(from, to); }
  std::vector<int> call_types() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<int> types;
    for (const ArchCall& c : calls) types.push_back(c.type);
    return types;
  }

  // The records of `type` asked for by the calls from the `first`-th on (a call for hours
  // 12:20 to 13:00 asks one: the 13:00 record).
  long asked(JSONRPCParameterType type, size_t first = 0) {
    std::lock_guard<std::mutex> g(mu);
    const long step = type == JPT_HOURLY_ARCH ? 3600 : 86400;
    long n = 0;
    for (size_t i = first; i < calls.size(); ++i)
      if (calls[i].type == type && calls[i].from <= calls[i].to) n += (calls[i].to - calls[i].from) / step + 1;
    return n;
  }
  size_t call_count() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }

  std::vector<int64_t> retry_pauses() {
    std::lock_guard<std::mutex> g(mu);
    return pauses;
  }

  std::atomic<int> inits{0}, cycles{0};
  std::atomic<bool> fail_init{false};
  std::atomic<int> fail_first_inits{0}, fail_cycles{0};
  // The pauses asked for after failed connections (µs), in order.
  std::vector<int64_t> pauses;
  bool have_clock = false;
  bool arch_records = true;
  bool arch_fails = false;
  bool end_stamps = false;  // hourly records stamped with their hour's end
  bool two_files = false;   // each record also has a T2 value (its own file)
  Timestamps clock;
  std::function<long()> meter_clock;  // when set, the meter's clock in place of clock.m_meterTime
  std::function<long(long)> stamp;  // the stamp the meter puts on the record of a time
  std::function<bool(int, long)> keeps;  // whether the meter still keeps the record of (kind, time)
  long records_until = 0;  // a meter that hands over its records up to this time, past the window
  std::vector<long> events;  // the times of the meter's journal events
  std::mutex mu;
  std::vector<ArchCall> calls;
};

// A FakeDriver whose thread does nothing, to test the archive arithmetic under a name.
class NamedFake : public FakeDriver {
 public:
  explicit NamedFake(const std::string& name) {
    Start(this, name);
    Stop();
  }
  void functionThread(myThreadAttached*) override {}
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    syspaths::set_root(tmp_.path());
    rpc_.reset(new CJSONRPCConnector("m", 0));
  }
  std::string path(const std::string& p) { return tmp_.path() + p; }
  void attach(CHcdBaseDriver& d, long now) {
    d.m_pJSONRPCConnector = rpc_.get();
    d.SetClock([now] { return now; });
  }
  TempDir tmp_;
  std::unique_ptr<CJSONRPCConnector> rpc_;
};

const long kDay = 86400;
const long kT0 = 1700000000 / kDay * kDay;  // a UTC midnight
const long kBoardNow = 1797584400;  // 2026-12-18 09:00 UTC: a board clock that is set

// The newest complete record of `kind` at clock `t`.
long NewestRecordAt(JSONRPCParameterType kind, long t) {
  return kind == JPT_HOURLY_ARCH ? t / 3600 * 3600 - 3600 : local_midnight(t) - kDay;
}

// The stamps of the archive files the fake drivers write (JP_T1, hourly and daily), read by
// their names, in order.
std::vector<long> ArchiveStamps(const std::string& dir) {
  std::vector<long> out;
  for (JSONRPCParameterType type : {JPT_HOURLY_ARCH, JPT_DAILY_ARCH}) {
    const std::string file = dir + "/" + JSONRPC_param_view_map.at(view_key(JP_T1, type));
    if (!path_exists(file)) continue;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(std::stol(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A catch-up of several 24-hour steps is one walk: a file that fails in the first step and
// could take lines again in the second takes nothing more in that walk (its lines stay in
// time order), the other file takes every record, and the point stays below the first
// record the failing file lacks, so that the next walk brings it every record once.
TEST_F(DriverTest, ACatchUpOfSeveralStepsLeavesNoHoleInAFileThatFailedInOne) {
  NamedFake d("x");
  const long now = kT0 + 3 * kDay + 1200;
  attach(d, now);
  d.have_clock = true;
  d.two_files = true;
  d.clock.m_meterTime = now;
  rpc_->PutMaxTimestampArch(JPT_DAILY_ARCH, kT0 - kDay);
  rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, kT0 - 3600);
  const std::string dir = rpc_->GetArchDirName(0, false);
  const std::string t2 = dir + JSONRPC_param_view_map.at(view_key(JP_T2, JPT_HOURLY_ARCH));
  write_file(t2, "");
  // Another process holds the T2 file's lock while the first step is read.
  CJSONRPCConnector::SetLockWaitMs(0);
  int other = ::open(t2.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  d.stamp = [&](long t) {
    if (t >= kT0 + kDay && other >= 0) {
      ::close(other);
      other = -1;
    }
    return t;
  };
  d.ReadHourlyArch();
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), kT0 - 3600);
  EXPECT_EQ(read_file(t2), "");
  d.ReadHourlyArch();
  CJSONRPCConnector::SetLockWaitMs(30000);
  std::string hours;
  for (long t = kT0; t <= kT0 + 3 * kDay - 3600; t += 3600) hours += std::to_string(t) + ",192,2\n";
  EXPECT_EQ(read_file(t2), hours);
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), kT0 + 3 * kDay - 3600);
  std::string t1;
  for (long t = kT0; t <= kT0 + 3 * kDay - 3600; t += 3600) t1 += std::to_string(t) + ",192,1\n";
  EXPECT_EQ(read_file(dir + JSONRPC_param_view_map.at(view_key(JP_T1, JPT_HOURLY_ARCH))), t1);
}

TEST_F(DriverTest, HourlyCatchUpStartsNinetyDaysBackInDayChunks) {
  NamedFake d("vkt-9");
  attach(d, kT0 + 10 * 3600 + 1200);
  d.have_clock = true;
  d.arch_records = false;  // every chunk empty: the loop still goes on
  d.clock.m_meterTime = kT0 + 10 * 3600 + 1200;  // 10:20
  const long next = d.ReadHourlyArch();
  EXPECT_EQ(next, kT0 + 10 * 3600 + 1200 + 3600 - 1200 + 60);
  const long lastHour = kT0 + 9 * 3600;
  ASSERT_EQ(d.calls.size(), 91u);
  EXPECT_EQ(d.calls[0].type, JPT_HOURLY_ARCH);
  EXPECT_EQ(d.calls[0].from, lastHour - 90 * kDay);
  EXPECT_EQ(d.calls[0].to, lastHour - 90 * kDay + 82800);
  EXPECT_EQ(d.calls.back().from, lastHour);
  EXPECT_EQ(d.calls.back().to, lastHour);
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), 0);
}

TEST_F(DriverTest, HourlyCatchUpResumesAfterStoredRecordsAndHonoursOldestRecord) {
  NamedFake d("omega-tr");
  attach(d, kT0 + 10 * 3600);
  d.have_clock = true;
  d.clock.m_meterTime = kT0 + 10 * 3600;
  d.clock.m_firstHourly = kT0 - 70 * kDay;  // newer than the 60-day floor of this make
  d.ReadHourlyArch();
  ASSERT_FALSE(d.calls.empty());
  EXPECT_EQ(d.calls[0].from, kT0 + 9 * 3600 - 60 * kDay);
  // The records were written and the resume point moved to the newest one.
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), kT0 + 9 * 3600);
  d.calls.clear();
  d.ReadHourlyArch();
  EXPECT_TRUE(d.calls.empty());
  // One hour later exactly one record is asked for.
  d.clock.m_meterTime += 3600;
  d.ReadHourlyArch();
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].from, kT0 + 10 * 3600);
  EXPECT_EQ(d.calls[0].to, kT0 + 10 * 3600);

  d.calls.clear();
  d.clock.m_firstHourly = kT0 + 20 * 3600;  // meter holds nothing that old
  d.clock.m_meterTime = kT0 + 30 * 3600;
  d.ReadHourlyArch();
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].from, kT0 + 20 * 3600);
}

TEST_F(DriverTest, DailyCatchUpAsksOnceUpToPreviousDay) {
  NamedFake d("tem-104");
  attach(d, kT0 + 3 * 3600 + 600);
  d.have_clock = true;
  d.clock.m_meterTime = kT0 + 3 * 3600 + 600;
  EXPECT_EQ(d.ReadDailyArch(), kT0 + 3 * 3600 + 600 + 3660 - 600);
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].type, JPT_DAILY_ARCH);
  EXPECT_EQ(d.calls[0].from, kT0 - 91 * kDay);
  EXPECT_EQ(d.calls[0].to, kT0 - kDay);
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_DAILY_ARCH), kT0 - kDay);
  d.calls.clear();
  d.ReadDailyArch();
  EXPECT_TRUE(d.calls.empty());
}

TEST_F(DriverTest, NoMeterClockMeansNoArchivesAndRetryInTenSeconds) {
  NamedFake d("x");
  attach(d, 5000);
  EXPECT_EQ(d.ReadHourlyArch(), 5010);
  EXPECT_EQ(d.ReadDailyArch(), 5010);
  EXPECT_TRUE(d.calls.empty());
  EXPECT_FALSE(d.GetSkeepToStart());
}

TEST_F(DriverTest, ArchiveLagTest) {
  NamedFake d("x");
  long board = 0;  // not set: the meter's clock alone counts
  d.SetClock([&board] { return board; });
  d.m_pJSONRPCConnector = rpc_.get();
  d.have_clock = true;
  struct Case {
    long meter, hourly, daily;
    bool lag;
    long board = 0;
  } cases[] = {
      {kT0 + 10 * 3600 + 1200, kT0 + 7 * 3600, kT0 - kDay, false},  // 10:20: 09:00 - 07:00 is not over two hours
      {kT0 + 10 * 3600 + 1200, kT0 + 6 * 3600, kT0 - kDay, true},
      {kT0 + 10 * 3600 + 1200, kT0 + 9 * 3600, kT0 - kDay, false},
      {kT0 + 10 * 3600 + 1200, kT0 + 9 * 3600, kT0 - 2 * kDay, true},
      // A meter five hours ahead of the board's clock, its archives ten hours behind the
      // board's: they lag (only a clock more than a day ahead counts as actual).
      {kBoardNow + 5 * 3600, kBoardNow - 10 * 3600, NewestRecordAt(JPT_DAILY_ARCH, kBoardNow), true, kBoardNow},
  };
  for (const Case& c : cases) {
    board = c.board;
    d.clock.m_meterTime = c.meter;
    rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, c.hourly);
    rpc_->PutMaxTimestampArch(JPT_DAILY_ARCH, c.daily);
    EXPECT_EQ(d.GetSkeepToStart(), c.lag) << archive_dates::DateText(c.meter) << " " << c.hourly - kT0;
  }
}

// A driver that stamps hourly records with the end of their hour stored the hour that
// began one hour before its newest stamp: the catch-up asks for the hour after that one,
// and the lag test counts from it.
TEST_F(DriverTest, HourlyResumePointFollowsWhatTheStampNames) {
  const long now = kT0 + 6 * 3600 + 60;  // 06:01, the last complete hour began at 05:00
  rpc_->PutMaxTimestampArch(JPT_DAILY_ARCH, kT0 - kDay);
  struct Case {
    bool end_stamps;
    long stored;
    std::vector<std::pair<long, long>> calls;  // from, to
    bool lag;
  } cases[] = {
      {false, kT0 + 5 * 3600, {}, false},
      {true, kT0 + 5 * 3600, {{kT0 + 5 * 3600, kT0 + 5 * 3600}}, false},
      {true, kT0 + 6 * 3600, {}, false},
      {false, kT0 + 3 * 3600, {{kT0 + 4 * 3600, kT0 + 5 * 3600}}, false},
      {true, kT0 + 3 * 3600, {{kT0 + 3 * 3600, kT0 + 5 * 3600}}, true},
  };
  for (const Case& c : cases) {
    NamedFake d("x");
    attach(d, now);
    d.have_clock = true;
    d.arch_records = false;  // the store keeps the resume point of the case
    d.end_stamps = c.end_stamps;
    d.clock.m_meterTime = now;
    rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, c.stored);
    EXPECT_EQ(d.GetSkeepToStart(), c.lag) << c.end_stamps << " " << c.stored - kT0;
    d.ReadHourlyArch();
    std::vector<std::pair<long, long>> calls;
    for (const ArchCall& a : d.calls) calls.emplace_back(a.from, a.to);
    EXPECT_EQ(calls, c.calls) << c.end_stamps << " " << c.stored - kT0;
  }
  // Nothing stored: the same ninety days back for both.
  NamedFake d("x");
  attach(d, now);
  d.have_clock = true;
  d.arch_records = false;
  d.end_stamps = true;
  d.clock.m_meterTime = now;
  rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, 0);
  d.ReadHourlyArch();
  ASSERT_FALSE(d.calls.empty());
  EXPECT_EQ(d.calls[0].from, kT0 + 5 * 3600 - 90 * kDay);
}

// The events read beside the hourly records: each window of a walk asks those after its
// first hour's start up to its last hour's end, so that the windows meet; the walk's first
// window begins at the walk's point (for records stamped with their hour's start the hour
// before), so every walk reads the newest hour of the walk before again, as a walk read
// again for a file behind does. An event in the newest hour of a walk, on an hour's border
// or in the hour under way reaches its file, once.
TEST_F(DriverTest, TheEventsOfAWalkBeginAtItsPointAndMeetWithoutAGap) {
  for (bool end_stamps : {false, true}) {
    SCOPED_TRACE(end_stamps ? "records stamped with their hour's end" : "records stamped with their hour's start");
    rpc_.reset(new CJSONRPCConnector(end_stamps ? "e" : "s", 0));
    NamedFake d("x");
    long now = kT0 + 10 * 3600 + 1200;  // 10:20: the newest complete hour began at 09:00
    attach(d, now);
    d.have_clock = true;
    d.end_stamps = end_stamps;
    d.clock.m_meterTime = now;
    d.stamp = [&](long t) { return end_stamps ? t + 3600 : t; };
    // Records stored up to the hour that began at 00:00 two days before (its record stamped
    // 01:00 by a make that stamps the hour's end): a walk of three steps.
    const long point = kT0 - 2 * kDay + (end_stamps ? 3600 : 0);
    rpc_->PutMaxTimestampArch(JPT_DAILY_ARCH, kT0 - kDay);
    rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, point);
    // Events in the point's own step, on the border of the walk's first two steps, in the
    // walk's newest hour, on that hour's end and in the hour under way.
    d.events = {point + 1800, kT0 - kDay + 3600, kT0 + 9 * 3600 + 1800, kT0 + 10 * 3600, kT0 + 10 * 3600 + 600};
    d.ReadHourlyArch();
    ASSERT_GE(d.calls.size(), 3u);
    // The first window begins at the point, the others where the one before ended.
    EXPECT_EQ(d.calls[0].events.after, point);
    EXPECT_EQ(d.calls[0].events.upTo, d.calls[0].to + 3600);
    for (size_t i = 1; i < d.calls.size(); ++i) {
      EXPECT_EQ(d.calls[i].events.after, d.calls[i - 1].events.upTo) << i;
      EXPECT_EQ(d.calls[i].events.after, d.calls[i].from) << i;
    }
    EXPECT_EQ(d.calls.back().events.upTo, kT0 + 10 * 3600);
    const std::string file =
        rpc_->GetArchDirName(0, false) + JSONRPC_param_view_map.at(view_key(JP_EG, JPT_HOURLY_ARCH));
    auto line = [](long t) { return std::to_string(t) + ",192," + std::to_string(t % 7) + "\n"; };
    std::string want =
        line(point + 1800) + line(kT0 - kDay + 3600) + line(kT0 + 9 * 3600 + 1800) + line(kT0 + 10 * 3600);
    EXPECT_EQ(read_file(file), want);
    // An hour later the walk reads the hour before its first again: the events there are in
    // the file already, and the one of the hour that was under way is taken.
    d.calls.clear();
    now += 3600;
    d.clock.m_meterTime = now;
    d.SetClock([now] { return now; });
    d.events.push_back(kT0 + 11 * 3600);
    d.ReadHourlyArch();
    ASSERT_EQ(d.calls.size(), 1u);
    EXPECT_EQ(d.calls[0].from, kT0 + 10 * 3600);
    EXPECT_EQ(d.calls[0].events.after, end_stamps ? kT0 + 10 * 3600 : kT0 + 9 * 3600);
    EXPECT_EQ(d.calls[0].events.upTo, kT0 + 11 * 3600);
    want += line(kT0 + 10 * 3600 + 600) + line(kT0 + 11 * 3600);
    EXPECT_EQ(read_file(file), want);
    // Outside a walk a window is its hours' own.
    const CHcdBaseDriver::EventWindow w = d.Window(kT0, kT0 + 2 * 3600);
    EXPECT_EQ(w.after, kT0);
    EXPECT_EQ(w.upTo, kT0 + 3 * 3600);
  }
}

TEST_F(DriverTest, SavedSettingsSetLedAndPauseExemption) {
  struct Case {
    std::map<std::string, std::string> s;
    bool led, exempt;
  } cases[] = {
      {{}, true, false},
      {{{"led_indication", "0"}}, false, false},
      {{{"led_indication", "abc"}}, false, false},
      {{{"led_indication", "2x"}}, true, false},
      {{{"port_alias", "serial232.0"}}, true, true},
      {{{"port_alias", "serial232.D"}}, true, true},
      {{{"port_alias", "serial485.4"}}, true, true},
      {{{"port_alias", "serial485.1"}}, true, false},
      {{{"port_alias", "serial232.d"}}, true, false},
  };
  for (const Case& c : cases) {
    CHcdEmptyDriver d;
    d.save_init_params(c.s);
    EXPECT_EQ(d.m_ledIndication, c.led);
    EXPECT_EQ(d.m_pauseExempt.load(), c.exempt);
    EXPECT_EQ(d.ArchivesAreActual(), !c.exempt);
    EXPECT_EQ(d.m_driverSettings, c.s);
  }
}

TEST_F(DriverTest, PauseFilesStopReadingUnlessExempt) {
  CHcdEmptyDriver normal, exempt;
  exempt.save_init_params({{"port_alias", "serial485.4"}});
  EXPECT_TRUE(normal.PermissionToReadData());
  write_file(path("/tmp/pause_hmd"), "");
  EXPECT_FALSE(normal.PermissionToReadData());
  EXPECT_TRUE(exempt.PermissionToReadData());
  write_file(path("/tmp/pause_hmd_all"), "");
  EXPECT_FALSE(exempt.PermissionToReadData());
}

TEST(Factory, ChoiceTable) {
  struct Case {
    const char* manufacturer;
    const char* cls;
  } cases[] = {
      {"vkt-7", "Chcd_VKT7"},       {"VKT-7", "CHcdEmptyDriver"},  {"vkt-9", "Chcd_VKT9"},
      {"esko-mtr-06", "Chcd_MTR06"}, {"esko-tm3", "Chcd_TM3E"},    {"tem-104", "ChcdTEM104"},
      {"tem-104x", "CHcdEmptyDriver"}, {"tsm-104", "ChcdTEM106"},  {"xx-tem-106-yy", "ChcdTEM106"},
      {"tesma-106", "ChcdTEM106"},  {"km-5-6i", "ChcdKM5"},        {"magika-axxx", "ChcdMAGIKAAXXX"},
      {"tsrv-024m", "ChcdTSRV"},    {"tsrv-042", "ChcdTSRV042"},   {"mkts", "ChcdMKTS"},
      {"elteko-ts555", "ChcdElteko"}, {"teleross-tm", "ChcdTeross"}, {"metrolog-tm", "ChcdTeross"},
      {"omega-tr", "Chcd_OMEGATR"}, {"t-34", "Chcd_TTRTV7"},       {"", "CHcdEmptyDriver"},
  };
  for (const Case& c : cases) EXPECT_EQ(CHcdBaseDriver::DriverClassFor(c.manufacturer), c.cls) << c.manufacturer;
}

// Contained keys are tried by their place in the order, not by where they stand in the text.
TEST(Factory, ContainedKeysByPlace) {
  EXPECT_EQ(CHcdBaseDriver::DriverClassFor("km-5 tem-106"), "ChcdTEM106");
  EXPECT_EQ(CHcdBaseDriver::DriverClassFor("km-5 tesma-106"), "ChcdTEM106");
  EXPECT_EQ(DriverRegistry::Find("x-tesma-106").key, "tesma-106");
  EXPECT_EQ(DriverRegistry::Find("km-5 tsm-104").key, "km-5");  // tsm-104 must match whole
}

// The makes built so far have constructors; the others wait with none (the empty driver).
TEST(Factory, BuiltMakesHaveConstructors) {
  for (const char* key : {"vkt-7", "vkt-9", "esko-mtr-06", "esko-tm3", "omega-tr", "t-34", "tem-104", "tsm-104",
                          "tem-106", "tesma-106", "km-5", "magika-axxx", "tsrv-024m", "tsrv-042", "mkts",
                          "elteko-ts555", "teleross-tm", "metrolog-tm"}) {
    const DriverRegistry::Match m = DriverRegistry::Find(key);
    ASSERT_NE(m.entry, nullptr) << key;
    EXPECT_NE(m.entry->create, nullptr) << key;
  }
  EXPECT_EQ(DriverRegistry::Find("no-such-make").entry, nullptr);
}

// A driver file that registers a class with a constructor takes the waiting entry's place,
// whichever registration comes first.
TEST(Factory, BuiltDriverReplacesItsWaitingEntry) {
  DriverRegistry::Add({"TestOnlyMake", {{100, "test-only-make", KeyMatch::Whole}}, nullptr});
  EXPECT_EQ(DriverRegistry::Find("test-only-make").entry->create, nullptr);
  DriverRegistry::Add({"TestOnlyMake", {{100, "test-only-make", KeyMatch::Whole}}, &NewDriver<CHcdEmptyDriver>});
  EXPECT_NE(DriverRegistry::Find("test-only-make").entry->create, nullptr);
  DriverRegistry::Add({"TestOnlyMake", {{100, "test-only-make", KeyMatch::Whole}}, nullptr});
  EXPECT_NE(DriverRegistry::Find("test-only-make").entry->create, nullptr);
}

// ---------------------------------------------------------------- thread and scheduler

class SchedulerTest : public DriverTest {
 protected:
  // `setup` runs before the driver's thread starts (clocks, connector, meter script).
  std::unique_ptr<FakeDriver> make(const std::string& name, std::map<std::string, std::string> s,
                                   const std::function<void(FakeDriver&)>& setup = nullptr) {
    std::unique_ptr<FakeDriver> d(new FakeDriver());
    d->m_pJSONRPCConnector = rpc_.get();
    if (setup) setup(*d);
    d->save_init_params(s);
    d->m_shortPeriodPauseUsec = short_pause_usec;
    // The pauses after failures are recorded, not waited: the tests reconnect at once.
    FakeDriver* p = d.get();
    d->m_retryWait = [p](int64_t usec) {
      std::lock_guard<std::mutex> g(p->mu);
      p->pauses.push_back(usec);
      return true;
    };
    EXPECT_TRUE(d->Start(d.get(), name));
    return d;
  }
  // Drivers with a period under 2 s cycle quickly here, but never without a pause.
  long short_pause_usec = 1000;
  // Runs the scheduler until `done` holds.
  void run(const std::list<CHcdBaseDriver*>& drivers, std::function<bool()> done) {
    RunScheduler(drivers, done);
  }
};

TEST_F(SchedulerTest, ConnectsWritesValuesAndCyclesWithoutSleepForShortPeriod) {
  auto d = make("tem-104", {{"period_current", "1"}});
  run({d.get()}, [&] { return d->cycles >= 3; });
  EXPECT_EQ(d->inits, 1);
  EXPECT_EQ(read_file(path("/tmp/m/1/tc_items/Connected")), "1\n");
  EXPECT_EQ(read_file(path("/tmp/m/1/tc_items/SerialNumber")), "SN1\n");
  EXPECT_NE(read_file(path("/tmp/m/1/tc_items/T1")), "");
  EXPECT_FALSE(path_exists(path("/tmp/extds_pause")));  // no meter clock: archives count as actual
  d->Stop();
}

TEST(PollPeriod, ParsedWithRangeChecks) {
  const long kMax = CHcdBaseDriver::kMaxPollPeriodSeconds;
  struct Case {
    const char* text;
    long period;
  } cases[] = {
      {"20", 20},        {" 43200", 43200},   {"20abc", 20},     {"", 0},
      {"0", 0},          {"-5", 0},           {"abc", 0},        {"1e300", 1},
      {"2147483648", kMax}, {"4294967295", kMax}, {"99999999999999999999", kMax},
      {"-99999999999999999999", 0}, {"2592000", 2592000},
  };
  for (const Case& c : cases) EXPECT_EQ(CHcdBaseDriver::PollPeriodSeconds(c.text), c.period) << c.text;
}

// A period that reads as 1 or less, as no number or as a number past the range of int
// once made the driver cycle without any pause, flooding the size-limited log.
TEST_F(SchedulerTest, ShortOrUnreadablePeriodsArePacedNotBusyLooped) {
  short_pause_usec = CHcdBaseDriver::kShortPeriodPauseUsec;
  std::vector<std::unique_ptr<FakeDriver>> drivers;
  std::list<CHcdBaseDriver*> list;
  for (const char* period : {"", "0", "-5", "abc", "1e300", "4294967295"}) {
    drivers.push_back(make(std::string("m") + period, {{"period_current", period}}));
    list.push_back(drivers.back().get());
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::microseconds(CHcdBaseDriver::kShortPeriodPauseUsec * 3 / 4);
  run(list, [&] { return std::chrono::steady_clock::now() >= end; });
  for (auto& d : drivers) {
    EXPECT_LE(d->cycles, 1) << d->m_driverSettings["period_current"];
    d->Stop();
  }
}

TEST_F(SchedulerTest, FailingInitIsRetriedAtEveryGrantWithoutSleep) {
  auto d = make("tem-104", {{"period_current", "3600"}});
  d->fail_init = true;
  run({d.get()}, [&] { return d->inits >= 4; });
  EXPECT_EQ(read_file(path("/tmp/m/1/tc_items/Connected")), "0\n");
  EXPECT_EQ(d->cycles, 0);
  d->Stop();
}

TEST_F(SchedulerTest, ConfigurationErrorFailsEveryAttemptWithoutInit) {
  auto d = make("tem-104", {{"period_current", "3600"}});
  d->m_configurationError = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  run({d.get()}, [&] { return std::chrono::steady_clock::now() >= end; });
  EXPECT_EQ(d->inits, 0);
  EXPECT_EQ(d->cycles, 0);
  EXPECT_EQ(read_file(path("/tmp/m/1/tc_items/Connected")), "0\n");
  d->Stop();
}

TEST_F(SchedulerTest, SleepingDriverDoesNotHoldBackTheOthers) {
  auto slow = make("a", {{"period_current", "3600"}});
  auto fast = make("b", {{"period_current", "0"}});
  // A driver thread that is not yet waiting for its grant is passed over, so wait for the
  // slow one's first cycle before counting the fast one's.
  run({slow.get(), fast.get()}, [&] { return slow->cycles >= 1 && fast->cycles >= 1; });
  const int fast_before = fast->cycles;
  run({slow.get(), fast.get()}, [&] { return fast->cycles >= fast_before + 5; });
  EXPECT_EQ(slow->cycles, 1);
  // Stop ends a driver in the middle of its hour-long sleep.
  slow->Stop();
  fast->Stop();
}

TEST_F(SchedulerTest, ForceUpdateEndsThePollPeriod) {
  auto d = make("a", {{"period_current", "3600"}});
  run({d.get()}, [&] { return d->cycles >= 1; });
  write_file(path("/tmp/hmd_force_update_m"), "");
  run({d.get()}, [&] { return d->cycles >= 2; });
  EXPECT_FALSE(path_exists(path("/tmp/hmd_force_update_m")));
  d->Stop();
}

TEST_F(SchedulerTest, ExternalPauseFileFollowsArchivesAndLastDriver) {
  // Meter clock far ahead of the stored archives: archives lag.
  auto lagging = make("a", {{"period_current", "0"}});
  lagging->have_clock = true;
  lagging->arch_records = false;
  lagging->clock.m_meterTime = kT0 + 10 * 3600;
  run({lagging.get()}, [&] { return lagging->cycles >= 2; });
  EXPECT_EQ(read_file(path("/tmp/extds_pause")), "7200");

  auto exempt = make("b", {{"period_current", "0"}, {"port_alias", "serial232.0"}});
  unlink(path("/tmp/extds_pause").c_str());
  int start = lagging->cycles;
  run({lagging.get(), exempt.get()}, [&] { return lagging->cycles >= start + 3; });
  EXPECT_FALSE(path_exists(path("/tmp/extds_pause")));  // last driver exempt: file untouched

  auto fine = make("c", {{"period_current", "0"}});
  start = fine->cycles;
  run({exempt.get(), fine.get()}, [&] { return fine->cycles >= start + 3; });
  EXPECT_EQ(read_file(path("/tmp/extds_pause")), "7200");  // an exempt driver never counts as actual
  lagging->Stop();
  exempt->Stop();

  start = fine->cycles;
  run({fine.get()}, [&] { return fine->cycles >= start + 3; });
  EXPECT_FALSE(path_exists(path("/tmp/extds_pause")));
  fine->Stop();
}

// A meter whose clock reads 2099 beside a meter whose clock is right, through the scheduler
// over days of the board's clock: the 2099 meter asks two hours and two days an hour, writes
// nothing, and never pauses the outside data service; the good meter's archives are read
// and written as they come.
TEST_F(SchedulerTest, AMeterClockReading2099LeavesTheDataServiceUnpausedBesideAGoodMeter) {
  const long k2099 = archive_dates::RecordTimeAsLong(4070908800LL);
  std::atomic<long> board{kBoardNow + 1200};
  CJSONRPCConnector rpcBad("bad", 0), rpcGood("good", 0);
  const long offset = k2099 - kBoardNow;
  // The 2099 meter's archives end days back; the good meter's an hour before its newest
  // complete record.
  rpcBad.PutMaxTimestampArch(JPT_HOURLY_ARCH, kBoardNow - 3 * kDay);
  rpcBad.PutMaxTimestampArch(JPT_DAILY_ARCH, kBoardNow - 9 * 3600 - 5 * kDay);
  rpcGood.PutMaxTimestampArch(JPT_HOURLY_ARCH, NewestRecordAt(JPT_HOURLY_ARCH, board) - 3600);
  rpcGood.PutMaxTimestampArch(JPT_DAILY_ARCH, NewestRecordAt(JPT_DAILY_ARCH, board));
  auto meter = [&](CJSONRPCConnector* rpc, long ahead) {
    return [&board, rpc, ahead](FakeDriver& d) {
      d.m_pJSONRPCConnector = rpc;
      d.SetClock([&board] { return board.load(); });
      d.have_clock = true;
      d.meter_clock = [&board, ahead] { return board.load() + ahead; };
      d.stamp = [ahead](long t) { return t + ahead; };
    };
  };
  auto bad = make("tem-104", {{"period_current", "0"}}, meter(&rpcBad, offset));
  auto good = make("tem-104", {{"period_current", "0"}}, meter(&rpcGood, 0));
  const std::list<CHcdBaseDriver*> both = {bad.get(), good.get()};
  // The first cycles read no archives (a short period defers them ten minutes).
  run(both, [&] { return bad->cycles >= 2 && good->cycles >= 2 && !bad->CycleRequested() && !good->CycleRequested(); });
  EXPECT_EQ(bad->call_count(), 0u);
  EXPECT_FALSE(path_exists(path("/tmp/extds_pause")));
  for (long step : {600L, 3600L, kDay, 30 * kDay}) {
    SCOPED_TRACE(step);
    const size_t badFirst = bad->call_count(), goodFirst = good->call_count();
    board += step;
    // Until both have read their archives of the new hour and given their cycles back.
    run(both, [&] {
      return bad->call_count() > badFirst && good->call_count() > goodFirst && !bad->CycleRequested() &&
             !good->CycleRequested();
    });
    EXPECT_EQ(bad->asked(JPT_HOURLY_ARCH, badFirst), 2);
    EXPECT_EQ(bad->asked(JPT_DAILY_ARCH, badFirst), 2);
    EXPECT_FALSE(path_exists(path("/tmp/extds_pause")));
    EXPECT_EQ(rpcGood.GetMaxTimestampArch(JPT_HOURLY_ARCH), NewestRecordAt(JPT_HOURLY_ARCH, board));
  }
  bad->Stop();
  good->Stop();
  EXPECT_TRUE(ArchiveStamps(path("/mnt/storage/bad/1/tc_archives")).empty());
  EXPECT_EQ(rpcBad.GetMaxTimestampArch(JPT_HOURLY_ARCH), kBoardNow - 3 * kDay);
  EXPECT_FALSE(ArchiveStamps(path("/mnt/storage/good/1/tc_archives")).empty());
}

// Which archives the first cycles read: a short poll period defers them ten minutes, a
// longer one reads them at once, daily before hourly; a VKT-7 driver reads both in every
// cycle.
TEST_F(SchedulerTest, ArchiveReadsOfTheFirstCycles) {
  const std::vector<int> both = [] {
    std::vector<int> v{JPT_DAILY_ARCH};
    v.insert(v.end(), 91, JPT_HOURLY_ARCH);  // 90 days back in day-long requests
    return v;
  }();
  struct Case {
    const char* name;
    const char* period;
    int cycles;
    std::vector<int> types;
  } cases[] = {
      {"tem-104", "600", 1, {}},
      {"tem-104", "601", 1, both},
      {"vkt-7", "0", 2, [&] {
         std::vector<int> v = both;
         v.insert(v.end(), both.begin(), both.end());
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.period);
    auto d = make(c.name, {{"period_current", c.period}});
    d->have_clock = true;
    d->arch_records = false;
    d->clock.m_meterTime = time(nullptr);
    run({d.get()}, [&] { return d->cycles >= c.cycles; });
    d->Stop();
    EXPECT_EQ(d->call_types(), c.types);
  }
}

// A board clock set forward makes the next walks due at once; set back by days, they are due
// at once too (and the poll-period sleep ends), not when the clock is back where it was; a
// cycle soon after a walk walks no more.
TEST_F(SchedulerTest, ABoardClockSetBackByDaysDoesNotStopTheArchiveWalks) {
  std::atomic<long> board{kBoardNow + 1200}, meter{kBoardNow + 1200};
  std::atomic<int> reads{0};
  auto d = make("tem-104", {{"period_current", "601"}}, [&](FakeDriver& f) {
    f.SetClock([&board, &reads] {
      ++reads;
      return board.load();
    });
    f.have_clock = true;
    f.meter_clock = [&meter] { return meter.load(); };
  });
  // Until `cond` holds and the cycle is given back, 30 s at most.
  auto until = [&](std::function<bool()> cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    run({d.get()}, [&] { return (cond() && !d->CycleRequested()) || std::chrono::steady_clock::now() > end; });
    return cond();
  };
  // Once a cycle was given back, the driver's next clock reading is its poll-period sleep's:
  // the board's clock is set only once that sleep has begun.
  auto sleeping = [&] {
    const int n = reads;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reads == n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // The first cycle walks at once (09:20 on both clocks), up to the 08:00 record.
  ASSERT_TRUE(until([&] { return d->call_count() > 0; }));
  // Board forward by three days, the meter's clock an hour on: the sleep ends, the walk asks
  // the 09:00 record.
  size_t calls = d->call_count();
  int cycles = d->cycles;
  sleeping();
  board += 3 * kDay;
  meter += 3600;
  EXPECT_TRUE(until([&] { return d->cycles > cycles && d->call_count() > calls; }));
  EXPECT_EQ(d->asked(JPT_HOURLY_ARCH, calls), 1);
  // Board back by days to the meter's clock, another hour on (11:20): the sleep ends, and
  // the walk asks the 10:00 record, not when the board's clock is back where it was.
  calls = d->call_count();
  cycles = d->cycles;
  sleeping();
  board -= 3 * kDay - 7200;
  meter += 3600;
  EXPECT_TRUE(until([&] { return d->cycles > cycles && d->call_count() > calls; }))
      << "no walk after the board's clock was set back";
  EXPECT_EQ(d->asked(JPT_HOURLY_ARCH, calls), 1);
  // A cycle a period later (11:30 on the board), before the next walk is due at 12:01: no
  // walk, though the meter's clock (12:20) holds a record more.
  calls = d->call_count();
  cycles = d->cycles;
  sleeping();
  board += 601;
  meter += 3600;
  EXPECT_TRUE(until([&] { return d->cycles > cycles; }));
  EXPECT_EQ(d->call_count(), calls);
  d->Stop();
}

// A meter lost in the middle of an archive read: the records read so far are not written
// and the resume points stay, so the next connection asks for them again.
TEST_F(SchedulerTest, ArchiveReadThatFailsWritesNothingAndReconnects) {
  auto d = make("tem-104", {{"period_current", "601"}});
  d->have_clock = true;
  d->arch_fails = true;
  d->clock.m_meterTime = time(nullptr);
  run({d.get()}, [&] { return d->inits >= 2; });
  d->Stop();
  // Each connection's cycle asks for the same daily records; the hourly read never began.
  ASSERT_EQ(d->call_types(), (std::vector<int>{JPT_DAILY_ARCH, JPT_DAILY_ARCH}));
  EXPECT_EQ(d->calls[1].from, d->calls[0].from);
  EXPECT_FALSE(path_exists(path("/mnt/storage/m/1/tc_archives/A48")));
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_DAILY_ARCH), 0);
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), 0);
}

// A connection that keeps failing is tried again after a pause that doubles up to the poll
// period (or the short-period pause); a connection that worked starts the pauses over.
TEST_F(SchedulerTest, FailingConnectionsBackOffUpToThePollPeriod) {
  const int64_t s = 1000000;
  struct Case {
    const char* period;
    std::vector<int64_t> pauses;
  };
  const Case cases[] = {
      {"5", {1 * s, 2 * s, 4 * s, 5 * s, 5 * s, 1 * s}},
      {"3600", {1 * s, 2 * s, 4 * s, 8 * s, 16 * s, 1 * s}},
      // A period under 2 s is paced by the short-period pause (here 1000 µs).
      {"1", {1000, 1000, 1000, 1000, 1000, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    auto d = make("tem-104", {{"period_current", c.period}});
    d->fail_first_inits = 5;
    d->fail_cycles = 1;  // the first cycle after the connection fails once
    run({d.get()}, [&] { return d->retry_pauses().size() >= 6; });
    d->Stop();
    EXPECT_EQ(d->retry_pauses(), c.pauses);
    EXPECT_EQ(d->inits, 6);
  }
}

TEST_F(SchedulerTest, NoDriversRemovesPauseFileAndWaitsForStop) {
  write_file(path("/tmp/extds_pause"), "7200");
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  run({}, [&] { return stop.load(); });
  stopper.join();
  EXPECT_FALSE(path_exists(path("/tmp/extds_pause")));
}

TEST_F(SchedulerTest, PausedDriverWaitsAndResumesWhenFileGoes) {
  write_file(path("/tmp/pause_hmd"), "");
  auto d = make("a", {{"period_current", "0"}});
  std::thread unpause([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unlink(path("/tmp/pause_hmd").c_str());
  });
  run({d.get()}, [&] { return d->cycles >= 1; });
  unpause.join();
  EXPECT_EQ(d->inits, 1);
  d->Stop();
}

TEST_F(SchedulerTest, EmptyDriverShowsConnectedAndNoValues) {
  std::unique_ptr<CHcdBaseDriver> d(CHcdBaseDriver::create_and_init({{"period_current", "0"}}, nullptr, rpc_.get()));
  ASSERT_TRUE(d->IsRunning());
  EXPECT_EQ(d->ThreadName(), "");
  EXPECT_EQ(d->m_driverSettings.at("manufacturer"), "");
  run({d.get()}, [&] { return read_file(path("/tmp/m/1/tc_items/Connected")) == "1\n"; });
  d->Stop();
  EXPECT_FALSE(path_exists(path("/tmp/m/1/tc_items/T1")));
  EXPECT_TRUE(d->ArchivesAreActual());
}

}  // namespace

namespace {

TEST_F(DriverTest, Vkt7StartWaitDependsOnLastConnectionAndArchiveAge) {
  logger log(path("/log").c_str(), false);
  gl_pLog = &log;
  const long now = kT0 + 12 * 3600;
  struct Case {
    long last, maxH, maxD;
    const char* line;  // nullptr: no wait
  } cases[] = {
      {now - 7200, now - 3600, now - kDay, "CHcdBaseDriver::WaitVKT7 sleeping 36000 seconds"},
      {now - 7200, now - 4 * kDay, now - kDay, nullptr},  // hourly archive 4 days behind
      {now - 7200, now - 3600, now - 4 * kDay, nullptr},
      {now - 50000, now - 3600, now - kDay, nullptr},  // period over already
      {now + 10, now - 3600, now - kDay, nullptr},     // clock went back
  };
  for (const Case& c : cases) {
    unlink(path("/log").c_str());
    write_file(path("/tmp/m/timestamp_VKT7"), std::to_string(c.last));
    rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, c.maxH);
    rpc_->PutMaxTimestampArch(JPT_DAILY_ARCH, c.maxD);
    NamedFake d("vkt-7");  // stopped already: a wait returns at once
    attach(d, now);
    d.WaitVKT7(43200);
    const std::string text = read_file(path("/log"));
    if (c.line)
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("WaitVKT7"), std::string::npos) << text;
  }
  gl_pLog = nullptr;
}

// A meter whose clock is right lies about one record's date (a future year with a right
// check, or erased memory), or a resume point stored before such dates were refused lies
// past the clock. Nothing lying reaches a file or a resume point, each lie is logged once,
// and the next read goes on from the newest true record.
TEST_F(DriverTest, LyingArchiveDatesNeverReachFilesOrResumePoints) {
  logger log(path("/log").c_str(), false);
  gl_pLog = &log;
  // Past 2038 only where long holds it: a 32-bit board's drivers carry a 2099 date as the
  // latest time they can (still later than the clock), and refuse erased fields as -1.
  const int64_t year2099 = 4070908800LL, erased = 6575212800LL;  // 2099-01-01, 2178-05-12
  const long kFuture = archive_dates::RecordTimeAsLong(year2099);
  const long kErased = sizeof(long) >= 8 ? static_cast<long>(erased) : -1L;
  enum Lie { kFutureRecord, kErasedRecord, kStoredPastClock };
  struct Case {
    JSONRPCParameterType kind;
    Lie lie;
    const char* line;  // the log line's mark
  } cases[] = {
      {JPT_HOURLY_ARCH, kFutureRecord, "past meter clock"},
      {JPT_HOURLY_ARCH, kErasedRecord, ", a date that cannot be"},
      {JPT_HOURLY_ARCH, kStoredPastClock, "Resume point dropped: hourly"},
      {JPT_DAILY_ARCH, kFutureRecord, "past meter clock"},
      {JPT_DAILY_ARCH, kErasedRecord, ", a date that cannot be"},
      {JPT_DAILY_ARCH, kStoredPastClock, "Resume point dropped: daily"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.lie));
    const bool hourly = c.kind == JPT_HOURLY_ARCH;
    const long step = hourly ? 3600 : kDay;
    const std::string id = "c" + std::to_string(n++);
    CJSONRPCConnector rpc(id, 0);
    unlink(path("/log").c_str());
    NamedFake d("tem-104");
    d.m_pJSONRPCConnector = &rpc;
    d.have_clock = true;
    long clock = kT0 + 10 * 3600 + 1200;  // 10:20 of day kT0
    d.SetClock([&clock] { return clock; });
    d.clock.m_meterTime = clock;
    // The newest complete record, and the one the meter lies about (two before it).
    const long newest = hourly ? kT0 + 9 * 3600 : kT0 - kDay;
    const long lied = newest - 2 * step;
    if (c.lie == kStoredPastClock) {
      rpc.PutMaxTimestampArch(c.kind, kFuture > 0 ? kFuture : clock + 10 * kDay);
    } else {
      rpc.PutMaxTimestampArch(c.kind, newest - 4 * step);
      d.stamp = [&](long t) { return t == lied ? (c.lie == kFutureRecord ? kFuture : kErased) : t; };
    }
    auto read = [&] { return hourly ? d.ReadHourlyArch() : d.ReadDailyArch(); };
    read();
    const std::string dir = path("/mnt/storage/" + id + "/1/tc_archives");
    const std::vector<long> stamps = ArchiveStamps(dir);
    EXPECT_FALSE(stamps.empty());
    EXPECT_EQ(std::count(stamps.begin(), stamps.end(), kFuture), 0);
    EXPECT_EQ(std::count(stamps.begin(), stamps.end(), kErased), 0);
    for (long t : stamps) EXPECT_LE(t, clock);
    EXPECT_EQ(rpc.GetMaxTimestampArch(c.kind), newest);
    EXPECT_EQ(CountOf(read_file(path("/log")), c.line), 1) << read_file(path("/log"));
    if (c.lie == kStoredPastClock) {
      // Read again from the oldest record the meter keeps within the window.
      ASSERT_FALSE(d.calls.empty());
      EXPECT_EQ(d.calls[0].from, hourly ? kT0 + 9 * 3600 - 90 * kDay : kT0 - 91 * kDay);
    } else {
      // The true records beside the lie are written.
      EXPECT_EQ(std::count(stamps.begin(), stamps.end(), lied - step), 1);
      EXPECT_EQ(std::count(stamps.begin(), stamps.end(), lied + step), 1);
      EXPECT_EQ(std::count(stamps.begin(), stamps.end(), lied), 0);
      // The same lie read once more is not logged again.
      rpc.PutMaxTimestampArch(c.kind, newest - 4 * step);
      read();
      EXPECT_EQ(CountOf(read_file(path("/log")), c.line), 1);
    }
    // One interval on, the next record is asked for and written.
    clock += step;
    d.clock.m_meterTime = clock;
    d.calls.clear();
    read();
    ASSERT_EQ(d.calls.size(), 1u);
    EXPECT_EQ(d.calls[0].from, newest + step);
    EXPECT_EQ(rpc.GetMaxTimestampArch(c.kind), newest + step);
  }
  gl_pLog = nullptr;
}

TEST_F(DriverTest, ResumePointNeverPassesTheMetersClock) {
  // A record within one interval after the clock is written, but the point stays at the clock.
  CJSONRPCConnector rpc("r", 0);
  const long clock = kT0 + 10 * 3600 + 1200;
  rpc.SetMeterClock(clock, 0);  // no board clock: the meter's alone bounds
  rpc.SendArchParameters_tofile({OneParameterFromHCD(JP_T1, JPT_HOURLY_ARCH, "1", "", OPC_GOOD, 0, 0, clock + 1800)},
                                JPT_HOURLY_ARCH, false);
  EXPECT_EQ(rpc.GetMaxTimestampArch(JPT_HOURLY_ARCH), clock);
  EXPECT_EQ(ArchiveStamps(path("/mnt/storage/r/1/tc_archives")), std::vector<long>{clock + 1800});
}

// A meter whose clock runs ahead of the board's, read through the shared path. While the
// board's clock is set, no record past it (plus one interval) is written or moves the
// resume point, and the walk reads no further; such records are read again once their time
// has come. A meter reading 2099 gives the hours it is asked for stamped by its own clock;
// one five days ahead hands over everything up to its clock. With the board's clock not
// set, the meter's clock alone bounds the records, as before.
TEST_F(DriverTest, RecordsPastTheBoardsClockWaitForTheirTime) {
  logger log(path("/log").c_str(), false);
  gl_pLog = &log;
  const long k2099 = archive_dates::RecordTimeAsLong(4070908800LL);  // 2099-01-01 where long holds it
  enum Meter { k2099Clock, kFiveDaysAhead };
  struct Case {
    JSONRPCParameterType kind;
    Meter meter;
    bool boardSet;
  } cases[] = {
      {JPT_HOURLY_ARCH, k2099Clock, true},     {JPT_DAILY_ARCH, k2099Clock, true},
      {JPT_HOURLY_ARCH, kFiveDaysAhead, true}, {JPT_DAILY_ARCH, kFiveDaysAhead, true},
      {JPT_HOURLY_ARCH, kFiveDaysAhead, false}, {JPT_DAILY_ARCH, kFiveDaysAhead, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.meter) + "/" + std::to_string(c.boardSet));
    const bool hourly = c.kind == JPT_HOURLY_ARCH;
    const long step = hourly ? 3600 : kDay;
    const std::string id = "b" + std::to_string(n++);
    CJSONRPCConnector rpc(id, 0);
    unlink(path("/log").c_str());
    NamedFake d("tem-104");
    d.m_pJSONRPCConnector = &rpc;
    d.have_clock = true;
    long board = (c.boardSet ? kBoardNow : kT0) + 1200;  // 09:20 of a set board clock, or of 2023
    d.SetClock([&board] { return board; });
    const long meter = c.meter == k2099Clock ? k2099 + 1200 : board + 5 * kDay;
    d.clock.m_meterTime = meter;
    if (c.meter == k2099Clock) {
      d.stamp = [&](long t) { return t + (meter - board); };
    } else if (c.boardSet) {
      d.records_until = meter;  // the walk's one window: nothing is handed over twice
    }
    const long stored = NewestRecordAt(c.kind, board) - 4 * step;
    rpc.PutMaxTimestampArch(c.kind, stored);
    auto read = [&] { return hourly ? d.ReadHourlyArch() : d.ReadDailyArch(); };
    read();
    const std::string dir = path("/mnt/storage/" + id + "/1/tc_archives");
    std::vector<long> stamps = ArchiveStamps(dir);
    const std::string text = read_file(path("/log"));
    if (!c.boardSet) {
      // Today's rule: the meter's records up to its clock are written, five days on.
      ASSERT_FALSE(stamps.empty());
      EXPECT_EQ(stamps.back(), NewestRecordAt(c.kind, meter));
      EXPECT_GT(stamps.back(), board + 3 * kDay) << "days past the board's clock";
      EXPECT_EQ(rpc.GetMaxTimestampArch(c.kind), stamps.back());
      EXPECT_EQ(text.find("past board clock"), std::string::npos) << text;
      continue;
    }
    ASSERT_FALSE(d.calls.empty());
    for (const ArchCall& a : d.calls) EXPECT_LE(a.to, NewestRecordAt(c.kind, board + step)) << "the walk ends at the board";
    EXPECT_NE(text.find(std::string("Not written: ") + (hourly ? "hourly" : "daily") + " record"), std::string::npos) << text;
    EXPECT_NE(text.find("past board clock"), std::string::npos) << text;
    if (c.meter == k2099Clock) {
      EXPECT_TRUE(stamps.empty());
      EXPECT_EQ(rpc.GetMaxTimestampArch(c.kind), stored) << "the resume point does not move";
      // The next pass asks the records after those (a record each lie is logged once), and
      // still writes nothing.
      const std::vector<ArchCall> first = d.calls;
      d.calls.clear();
      read();
      ASSERT_FALSE(d.calls.empty());
      EXPECT_GT(d.calls.front().from, first.back().to);
      EXPECT_TRUE(ArchiveStamps(dir).empty());
      EXPECT_EQ(rpc.GetMaxTimestampArch(c.kind), stored);
      EXPECT_EQ(CountOf(read_file(path("/log")), "Not written"), 2 * CountOf(text, "Not written"));
      continue;
    }
    // Five days ahead: the records up to the board's clock and its margin are written, the
    // rest wait.
    ASSERT_FALSE(stamps.empty());
    EXPECT_GT(stamps.back(), board);
    EXPECT_LE(stamps.back(), board + step);
    EXPECT_EQ(rpc.GetMaxTimestampArch(c.kind), stamps.back());
    // Five days on, the board's clock has come to the meter's: the rest is written, once.
    board += 5 * kDay;
    d.records_until = 0;
    read();
    stamps = ArchiveStamps(dir);
    EXPECT_EQ(stamps.back(), NewestRecordAt(c.kind, meter));
    EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end()) << "no record twice";
    EXPECT_EQ(static_cast<long>(stamps.size()), (stamps.back() - stamps.front()) / step + 1) << "none left out";
  }
  gl_pLog = nullptr;
}

// A meter clock more than a day away from the board's, ahead or behind, is logged once per
// episode and meter: again only after it was back within a day.
TEST_F(DriverTest, AMeterClockADayOffTheBoardsIsLoggedOncePerEpisode) {
  logger log(path("/log").c_str(), false);
  gl_pLog = &log;
  long board = kBoardNow;
  CJSONRPCConnector rpcP("p", 0), rpcQ("q", 0);
  NamedFake p("x"), q("x");
  for (NamedFake* d : {&p, &q}) {
    d->have_clock = true;
    d->arch_records = false;
    d->SetClock([&board] { return board; });
  }
  p.m_pJSONRPCConnector = &rpcP;
  q.m_pJSONRPCConnector = &rpcQ;
  const long meterClocks[] = {board + 60, board + 2 * kDay, board + 3 * kDay, board - 600,
                              board - 2 * kDay, board - 2 * kDay, board + 2 * kDay};
  int cycle = 0;
  for (long meter : meterClocks) {
    p.clock.m_meterTime = meter;
    // Every cycle tests the archives' lag; the archive reads come once an hour.
    p.GetSkeepToStart();
    if (cycle++ % 2 == 0) p.ReadHourlyArch();
  }
  q.clock.m_meterTime = board - 3 * kDay;
  q.GetSkeepToStart();
  board = kT0;  // a board clock not set tells nothing
  p.clock.m_meterTime = kBoardNow;
  p.GetSkeepToStart();
  const std::string text = read_file(path("/log"));
  EXPECT_EQ(CountOf(text, "Meter clock more than a day off: p "), 2) << text;
  EXPECT_EQ(CountOf(text, "Meter clock more than a day off: p reads 2026-12-20 09:00:00, board 2026-12-18 09:00:00"), 1)
      << text;
  EXPECT_EQ(CountOf(text, "Meter clock more than a day off: p reads 2026-12-16 09:00:00"), 1) << text;
  EXPECT_EQ(CountOf(text, "Meter clock more than a day off: q reads 2026-12-15 09:00:00"), 1) << text;
  gl_pLog = nullptr;
}

// A stored resume point past the board's clock alone (taken from a meter's clock ahead of it
// while the board's clock was not set, or from a meter reading 2099 before such dates were
// refused) is clamped to the latest point the board's clock allows and stored, and the walk
// goes on from there: no record is read 90 days back. A point the meter's own (right) clock
// refutes is dropped, and the archive is read again from the oldest record in reach.
TEST_F(DriverTest, AStoredResumePointPastOnlyTheBoardsClockIsClampedNotDropped) {
  logger log(path("/log").c_str(), false);
  gl_pLog = &log;
  const long k2099 = archive_dates::RecordTimeAsLong(4070908800LL);
  const long board0 = kBoardNow + 1200;  // 2026-12-18 09:20
  struct Case {
    JSONRPCParameterType kind;
    bool end_stamps;
    long meter, stored;
    const char* verdict;
    long point;      // stored after the first read
    long firstFrom;  // the first read's first record asked for; 0: none asked
  } cases[] = {
      // A meter five hours ahead: its newest hour (stamped at the hour's start or end).
      {JPT_HOURLY_ARCH, false, board0 + 5 * 3600, kBoardNow + 4 * 3600, "Resume point clamped", board0 + 3600, 0},
      {JPT_HOURLY_ARCH, true, board0 + 5 * 3600, kBoardNow + 5 * 3600, "Resume point clamped", board0 + 3600, 0},
      // A meter reading 2099.
      {JPT_HOURLY_ARCH, false, k2099 + 1200, k2099 - 3600, "Resume point clamped", board0 + 3600, 0},
      {JPT_DAILY_ARCH, false, k2099 + 1200, k2099 - kDay, "Resume point clamped", board0 + kDay, 0},
      // A meter whose clock is right refutes a point ten days on.
      {JPT_HOURLY_ARCH, false, board0, board0 + 10 * kDay, "Resume point dropped", 0, kBoardNow - 3600 - 90 * kDay},
      {JPT_DAILY_ARCH, false, board0, board0 + 10 * kDay, "Resume point dropped", 0, kBoardNow - 9 * 3600 - 91 * kDay},
      // A meter five hours ahead refutes a point ten days on, though the board's clock bounds
      // the walk more closely: clamped to the board's clock it would pass what the files lack.
      {JPT_HOURLY_ARCH, false, board0 + 5 * 3600, board0 + 10 * kDay, "Resume point dropped", 0,
       kBoardNow - 90 * kDay},
  };
  for (const Case& c : cases) {
    const bool hourly = c.kind == JPT_HOURLY_ARCH;
    const long step = hourly ? 3600 : kDay;
    SCOPED_TRACE(std::string(hourly ? "hourly " : "daily ") + c.verdict + " " + std::to_string(c.meter - board0) +
                 (c.end_stamps ? " end stamps" : ""));
    unlink(path("/log").c_str());
    NamedFake d("tem-104");
    d.m_pJSONRPCConnector = rpc_.get();
    long board = board0;
    d.SetClock([&board] { return board; });
    d.have_clock = true;
    d.arch_records = false;
    d.end_stamps = c.end_stamps;
    d.clock.m_meterTime = c.meter;
    rpc_->PutMaxTimestampArch(c.kind, c.stored);
    rpc_->PutMaxTimestampArch(hourly ? JPT_DAILY_ARCH : JPT_HOURLY_ARCH, 0);
    hourly ? d.ReadHourlyArch() : d.ReadDailyArch();
    const std::string line = std::string(c.verdict) + ": " + (hourly ? "hourly " : "daily ") +
                             archive_dates::DateText(c.stored) + " of m, past " +
                             (c.point != 0 ? "board clock " + archive_dates::DateText(board0)
                                           : "meter clock " + archive_dates::DateText(c.meter));
    EXPECT_EQ(CountOf(read_file(path("/log")), line), 1) << line << "\n" << read_file(path("/log"));
    EXPECT_EQ(rpc_->GetMaxTimestampArch(c.kind), c.point);
    if (c.firstFrom == 0) {
      EXPECT_EQ(d.asked(c.kind), 0);
    } else {
      ASSERT_FALSE(d.calls.empty());
      EXPECT_EQ(d.calls[0].from, c.firstFrom);
    }
    if (c.point == 0) continue;
    // Stored as clamped: the next pass finds it fitting and logs nothing; three intervals on,
    // the walk asks the records after it.
    d.calls.clear();
    board += 3 * step;
    d.clock.m_meterTime += 3 * step;
    hourly ? d.ReadHourlyArch() : d.ReadDailyArch();
    EXPECT_EQ(CountOf(read_file(path("/log")), "Resume point"), 1) << read_file(path("/log"));
    ASSERT_FALSE(d.calls.empty());
    EXPECT_EQ(d.calls[0].from, c.point + step - (c.end_stamps ? 3600 : 0));
  }
  gl_pLog = nullptr;
}

// The board's clock set after boot: the first hourly pass ran on the meter's clock alone
// (five hours ahead of the true time) and stored its newest hour; an hour later the board's
// clock is set. The walk goes on from the point clamped to the board's clock, never 90 days
// back, and the archives do not lag; once the board's clock reaches the meter's lead the
// hours come one a pass again. For meters stamping an hour's start and its end.
TEST_F(DriverTest, ABoardClockSetAfterBootDoesNotSendTheHourlyWalkBackNinetyDays) {
  logger log(path("/log").c_str(), false);
  gl_pLog = &log;
  const long lead = 5 * 3600;
  struct Case {
    bool end_stamps;
    const char* id;
    std::vector<long> asked;  // the hours asked in each pass
    const char* stored;       // the point the board's clock finds past it
  } cases[] = {
      {false, "s", {3, 0, 0, 0, 1, 1, 1}, "2026-12-18 13:00:00"},
      {true, "e", {3, 0, 0, 1, 1, 1, 1}, "2026-12-18 14:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end_stamps ? "end stamps" : "start stamps");
    unlink(path("/log").c_str());
    CJSONRPCConnector rpc(c.id, 0);
    NamedFake d("tem-104");
    d.m_pJSONRPCConnector = &rpc;
    d.have_clock = true;
    d.end_stamps = c.end_stamps;
    const long end = c.end_stamps ? 3600 : 0;
    // The meter hands over the records of the hours asked for, on its hour grid.
    d.stamp = [end](long t) { return (t + 3599) / 3600 * 3600 + end; };
    long truth = kBoardNow + 1200;  // 09:20 of the true time
    bool set = false;
    d.SetClock([&] { return set ? truth : kT0 + (truth - kBoardNow); });  // 2023 until set
    d.meter_clock = [&] { return truth + lead; };
    // The archives written so far end at the hour 10:00.
    rpc.PutMaxTimestampArch(JPT_HOURLY_ARCH, kBoardNow + 3600 + end);
    rpc.PutMaxTimestampArch(JPT_DAILY_ARCH, kBoardNow - 9 * 3600 - kDay);
    std::vector<long> asked;
    for (size_t pass = 0; pass < c.asked.size(); ++pass) {
      if (pass == 1) set = true;  // an hour after boot
      const size_t first = d.call_count();
      d.ReadHourlyArch();
      asked.push_back(d.asked(JPT_HOURLY_ARCH, first));
      EXPECT_FALSE(d.GetSkeepToStart()) << "pass " << pass;
      truth += 3600;
    }
    EXPECT_EQ(asked, c.asked);
    const std::string line = std::string("Resume point clamped: hourly ") + c.stored + " of " + c.id +
                             ", past board clock 2026-12-18 10:20:00";
    EXPECT_EQ(CountOf(read_file(path("/log")), line), 1) << read_file(path("/log"));
    EXPECT_EQ(CountOf(read_file(path("/log")), "Resume point"), 1) << read_file(path("/log"));
    // Every hour of the meter up to the board's clock is written (the first pass's three, then
    // one a pass from where the board's clock reached the meter's newest); the hours of its
    // lead that the first pass wrote are read at most once more.
    const std::vector<long> stamps = ArchiveStamps(path(std::string("/mnt/storage/") + c.id + "/1/tc_archives"));
    ASSERT_FALSE(stamps.empty());
    std::vector<long> distinct = stamps;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<long> hours;
    for (long h = kBoardNow + 2 * 3600 + end; h <= kBoardNow + 6 * 3600 + end; h += 3600) hours.push_back(h);
    EXPECT_EQ(distinct, hours);
    EXPECT_LE(stamps.size(), distinct.size() + 2);
  }
  gl_pLog = nullptr;
}

// A meter whose clock stays more than a day ahead of the board's (it reads 2099 and stamps
// each hour asked by that clock) writes nothing, and its resume points never move: over days
// of passes its walks ask only the newest two records of each kind, and its archives count
// as actual. Once its clock is right it walks from its stored points again, as far back as
// the usual floor allows, and catches up.
TEST_F(DriverTest, AMeterClockFarAheadAsksABoundedWindowAndCountsAsActual) {
  logger log(path("/log").c_str(), false);
  gl_pLog = &log;
  const long k2099 = archive_dates::RecordTimeAsLong(4070908800LL);
  NamedFake d("tem-104");
  d.m_pJSONRPCConnector = rpc_.get();
  d.have_clock = true;
  long board = kBoardNow + 1200, offset = k2099 - kBoardNow;
  d.SetClock([&board] { return board; });
  d.meter_clock = [&] { return board + offset; };
  d.stamp = [&](long t) { return t + offset; };
  const long storedH = kBoardNow - 3 * kDay, storedD = kBoardNow - 9 * 3600 - 5 * kDay;
  rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, storedH);
  rpc_->PutMaxTimestampArch(JPT_DAILY_ARCH, storedD);
  const std::string dir = path("/mnt/storage/m/1/tc_archives");
  for (long step : {0L, 3600L, kDay, 30 * kDay}) {
    board += step;
    SCOPED_TRACE(archive_dates::DateText(board));
    const size_t first = d.call_count();
    d.ReadDailyArch();
    d.ReadHourlyArch();
    EXPECT_EQ(d.asked(JPT_HOURLY_ARCH, first), 2);
    EXPECT_EQ(d.asked(JPT_DAILY_ARCH, first), 2);
    EXPECT_FALSE(d.GetSkeepToStart());
    EXPECT_TRUE(ArchiveStamps(dir).empty());
    EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), storedH);
    EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_DAILY_ARCH), storedD);
  }
  const std::string text = read_file(path("/log"));
  EXPECT_EQ(CountOf(text, "Meter clock more than a day off: m reads "), 1) << text;
  // Each pass's window is logged as any walk's request is.
  EXPECT_EQ(CountOf(text, "CHcdBaseDriver::ReadHourlyArch readed all hourly values."), 4) << text;
  EXPECT_EQ(CountOf(text, "CHcdBaseDriver::ReadDailyArch readed all daily values."), 4) << text;
  // The clock is right again, 34 days after the points: the walks start after them.
  board += 3600;
  offset = 0;
  const size_t first = d.call_count();
  d.ReadDailyArch();
  d.ReadHourlyArch();
  ASSERT_GE(d.call_count(), first + 2);
  EXPECT_EQ(d.calls[first].type, JPT_DAILY_ARCH);
  EXPECT_EQ(d.calls[first].from, storedD + kDay);
  EXPECT_EQ(d.calls[first + 1].type, JPT_HOURLY_ARCH);
  EXPECT_EQ(d.calls[first + 1].from, storedH + 3600);
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), NewestRecordAt(JPT_HOURLY_ARCH, board));
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_DAILY_ARCH), NewestRecordAt(JPT_DAILY_ARCH, board));
  EXPECT_FALSE(d.GetSkeepToStart());
  gl_pLog = nullptr;
}

// A meter whose clock reads 2099 but whose records carry their own right stamps writes them
// from the probe on: its walks go on from its points as any other's, and no record between
// the points and the board's clock is passed by.
TEST_F(DriverTest, AMeterClockFarAheadWithRightStampsWalksEveryRecordFromItsPoints) {
  const long k2099 = archive_dates::RecordTimeAsLong(4070908800LL);
  const long board = kBoardNow + 1200;
  NamedFake d("tem-104");
  attach(d, board);
  d.have_clock = true;
  d.clock.m_meterTime = k2099;
  const long storedH = NewestRecordAt(JPT_HOURLY_ARCH, board) - 3 * kDay;
  const long storedD = NewestRecordAt(JPT_DAILY_ARCH, board) - 5 * kDay;
  rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, storedH);
  rpc_->PutMaxTimestampArch(JPT_DAILY_ARCH, storedD);
  d.ReadDailyArch();
  d.ReadHourlyArch();
  // The walks read up to the board's clock and its margin of one record, as for any meter
  // a little ahead.
  const long newestH = NewestRecordAt(JPT_HOURLY_ARCH, board + 3600);
  const long newestD = NewestRecordAt(JPT_DAILY_ARCH, board + kDay);
  const int hours = static_cast<int>((newestH - storedH) / 3600), days = static_cast<int>((newestD - storedD) / kDay);
  EXPECT_EQ(d.asked(JPT_DAILY_ARCH), days);
  EXPECT_EQ(d.asked(JPT_HOURLY_ARCH), hours);
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), newestH);
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_DAILY_ARCH), newestD);
  const std::vector<long> stamps = ArchiveStamps(path("/mnt/storage/m/1/tc_archives"));
  EXPECT_EQ(std::count(stamps.begin(), stamps.end(), storedH + 3600), 1);
  EXPECT_EQ(std::count(stamps.begin(), stamps.end(), storedD + kDay), 1);
  EXPECT_EQ(stamps.size(), static_cast<size_t>(days + hours));
}

// A meter whose clock runs two days ahead of the board's, with right stamps, and which keeps
// only its newest records (54 hours, four days): a new meter (asked first at the
// 90-day floor) or one whose point is older than its memory. Over three days of hourly
// passes and after its clock is right again, its files get every record it kept with a
// storable stamp, each once: the walk goes on past the windows it keeps nothing of in the
// same pass (logging them as absent), and each pass's work stays bounded.
TEST_F(DriverTest, AFarAheadMeterIsWalkedToEveryRecordItKeepsWithAStorableStamp) {
  logger log(path("/log").c_str(), false);
  gl_pLog = &log;
  struct Case {
    JSONRPCParameterType kind;
    long point;  // 0: a new meter
  } cases[] = {
      {JPT_HOURLY_ARCH, 0},
      {JPT_HOURLY_ARCH, kBoardNow - 10 * kDay},
      {JPT_DAILY_ARCH, 0},
      {JPT_DAILY_ARCH, NewestRecordAt(JPT_DAILY_ARCH, kBoardNow) - 20 * kDay},
  };
  int n = 0;
  for (const Case& c : cases) {
    const bool hourly = c.kind == JPT_HOURLY_ARCH;
    const long step = hourly ? 3600 : kDay, memory = hourly ? 2 * kDay + 6 * 3600 : 4 * kDay;
    SCOPED_TRACE(std::string(hourly ? "hourly" : "daily") + (c.point ? " old point" : " new meter"));
    unlink(path("/log").c_str());
    const std::string id = "f" + std::to_string(n++);
    CJSONRPCConnector rpc(id, 0);
    NamedFake d("tem-104");
    d.m_pJSONRPCConnector = &rpc;
    d.have_clock = true;
    long board = kBoardNow + 1200, ahead = 2 * kDay;
    d.SetClock([&board] { return board; });
    d.meter_clock = [&] { return board + ahead; };
    d.keeps = [&](int kind, long t) {
      return kind == c.kind && t >= board + ahead - memory && t <= NewestRecordAt(c.kind, board + ahead);
    };
    rpc.PutMaxTimestampArch(c.kind, c.point);
    const long firstKept = [&] {
      long t = NewestRecordAt(c.kind, board + ahead);
      while (t - step >= board + ahead - memory) t -= step;
      return t;
    }();
    auto read = [&] { return hourly ? d.ReadHourlyArch() : d.ReadDailyArch(); };
    long newest = 0;  // the newest record a pass could write: up to the board's clock and its margin
    for (int pass = 0; pass < 72; ++pass, board += 3600) {
      const size_t first = d.call_count();
      newest = NewestRecordAt(c.kind, board + step);
      read();
      EXPECT_LE(d.asked(c.kind, first), hourly ? 91 * 24 : 92) << "pass " << pass;
      if (pass == 0) {
        EXPECT_NE(read_file(path("/log")).find(hourly ? "CHcdBaseDriver::ReadHourlyArch archieve hourly info is absent."
                                                      : "CHcdBaseDriver::ReadDailyArch archieve daily info is absent."),
                  std::string::npos);
        ASSERT_FALSE(ArchiveStamps(path("/mnt/storage/" + id + "/1/tc_archives")).empty()) << "none in the first pass";
      }
    }
    ahead = 0;  // the clock is right again
    read();
    std::vector<long> want;
    for (long t = firstKept; t <= std::max(newest, NewestRecordAt(c.kind, board)); t += step) want.push_back(t);
    EXPECT_EQ(ArchiveStamps(path("/mnt/storage/" + id + "/1/tc_archives")), want);
  }
  gl_pLog = nullptr;
}

// A meter clock days behind the board's is walked as before: its records fit both clocks and
// are written, its points move, and a lag counts.
TEST_F(DriverTest, AMeterClockDaysBehindIsWalkedAsBefore) {
  const long board = kBoardNow + 1200, meter = board - 3 * kDay;
  NamedFake d("tem-104");
  attach(d, board);
  d.have_clock = true;
  d.clock.m_meterTime = meter;
  rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, NewestRecordAt(JPT_HOURLY_ARCH, meter) - 10 * 3600);
  rpc_->PutMaxTimestampArch(JPT_DAILY_ARCH, NewestRecordAt(JPT_DAILY_ARCH, meter) - 3 * kDay);
  EXPECT_TRUE(d.GetSkeepToStart());
  d.ReadDailyArch();
  d.ReadHourlyArch();
  EXPECT_EQ(d.asked(JPT_DAILY_ARCH), 3);
  EXPECT_EQ(d.asked(JPT_HOURLY_ARCH), 10);
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), NewestRecordAt(JPT_HOURLY_ARCH, meter));
  EXPECT_EQ(rpc_->GetMaxTimestampArch(JPT_DAILY_ARCH), NewestRecordAt(JPT_DAILY_ARCH, meter));
  EXPECT_FALSE(d.GetSkeepToStart());
}

TEST_F(DriverTest, ResumePointNeverPassesTheBoardsClock) {
  // A daily integral record handed over with the hourly ones fits a day's margin, but the
  // hourly resume point stays within an hour of the board's clock.
  CJSONRPCConnector rpc("r", 0);
  rpc.SetMeterClock(archive_dates::RecordTimeAsLong(4070908800LL), kBoardNow);
  const long stamp = kBoardNow + 20 * 3600;
  rpc.SendArchParameters_tofile({OneParameterFromHCD(JP_IE1, JPT_DAILY_INTEGRAL_ARCH, "1", "", OPC_GOOD, 0, 0, stamp)},
                                JPT_HOURLY_ARCH, false);
  EXPECT_EQ(read_file(path("/mnt/storage/r/1/tc_archives/A29")), std::to_string(stamp + kDay) + ",192,1\n");
  EXPECT_EQ(rpc.GetMaxTimestampArch(JPT_HOURLY_ARCH), kBoardNow + 3600);
}

}  // namespace
