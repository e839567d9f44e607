// meterd with the VKT-9 and VKT-7 drivers end to end against metersim: what the outside
// data service finds in the files after the first cycle, and how faults show there.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "tests/integration/meterd/meter_e2e.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/vkt_family.h"
#include "tests/support/wait_until.h"

namespace {

// Runs meterd against a simulated VKT-9 or VKT-7 and checks the item files, archives and log it
// leaves. Each test starts the meter first, with its faults already set, then meterd with settings
// for two heat systems, and reads the results only after first_cycle_done. Expected numbers come
// from the simulator's own functions, called with the same fixed clock or record hour, so both
// sides must agree on scaling and time stamps. Fault tests also search meterd's error output, then
// check that values or archives still arrived.
typedef MeterE2E VktE2E;

TEST_F(VktE2E, VKT9FirstCycleFillsValuesSystemValuesAndArchives) {
  start_meter("vkt-9", "3");
  // The number 3 has to match the address given to the simulator above; the last argument is the
  // number of heat systems, which the files count from 0 in item() and archive().
  start_meterd(meter_settings("v9", "vkt-9", 3, 2), {"v9"});
  ASSERT_TRUE(first_cycle_done("v9")) << meterd_->err();
  const time_t t = at(kClock);
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(item("v9", s, "Connected"), "1\n");
    EXPECT_EQ(item("v9", s, "MDateTime"), std::to_string(t) + "\n");
    EXPECT_EQ(item("v9", s, "MeterModel"), "ВКТ-9\n");
    EXPECT_EQ(item("v9", s, "MeterManufacturer"), "ООО \"Теплоком\"\n");
    EXPECT_EQ(item("v9", s, "SerialNumber"), "90000003\n");
    const metersim::Vkt9System m = metersim::Vkt9Meter::Current(s, t);
    // The raw temperature counts hundredths, so a raw 4512 must read as 45.12, while M1 below is
    // compared unscaled. EXPECT_EQ allows no tolerance: the text in the file has to parse back to
    // the very same double.
    EXPECT_EQ(std::stod(item("v9", s, "T1")), m.T1 / 100.0) << s;
    EXPECT_EQ(std::stod(item("v9", s, "M1")), m.M1) << s;
    // The total is a whole part plus a fraction, and the expected fraction is 0.25, so losing
    // either part on the way to the file fails here.
    EXPECT_DOUBLE_EQ(std::stod(item("v9", s, "IE1")), m.QoInt + 0.25) << s;
  }
  // The error word is written in decimal: 0x8200 becomes 33280, and 0x48008 below becomes 294920,
  // which no longer fits in 16 bits.
  EXPECT_EQ(item("v9", 0, "ER"), std::to_string(0x8200) + "\n");
  EXPECT_EQ(item("v9", 1, "ER"), std::to_string(0x48008) + "\n");
  EXPECT_EQ(item("v9", 0, "EG"), "0 2 \n");  // the last EG record of TS1: its state words
  EXPECT_EQ(item("v9", 0, "TSType"), "3\n5\n");
  EXPECT_EQ(item("v9", 0, "Firmware"), "2.3\n");

  // Hourly: the records of 06:00 .. 11:00, stamped with their hour.
  const time_t six = at("2026-06-25T06:00:00");
  const std::vector<std::string> t1 = lines_of(archive("v9", 1, "A20"));
  // This must be an ASSERT, since the loop below indexes t1[0] to t1[5] and would run past the end
  // of a shorter archive.
  ASSERT_EQ(t1.size(), 6u) << archive("v9", 1, "A20") << meterd_->err();
  for (int h = 0; h < 6; ++h) {
    const metersim::Vkt9Record r = metersim::Vkt9Meter::RecordValues(1, six + 3600 * h, 0);
    EXPECT_EQ(t1[h], std::to_string(six + 3600 * h) + ",192," + item_text(r.T1 / 100.0));
  }
  EXPECT_EQ(lines_of(archive("v9", 0, "A2")).size(), 6u);   // Qo
  EXPECT_EQ(lines_of(archive("v9", 1, "A28")).size(), 6u);  // error words
  // The resume point equals the stamp of the newest record: 06:00 plus 5 * 3600 s is 11:00. The
  // file holds the bare number with no line end, unlike the item files.
  EXPECT_EQ(read_file(root("/mnt/storage/v9/timestamp_max_hourly")), std::to_string(six + 5 * 3600));
  // Daily and integral: the days 22 .. 24 June.
  const std::vector<std::string> daily = lines_of(archive("v9", 0, "A48"));
  ASSERT_EQ(daily.size(), 3u) << archive("v9", 0, "A48");
  EXPECT_EQ(daily[0].substr(0, daily[0].find(',')), std::to_string(at("2026-06-22T00:00:00")));
  EXPECT_EQ(lines_of(archive("v9", 0, "A29")).size(), 3u);  // integral Qo
  EXPECT_EQ(lines_of(archive("v9", 1, "A40")).size(), 3u);  // integral IM1
  stop();
}

TEST_F(VktE2E, VKT9SilenceIsAskedThreeTimesThenReconnected) {
  // Three lost answers at 10 s each take about 30 s, which is why the waits below allow 60 and 120
  // s.
  start_meter("vkt-9", "3", {"silence:cmd=11:count=3"});  // the port waits 10 s for each
  start_meterd(meter_settings("v9", "vkt-9", 3, 2), {"v9"});
  ASSERT_TRUE(testsupport::wait_until([&] { return meterd_->err().find("Resend 2 time") != std::string::npos; }, std::chrono::seconds(60))) << meterd_->err();
  ASSERT_TRUE(first_cycle_done("v9", 120)) << meterd_->err();
  // The log is copied after the cycle has finished, so the missing "Resend 3 time" holds for the
  // whole cycle and not just for the moment when the second resend appeared.
  const std::string log = meterd_->err();
  EXPECT_EQ(log.find("Resend 3 time"), std::string::npos);
  EXPECT_NE(log.find("Init: exception"), std::string::npos);
  EXPECT_EQ(item("v9", 0, "Connected"), "1\n");
  stop();
}

TEST_F(VktE2E, VKT9BadCrcAndForeignAddressCostAConnectionEach) {
  // The two faults hit different requests, so each one is met separately and leaves its own
  // message. The meter is set up as 3, and the answer with the altered address is reported as 4.
  start_meter("vkt-9", "3", {"checksum:cmd=03.000B", "address:cmd=04.0076"});
  start_meterd(meter_settings("v9", "vkt-9", 3, 2), {"v9"});
  ASSERT_TRUE(first_cycle_done("v9")) << meterd_->err();
  const std::string log = meterd_->err();
  EXPECT_NE(log.find("CVKT9LowLevelConnector::SendString - WRONG CRC"), std::string::npos);
  EXPECT_NE(log.find("CVKT9LowLevelConnector::SendString - Foreign answer: address 4"), std::string::npos);
  EXPECT_EQ(item("v9", 0, "Connected"), "1\n");
  EXPECT_EQ(item("v9", 1, "SerialNumber"), "90000003\n");
  stop();
}

TEST_F(VktE2E, VKT7FirstCycleFillsValuesSystemValuesAndArchives) {
  start_meter("vkt-7", "0");
  start_meterd(meter_settings("v7", "vkt-7", 0, 2), {"v7"});
  ASSERT_TRUE(first_cycle_done("v7")) << meterd_->err();
  const time_t t = at(kClock);
  EXPECT_EQ(item("v7", 0, "Connected"), "1\n");
  EXPECT_EQ(item("v7", 0, "MDateTime"), std::to_string(t) + "\n");
  EXPECT_EQ(item("v7", 1, "MeterModel"), "ВКТ-7\n");
  EXPECT_EQ(item("v7", 1, "MeterManufacturer"), "ООО \"Теплоком\"\n");
  EXPECT_EQ(item("v7", 0, "Firmware"), "2.7\n");
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(std::stod(item("v7", s, "T1")), metersim::Vkt7Meter::RawValue(22 * s, 4, t) / 100.0) << s;
    // The second system's values lie 22 places after the first's: T1 at 0 and 22, IE1 at 12 and
    // 34. IE1 is scaled by 1000, T1 by 100.
    EXPECT_EQ(std::stod(item("v7", s, "IE1")), metersim::Vkt7Meter::RawValue(12 + 22 * s, 5, t) / 1000.0) << s;
  }
  EXPECT_EQ(item("v7", 1, "T3"), "5.5\n");  // the cold-water temperature of TV1 for both
  EXPECT_EQ(item("v7", 1, "ER"), "8\n");
  EXPECT_EQ(item("v7", 0, "EG"), "1\n");

  // Hourly records 06:00 .. 11:00.
  const time_t six = at("2026-06-25T06:00:00");
  const std::vector<std::string> t1 = lines_of(archive("v7", 0, "A20"));
  ASSERT_EQ(t1.size(), 6u) << archive("v7", 0, "A20") << meterd_->err();
  for (int h = 0; h < 6; ++h)
    EXPECT_EQ(t1[h], std::to_string(six + 3600 * h) + ",192," +
                         item_text(metersim::Vkt7Meter::RawValue(0, 0, six + 3600 * h) / 100.0));
  // Daily records of 22 .. 24 June, and the monthly record of the report day (the 23rd),
  // an integral kind, in the temporary archive tree.
  const std::vector<std::string> daily = lines_of(archive("v7", 1, "A48"));
  ASSERT_EQ(daily.size(), 3u) << archive("v7", 1, "A48");
  EXPECT_EQ(daily[0].substr(0, daily[0].find(',')), std::to_string(at("2026-06-22T00:00:00")));
  const std::string monthly = read_file(root("/mnt/storage/v7/1/tc_tmp_archives/A29"));
  EXPECT_EQ(lines_of(monthly).size(), 1u) << monthly << meterd_->err();
  // The record of the 23rd is stamped with the end of that day, midnight of the 24th. On an empty
  // file find gives npos and substr returns an empty string, so the check fails without a crash.
  EXPECT_EQ(monthly.substr(0, monthly.find(',')), std::to_string(at("2026-06-24T00:00:00")));
  // The VKT-9 test reads A29 in the ordinary tree as a daily integral, so a monthly record of the
  // same name must stay out of it.
  EXPECT_FALSE(path_exists(root("/mnt/storage/v7/1/tc_archives/A29")));
  stop();
}

TEST_F(VktE2E, VKT7ChecksumAndSilenceCostAConnection) {
  start_meter("vkt-7", "0", {"checksum:cmd=R3FF9", "silence:cmd=R3FFC:count=3"});
  start_meterd(meter_settings("v7", "vkt-7", 0, 2), {"v7"});
  ASSERT_TRUE(first_cycle_done("v7", 120)) << meterd_->err();
  const std::string log = meterd_->err();
  EXPECT_NE(log.find("CVKT7LowLevelConnector::SendString - WRONG CRC"), std::string::npos);
  // Resends are counted from 0, so three silent answers give the messages 0, 1 and 2.
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(log.find("CVKT7LowLevelConnector::Resend " + std::to_string(i) + " time"), std::string::npos);
  EXPECT_EQ(item("v7", 0, "Connected"), "1\n");
  EXPECT_EQ(item("v7", 0, "Firmware"), "2.7\n");
  stop();
}

TEST_F(VktE2E, VKT9PageWithABadPartCheckGivesNoRecords) {
  // This variant returns the meter object itself, so the test can call its methods directly. The
  // cast is unchecked: the type has to be the one that the make in the template argument builds.
  auto& meter = static_cast<metersim::Vkt9Meter&>(start_meter_here<metersim::Vkt9Make>(3));
  const time_t eight = at("2026-06-25T08:00:00");
  // The page is spoiled before meterd starts, so that the first walk through the archive already
  // meets it.
  meter.BreakPartCheck(0, eight);
  start_meterd(meter_settings("v9", "vkt-9", 3, 2), {"v9"});
  ASSERT_TRUE(first_cycle_done("v9")) << meterd_->err();
  const std::vector<std::string> t1 = lines_of(archive("v9", 0, "A20"));
  // Six hours less the spoiled one leave five. The loop then proves that the absent record is the
  // one of 08:00 and not some other hour.
  ASSERT_EQ(t1.size(), 5u) << archive("v9", 0, "A20");
  for (const std::string& line : t1) EXPECT_NE(line.substr(0, line.find(',')), std::to_string(eight));
  EXPECT_NE(meterd_->err().find("Chcd_VKT9::ReadArchData - WRONG ARCH PAGE CRC"), std::string::npos);
  stop();
}

TEST_F(VktE2E, VKT7ActiveListThatChangesBetweenPacksIsReadAgain) {
  auto& meter = static_cast<metersim::Vkt7Meter&>(start_meter_here<metersim::Vkt7Make>(0));
  meter.ChangeActiveList(metersim::Vkt7Meter::ListChange::Status);
  start_meterd(meter_settings("v7", "vkt-7", 0, 2), {"v7"});
  ASSERT_TRUE(first_cycle_done("v7")) << meterd_->err();
  EXPECT_NE(meterd_->err().find("Chcd_VKT7::get_arch_values - activity mask is changed, need to reread"),
            std::string::npos);
  // Keeping the lines gathered before the reread would give more than six, and dropping the reread
  // would give fewer.
  EXPECT_EQ(lines_of(archive("v7", 0, "A20")).size(), 6u) << archive("v7", 0, "A20");  // every hour once
  stop();
}

}  // namespace
