// meterd with the drivers of the Modbus port (MAGIKA A-xxx) end to end against metersim:
// the files after the first cycle for both archive templates, and how a silent meter,
// a failing register block and a failing archive search show there.
#include <gtest/gtest.h>

#include <cmath>

#include "standins/metersim/magika.h"
#include "standins/metersim/tsrv.h"
#include "tests/integration/meterd/meter_e2e.h"

namespace {

std::string General(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

class ModbusE2E : public MeterE2E {
 protected:
  // A meter entry on the port's Modbus connector.
  std::string modbus_settings(const std::string& id, const std::string& make, int serial) const {
    std::string s = meter_settings(id, make, serial, 1);
    const std::string port = "\"port_params\": {";
    return s.insert(s.find(port) + port.size(), "\"protocol\": \"modbus\", ");
  }
  // The times and values of an archive file, one "time,quality,value" per line.
  std::vector<std::string> archive_lines(const std::string& id, const std::string& name) const {
    return lines_of(archive(id, 0, name));
  }
  // The first cycle is over once the hourly window of the last complete hour is written.
  bool hourly_done(const std::string& id, size_t lines = 6) {
    return first_cycle_done(id) && archive_lines_reach(id, 0, "A20", lines, 30);
  }
  static std::string line(time_t t, const std::string& value) { return std::to_string(t) + ",192," + value; }

  void failed_searches(int state, const char* log);
  // The archives resume after these hours and days, so that a first cycle reads a few.
  void resume_after(const std::string& id, time_t hour, time_t day) {
    mkdir(root("/mnt").c_str(), 0755);
    mkdir(root("/mnt/storage").c_str(), 0755);
    mkdir(root("/mnt/storage/" + id).c_str(), 0755);
    write_file(root("/mnt/storage/" + id + "/timestamp_max_hourly"), std::to_string(hour));
    write_file(root("/mnt/storage/" + id + "/timestamp_max_daily"), std::to_string(day));
  }
  // At least `n` lines of `name`, and for the hourly A20 and the daily A48 also the whole
  // record of the newest: a record's values reach their files one at a time and the resume
  // point follows the last of them, so only a resume point at the newest line's stamp says
  // the other names of that record are written too.
  bool archive_lines_reach(const std::string& id, int system, const std::string& name, size_t n, int seconds = 120) {
    const char* kind = name == "A20" ? "hourly" : name == "A48" ? "daily" : nullptr;
    return testsupport::wait_until([&] {
      const std::vector<std::string> lines = lines_of(archive(id, system, name));
      if (lines.size() < n) return false;
      return !kind || resume(id, kind) == lines.back().substr(0, lines.back().find(','));
    }, std::chrono::seconds(seconds));
  }
  static std::string fixed(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f", v);
    return buf;
  }

  const time_t six_ = at("2026-06-25T06:00:00");
  const time_t day22_ = at("2026-06-22T00:00:00");
};

TEST_F(ModbusE2E, MagikaWithThe2013TemplateFillsValuesAndArchives) {
  start_meter("magika-axxx", "4");
  start_meterd(modbus_settings("mg", "magika-axxx", 4), {"mg"});
  ASSERT_TRUE(hourly_done("mg")) << meterd_->err();
  const time_t t = at(kClock);
  EXPECT_EQ(item("mg", 0, "Connected"), "1\n");
  EXPECT_EQ(item("mg", 0, "MDateTime"), std::to_string(t) + "\n");
  EXPECT_EQ(item("mg", 0, "MeterModel"), "A-124\n");
  EXPECT_EQ(item("mg", 0, "SerialNumber"), "1234504\n");
  EXPECT_EQ(item("mg", 0, "SC"), "2\n");
  using metersim::MagikaMeter;
  EXPECT_EQ(item("mg", 0, "T1"), General(MagikaMeter::Current(25, t)) + "\n");
  EXPECT_EQ(item("mg", 0, "P3"), General(MagikaMeter::Current(41, t)) + "\n");
  EXPECT_EQ(item("mg", 0, "IE1"), General(MagikaMeter::Current(59, t)) + "\n");
  EXPECT_EQ(item("mg", 0, "IT1"), General(MagikaMeter::Current(63, t) / 60) + "\n");

  // Hourly records 06:00 .. 11:00, each once, from a searched window and the last one.
  std::vector<std::string> want;
  for (int h = 0; h < 6; ++h) {
    const time_t s = six_ + 3600 * h;
    want.push_back(line(s, General(std::lround(MagikaMeter::RecordFloat("t1", s) * 100) / 100.0)));
  }
  EXPECT_EQ(archive_lines("mg", "A20"), want) << meterd_->err();
  ASSERT_EQ(archive_lines("mg", "A28").size(), 6u);
  EXPECT_EQ(archive_lines("mg", "A28")[0], line(six_, "516"));
  EXPECT_EQ(archive_lines("mg", "A3")[0], line(six_, "1"));  // Tn 60 minutes
  EXPECT_EQ(archive_lines("mg", "A17")[0], line(six_, General(6 / 0.967836f)));
  // Running totals of the hour: the hourly integral archive, stamped an hour on.
  char fixed[64];
  snprintf(fixed, sizeof fixed, "%f", MagikaMeter::RecordFloat("SV1", six_));
  EXPECT_EQ(archive_lines("mg", "A6")[0], line(six_ + 3600, fixed));
  // Daily records of 22 .. 24 June (hour 24 of their day), totals in the daily integral archive.
  const std::vector<std::string> daily = archive_lines("mg", "A48");
  ASSERT_EQ(daily.size(), 3u) << archive("mg", 0, "A48");
  EXPECT_EQ(daily[0], line(day22_, General(std::lround(MagikaMeter::RecordFloat("t1", day22_) * 100) / 100.0)));
  EXPECT_EQ(archive_lines("mg", "A31")[2], line(day22_ + 2 * 86400, "24"));
  EXPECT_EQ(archive_lines("mg", "A56")[0], line(day22_, "32772"));  // error byte 0x81
  EXPECT_EQ(archive_lines("mg", "A34").size(), 3u);
  EXPECT_NE(meterd_->err().find("Could not find arch string"), std::string::npos);  // windows before the records
  stop();
}

TEST_F(ModbusE2E, MagikaWithTheOldTemplate) {
  std::vector<std::string> args = {"--version", std::to_string(metersim::MagikaMeter::kOldVersion)};
  start_meter("magika-axxx", "4", {}, std::string("fixed:") + kClock, args);
  start_meterd(modbus_settings("mg", "magika-axxx", 4), {"mg"});
  ASSERT_TRUE(hourly_done("mg")) << meterd_->err();
  using metersim::MagikaMeter;
  EXPECT_EQ(item("mg", 0, "SC"), "1\n");
  EXPECT_FALSE(path_exists(root("/tmp/mg/1/tc_items/MeterModel")));
  std::vector<std::string> t1, ie1;
  for (int h = 0; h < 6; ++h) {
    const time_t s = six_ + 3600 * h;
    t1.push_back(line(s, General(MagikaMeter::RecordFloat("T1", s))));
    ie1.push_back(line(s, General(MagikaMeter::RecordFloat("Q1", s))));
  }
  EXPECT_EQ(archive_lines("mg", "A20"), t1) << meterd_->err();
  EXPECT_EQ(archive_lines("mg", "A2"), ie1);
  ASSERT_EQ(archive_lines("mg", "A28").size(), 6u);
  EXPECT_EQ(archive_lines("mg", "A28")[5], line(six_ + 5 * 3600, "516"));
  EXPECT_EQ(archive_lines("mg", "A25")[0], line(six_, "1"));  // TMIN
  const std::vector<std::string> im1 = archive_lines("mg", "A40");  // sM1, daily integral
  ASSERT_EQ(im1.size(), 3u) << meterd_->err();
  EXPECT_EQ(im1[0], line(day22_ + 86400, General(MagikaMeter::RecordFloat("sM1", day22_))));
  EXPECT_EQ(archive_lines("mg", "A32")[1],
            line(day22_ + 2 * 86400, std::to_string(MagikaMeter::RecordMinutes("sTNORM", day22_ + 86400, true))));
  EXPECT_EQ(archive_lines("mg", "A31")[0], line(day22_, "24"));  // daily TNORM, two bytes
  EXPECT_EQ(archive_lines("mg", "A56")[0], line(day22_, "32772"));
  stop();
}

TEST_F(ModbusE2E, MagikaSilentMeterLeavesTheOtherOnTheLineServed) {
  start_meter("magika-axxx", "4,5", {"silence:addr=4:count=0"});
  start_meterd(modbus_settings("m4", "magika-axxx", 4) + ", " + modbus_settings("m5", "magika-axxx", 5), {"m4", "m5"});
  ASSERT_TRUE(first_cycle_done("m5", 120)) << meterd_->err();
  EXPECT_EQ(item("m5", 0, "Connected"), "1\n");
  EXPECT_EQ(item("m5", 0, "SerialNumber"), "1234505\n");
  // Its turn may come before or after the other's: three unanswered clock reads, then
  // the connection is given up.
  EXPECT_TRUE(testsupport::wait_until([&] {
    return meterd_->err().find("ChcdMAGIKAAXXX::init - Could not read MDateTime. Chcd disconnected!") !=
           std::string::npos;
  }, std::chrono::seconds(60))) << meterd_->err();
  EXPECT_EQ(item("m4", 0, "Connected"), "0\n");
  stop();
}

TEST_F(ModbusE2E, MagikaRegisterBlockWithAnExceptionIsLeftOut) {
  start_meter("magika-axxx", "4", {"error:cmd=04.008C:count=0"});  // T1, registers 141..142
  start_meterd(modbus_settings("mg", "magika-axxx", 4), {"mg"});
  ASSERT_TRUE(first_cycle_done("mg")) << meterd_->err();
  EXPECT_FALSE(path_exists(root("/tmp/mg/1/tc_items/T1")));
  EXPECT_EQ(item("mg", 0, "T2"), General(metersim::MagikaMeter::Current(26, at(kClock))) + "\n");
  EXPECT_NE(meterd_->err().find("Could not read reg_addr 141."), std::string::npos);
  stop();
}

// Only the last hourly window (11:00, no search) and the daily window are read.
void ModbusE2E::failed_searches(int state, const char* log) {
  auto& meter = static_cast<metersim::MagikaMeter&>(start_meter_here<metersim::MagikaMake>(4));
  meter.SearchAnswers(state);
  start_meterd(modbus_settings("mg", "magika-axxx", 4), {"mg"});
  ASSERT_TRUE(hourly_done("mg", 1)) << meterd_->err();
  EXPECT_EQ(archive_lines("mg", "A20").size(), 1u);
  EXPECT_EQ(archive_lines("mg", "A48").size(), 3u);
  EXPECT_GT(meter.Searches(), 0u);
  EXPECT_NE(meterd_->err().find(log), std::string::npos);
  stop();
}

TEST_F(ModbusE2E, MagikaSearchAnsweredNotFound) { failed_searches(3, "Could not find arch string"); }

TEST_F(ModbusE2E, MagikaSearchThatNeverEnds) { failed_searches(1, "Still searching after 100 polls"); }

TEST_F(ModbusE2E, Tsrv042FirstCycleFillsValuesAndArchives) {
  start_meter("tsrv-042", "7");
  resume_after("ts", six_ - 3600, day22_ - 86400);
  start_meterd(modbus_settings("ts", "tsrv-042", 7), {"ts"});
  ASSERT_TRUE(archive_lines_reach("ts", 1, "A20", 6)) << meterd_->err();
  ASSERT_TRUE(archive_lines_reach("ts", 1, "A48", 3)) << meterd_->err();
  using metersim::Tsrv042Meter;
  const time_t t = at(kClock);
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(item("ts", s, "Connected"), "1\n");
    EXPECT_EQ(item("ts", s, "MDateTime"), std::to_string(t) + "\n");
    EXPECT_EQ(item("ts", s, "T1"), fixed(Tsrv042Meter::Temperature(2 * s, t)) + "\n");
    EXPECT_EQ(item("ts", s, "P1"), fixed(Tsrv042Meter::Pressure(2 * s) * 10.19716213) + "\n");
    EXPECT_EQ(item("ts", s, "IE1"), fixed(Tsrv042Meter::Heat(s, t)) + "\n");
    EXPECT_EQ(item("ts", s, "IT1"), fixed(Tsrv042Meter::WorkMinutes(s, t) / 60.0f) + "\n");
    EXPECT_EQ(item("ts", s, "EG"), std::to_string(Tsrv042Meter::Contingency(s)) + "\n");
  }
  EXPECT_EQ(item("ts", 0, "ER"), "2\n");
  EXPECT_EQ(item("ts", 1, "ER"), "512\n");
  EXPECT_EQ(item("ts", 0, "MeterManufacturer"), "VZLJOT\n");
  EXPECT_EQ(item("ts", 0, "MeterModel"), "TSRV-042\n");
  EXPECT_EQ(item("ts", 0, "SerialNumber"), "42007\n");
  EXPECT_EQ(item("ts", 1, "M2max"), "43.000000\n");

  std::vector<std::string> t1;
  for (int h = 0; h < 6; ++h) {
    const time_t s = six_ + 3600 * h;
    t1.push_back(line(s, fixed(Tsrv042Meter::RecordTemperature(0, s) / 100.0)));
  }
  EXPECT_EQ(archive_lines("ts", "A20"), t1);
  EXPECT_EQ(archive_lines("ts", "A28")[0], line(six_, "16386"));
  EXPECT_EQ(lines_of(archive("ts", 1, "A28"))[0], line(six_, "2560"));
  // Heat of the hour in the hourly integral archive, stamped an hour on.
  EXPECT_EQ(archive_lines("ts", "A1")[0], line(six_ + 3600, fixed(Tsrv042Meter::RecordHeatInt(0, six_) + 1.75)));
  const std::vector<std::string> daily = archive_lines("ts", "A48");
  ASSERT_EQ(daily.size(), 3u);
  EXPECT_EQ(daily[0], line(day22_, fixed(Tsrv042Meter::RecordTemperature(0, day22_) / 100.0)));
  stop();
}

TEST_F(ModbusE2E, Tsrv042FailingChunkLeavesItsBlockOut) {
  // The meter names 16 registers as its largest request: the 28 sensor registers go as
  // 16 and 12, and the second never comes.
  start_meter("tsrv-042", "7", {"error:cmd=04.C128:count=0"});
  resume_after("ts", six_ - 3600, day22_ - 86400);
  start_meterd(modbus_settings("ts", "tsrv-042", 7), {"ts"});
  ASSERT_TRUE(testsupport::wait_until([&] { return path_exists(root("/tmp/ts/1/tc_items/IE1")); }, std::chrono::seconds(120))) << meterd_->err();
  EXPECT_FALSE(path_exists(root("/tmp/ts/1/tc_items/T1")));
  EXPECT_FALSE(path_exists(root("/tmp/ts/1/tc_items/M1")));
  EXPECT_EQ(item("ts", 0, "Q1"), "1.500000\n");
  EXPECT_EQ(item("ts", 0, "Connected"), "1\n");
  stop();
}

TEST_F(ModbusE2E, Tsrv042ThreeBadArchiveRepliesKeepTheEarlierHoursOnce) {
  // The records of 07:00 come from another address three times: 06:00 is written once,
  // the rest of the window waits for the next cycle.
  start_meter("tsrv-042", "7", {"address:cmd=41.0:from=2:count=3"});
  resume_after("ts", six_ - 3600, day22_ - 86400);
  start_meterd(modbus_settings("ts", "tsrv-042", 7), {"ts"});
  ASSERT_TRUE(testsupport::wait_until([&] { return read_file(root("/mnt/storage/ts/timestamp_max_hourly")) == std::to_string(six_); }, std::chrono::seconds(120)))
      << meterd_->err();
  EXPECT_EQ(archive_lines("ts", "A20"), std::vector<std::string>{line(six_, fixed(metersim::Tsrv042Meter::RecordTemperature(0, six_) / 100.0))});
  EXPECT_NE(meterd_->err().find("ChcdTSRV042::ReadHourlyArch readed all hourly values."), std::string::npos);
  stop();
}

TEST_F(ModbusE2E, Tsrv042SilentMeterGivesUpAndLeavesTheOtherServed) {
  start_meter("tsrv-042", "7,8", {"silence:addr=7:count=0"});
  resume_after("t8", six_ - 3600, day22_ - 86400);
  start_meterd(modbus_settings("t7", "tsrv-042", 7) + ", " + modbus_settings("t8", "tsrv-042", 8), {"t7", "t8"});
  ASSERT_TRUE(archive_lines_reach("t8", 0, "A20", 6, 180)) << meterd_->err();
  EXPECT_EQ(item("t8", 0, "SerialNumber"), "42008\n");
  EXPECT_TRUE(testsupport::wait_until([&] {
    return meterd_->err().find("ChcdTSRV042::init - No answer after 3 passes.") != std::string::npos;
  }, std::chrono::seconds(120))) << meterd_->err();
  EXPECT_EQ(item("t7", 0, "Connected"), "0\n");
  stop();
}

TEST_F(ModbusE2E, Tsrv024FirstCycleFillsValuesArchivesAndJournalEvents) {
  start_meter("tsrv-024m", "7");
  resume_after("tm", six_ - 3600, day22_ - 86400);
  start_meterd(modbus_settings("tm", "tsrv-024m", 7), {"tm"});
  ASSERT_TRUE(archive_lines_reach("tm", 1, "A20", 6, 180)) << meterd_->err();
  ASSERT_TRUE(archive_lines_reach("tm", 1, "A48", 3)) << meterd_->err();
  using metersim::Tsrv024Meter;
  const time_t t = at(kClock);
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(item("tm", s, "Connected"), "1\n");
    EXPECT_EQ(item("tm", s, "MDateTime"), std::to_string(t) + "\n");
    EXPECT_EQ(item("tm", s, "T2"), fixed(Tsrv024Meter::Temperature(s, 1, t)) + "\n");
    EXPECT_EQ(item("tm", s, "EG"), std::to_string(Tsrv024Meter::Contingency(s)) + "\n");
    EXPECT_EQ(item("tm", s, "IT1"), fixed(100 + s) + "\n");
    EXPECT_EQ(item("tm", s, "IE1"), fixed(5000.75 + s) + "\n");
    EXPECT_EQ(item("tm", s, "M1max"), "30.000000\n");
  }
  EXPECT_EQ(item("tm", 0, "ER"), "10\n");
  EXPECT_EQ(item("tm", 1, "ER"), "131072\n");
  EXPECT_EQ(item("tm", 0, "MeterModel"), "TSRV-024M\n");
  EXPECT_EQ(item("tm", 0, "SerialNumber"), "24007\n");
  EXPECT_FALSE(path_exists(root("/tmp/tm/3/tc_items/T1")));  // system 2 is not in use

  std::vector<std::string> t1;
  for (int h = 0; h < 6; ++h) {
    const time_t s = six_ + 3600 * h;
    t1.push_back(line(s, fixed(Tsrv024Meter::RecordTemperature(0, s) / 100.0)));
  }
  EXPECT_EQ(archive_lines("tm", "A20"), t1);
  const std::vector<std::string> daily = archive_lines("tm", "A48");
  ASSERT_EQ(daily.size(), 3u);
  EXPECT_EQ(daily[0], line(day22_, fixed(Tsrv024Meter::RecordTemperature(0, day22_) / 100.0)));
  // The journal events of 07:30 .. 10:30, each once; bit 7 of the code makes it bad.
  const time_t half = six_ + 5400;
  EXPECT_EQ(lines_of(archive("tm", 1, "_A57")),
            (std::vector<std::string>{std::to_string(half) + ",0,8", std::to_string(half + 3600) + ",192,7",
                                      std::to_string(half + 7200) + ",0,6", std::to_string(half + 10800) + ",192,5"}))
      << meterd_->err();
  EXPECT_EQ(archive_lines("tm", "_A57").size(), 4u);
  stop();
}

}  // namespace

namespace {

TEST_F(ModbusE2E, MagikaAndTsrv042ShareOneLine) {
  // One metersim answers both makes, each only at its own address; one meterd polls both
  // over the port's one Modbus connector.
  start_line({"--make", "magika-axxx", "--addr", "4", "--make", "tsrv-042", "--addr", "7"});
  resume_after("mg", at("2026-06-25T10:00:00"), day22_ + 2 * 86400);
  resume_after("ts", at("2026-06-25T10:00:00"), day22_ + 2 * 86400);
  start_meterd(modbus_settings("mg", "magika-axxx", 4) + ", " + modbus_settings("ts", "tsrv-042", 7), {"mg", "ts"});
  ASSERT_TRUE(archive_lines_reach("mg", 0, "A20", 1)) << meterd_->err();
  ASSERT_TRUE(archive_lines_reach("ts", 0, "A20", 1)) << meterd_->err();
  const time_t t = at(kClock);
  EXPECT_EQ(item("mg", 0, "Connected"), "1\n");
  EXPECT_EQ(item("mg", 0, "SerialNumber"), "1234504\n");
  EXPECT_EQ(item("mg", 0, "T1"), General(metersim::MagikaMeter::Current(25, t)) + "\n");
  EXPECT_EQ(item("ts", 0, "Connected"), "1\n");
  EXPECT_EQ(item("ts", 0, "SerialNumber"), "42007\n");
  EXPECT_EQ(item("ts", 0, "T1"), fixed(metersim::Tsrv042Meter::Temperature(0, t)) + "\n");
  stop();
}

}  // namespace
