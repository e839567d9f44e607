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
  // Hourly records end at 07:00 .. 12:00; the window 06:00 .. 11:00 takes them all, stamped
  // with their start; the daily window 22 .. 24 June the three records ending 23 .. 25 June.
  bool archives_done(const std::string& id, int system) {
    return testsupport::wait_until([&] { return lines_of(archive(id, system, "A20")).size() == 6 &&
                                   lines_of(archive(id, system, "A48")).size() == 3; }, std::chrono::seconds(120));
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
  for (int h = 0; h < 6; ++h)
    EXPECT_EQ(t1[h], std::to_string(six + 3600 * h) + ",192," + ToStringFloat(Km5Meter::RecordValue(0, 5, six + 3600 * (h + 1))));
  EXPECT_EQ(lines_of(archive("k5", 0, "A6")).size(), 6u);  // IQ1 (IV1), hourly totals
  const std::vector<std::string> daily = lines_of(archive("k5", 0, "A48"));
  EXPECT_EQ(daily[0].substr(0, daily[0].find(',')), std::to_string(at("2026-06-22T00:00:00")));
  // Errors at 07:30, 09:30 and 11:30 (within the window's last hour), quality by bit 7.
  const std::vector<std::string> eg = lines_of(archive("k5", 0, "_A57"));
  ASSERT_EQ(eg.size(), 3u) << archive("k5", 0, "_A57");
  EXPECT_EQ(eg[0], std::to_string(at("2026-06-25T07:30:00")) + ",192," + ToStringFloat(1));
  EXPECT_EQ(eg[1], std::to_string(at("2026-06-25T09:30:00")) + ",0," + ToStringFloat(2));
  EXPECT_EQ(eg[2], std::to_string(at("2026-06-25T11:30:00")) + ",192," + ToStringFloat(3));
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
    EXPECT_EQ(lines_of(archive("k6", s, "A20")).size(), 6u);
  }
  EXPECT_EQ(item("k6", 1, "TSMode"), "4\n");
  EXPECT_EQ(item("k6", 1, "SC"), "0\n");
  EXPECT_EQ(item("k6", 2, "M1max"), "24.000000\n");  // cell 118
  // T3 of the archives only on the "gvs" systems.
  EXPECT_EQ(lines_of(archive("k6", 0, "A22")).size(), 6u);
  EXPECT_FALSE(path_exists(root("/mnt/storage/k6/2/tc_archives/A22")));
  EXPECT_EQ(lines_of(archive("k6", 2, "A50")).size(), 3u);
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

namespace {

// One request of metersim's log: "2026-06-25T10:57:03 5 44.0 answered km-5".
struct Logged {
  std::string when, command;
};

std::vector<Logged> requests_of(const std::string& log) {
  std::vector<Logged> out;
  for (const std::string& l : lines_of(log)) {
    std::istringstream in(l);
    Logged r;
    std::string address;
    in >> r.when >> address >> r.command;
    out.push_back(r);
  }
  return out;
}

TEST_F(KM5E2E, NoTrafficFromMinute57OfTheMetersClock) {
  // The meter's clock runs from 10:56:40 and the daemon polls every 2 s. Through minute 56
  // it reads status and values; the first clock read that sees minute 57 (the gate's, or
  // the cycle's archive time check) holds the driver off the line for 300 s of the
  // daemon's clock. Only an operation that passed its gate before 10:57:00 may still
  // finish (a second or two at 100 ms an exchange).
  const std::string log = tmp_.path() + "/requests";
  // The meter's clock as metersim runs it, started with it (a few milliseconds apart).
  metersim::Clock meter_clock;
  std::string error;
  ASSERT_TRUE(metersim::Clock::Parse("start:2026-06-25T10:56:40", &meter_clock, &error)) << error;
  start_meter("km-5", "5", {}, "start:2026-06-25T10:56:40", {"--model", "2", "--version", "159", "--log", log});
  std::string settings = km5_settings("k5", 5, {"1"});
  settings.replace(settings.find("\"3600\""), 6, "\"2\"");
  start_meterd(settings, {"k5"});
  ASSERT_TRUE(testsupport::wait_until([&] { return meter_clock.Now() >= at("2026-06-25T10:57:25"); }, std::chrono::seconds(90)));
  const std::vector<Logged> requests = requests_of(read_file(log));
  int statusIn56 = 0, clockReads = 0;  // clock reads since the last other request
  std::string lastOther;
  for (const Logged& r : requests) {
    if (r.when < "2026-06-25T10:57:00") {
      if (r.command == "8") ++statusIn56;
      continue;
    }
    if (r.command == "44.0") {
      ++clockReads;
    } else {
      lastOther = r.when;
      clockReads = 0;
    }
  }
  EXPECT_GE(statusIn56, 1) << read_file(log);  // the driver was polling before the border
  // The operation under way at 10:57:00 (if any) ended within seconds; after it came the
  // one clock read that saw the border, and nothing more.
  EXPECT_TRUE(lastOther.empty() || lastOther < "2026-06-25T10:57:10") << lastOther << "\n" << read_file(log);
  EXPECT_EQ(clockReads, 1) << read_file(log);
  // The daemon went on with its cycles all the while; the gate turned each one away.
  EXPECT_GE(count_of(meterd_->err(), "KM5::checkStatusAndInit(): Its time of hour border!"), 5);
  stop();
}

}  // namespace
