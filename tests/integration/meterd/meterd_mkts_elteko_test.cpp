// meterd with the MKTS and ELTEKO TS555 drivers end to end against metersim: what the outside data service
// finds in the files after the first cycle, and how faults show there.
#include <gtest/gtest.h>

#include "standins/metersim/elteko-ts555.h"
#include "standins/metersim/mkts.h"
#include "tests/integration/meterd/meter_e2e.h"

namespace {

class MktsEltekoE2E : public MeterE2E {
 protected:
  // The archive resume points a day back, so that the first cycle reads two hourly windows
  // and the last three days rather than the meter's whole depth.
  void resume_from(const std::string& id, const char* hourly, const char* daily) { seed_resume_points(id, hourly, daily); }
  // The first cycle is over once the hourly resume point has moved on from the seeded one.
  bool hourly_read(const std::string& id, const char* seeded, int seconds = 120) {
    const std::string path = root("/mnt/storage/" + id + "/timestamp_max_hourly");
    return testsupport::wait_until([&] { return read_file(path) != std::to_string(at(seeded)); }, std::chrono::seconds(seconds));
  }
};

std::string g(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%g\n", v);
  return buf;
}

TEST_F(MktsEltekoE2E, TwoSystemsFirstCycleFillsValuesSystemValuesAndArchives) {
  start_meter("mkts", "7");
  resume_from("mk", "2026-06-24T05:00:00", "2026-06-21T00:00:00");
  start_meterd(meter_settings("mk", "mkts", 7, 2), {"mk"});
  ASSERT_TRUE(hourly_read("mk", "2026-06-24T05:00:00")) << meterd_->err();
  const time_t t = at(kClock);
  using metersim::MktsMeter;
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const int n = s + 1;  // the meter's system number
    EXPECT_EQ(item("mk", s, "Connected"), "1\n");
    EXPECT_EQ(item("mk", s, "MDateTime"), std::to_string(t) + "\n");
    EXPECT_EQ(item("mk", s, "MeterModel"), "MKTS2\n");
    EXPECT_EQ(item("mk", s, "Firmware"), "3.14\n");
    EXPECT_EQ(item("mk", s, "Q1"), g(MktsMeter::Channel(n, 0, t).value));
    EXPECT_EQ(item("mk", s, "T1"), g(MktsMeter::Channel(n, 3, t).value));
    EXPECT_EQ(item("mk", s, "M1"), g(MktsMeter::Channel(n, 11, t).value));
    EXPECT_EQ(item("mk", s, "IE1"), g(MktsMeter::IntegralWhole(n, 0, t) + MktsMeter::IntegralPart(n, 0)));
    EXPECT_EQ(item("mk", s, "IT1"), std::to_string(MktsMeter::OperatingSeconds(n, t) / 3600) + "\n");
    EXPECT_EQ(item("mk", s, "DN1"), std::to_string(50 + 10 * n) + "\n");
    EXPECT_EQ(item("mk", s, "M1max"), g(25.5 + n));
  }
  // System 2: T2 status 53 and P1 status 52 in ER, with "not calculating"; Q3 not configured.
  EXPECT_EQ(item("mk", 0, "ER"), "0\n");
  EXPECT_EQ(item("mk", 0, "SC"), "1\n");
  EXPECT_EQ(item("mk", 1, "ER"), std::to_string(0x80000 | 0x40 | 0x4000) + "\n");
  EXPECT_EQ(item("mk", 1, "SC"), "0\n");
  EXPECT_EQ(item("mk", 0, "Q3"), g(0.5));
  EXPECT_FALSE(path_exists(root("/tmp/mk/2/tc_items/Q3")));

  // Hourly: the window of the hours up to 11:00 takes the meter's records of 06:00 .. 11:00,
  // the one that ended last too. Temperatures carry the start of their hour, totals its end.
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const std::vector<std::string> t1 = lines_of(archive("mk", s, "A20"));
    const std::vector<std::string> ie1 = lines_of(archive("mk", s, "A70"));
    ASSERT_EQ(t1.size(), 6u) << archive("mk", s, "A20") << meterd_->err();
    ASSERT_EQ(ie1.size(), 6u);
    for (int h = 0; h < 6; ++h) {
      const time_t start = at("2026-06-25T06:00:00") + 3600 * h;
      EXPECT_EQ(t1[h], std::to_string(start) + ",192," + std::to_string(MktsMeter::ArchT1(s + 1, start) / 100 - 100));
      char want[64];
      snprintf(want, sizeof want, "%ld,192,%f", static_cast<long>(start + 3600), MktsMeter::ArchIE1(s + 1, start));
      EXPECT_EQ(ie1[h], want);
    }
    // Events 07:30 (code 43, state 1: F57 only), 09:30 (42/5: ER 14) and 11:30 (40/1: ER 4),
    // within the window's last hour.
    EXPECT_EQ(archive("mk", s, "F57"), std::to_string(at("2026-06-25T07:30:00")) + ",192,299\n" +
                                           std::to_string(at("2026-06-25T09:30:00")) + ",192,1322\n" +
                                           std::to_string(at("2026-06-25T11:30:00")) + ",192,296\n");
    EXPECT_EQ(archive("mk", s, "A28"), std::to_string(at("2026-06-25T09:30:00")) + ",192,14\n" +
                                           std::to_string(at("2026-06-25T11:30:00")) + ",192,4\n");
  }
  // Daily: 22 .. 24 June at midnight.
  const std::vector<std::string> daily = lines_of(archive("mk", 1, "A48"));
  ASSERT_EQ(daily.size(), 3u) << archive("mk", 1, "A48");
  EXPECT_EQ(daily[0], std::to_string(at("2026-06-22T00:00:00")) + ",192,62");
  EXPECT_EQ(daily[2], std::to_string(at("2026-06-24T00:00:00")) + ",192,62");
  stop();
}

TEST_F(MktsEltekoE2E, StrayBytesAndWrongFunctionAreResent) {
  start_meter("mkts", "7", {"noise:cmd=49:count=1", "function:cmd=4B:count=1"});
  resume_from("mk", "2026-06-25T10:00:00", "2026-06-24T00:00:00");
  start_meterd(meter_settings("mk", "mkts", 7, 1), {"mk"});
  ASSERT_TRUE(testsupport::wait_until([&] { return path_exists(root("/tmp/mk/1/tc_items/ER")); }, std::chrono::seconds(60))) << meterd_->err();
  const std::string log = meterd_->err();
  // Five stray bytes and another function are no reply: each costs one exchange, the next
  // one is good.
  EXPECT_EQ(count_of(log, "Received wrong data."), 2) << log;
  EXPECT_EQ(log.find("Chcd disconnected"), std::string::npos);
  EXPECT_EQ(item("mk", 0, "Connected"), "1\n");
  EXPECT_EQ(item("mk", 0, "SC"), "1\n");
  stop();
}

TEST_F(MktsEltekoE2E, BadCrcFiveTimesAndFewerBlocksCostAConnectionEach) {
  // The fewer blocks hit the integral read of the cycle after the reconnection.
  start_meter("mkts", "7", {"checksum:cmd=49:count=5", "blocks:cmd=4B:count=1"});
  resume_from("mk", "2026-06-25T10:00:00", "2026-06-24T00:00:00");
  start_meterd(meter_settings("mk", "mkts", 7, 1), {"mk"});
  ASSERT_TRUE(testsupport::wait_until([&] { return path_exists(root("/tmp/mk/1/tc_items/IE1")); }, std::chrono::seconds(90))) << meterd_->err();
  const std::string log = meterd_->err();
  EXPECT_EQ(count_of(log, "Received corrupted data. CRC failed."), 5) << log;
  EXPECT_NE(log.find("ChcdMKTS::get_all_curtime_cur_integ_values - FAILED."), std::string::npos);
  EXPECT_NE(log.find("ChcdMKTS::get_all_curtime_cur_integ_values - Reading integ values is FAILED."),
            std::string::npos);
  // Reconnected twice: init ran three times.
  EXPECT_EQ(count_of(log, "ChcdMKTS::init - SUCCESSFULL."), 3);
  EXPECT_TRUE(testsupport::wait_until([&] { return item("mk", 0, "Connected") == "1\n"; }, std::chrono::seconds(30)));
  stop();
}

// ------------------------------------------------------------------ ELTEKO TS555

TEST_F(MktsEltekoE2E, EltekoValuesFromAnswersSplitOverFrames) {
  start_meter("elteko-ts555", "0");
  start_meterd(meter_settings("el", "elteko-ts555", 7, 1, "3600"), {"el"});
  ASSERT_TRUE(testsupport::wait_until([&] { return path_exists(root("/tmp/el/1/tc_items/MDateTime")); }, std::chrono::seconds(120))) << meterd_->err();
  const time_t t = at(kClock);
  using metersim::EltekoMeter;
  EXPECT_EQ(item("el", 0, "Connected"), "1\n");
  EXPECT_EQ(item("el", 0, "MeterModel"), "ЭЛТЕКО ТС555\n");
  EXPECT_EQ(item("el", 0, "MDateTime"), std::to_string(t) + "\n");
  const char* names[8] = {"Q1", "M1", "T1", "T2", "P1", "P2", "IQ1", "IM1"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(item("el", 0, names[i]), g(EltekoMeter::Value(i, t))) << names[i];
  // No archives, no error word.
  EXPECT_FALSE(path_exists(root("/tmp/el/1/tc_items/ER")));
  stop();
}

TEST_F(MktsEltekoE2E, SilentEltekoIsNotConnected) {
  start_meter("elteko-ts555", "0", {"silence:count=0"});
  start_meterd(meter_settings("el", "elteko-ts555", 7, 1), {"el"});
  ASSERT_TRUE(testsupport::wait_until([&] { return count_of(meterd_->err(), "ChcdELTEKO::init - FAILED.") >= 2; }, std::chrono::seconds(60)))
      << meterd_->err();
  EXPECT_EQ(item("el", 0, "Connected"), "0\n");
  EXPECT_FALSE(path_exists(root("/tmp/el/1/tc_items/Q1")));
  stop();
}

TEST_F(MktsEltekoE2E, ChatteringEltekoLineFailsTheCycleWithinItsArea) {
  // The templates are answered with receive-ready frames without end: the request fails
  // once the 5220-byte area is full, the cycle ends empty, and the meter, which answered
  // the connect frame, stays connected.
  start_meter("elteko-ts555", "0", {"chatter:cmd=TRF1:count=0"});
  start_meterd(meter_settings("el", "elteko-ts555", 7, 1), {"el"});
  ASSERT_TRUE(testsupport::wait_until([&] { return meterd_->err().find("ChcdELTEKO::parseEltekoTemplate - FAILED.") != std::string::npos; }, std::chrono::seconds(60)))
      << meterd_->err();
  EXPECT_NE(meterd_->err().find("answer does not fit in 5220 bytes"), std::string::npos);
  EXPECT_EQ(item("el", 0, "Connected"), "1\n");
  EXPECT_FALSE(path_exists(root("/tmp/el/1/tc_items/Q1")));
  stop();
}

}  // namespace
