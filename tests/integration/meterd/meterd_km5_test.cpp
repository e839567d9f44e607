// meterd with the KM-5 driver end to end against metersim: a KM5-2 and a KM5-6i with
// "gvs" heat systems, their status, current values by firmware version and archives from
// rings that wrap. The resume points are set an hour and three days back, so that the
// first cycle reads one hourly and one daily window.
#include <gtest/gtest.h>

#include "meterd/drivers/ChcdKM5.h"
#include "standins/metersim/km5.h"
#include "tests/integration/meterd/meter_e2e.h"

namespace {

using meterd_km5::ToStringFloat;
using metersim::Km5Meter;

class KM5E2E : public MeterE2E {
 protected:
  // One KM-5 entry with the given heat-system types.
  std::string km5_settings(const std::string& id, int serial, const std::vector<std::string>& types) const {
    std::string s = "\"" + id + "\": {\"manufacturer\": \"km-5\", \"period_current\": \"3600\", \"serial\": \"" +
                    std::to_string(serial) + "\", \"port_params\": {\"name\": \"" + line_->a +
                    "\", \"speed\": \"9600\"}, \"systems\": {";
    for (size_t i = 0; i < types.size(); ++i)
      s += std::string(i ? ", " : "") + "\"system_" + std::to_string(i + 1) + "_type\": \"" + types[i] + "\"";
    return s + "}}";
  }
  void resume_from(const std::string& id) {
    mkdir(root("/mnt").c_str(), 0755);
    mkdir(root("/mnt/storage").c_str(), 0755);
    mkdir(root("/mnt/storage/" + id).c_str(), 0755);
    write_file(root("/mnt/storage/" + id + "/timestamp_max_hourly"), std::to_string(at("2026-06-25T05:00:00")));
    write_file(root("/mnt/storage/" + id + "/timestamp_max_daily"), std::to_string(at("2026-06-21T00:00:00")));
  }
  // Hourly records end at 07:00 .. 12:00; the window 06:00 .. 11:00 takes those ending up
  // to 11:00, stamped with their start.
  bool archives_done(const std::string& id, int system) {
    return testsupport::wait_until([&] { return lines_of(archive(id, system, "A20")).size() == 5 &&
                                   lines_of(archive(id, system, "A48")).size() == 2; }, std::chrono::seconds(120));
  }
};

TEST_F(KM5E2E, KM52StatusValuesAndArchives) {
  start_meter("km-5", "5", {}, std::string("fixed:") + kClock, {"--model", "2", "--version", "159"});
  resume_from("k5");
  start_meterd(km5_settings("k5", 5, {"1"}), {"k5"});
  ASSERT_TRUE(archives_done("k5", 0)) << meterd_->err();
  const time_t t = at(kClock);
  EXPECT_EQ(item("k5", 0, "Connected"), "1\n");
  EXPECT_EQ(item("k5", 0, "MeterModel"), "KM5-2\n");
  EXPECT_EQ(item("k5", 0, "Firmware"), "1.59\n");
  EXPECT_EQ(item("k5", 0, "MDateTime"), std::to_string(t) + "\n");
  EXPECT_EQ(item("k5", 0, "ER"), std::to_string(0x80008 | 0x2 | 0x100000) + "\n");
  EXPECT_EQ(item("k5", 0, "TSMode"), "1\n");
  EXPECT_EQ(item("k5", 0, "M1max"), "20.000000\n");
  EXPECT_EQ(item("k5", 0, "M2min"), "0.900000\n");
  // 1.59: M1 from page 5, page 6 and command 123: the last one stays in the file.
  EXPECT_EQ(item("k5", 0, "M1"), ToStringFloat(Km5Meter::MeasuredValue(0, 0, t)) + "\n");
  EXPECT_EQ(item("k5", 0, "Q2"), ToStringFloat(Km5Meter::PageValue(0, 7, 0, t)) + "\n");
  EXPECT_EQ(item("k5", 0, "IE1"), ToStringFloat(Km5Meter::PageValue(0, 1, 0, t)) + "\n");
  EXPECT_FALSE(path_exists(root("/tmp/k5/1/tc_items/IQ1")));  // 95 yields nothing before 2.1

  const time_t six = at("2026-06-25T06:00:00");
  const std::vector<std::string> t1 = lines_of(archive("k5", 0, "A20"));
  for (int h = 0; h < 5; ++h)
    EXPECT_EQ(t1[h], std::to_string(six + 3600 * h) + ",192," + ToStringFloat(Km5Meter::RecordValue(0, 5, six + 3600 * (h + 1))));
  EXPECT_EQ(lines_of(archive("k5", 0, "A6")).size(), 5u);  // IQ1 (IV1), hourly totals
  const std::vector<std::string> daily = lines_of(archive("k5", 0, "A48"));
  EXPECT_EQ(daily[0].substr(0, daily[0].find(',')), std::to_string(at("2026-06-22T00:00:00")));
  // Errors at 07:30 and 09:30 (11:30 is past the window), quality by bit 7.
  const std::vector<std::string> eg = lines_of(archive("k5", 0, "_A57"));
  ASSERT_EQ(eg.size(), 2u) << archive("k5", 0, "_A57");
  EXPECT_EQ(eg[0], std::to_string(at("2026-06-25T07:30:00")) + ",192," + ToStringFloat(1));
  EXPECT_EQ(eg[1], std::to_string(at("2026-06-25T09:30:00")) + ",0," + ToStringFloat(2));
  stop();
}

TEST_F(KM5E2E, KM56iWithGvsSystems) {
  start_meter("km-5", "7", {}, std::string("fixed:") + kClock, {"--model", "7", "--version", "220"});
  resume_from("k6");
  start_meterd(km5_settings("k6", 7, {"gvs", "ot", "gvs-2"}), {"k6"});
  ASSERT_TRUE(archives_done("k6", 2)) << meterd_->err();
  const time_t t = at(kClock);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(item("k6", s, "Connected"), "1\n");
    EXPECT_EQ(item("k6", s, "MeterModel"), "KM5-6и\n");
    EXPECT_EQ(item("k6", s, "Firmware"), "2.2\n");
    EXPECT_EQ(item("k6", s, "IQ2"), ToStringFloat(Km5Meter::FlowValue(s, 6, t)) + "\n");  // 95 from 2.1 on
    EXPECT_EQ(lines_of(archive("k6", s, "A20")).size(), 5u);
  }
  EXPECT_EQ(item("k6", 1, "TSMode"), "4\n");
  EXPECT_EQ(item("k6", 1, "SC"), "0\n");
  EXPECT_EQ(item("k6", 2, "M1max"), "24.000000\n");  // cell 118
  // T3 of the archives only on the "gvs" systems.
  EXPECT_EQ(lines_of(archive("k6", 0, "A22")).size(), 5u);
  EXPECT_FALSE(path_exists(root("/mnt/storage/k6/2/tc_archives/A22")));
  EXPECT_EQ(lines_of(archive("k6", 2, "A50")).size(), 2u);
  stop();
}

TEST_F(KM5E2E, SilentMeterIsNotConnectedAndTheOtherIsServed) {
  // Meter 9 never answers: its identification costs 15 port time-outs of 10 s, then the
  // meter shows as not connected; meter 5 on the same line is polled all the same.
  start_meter("km-5", "5", {}, std::string("fixed:") + kClock, {"--model", "2", "--version", "159"});
  resume_from("k5");
  resume_from("k9");
  start_meterd(km5_settings("k5", 5, {"1"}) + ", " + km5_settings("k9", 9, {"1"}), {"k5", "k9"});
  ASSERT_TRUE(testsupport::wait_until([&] { return meterd_->err().find("KM5::init(): Init Failure") != std::string::npos; }, std::chrono::seconds(240)))
      << meterd_->err();
  ASSERT_TRUE(archives_done("k5", 0)) << meterd_->err();
  EXPECT_EQ(item("k5", 0, "Connected"), "1\n");
  EXPECT_EQ(item("k9", 0, "Connected"), "0\n");
  EXPECT_FALSE(path_exists(root("/tmp/k9/1/tc_items/MDateTime")));
  // No stop here: meter 9's next identification holds the driver in its port reads for
  // minutes; the rig ends meterd when the test ends.
}

}  // namespace
