// meterd with the ESKO drivers end to end: the configuration service stand-in, a socat
// line, metersim on its far end (fixed meter clock, TZ=UTC), a private root. What the
// outside data service would find in the files after the first cycles, and how faults of
// the meter show there.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "standins/metersim/esko_family.h"
#include "tests/integration/meterd/meter_e2e.h"
#include "tests/support/wait_until.h"

namespace {

class EskoE2E : public MeterE2E {
 protected:
  // Current values, system values, archives of one meter after its first cycle.
  void expect_first_cycle(const std::string& id, const char* make, int systems, const char* model, uint32_t serial) {
    const time_t t = at(kClock);
    for (int s = 0; s < systems; ++s) {
      EXPECT_EQ(item(id, s, "Connected"), "1\n") << s;
      EXPECT_EQ(item(id, s, "MDateTime"), std::to_string(t) + "\n");
      const metersim::EskoCurrent c = metersim::EskoMeter::Current(s, t);
      EXPECT_EQ(std::stod(item(id, s, "T1")), c.T1) << s;
      EXPECT_EQ(std::stod(item(id, s, "M2")), c.M2) << s;
      EXPECT_EQ(std::stod(item(id, s, "Ta")), metersim::EskoMeter::Ta(t)) << s;
      EXPECT_EQ(item(id, s, "ER"), s == 1 ? "512\n" : "0\n");
      const metersim::EskoIntegrals i = metersim::EskoMeter::Integrals(s, t);
      EXPECT_NEAR(std::stod(item(id, s, "IE1")), i.IE1 / 1e9, 1e-9) << s;
      EXPECT_NEAR(std::stod(item(id, s, "IM1")), i.IM1 / 1e6, 1e-6) << s;
      EXPECT_EQ(item(id, s, "MeterModel"), std::string(model) + "\n");
      EXPECT_EQ(item(id, s, "MeterManufacturer"), "ЗАО \"ЕСКО-3Э\"\n");
      EXPECT_EQ(item(id, s, "SerialNumber"), std::to_string(serial) + "\n");
    }
    EXPECT_EQ(item(id, 0, "TSType"), "Закрытый(Режим 2)\n");
    EXPECT_EQ(item(id, 1, "TSType"), "Открытый(Режим 3)\n");
    EXPECT_EQ(item(id, 0, "DN1"), "50\n");
    EXPECT_EQ(item(id, 1, "M2max"), " \n");
    if (systems == 2) {
      EXPECT_FALSE(path_exists(root("/tmp/" + id + "/3/tc_items/T1"))) << make;
    }

    // Hourly: the six records stamped 07:00 .. 12:00 give the hours 06:00 .. 11:00;
    // totals are written at the end of their hour.
    const time_t six = at("2026-06-25T06:00:00");
    const std::vector<std::string> t1 = lines_of(archive(id, 1, "A20"));
    ASSERT_EQ(t1.size(), 6u) << archive(id, 1, "A20");
    const std::vector<std::string> ie1 = lines_of(archive(id, 0, "A1"));
    ASSERT_EQ(ie1.size(), 6u);
    for (int h = 0; h < 6; ++h) {
      const time_t hour = six + 3600 * h;
      const metersim::EskoRecordValues r = metersim::EskoMeter::RecordValues(1, hour + 3600);
      EXPECT_EQ(t1[h], std::to_string(hour) + ",192," + item_text(r.T1 / 256.0));
      EXPECT_EQ(ie1[h].substr(0, ie1[h].find(',')), std::to_string(hour + 3600));
    }
    EXPECT_EQ(lines_of(archive(id, 1, "A28")).size(), 6u);  // one error word per record and system
    EXPECT_EQ(lines_of(archive(id, 2, "A28")).size(), systems == 3 ? 6u : 0u);
    EXPECT_EQ(read_file(root("/mnt/storage/" + id + "/timestamp_max_hourly")), std::to_string(six + 5 * 3600));
    // Daily: records of 23 .. 25 June give the days 22 .. 24 June.
    const std::vector<std::string> daily = lines_of(archive(id, 0, "A48"));
    ASSERT_EQ(daily.size(), 3u);
    EXPECT_EQ(daily[0].substr(0, daily[0].find(',')), std::to_string(at("2026-06-22T00:00:00")));
    EXPECT_EQ(lines_of(archive(id, 0, "A29")).size(), 3u);
    EXPECT_EQ(read_file(root("/mnt/storage/" + id + "/timestamp_max_daily")),
              std::to_string(at("2026-06-24T00:00:00")));
  }

};

TEST_F(EskoE2E, MTR06FirstCycleFillsValuesSystemValuesAndArchives) {
  start_meter("esko-mtr-06", "1");
  start_meterd(meter_settings("mtr", "esko-mtr-06", 1, 3), {"mtr"});
  ASSERT_TRUE(first_cycle_done("mtr")) << meterd_->err();
  expect_first_cycle("mtr", "esko-mtr-06", 3, "МТР-06", 10600001);
  stop();
}

TEST_F(EskoE2E, TM3EFirstCycleFillsValuesSystemValuesAndArchives) {
  start_meter("esko-tm3", "7");
  start_meterd(meter_settings("tm", "esko-tm3", 7, 2), {"tm"});
  ASSERT_TRUE(first_cycle_done("tm")) << meterd_->err();
  expect_first_cycle("tm", "esko-tm3", 2, "ТМ-3Э", 30300007);
  stop();
}

TEST_F(EskoE2E, TwoMetersShareOneLine) {
  start_meter("esko-mtr-06", "1,2");
  start_meterd(meter_settings("m1", "esko-mtr-06", 1, 3) + ", " + meter_settings("m2", "esko-mtr-06", 2, 3),
               {"m1", "m2"});
  ASSERT_TRUE(first_cycle_done("m1") && first_cycle_done("m2")) << meterd_->err();
  EXPECT_EQ(item("m1", 2, "SerialNumber"), "10600001\n");
  EXPECT_EQ(item("m2", 2, "SerialNumber"), "10600002\n");
  EXPECT_EQ(lines_of(archive("m1", 0, "A20")).size(), 6u);
  EXPECT_EQ(lines_of(archive("m2", 0, "A20")).size(), 6u);
  // The scheduler kept their exchanges apart: no answer was ever refused.
  EXPECT_EQ(meterd_->err().find("WRONG CS"), std::string::npos);
  EXPECT_EQ(meterd_->err().find("Resend"), std::string::npos);
  stop();
}

TEST_F(EskoE2E, SilentMeterIsAskedFiveTimesThenReconnected) {
  start_meter("esko-mtr-06", "1", {"silence:cmd=R0010:count=5"});
  start_meterd(meter_settings("mtr", "esko-mtr-06", 1, 3), {"mtr"});
  ASSERT_TRUE(testsupport::wait_until([&] { return meterd_->err().find("Resend 0 time") != std::string::npos; }, std::chrono::seconds(30)));
  EXPECT_EQ(item("mtr", 0, "Connected"), "0\n");
  ASSERT_TRUE(first_cycle_done("mtr", 120)) << meterd_->err();
  const std::string log = meterd_->err();
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(log.find("CMTR06LowLevelConnector::Resend " + std::to_string(i) + " time"), std::string::npos) << i;
  EXPECT_EQ(log.find("Resend 5 time"), std::string::npos);
  EXPECT_NE(log.find("Init: exception"), std::string::npos);
  EXPECT_EQ(item("mtr", 0, "Connected"), "1\n");
  EXPECT_EQ(std::stod(item("mtr", 0, "T2")), metersim::EskoMeter::Current(0, at(kClock)).T2);
  stop();
}

TEST_F(EskoE2E, WrongChecksumAndErrorAnswerCostAConnectionEach) {
  start_meter("esko-mtr-06", "1", {"checksum:cmd=R0050", "error:cmd=R0081"});
  start_meterd(meter_settings("mtr", "esko-mtr-06", 1, 3), {"mtr"});
  ASSERT_TRUE(first_cycle_done("mtr")) << meterd_->err();
  const std::string log = meterd_->err();
  EXPECT_NE(log.find("CMTR06LowLevelConnector::SendString - WRONG CS: x"), std::string::npos);
  EXPECT_NE(log.find("CMTR06LowLevelConnector::CheckResult - Error on return answer. Cmd x52"), std::string::npos);
  const std::string errors = read_file(root("/mnt/storage/MTR06.debug.log"));
  EXPECT_EQ(count_of(errors, " CMTR06LowLevelConnector::CheckResult - Error on return answer. Code error 82. "
                             "function 1 Func name - GetSystemData\n"),
            1)
      << errors;
  EXPECT_EQ(count_of(log, "Chcd_MTR06::SaveConnector"), 2);  // once; the reconnections reuse it
  EXPECT_EQ(item("mtr", 2, "Connected"), "1\n");
  EXPECT_EQ(item("mtr", 0, "M1max"), "120\n");
  stop();
}

TEST_F(EskoE2E, FailureInTheThirdHourIsResumedAfterTheHoursWritten) {
  start_meter("esko-tm3", "1", {"error:cmd=A3.0:from=3"});
  start_meterd(meter_settings("tm", "esko-tm3", 1, 2), {"tm"});
  ASSERT_TRUE(first_cycle_done("tm")) << meterd_->err();
  // The driver wrote 06:00 and 07:00 itself, then the meter was reconnected and the next
  // reading began at 08:00: every hour once, in order.
  ASSERT_TRUE(testsupport::wait_until([&] { return lines_of(archive("tm", 0, "A20")).size() >= 6; }, std::chrono::seconds(60))) << meterd_->err();
  const std::vector<std::string> t1 = lines_of(archive("tm", 0, "A20"));
  ASSERT_EQ(t1.size(), 6u) << archive("tm", 0, "A20");
  for (int h = 0; h < 6; ++h)
    EXPECT_EQ(t1[h].substr(0, t1[h].find(',')), std::to_string(at("2026-06-25T06:00:00") + 3600 * h));
  const std::string log = meterd_->err();
  EXPECT_NE(log.find("CHcdTM3E::ReadHourlyArch readed all hourly values."), std::string::npos);
  EXPECT_NE(log.find("get_arch_values: want ask Hourly values from " + std::to_string(at("2026-06-25T08:00:00"))),
            std::string::npos);
  EXPECT_NE(read_file(root("/mnt/storage/TM3E.debug.log")).find("Func name - FindArchRecNum\n"), std::string::npos);
  stop();
}

// A meter whose poll period is one second is polled as fast as its line allows, one
// cycle after the other, and the process does not spin while it waits for answers.
TEST_F(EskoE2E, LivingMeterWithAOneSecondPeriod) {
  start_meter("esko-tm3", "1", {}, "host");
  start_meterd(meter_settings("tm", "esko-tm3", 1, 2, "1"), {"tm"});
  ASSERT_TRUE(testsupport::wait_until([&] { return count_of(meterd_->err(), "begin all current values") >= 1; }, std::chrono::seconds(60)));
  const std::string first = item("tm", 0, "MDateTime");
  ASSERT_TRUE(testsupport::wait_until([&] { return count_of(meterd_->err(), "begin all current values") >= 3; }, std::chrono::seconds(60)));
  EXPECT_NE(item("tm", 0, "MDateTime"), first);  // the clock moved on between cycles
  // CPU of the whole process over five seconds of polling.
  auto cpu = [&] {
    std::ifstream in("/proc/" + std::to_string(meterd_->pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
  };
  const long before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long ticks = cpu() - before;
  EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) * 5 / 4) << "more than a quarter of a core";
  stop();
}

}  // namespace

// The OMEGA-TR driver in the same setting: Modbus ASCII on the line, one 256-byte page
// per archive record.
TEST_F(EskoE2E, OMEGATRFirstCycleFillsValuesSystemValuesAndArchives) {
  start_meter("omega-tr", "1");
  start_meterd(meter_settings("om", "omega-tr", 1, 3), {"om"});
  ASSERT_TRUE(first_cycle_done("om")) << meterd_->err();
  const time_t t = at(kClock) - 30;  // the meter's clock has no seconds
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(item("om", s, "Connected"), "1\n") << s;
    EXPECT_EQ(item("om", s, "MDateTime"), std::to_string(t) + "\n");
    EXPECT_EQ(item("om", s, "MeterModel"), "Омега-ТР\n");
    EXPECT_EQ(item("om", s, "MeterManufacturer"), "ЗАО \"Омега-Сенсор\"\n");
    EXPECT_EQ(item("om", s, "SerialNumber"), "5001\n");
    EXPECT_EQ(item("om", s, "ER"), s == 2 ? "131072\n" : "0\n");
  }
  EXPECT_EQ(item("om", 0, "TSType"), "Закрытый\n");
  EXPECT_EQ(item("om", 0, "P1"), "6.118298\n");
  // Hourly: the six pages ending 07:00 .. 12:00 give the hours 06:00 .. 11:00, 51 values
  // each over the three heat systems.
  const std::vector<std::string> t1 = lines_of(archive("om", 1, "A20"));
  ASSERT_EQ(t1.size(), 6u) << archive("om", 1, "A20");
  EXPECT_EQ(t1[0].substr(0, t1[0].find(',')), std::to_string(at("2026-06-25T06:00:00")));
  EXPECT_EQ(lines_of(archive("om", 2, "A28")).size(), 6u);
  // Daily: the oldest record (22 June, stamped at its hour 24) is the first day.
  const std::vector<std::string> daily = lines_of(archive("om", 0, "A48"));
  ASSERT_EQ(daily.size(), 3u) << archive("om", 0, "A48");
  EXPECT_EQ(daily[0].substr(0, daily[0].find(',')), std::to_string(at("2026-06-22T00:00:00")));
  EXPECT_EQ(meterd_->err().find("WRONG CS"), std::string::npos);
  stop();
}

// The TV7 driver in the same setting: two heat systems, one 0x48 record per hour or day,
// the integral daily archive beside the daily one.
TEST_F(EskoE2E, TV7FirstCycleFillsValuesSystemValuesAndArchives) {
  start_meter("t-34", "1");
  start_meterd(meter_settings("tv", "t-34", 1, 2), {"tv"});
  ASSERT_TRUE(first_cycle_done("tv")) << meterd_->err();
  const time_t t = at(kClock);
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(item("tv", s, "Connected"), "1\n") << s;
    EXPECT_EQ(item("tv", s, "MDateTime"), std::to_string(t) + "\n");
    EXPECT_EQ(item("tv", s, "MeterModel"), "ТВ7\n");
    EXPECT_EQ(item("tv", s, "MeterManufacturer"), "ЗАО \"ТЕРМОТРОНИК\"\n");
    EXPECT_EQ(item("tv", s, "SerialNumber"), "700001\n");
    EXPECT_EQ(item("tv", s, "Firmware"), "2.15\n");
    EXPECT_EQ(item("tv", s, "P1"), "6.118298\n");
    // The later of the two records of the cycle: the accumulated word, and tsw.
    EXPECT_EQ(item("tv", s, "T3"), "8.500000\n");
  }
  EXPECT_EQ(item("tv", 1, "ER"), std::to_string(0x860040) + "\n");
  EXPECT_EQ(item("tv", 0, "TSType"), "Закрытый 6\n");
  EXPECT_EQ(item("tv", 1, "TSType"), "Счетчик V\n");
  EXPECT_EQ(item("tv", 0, "M1max"), "40.000000\n");
  // Hourly: the records stamped 07:00 .. 12:00 that the window asks.
  const std::vector<std::string> t1 = lines_of(archive("tv", 0, "A20"));
  ASSERT_FALSE(t1.empty()) << meterd_->err();
  EXPECT_EQ(t1.back().substr(0, t1.back().find(',')), std::to_string(at("2026-06-25T12:00:00")));
  EXPECT_EQ(lines_of(archive("tv", 1, "A28")).size(), t1.size());
  // Daily (A48) and integral daily (A34, stamped one day after the record).
  const std::vector<std::string> daily = lines_of(archive("tv", 0, "A48"));
  ASSERT_FALSE(daily.empty()) << archive("tv", 0, "A48");
  EXPECT_EQ(daily.back().substr(0, daily.back().find(',')), std::to_string(at("2026-06-24T00:00:00")));
  const std::vector<std::string> integral = lines_of(archive("tv", 0, "A34"));
  ASSERT_EQ(integral.size(), daily.size()) << archive("tv", 0, "A34");
  EXPECT_EQ(integral.back().substr(0, integral.back().find(',')), std::to_string(at("2026-06-25T00:00:00")));
  EXPECT_EQ(meterd_->err().find("WRONG CS"), std::string::npos);
  stop();
}

namespace {

// The hours (start times) of the hourly T1 lines of heat system 0.
std::vector<time_t> HourlyT1Times(const std::string& text) {
  std::vector<time_t> out;
  for (const std::string& l : lines_of(text)) out.push_back(std::stol(l.substr(0, l.find(','))));
  return out;
}

// A page half whose CRC does not match: the meter's fifth page (daily pages of 22, 23 and 24
// June first, then the hourly ones ending 07:00, 08:00, 09:00 ...) is the hour 07:00. The
// page is skipped and the walk goes on; the hour stays missing, since later cycles resume
// after the newest hour written.
struct PageCrcCase {
  const char* fault;
  int halvesRead;  // of the nine pages of the first cycle
};

class OmegaPageCrc : public EskoE2E, public ::testing::WithParamInterface<PageCrcCase> {};

TEST_P(OmegaPageCrc, HalfPageWithAWrongCrcSkipsThePageAndTheWalkGoesOn) {
  start_meter("omega-tr", "1", {GetParam().fault});
  start_meterd(meter_settings("om", "omega-tr", 1, 3), {"om"});
  ASSERT_TRUE(first_cycle_done("om")) << meterd_->err();
  const time_t six = at("2026-06-25T06:00:00");
  EXPECT_EQ(HourlyT1Times(archive("om", 0, "A20")),
            (std::vector<time_t>{six, six + 2 * 3600, six + 3 * 3600, six + 4 * 3600, six + 5 * 3600}));
  EXPECT_EQ(lines_of(archive("om", 2, "A28")).size(), 5u);
  EXPECT_EQ(read_file(root("/mnt/storage/om/timestamp_max_hourly")), std::to_string(six + 5 * 3600));
  EXPECT_EQ(lines_of(archive("om", 0, "A48")).size(), 3u);  // the daily pages are whole
  const std::string log = meterd_->err();
  const std::string line = "Chcd_OMEGATR::FindArchRecNum - WRONG ARCH PAGE CRC: x";
  ASSERT_EQ(count_of(log, line), 1) << log;
  // What the driver computed over the spoiled half differs from what the meter sent.
  unsigned computed = 0, got = 0;
  ASSERT_EQ(sscanf(log.c_str() + log.find(line) + line.size(), "%4x, got x%4x", &computed, &got), 2);
  EXPECT_NE(computed, got);
  EXPECT_EQ(count_of(log, "Chcd_OMEGATR::FindArchRecNum: record data len 128\n"), GetParam().halvesRead);
  EXPECT_EQ(count_of(log, "Chcd_OMEGATR::FindArchRecNum finished."), 8);
  EXPECT_EQ(log.find("Disconnect"), std::string::npos);
  EXPECT_EQ(item("om", 0, "Connected"), "1\n");
  stop();
}

INSTANTIATE_TEST_SUITE_P(Halves, OmegaPageCrc,
                         ::testing::Values(PageCrcCase{"data:cmd=64.0.:from=5", 17},  // second half not asked
                                           PageCrcCase{"data:cmd=64.6.:from=5", 18}));

// The meter answers the search of the hour ending 09:00 with the record ending 08:00:
// the driver writes the hours read so far (06:00, 07:00), the meter is reconnected, and
// the next reading starts at 08:00, so that every hour is written once, in order.
TEST_F(EskoE2E, OMEGATRHourlyPageOfTheWrongHourWritesWhatWasReadThenReconnects) {
  start_meter("omega-tr", "1", {"before:cmd=68.02.09.25.06.26"});
  start_meterd(meter_settings("om", "omega-tr", 1, 3), {"om"});
  ASSERT_TRUE(first_cycle_done("om")) << meterd_->err();
  const time_t six = at("2026-06-25T06:00:00");
  ASSERT_TRUE(testsupport::wait_until([&] { return lines_of(archive("om", 0, "A20")).size() >= 6; }, std::chrono::seconds(60))) << meterd_->err();
  std::vector<time_t> hours;
  for (int h = 0; h < 6; ++h) hours.push_back(six + 3600 * h);
  EXPECT_EQ(HourlyT1Times(archive("om", 0, "A20")), hours);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return read_file(root("/mnt/storage/om/timestamp_max_hourly")) == std::to_string(six + 5 * 3600); }, std::chrono::seconds(30)));
  const std::string log = meterd_->err();
  EXPECT_EQ(count_of(log, "Chcd_OMEGATR::FindArchRecNum - Returned Hour 8 != requested 9! \r\n"), 1) << log;
  const size_t written = log.find("CHcdOMEGATR::ReadHourlyArch readed all hourly values.");
  ASSERT_NE(written, std::string::npos);
  const size_t resumed = log.find("get_arch_values: want ask Hourly values from " + std::to_string(six + 2 * 3600));
  ASSERT_NE(resumed, std::string::npos);
  EXPECT_LT(written, resumed);
  EXPECT_EQ(item("om", 1, "Connected"), "1\n");
  stop();
}

}  // namespace

namespace {

// Faults of the Modbus ASCII line, one table for both makes. Each spoils the first
// request(s) of the connection (the serial number read); what counts is how often the
// request went out, the lines the daemon logs for it, whether the meter was dropped and
// connected again, and that the cycle that follows fills the files as usual.
struct AsciiFaultCase {
  const char* name;
  const char* make;
  const char* id;
  int systems;
  const char* fault;
  int writes;  // frames of the spoiled request sent before the first answer was taken
  std::vector<std::pair<std::string, int>> lines;  // exact texts and how often they appear
  bool reconnected;
};

void PrintTo(const AsciiFaultCase& c, std::ostream* os) { *os << c.name; }

class AsciiLineFault : public EskoE2E, public ::testing::WithParamInterface<AsciiFaultCase> {};

TEST_P(AsciiLineFault, IsRetriedOrReconnectedAndTheCycleFollows) {
  const AsciiFaultCase& c = GetParam();
  start_meter(c.make, "1", {c.fault});
  start_meterd(meter_settings(c.id, c.make, 1, c.systems), {c.id});
  if (c.writes == 5) {  // while the connector is still trying, the meter shows as not connected
    ASSERT_TRUE(testsupport::wait_until([&] { return meterd_->err().find(c.lines[0].first) != std::string::npos; }, std::chrono::seconds(30)));
    EXPECT_EQ(item(c.id, 0, "Connected"), "0\n");
  }
  ASSERT_TRUE(first_cycle_done(c.id, 150)) << meterd_->err();
  const std::string log = meterd_->err();
  for (const auto& l : c.lines) EXPECT_EQ(count_of(log, l.first), l.second) << l.first << "\n" << log;
  const size_t cs = log.find("WRONG CS: x");
  if (cs != std::string::npos) {  // the digits received are not those of the frame sent
    unsigned computed = 0, got = 0;
    ASSERT_EQ(sscanf(log.c_str() + cs, "WRONG CS: x%2x, got x%2x", &computed, &got), 2);
    EXPECT_NE(computed, got);
  }

  const std::string connector = std::string(std::string(c.make) == "omega-tr" ? "COMEGATR" : "CTTRTV7") +
                                "LowLevelConnector::";
  const size_t connected = log.find("CHcdBaseDriver::functionThread - connecting to controller registered.");
  ASSERT_NE(connected, std::string::npos);
  // The hex dump of the first frame sent; it went out c.writes times before an answer was
  // taken, and once more after a reconnection.
  const size_t first = log.find("\n0x3a ", log.find(connector + "WriteBuffer: "));
  ASSERT_NE(first, std::string::npos) << log;
  const std::string frame = log.substr(first, log.find('\n', first + 1) - first + 1);
  EXPECT_EQ(count_of(log.substr(0, connected), frame), c.writes + (c.reconnected ? 1 : 0)) << frame << log;
  const size_t dropped = log.find("CHcdBaseDriver::functionThread - disconnecting from controller registered.");
  if (c.reconnected) {
    EXPECT_LT(dropped, connected);
    EXPECT_EQ(count_of(log, "disconnecting from controller registered."), 1);
  } else {
    EXPECT_EQ(dropped, std::string::npos);
  }
  for (int s = 0; s < c.systems; ++s) {
    EXPECT_EQ(item(c.id, s, "Connected"), "1\n") << s;
    EXPECT_FALSE(item(c.id, s, "MDateTime").empty()) << s;
  }
  EXPECT_FALSE(archive(c.id, 0, "A20").empty());
  stop();
}

const char kOmegaWrongCs[] = "COMEGATRLowLevelConnector::SendString - WRONG CS: x";
const char kTV7WrongCs[] = "CTTRTV7LowLevelConnector::SendString - WRONG CS: x";

INSTANTIATE_TEST_SUITE_P(
    Makes, AsciiLineFault,
    ::testing::Values(
        // Silence: five attempts, each waiting out the port's time-out (the reader says so
        // twice), then the connector gives up and the connection attempt fails.
        AsciiFaultCase{"OmegaSilent", "omega-tr", "om", 3, "silence:count=5", 5,
                       {{"COMEGATRLowLevelConnector::SendString: cmd x4 failed!!!", 5},
                        {"CRSConnector::ReadBuffer - Timeout receiving data.", 5},
                        {"COMEGATRLowLevelConnector::ReadCount: ret -1, already read - \"0\"!!!", 10},
                        {"Init: exception", 1}}, true},
        AsciiFaultCase{"TV7Silent", "t-34", "tv", 2, "silence:count=5", 5,
                       {{"CTTRTV7LowLevelConnector::SendString: cmd x3 failed!!!", 5},
                        {"CRSConnector::ReadBuffer - Timeout receiving data.", 5},
                        {"CTTRTV7LowLevelConnector::ReadCount: ret -1, already read - \"0\"!!!", 10},
                        {"Init: exception", 1}}, true},
        // Another address answers: no second attempt, the meter is dropped at once.
        AsciiFaultCase{"OmegaWrongAddress", "omega-tr", "om", 3, "address:cmd=04", 1,
                       {{"COMEGATRLowLevelConnector::CheckResult - Error on return answer. Wrong addr: sent 1, ret 2", 1},
                        {"Init: exception", 0}},
                       true},
        AsciiFaultCase{"TV7WrongAddress", "t-34", "tv", 2, "address:cmd=03", 1,
                       {{"CTTRTV7LowLevelConnector::CheckResult - Error on return answer. Wrong addr: sent 1, ret 2", 1},
                        {"Init: exception", 0}},
                       true},
        // A wrong LRC costs an attempt; the next answer is taken.
        AsciiFaultCase{"OmegaWrongLrcOnce", "omega-tr", "om", 3, "checksum:cmd=04", 2, {{kOmegaWrongCs, 1}}, false},
        AsciiFaultCase{"TV7WrongLrcOnce", "t-34", "tv", 2, "checksum:cmd=03", 2, {{kTV7WrongCs, 1}}, false},
        // Five wrong LRCs in a row end like silence.
        AsciiFaultCase{"OmegaWrongLrcFiveTimes", "omega-tr", "om", 3, "checksum:cmd=04:count=5", 5,
                       {{kOmegaWrongCs, 5}, {"Init: exception", 1}}, true},
        AsciiFaultCase{"TV7WrongLrcFiveTimes", "t-34", "tv", 2, "checksum:cmd=03:count=5", 5,
                       {{kTV7WrongCs, 5}, {"Init: exception", 1}}, true}),
    [](const ::testing::TestParamInfo<AsciiFaultCase>& i) { return std::string(i.param.name); });

}  // namespace
