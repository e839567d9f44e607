// Every make's catch-up against metersim, end to end: meterd's first cycle walks the hourly
// archive in 24-hour steps over days of records and the daily archive in one read, from
// resume points a little older than the meter's oldest records. Each hourly file then holds
// every hour the meter keeps and each daily file every day, each once and in time order:
// no hole where one step ends and the next begins, nothing short at the newest end, and
// resume points from which the next pass goes on without a hole.
// One row per make; a new make joins with one row.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/archive_dates.h"
#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/JSONRPCParameterMap.h"
#include "tests/integration/meterd/meter_e2e.h"

namespace {

// Hours and days the meters keep: three hourly steps, the last one short.
constexpr int kHours = 60;
constexpr int kDays = 5;

struct WalkRow {
  const char* make;            // the "manufacturer" key, which metersim serves too
  const char* simAddress;      // the address metersim answers at
  int serial;                  // the "serial" setting
  int systems;                 // heat systems set up
  bool modbus;                 // on the port's Modbus connector
  std::vector<std::string> sim;  // further metersim settings of the make
  int seconds;                 // how long its first cycle may take on a loaded machine
  bool archives = true;        // false: the make reads no archives (no archive file at all)
  // Files that take two values of one record (two fields of the meter's record go to them):
  // each time twice, with the other rules as for any file.
  std::vector<std::string> twice = {};
  // The hours the meter does not hold, asked for all the same, are written as lines of
  // quality 0 (the TSRV-042's records whose time is empty): left out of the count.
  bool badLinesForLackedHours = false;
};

void PrintTo(const WalkRow& r, std::ostream* os) { *os << r.make; }

// The archive files of a heat system's folder and whether each holds hourly (true) or daily
// records: by the names of the record kinds 2 to 5. Event lines (ER, EG, F57) come at their
// events' times and are left out.
std::map<std::string, bool> RecordFiles() {
  std::map<std::string, bool> out;
  for (const auto& e : JSONRPC_param_view_map) {
    const int param = e.first & 0xFFFF, kind = e.first >> 16;
    if (param == JP_ER || param == JP_EG || param == JP_F57) continue;
    if (kind == JPT_HOURLY_ARCH || kind == JPT_HOURLY_INTEGRAL_ARCH) out[e.second] = true;
    if (kind == JPT_DAILY_ARCH || kind == JPT_DAILY_INTEGRAL_ARCH) out[e.second] = false;
  }
  return out;
}

class MakeWalks : public MeterE2E, public ::testing::WithParamInterface<WalkRow> {};

TEST_P(MakeWalks, EveryRecordOfTheMeterReachesItsFilesOnceWithoutHoles) {
  const WalkRow& row = GetParam();
  std::vector<std::string> args = {METERSIM_BINARY, "--make", row.make, "--line", line_->b, "--addr", row.simAddress,
                                   "--clock", std::string("fixed:") + kClock, "--hours", std::to_string(kHours),
                                   "--days", std::to_string(kDays)};
  args.insert(args.end(), row.sim.begin(), row.sim.end());
  sim_.reset(new Process(args, {"TZ=UTC"}, tmp_.path() + "/sim.out", tmp_.path() + "/sim.err"));
  ASSERT_TRUE(testsupport::wait_until([&] { return sim_->err().find("metersim: ") != std::string::npos; },
                                      std::chrono::seconds(20)))
      << sim_->err();
  // 12:15:30: the newest complete hour starts at 11:00 and the newest complete day is the
  // 24th. The points lie an hour (a day) before the oldest record the meter keeps.
  const time_t lastHour = at("2026-06-25T11:00:00"), lastDay = at("2026-06-24T00:00:00");
  mkdir(root("/mnt").c_str(), 0755);
  mkdir(root("/mnt/storage").c_str(), 0755);
  mkdir(root("/mnt/storage/w").c_str(), 0755);
  write_file(root("/mnt/storage/w/timestamp_max_hourly"), std::to_string(lastHour - 3600L * (kHours + 1)));
  write_file(root("/mnt/storage/w/timestamp_max_daily"), std::to_string(lastDay - 86400L * (kDays + 1)));
  // The pause file goes once a pass of the scheduler finds the archives actual: after the
  // first cycle, whose walks start at once with an hour's poll period.
  write_file(root("/tmp/extds_pause"), "7200");
  std::string settings = meter_settings("w", row.make, row.serial, row.systems);
  if (row.modbus) {
    const std::string port = "\"port_params\": {";
    settings.insert(settings.find(port) + port.size(), "\"protocol\": \"modbus\", ");
  }
  start_meterd(settings, {"w"});
  ASSERT_TRUE(testsupport::wait_until([&] { return !path_exists(root("/tmp/extds_pause")); },
                                      std::chrono::seconds(row.seconds)))
      << meterd_->err().substr(0, 20000);
  ASSERT_EQ(item("w", 0, "Connected"), "1\n");

  const std::map<std::string, bool> kinds = RecordFiles();
  if (!row.archives) {
    for (int s = 0; s < row.systems; ++s)
      EXPECT_EQ(file_names(root("/mnt/storage/w/" + std::to_string(s + 1) + "/tc_archives")), std::vector<std::string>{});
    stop();
    return;
  }
  for (int s = 0; s < row.systems; ++s) {
    int hourlyFiles = 0, dailyFiles = 0;
    const std::string dir = root("/mnt/storage/w/" + std::to_string(s + 1) + "/tc_archives");
    for (const std::string& name : file_names(dir)) {
      const auto kind = kinds.find(name);
      if (kind == kinds.end()) continue;
      const bool hourly = kind->second;
      (hourly ? hourlyFiles : dailyFiles)++;
      SCOPED_TRACE("system " + std::to_string(s) + " " + name);
      std::vector<long> times;
      const std::vector<std::string> lines = lines_of(archive("w", s, name));
      const bool twice = std::count(row.twice.begin(), row.twice.end(), name) > 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (row.badLinesForLackedHours && lines[i].find(",0,") != std::string::npos) continue;
        if (twice && i % 2 == 1) {
          EXPECT_EQ(std::stol(lines[i]), std::stol(lines[i - 1])) << lines[i];
          EXPECT_NE(lines[i], lines[i - 1]);
          continue;
        }
        times.push_back(std::stol(lines[i]));
      }
      ASSERT_FALSE(times.empty());
      const long step = hourly ? 3600 : 86400;
      std::string holes;
      for (size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] != step)
          holes += archive_dates::DateText(times[i - 1]) + " -> " + archive_dates::DateText(times[i]) + "; ";
      EXPECT_EQ(holes, "") << "a hole, a line twice or out of order";
      EXPECT_EQ(times.size(), static_cast<size_t>(hourly ? kHours : kDays))
          << archive_dates::DateText(times.front()) << " .. " << archive_dates::DateText(times.back());
    }
    EXPECT_GT(hourlyFiles, 0) << "system " << s;
    EXPECT_GT(dailyFiles, 0) << "system " << s;
  }
  // The resume points name the newest complete hour and day as the driver stamps them, so
  // that the next pass starts right after them: no hole between one pass and the next.
  std::unique_ptr<CHcdBaseDriver> driver(DriverRegistry::Find(row.make).entry->create(row.make));
  EXPECT_EQ(std::stol(resume("w", "hourly")) - (driver->HourlyStampsAtHourEnd() ? 3600 : 0), lastHour)
      << archive_dates::DateText(std::stol(resume("w", "hourly")));
  EXPECT_EQ(std::stol(resume("w", "daily")), lastDay) << archive_dates::DateText(std::stol(resume("w", "daily")));
  stop();
}

const WalkRow kRows[] = {
    {"esko-mtr-06", "1", 1, 3, false, {}, 240},
    {"esko-tm3", "7", 7, 2, false, {}, 240},
    {"omega-tr", "1", 1, 3, false, {}, 240},
    {"t-34", "1", 1, 2, false, {}, 240, true, {"A65"}},  // a heat system's and the meter's power-off time
    {"vkt-9", "3", 3, 2, false, {}, 240},
    {"vkt-7", "0", 0, 2, false, {}, 240},
    {"magika-axxx", "4", 4, 1, true, {}, 240},
    {"tsrv-042", "7", 7, 1, true, {}, 480, true, {}, true},  // five records an hour, 0.3 s apart
    {"tsrv-024m", "7", 7, 1, true, {}, 240},
    {"teleross-tm", "1", 1, 2, false, {}, 240},
    {"km-5", "5", 5, 1, false, {"--model", "2", "--version", "159"}, 240},
    {"mkts", "7", 7, 2, false, {}, 300},
    {"elteko-ts555", "0", 7, 1, false, {}, 240, false},
    {"tem-104", "3", 3, 2, false, {}, 300},
    {"tem-106", "3", 3, 2, false, {"--flash", "7972"}, 560},  // its first walk passes the whole ring
};

INSTANTIATE_TEST_SUITE_P(EveryMake, MakeWalks, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<WalkRow>& i) {
                           std::string name = i.param.make;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
