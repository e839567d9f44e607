// meterd with the Teleross-TM / Metrolog-TM driver end to end against metersim: what the
// outside data service finds in the files after the first cycle, on an echoing and on a
// plain line, and a meter of the other model.
#include <gtest/gtest.h>

#include "meterd/family/FamilySmartBuffer.h"
#include "standins/metersim/teross.h"
#include "tests/integration/meterd/meter_e2e.h"

namespace {

class TerossE2E : public MeterE2E {
 protected:
  // The hourly archive is read in day-long windows that end at 10:00 and 11:00 here: the
  // first cycle is over once the record of 11:00 is in.
  bool hourly_done(const std::string& id) {
    const std::string last = std::to_string(at("2026-06-25T11:00:00"));
    return testsupport::wait_until([&] { return read_file(root("/mnt/storage/" + id + "/timestamp_max_hourly")) == last; }, std::chrono::seconds(120));
  }

  // The values every Teleross-TM poll leaves, for two heat systems.
  void expect_first_cycle(const std::string& id) {
    const time_t t = at(kClock);
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(item(id, s, "Connected"), "1\n");
      EXPECT_EQ(item(id, s, "SC"), "1\n");
      EXPECT_EQ(item(id, s, "T1"), cursortext::General(metersim::TerossMeter::CurrentValue(s, 11, t), 6) + "\n");
      EXPECT_EQ(item(id, s, "M1"), cursortext::General(metersim::TerossMeter::CurrentValue(s, 17, t), 6) + "\n");
      EXPECT_EQ(item(id, s, "IE1"), cursortext::General(metersim::TerossMeter::TotalValue(s, 0, t), 6) + "\n");
      EXPECT_EQ(item(id, s, "M1max"), cursortext::General(20 + s, 6) + "\n");
      EXPECT_EQ(item(id, s, "M2min"), "1.5\n");
    }
    EXPECT_EQ(item(id, 0, "MDateTime"), std::to_string(t) + "\n");
    EXPECT_EQ(item(id, 0, "P1"), "1.03323\n");
    EXPECT_EQ(item(id, 0, "ER"), "32768\n");
    EXPECT_EQ(item(id, 1, "ER"), "17920\n");
    EXPECT_EQ(item(id, 0, "Firmware"), "TLR-TM\n");

    // Hourly: the records ending 07:00 .. 12:00, stamped with their start.
    const time_t six = at("2026-06-25T06:00:00");
    for (int s = 0; s < 2; ++s) {
      const std::vector<std::string> t1 = lines_of(archive(id, s, "A20"));
      ASSERT_EQ(t1.size(), 6u) << archive(id, s, "A20") << meterd_->err();
      for (int h = 0; h < 6; ++h)
        EXPECT_EQ(t1[h], std::to_string(six + 3600 * h) + ",192," +
                             cursortext::Fixed(metersim::TerossMeter::RecordValue(s, 0, six + 3600 * (h + 1)), 6));
      EXPECT_EQ(lines_of(archive(id, s, "A12")).size(), 6u);  // IM1, hourly totals
      // Events at 07:30, 09:30 and 11:30, at their own time, quality from bit 7.
      const std::vector<std::string> eg = lines_of(archive(id, s, "_A57"));
      ASSERT_EQ(eg.size(), 3u) << archive(id, s, "_A57");
      for (int k = 0; k < 3; ++k) {
        const int code = 1 + (k + s) % 5;
        EXPECT_EQ(eg[k], std::to_string(at("2026-06-25T07:30:00") + 7200 * k) + "," + (k % 2 == 0 ? "192" : "0") +
                             "," + std::to_string(code));
      }
    }
    // Daily: the days 22 .. 24 June.
    const std::vector<std::string> daily = lines_of(archive(id, 1, "A48"));
    ASSERT_EQ(daily.size(), 3u) << archive(id, 1, "A48");
    EXPECT_EQ(daily[0].substr(0, daily[0].find(',')), std::to_string(at("2026-06-22T00:00:00")));
    EXPECT_EQ(lines_of(archive(id, 0, "A40")).size(), 3u);  // IM1, daily totals
  }
};

TEST_F(TerossE2E, TelerossOnAnEchoingLine) {
  start_meter("teleross-tm", "1", {}, std::string("fixed:") + kClock, {"--echo"});
  start_meterd(meter_settings("tr", "teleross-tm", 1, 2), {"tr"});
  ASSERT_TRUE(hourly_done("tr")) << meterd_->err();
  expect_first_cycle("tr");
  stop();
}

TEST_F(TerossE2E, TelerossOnAPlainLineWithABadSumAndXor) {
  // T1 (parameter 11) of system 0, then of system 1.
  start_meter("teleross-tm", "1", {"checksum:cmd=16.0.11", "xor:cmd=16.0.11:from=2"});
  start_meterd(meter_settings("tr", "teleross-tm", 1, 2), {"tr"});
  ASSERT_TRUE(hourly_done("tr")) << meterd_->err();
  // The two spoiled reads are lost to the first poll only; the second poll comes an hour later.
  EXPECT_EQ(count_of(meterd_->err(), "Received corrupted data. CRC failed."), 2);
  EXPECT_EQ(item("tr", 0, "Connected"), "1\n");
  EXPECT_FALSE(path_exists(root("/tmp/tr/1/tc_items/T1")));
  EXPECT_FALSE(path_exists(root("/tmp/tr/2/tc_items/T1")));
  EXPECT_EQ(item("tr", 1, "T2"), cursortext::General(metersim::TerossMeter::CurrentValue(1, 12, at(kClock)), 6) + "\n");
  EXPECT_EQ(lines_of(archive("tr", 0, "A20")).size(), 6u);
  stop();
}

TEST_F(TerossE2E, MetrologRefusesAMeterOfTypeThree) {
  start_meter("teleross-tm", "1");
  start_meterd(meter_settings("ml", "metrolog-tm", 1, 2), {"ml"});
  ASSERT_TRUE(testsupport::wait_until([&] {
    return meterd_->err().find("ChcdTeross::init - the device is specified as metrolog-tm but it is not") !=
           std::string::npos;
  }, std::chrono::seconds(60))) << meterd_->err();
  ASSERT_TRUE(testsupport::wait_until([&] { return item("ml", 0, "Connected") == "0\n"; }, std::chrono::seconds(10)));
  EXPECT_FALSE(path_exists(root("/tmp/ml/1/tc_items/MDateTime")));
  stop();
}

}  // namespace
