// meterd with the TEM-104 and TEM-106 drivers end to end against metersim: the files the
// outside data service finds after the first cycles, and how line faults show there.
//
// Every exchange costs the link's two pauses of 100 ms, so the tests start the archive
// readers near the newest records by writing the resume points first (the daemon reads
// back to 90 days otherwise). A TEM-106's first walk still passes its whole ring, one
// stamp read a record: minutes on a real line, which these tests take.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "standins/metersim/tem_family.h"
#include "tests/integration/meterd/meter_e2e.h"

namespace {

class TemE2E : public MeterE2E {
 protected:
  // The archives written so far end at `hourly` and `daily`.
  void seed_resume(const std::string& id, const char* hourly, const char* daily) { seed_resume_points(id, hourly, daily); }
  // metersim with arguments of its own (the TEM-106 flash kind).
  void start_meter_with(const std::string& make, const std::string& addresses, std::vector<std::string> more) {
    std::vector<std::string> args = {METERSIM_BINARY, "--make", make, "--line", line_->b, "--addr", addresses,
                                     "--clock", std::string("fixed:") + kClock, "--hours", "6", "--days", "3"};
    args.insert(args.end(), more.begin(), more.end());
    sim_.reset(new Process(args, {"TZ=UTC"}, tmp_.path() + "/sim.out", tmp_.path() + "/sim.err"));
    ASSERT_TRUE(testsupport::wait_until([&] { return sim_->err().find("metersim: ") != std::string::npos; }, std::chrono::seconds(20))) << sim_->err();
  }
  bool archives_done(const std::string& id, int seconds = 90) {
    return testsupport::wait_until([&] { return resume(id, "hourly") == std::to_string(at("2026-06-25T11:00:00")); }, std::chrono::seconds(seconds));
  }
  static std::vector<std::string> stamps_of(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(text)) out.push_back(l.substr(0, l.find(',')));
    return out;
  }
  static std::vector<std::string> hours(const char* first, int n, long shift = 0) {
    std::vector<std::string> out;
    for (int h = 0; h < n; ++h) out.push_back(std::to_string(at(first) + 3600L * h + shift));
    return out;
  }
};

TEST_F(TemE2E, TEM104FirstCycleFillsValuesSystemValuesAndArchives) {
  start_meter("tem-104", "3");
  seed_resume("t4", "2026-06-25T05:00:00", "2026-06-21T00:00:00");
  start_meterd(meter_settings("t4", "tem-104", 3, 2), {"t4"});
  ASSERT_TRUE(archives_done("t4")) << meterd_->err();
  const time_t t = at(kClock);
  EXPECT_EQ(item("t4", 0, "Connected"), "1\n");
  EXPECT_EQ(item("t4", 1, "MDateTime"), std::to_string(t) + "\n");
  EXPECT_EQ(item("t4", 0, "MeterModel"), "TEM-104\n");
  EXPECT_EQ(item("t4", 0, "MeterManufacturer"), "tem-104\n");
  EXPECT_EQ(item("t4", 0, "SerialNumber"), "104003\n");
  const metersim::Tem104Channel c0 = metersim::Tem104Meter::Channel(0, t);
  EXPECT_DOUBLE_EQ(std::stod(item("t4", 0, "T1")), std::stod(std::to_string(c0.temperature)));
  EXPECT_DOUBLE_EQ(std::stod(item("t4", 0, "Q1")), c0.volumeFlow);
  EXPECT_EQ(item("t4", 1, "Q2"), "0.0\n");  // a substituted flow
  EXPECT_EQ(item("t4", 1, "T2"), "70\n");
  EXPECT_EQ(item("t4", 1, "ER"), std::to_string(0x100000 | 0x80000 | 0x40000 | 0x2) + "\n");
  EXPECT_EQ(item("t4", 1, "EG"), std::to_string(0x11 + 256 * 0x90) + "\n");
  EXPECT_NEAR(std::stod(item("t4", 0, "IE1")), metersim::Tem104Meter::System(0, t).energy, 1e-3);

  // Hourly records 06:00 .. 11:00 with their own stamps (integral kinds at the hour's end).
  EXPECT_EQ(stamps_of(archive("t4", 0, "A20")), hours("2026-06-25T06:00:00", 6)) << archive("t4", 0, "A20");
  EXPECT_EQ(stamps_of(archive("t4", 1, "A28")), hours("2026-06-25T06:00:00", 6));
  EXPECT_EQ(stamps_of(archive("t4", 0, "A1")), hours("2026-06-25T06:00:00", 6, 3600));
  const std::string er = lines_of(archive("t4", 1, "A28")).at(0);
  EXPECT_EQ(er.substr(er.rfind(',') + 1), std::to_string(0x100000 | 0x80000 | 0x40000 | 0x2));
  // Daily records of 22 .. 24 June.
  const std::vector<std::string> daily = stamps_of(archive("t4", 0, "A48"));
  EXPECT_EQ(daily, (std::vector<std::string>{std::to_string(at("2026-06-22T00:00:00")),
                                             std::to_string(at("2026-06-23T00:00:00")),
                                             std::to_string(at("2026-06-24T00:00:00"))}));
  EXPECT_EQ(resume("t4", "daily"), std::to_string(at("2026-06-24T00:00:00")));
  stop();
}

TEST_F(TemE2E, TEM104SilenceCostsFourReadsAndAConnectionWhileTheOtherMeterIsServed) {
  // Meter 3's second clock read (its first poll) goes unanswered four times.
  start_meter("tem-104", "3,4", {"silence:addr=3:cmd=clock:from=2:count=4"});
  seed_resume("a", "2026-06-25T10:00:00", "2026-06-23T00:00:00");
  seed_resume("b", "2026-06-25T10:00:00", "2026-06-23T00:00:00");
  start_meterd(meter_settings("a", "tem-104", 3, 2) + ", " + meter_settings("b", "tem-104", 4, 2), {"a", "b"});
  ASSERT_TRUE(archives_done("b")) << meterd_->err();
  ASSERT_TRUE(testsupport::wait_until([&] { return count_of(meterd_->err(), "SendData - Readed not full data.") >= 4; }, std::chrono::seconds(90)));
  ASSERT_TRUE(archives_done("a", 120)) << meterd_->err();
  const std::string log = meterd_->err();
  EXPECT_EQ(count_of(log, "TEM10xConnector::SendData - Readed not full data."), 4);
  EXPECT_NE(log.find("disconnecting from controller registered"), std::string::npos);
  EXPECT_EQ(item("a", 0, "Connected"), "1\n");
  EXPECT_EQ(item("b", 0, "SerialNumber"), "104004\n");
  EXPECT_EQ(lines_of(archive("a", 0, "A20")).size(), 1u);
  EXPECT_EQ(lines_of(archive("b", 0, "A20")).size(), 1u);
  stop();
}

TEST_F(TemE2E, TEM104LineLostInTheArchiveWalkIsCaughtUpByTheNextConnection) {
  // The third record's first piece goes unanswered: the walk ends, nothing of it is written.
  start_meter("tem-104", "3", {"silence:cmd=arch:from=9:count=4"});
  seed_resume("t4", "2026-06-25T05:00:00", "2026-06-25T00:00:00");
  start_meterd(meter_settings("t4", "tem-104", 3, 2), {"t4"});
  ASSERT_TRUE(archives_done("t4", 150)) << meterd_->err();
  const std::string log = meterd_->err();
  EXPECT_EQ(count_of(log, "TEM10xConnector::SendData - Readed not full data."), 4);
  EXPECT_EQ(stamps_of(archive("t4", 0, "A20")), hours("2026-06-25T06:00:00", 6)) << archive("t4", 0, "A20");
  EXPECT_EQ(item("t4", 0, "Connected"), "1\n");
  stop();
}

TEST_F(TemE2E, TEM104RecordStampedPastItsClockIsLeftOutAndTheNextWalkGoesOn) {
  // The walk's third record (08:00) reads as 2099 once, its check byte right.
  start_meter("tem-104", "3", {"future:cmd=arch:from=9"});
  seed_resume("t4", "2026-06-25T05:00:00", "2026-06-24T00:00:00");
  start_meterd(meter_settings("t4", "tem-104", 3, 2), {"t4"});
  ASSERT_TRUE(archives_done("t4")) << meterd_->err();
  EXPECT_EQ(stamps_of(archive("t4", 0, "A20")),
            (std::vector<std::string>{std::to_string(at("2026-06-25T06:00:00")), std::to_string(at("2026-06-25T07:00:00")),
                                      std::to_string(at("2026-06-25T09:00:00")), std::to_string(at("2026-06-25T10:00:00")),
                                      std::to_string(at("2026-06-25T11:00:00"))}))
      << archive("t4", 0, "A20");
  EXPECT_LE(std::stol(resume("t4", "hourly")), static_cast<long>(at(kClock)));
  EXPECT_EQ(count_of(meterd_->err(), "past meter clock"), 1) << meterd_->err();
  EXPECT_NE(meterd_->err().find("2099-06-25 08:00:00"), std::string::npos);
  stop();

  // Two hours on, the meter's next records are read from where the first walk ended.
  const std::string clock2 = "2026-06-25T14:15:30";
  start_meter("tem-104", "3", {}, std::string("fixed:") + clock2);
  start_meterd(meter_settings("t4", "tem-104", 3, 2), {"t4"});
  ASSERT_TRUE(testsupport::wait_until([&] { return resume("t4", "hourly") == std::to_string(at("2026-06-25T13:00:00")); },
                                      std::chrono::seconds(90)))
      << meterd_->err();
  const std::vector<std::string> stamps = stamps_of(archive("t4", 0, "A20"));
  ASSERT_EQ(stamps.size(), 7u) << archive("t4", 0, "A20");
  EXPECT_EQ(stamps[5], std::to_string(at("2026-06-25T12:00:00")));
  EXPECT_EQ(stamps[6], std::to_string(at("2026-06-25T13:00:00")));
  stop();
}

// "YYYY-MM-DDTHH:MM:SS" of `t` in the tests' zone, as metersim and the seeds take it.
std::string local_text(time_t t) {
  struct tm l;
  localtime_r(&t, &l);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &l);
  return text;
}

// A meter whose clock reads 2099, on a board whose clock is set (this machine's): none of
// its 2099 records is written, the resume points stay, and the clocks a day apart are logged
// once. Once its clock is right again, its records come from where the archives ended.
TEST_F(TemE2E, TEM104ClockReading2099WritesNothingAndItsRightClockGoesOn) {
  const time_t now = time(nullptr);
  const time_t seedHour = now / 3600 * 3600 - 4 * 3600;
  const std::string hourly = local_text(seedHour), daily = local_text(now / 86400 * 86400 - 2 * 86400);
  start_meter("tem-104", "3", {}, "fixed:2099-06-25T12:15:30");
  seed_resume("t4", hourly.c_str(), daily.c_str());
  start_meterd(meter_settings("t4", "tem-104", 3, 2), {"t4"});
  // The first cycle reads the archives (its walks end at the board's clock, before any
  // record the meter has); the forced second one shows that cycle is over.
  ASSERT_TRUE(testsupport::wait_until([&] { return meterd_->err().find("Meter clock more than a day off") != std::string::npos; },
                                      std::chrono::seconds(60)))
      << meterd_->err();
  write_file(root("/tmp/hmd_force_update_t4"), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return count_of(meterd_->err(), "functionThread end all current values.") >= 2; },
                                      std::chrono::seconds(120)))
      << meterd_->err();
  stop();
  const std::string log = meterd_->err();
  EXPECT_EQ(archive("t4", 0, "A20"), "");
  EXPECT_EQ(archive("t4", 0, "A48"), "");
  EXPECT_EQ(resume("t4", "hourly"), std::to_string(at(hourly.c_str())));
  EXPECT_EQ(resume("t4", "daily"), std::to_string(at(daily.c_str())));
  EXPECT_EQ(count_of(log, "Warning: Meter clock more than a day off: t4 reads 2099-06-25 12:15:"), 1) << log;

  // The meter's clock is right again: its newest hours are written, none of 2099.
  start_meter("tem-104", "3", {}, "start:" + local_text(time(nullptr)));
  start_meterd(meter_settings("t4", "tem-104", 3, 2), {"t4"});
  ASSERT_TRUE(testsupport::wait_until([&] { return resume("t4", "hourly") != std::to_string(seedHour); },
                                      std::chrono::seconds(120)))
      << meterd_->err();
  stop();
  const std::vector<std::string> stamps = stamps_of(archive("t4", 0, "A20"));
  ASSERT_FALSE(stamps.empty());
  for (const std::string& t : stamps) {
    EXPECT_GT(std::stol(t), static_cast<long>(seedHour));
    EXPECT_LE(std::stol(t), static_cast<long>(time(nullptr)));
  }
  EXPECT_EQ(meterd_->err().find("Meter clock more than a day off"), std::string::npos) << meterd_->err();
}

TEST_F(TemE2E, TemMeterOnAModbusPortFailsWithoutHanging) {
  start_meter("tem-104", "3");
  std::string settings = meter_settings("t4", "tem-104", 3, 2);
  settings.replace(settings.find("\"speed\""), 7, "\"protocol\": \"modbus\", \"speed\"");
  start_meterd(settings, {"t4"});
  ASSERT_TRUE(testsupport::wait_until([&] {
    return meterd_->err().find("CTEM10xConnector::SendData - The port is a Modbus port") != std::string::npos;
  }, std::chrono::seconds(30))) << meterd_->err();
  EXPECT_EQ(item("t4", 0, "Connected"), "0\n");
  stop();
}

TEST_F(TemE2E, TEM106FirstCyclesFillValuesSystemValuesAndArchives) {
  start_meter_with("tem-106", "3", {"--flash", "7972"});
  seed_resume("t6", "2026-06-25T05:00:00", "2026-06-21T00:00:00");
  start_meterd(meter_settings("t6", "tem-106", 3, 2), {"t6"});
  // "Connected" comes first; the identity and the clock follow within the same cycle.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return item("t6", 0, "Connected") == "1\n" && !item("t6", 1, "MDateTime").empty() &&
               !item("t6", 0, "MeterModel").empty() && !item("t6", 0, "SerialNumber").empty() &&
               !item("t6", 0, "Firmware").empty() && !item("t6", 1, "DN1").empty();
      },
      std::chrono::seconds(30)))
      << meterd_->err();
  const time_t t = at(kClock);
  EXPECT_EQ(item("t6", 1, "MDateTime"), std::to_string(t) + "\n");
  EXPECT_EQ(item("t6", 0, "MeterModel"), "TEM-106\n");
  EXPECT_EQ(item("t6", 0, "SerialNumber"), "1060003\n");
  EXPECT_EQ(item("t6", 0, "Firmware"), "1\n");
  EXPECT_EQ(item("t6", 1, "DN1"), "60\n");  // system 1's flow channel 1
  // The values of one read are written one item at a time, and system 0's SC first goes into
  // every system's folder before system 1's own follows: only the end of the read's writing
  // says that every item holds its value (the next read is an hour away).
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return meterd_->err().find("CHcdBaseDriver::functionThread end all current values.") != std::string::npos; },
      std::chrono::seconds(60)))
      << meterd_->err();
  const metersim::Tem106Flow f0 = metersim::Tem106Meter::Flow(0, t);
  EXPECT_DOUBLE_EQ(std::stod(item("t6", 0, "Q1")), f0.volumeFlow);
  EXPECT_NEAR(std::stod(item("t6", 0, "IE1")), (f0.energyInt + f0.energyFrac) * 0.859844982496 / 100, 1e-5);
  EXPECT_DOUBLE_EQ(std::stod(item("t6", 0, "T2")),  // temperature channel 6
                   std::stod(std::to_string(metersim::Tem106Meter::Temperature(6, t))));
  EXPECT_EQ(item("t6", 1, "SC"), "0\n") << meterd_->err();  // its operating time stands at 0
  // Daily records of 22 .. 24 June, then the hourly ones of 06:00 .. 11:00, each once.
  ASSERT_TRUE(archives_done("t6", 420)) << meterd_->err();
  EXPECT_EQ(stamps_of(archive("t6", 0, "A48")),
            (std::vector<std::string>{std::to_string(at("2026-06-22T00:00:00")), std::to_string(at("2026-06-23T00:00:00")),
                                      std::to_string(at("2026-06-24T00:00:00"))}));
  EXPECT_EQ(stamps_of(archive("t6", 0, "A20")), hours("2026-06-25T06:00:00", 6)) << archive("t6", 0, "A20");
  const std::string er = lines_of(archive("t6", 0, "A28")).at(0);
  EXPECT_EQ(er.substr(er.rfind(',') + 1), "524298");
  EXPECT_EQ(stamps_of(archive("t6", 1, "A4")), hours("2026-06-25T06:00:00", 6, 3600));  // IT1 at the hour's end
  stop();
}

TEST_F(TemE2E, TSM104OneMegabyteFlashDailyArchiveAndAStopInTheHourlyWalk) {
  start_meter_with("tsm-104", "3", {"--flash", "7973"});
  seed_resume("t6", "2026-06-25T05:00:00", "2026-06-21T00:00:00");
  start_meterd(meter_settings("t6", "tsm-104", 3, 2), {"t6"});
  ASSERT_TRUE(testsupport::wait_until([&] { return resume("t6", "daily") == std::to_string(at("2026-06-24T00:00:00")); }, std::chrono::seconds(280)))
      << meterd_->err();
  EXPECT_EQ(item("t6", 0, "MeterModel"), "TSM-104\n");
  EXPECT_NE(meterd_->err().find("ChcdTEM106::read_config - flash memory size 1Mb"), std::string::npos);
  EXPECT_EQ(lines_of(archive("t6", 0, "A48")).size(), 3u);
  // The hourly walk now passes 1727 records, minutes of the driver's turn; a stop ends it
  // within seconds, between records.
  meterd_->signal(SIGTERM);
  EXPECT_EQ(meterd_->wait(5), 0) << meterd_->err();
  // Every archive file holds whole lines only, and the resume points are whole numbers.
  for (int system = 0; system < 2; ++system) {
    const std::string dir = root("/mnt/storage/t6/" + std::to_string(system + 1) + "/tc_archives");
    for (const std::string& name : file_names(dir)) {
      const std::string text = read_file(dir + "/" + name);
      ASSERT_FALSE(text.empty()) << name;
      EXPECT_EQ(text.back(), '\n') << name;
      for (const std::string& line : lines_of(text)) EXPECT_EQ(count_of(line, ","), 2) << name << ": " << line;
    }
  }
  for (const char* kind : {"hourly", "daily"}) {
    const std::string point = resume("t6", kind);
    EXPECT_EQ(point.find_first_not_of("0123456789"), std::string::npos) << kind << ": " << point;
  }
  EXPECT_EQ(resume("t6", "daily"), std::to_string(at("2026-06-24T00:00:00")));
}

TEST_F(TemE2E, TESMA106WithAnUnknownFlashIsRefused) {
  start_meter_with("tesma-106", "3", {"--flash", "0"});
  start_meterd(meter_settings("t6", "tesma-106", 3, 2), {"t6"});
  ASSERT_TRUE(testsupport::wait_until([&] {
    return count_of(meterd_->err(), "the device is specified as tesma-106 but it is not") >= 6;
  }, std::chrono::seconds(60))) << meterd_->err();
  EXPECT_NE(meterd_->err().find("ChcdTEM106::init - The meter was not identified and configured in 3 rounds."),
            std::string::npos);
  EXPECT_EQ(item("t6", 0, "Connected"), "0\n");
  stop();
}

}  // namespace
