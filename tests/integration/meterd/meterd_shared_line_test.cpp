// meterd with meters of different makes on one line, end to end against one metersim that
// serves them all: each driver must read its own answers whole while the other make's
// requests and answers pass on the same port.
#include <gtest/gtest.h>

#include "standins/metersim/mkts.h"
#include "standins/metersim/tem_family.h"
#include "tests/integration/meterd/meter_e2e.h"

namespace {

class SharedLineE2E : public MeterE2E {
 protected:
  static std::string g(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g\n", v);
    return buf;
  }
};

TEST_F(SharedLineE2E, MktsAndTem104OnOneLineWithAnswersInPieces) {
  // Every answer of both meters comes in pieces of four bytes, 30 ms apart. The MKTS link
  // ends its reads by its block count; the TEM-104's answers must not be cut by that rule.
  start_line({"--make", "mkts", "--addr", "7", "--make", "tem-104", "--addr", "3"}, {"--fault", "pieces:count=0"});
  seed_resume_points("mk", "2026-06-25T05:00:00", "2026-06-23T00:00:00");
  seed_resume_points("t4", "2026-06-25T08:00:00", "2026-06-23T00:00:00");
  start_meterd(meter_settings("mk", "mkts", 7, 2) + ", " + meter_settings("t4", "tem-104", 3, 2), {"mk", "t4"});
  const std::string last_hour = std::to_string(at("2026-06-25T11:00:00"));
  ASSERT_TRUE(testsupport::wait_until([&] { return resume("t4", "hourly") == last_hour; }, std::chrono::seconds(240)))
      << meterd_->err();
  ASSERT_TRUE(testsupport::wait_until([&] { return resume("mk", "hourly") != std::to_string(at("2026-06-25T05:00:00")); },
                                      std::chrono::seconds(120)))
      << meterd_->err();
  const time_t t = at(kClock);
  const std::string log = meterd_->err();
  EXPECT_EQ(log.find("Readed not full data"), std::string::npos) << log;
  EXPECT_EQ(log.find("Received wrong data"), std::string::npos) << log;

  using metersim::MktsMeter;
  using metersim::Tem104Meter;
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(item("mk", s, "Connected"), "1\n");
    EXPECT_EQ(item("mk", s, "MDateTime"), std::to_string(t) + "\n");
    EXPECT_EQ(item("mk", s, "T1"), g(MktsMeter::Channel(s + 1, 3, t).value));
    EXPECT_EQ(item("t4", s, "Connected"), "1\n");
    EXPECT_EQ(item("t4", s, "MDateTime"), std::to_string(t) + "\n");
    EXPECT_NEAR(std::stod(item("t4", s, "IE1")), Tem104Meter::System(s, t).energy, 1e-3);
  }
  EXPECT_EQ(item("mk", 0, "MeterModel"), "MKTS2\n");
  EXPECT_EQ(item("t4", 0, "MeterModel"), "TEM-104\n");
  EXPECT_EQ(item("t4", 0, "SerialNumber"), "104003\n");
  EXPECT_DOUBLE_EQ(std::stod(item("t4", 0, "T1")), std::stod(std::to_string(Tem104Meter::Channel(0, t).temperature)));
  // Hourly archives of both: TEM-104 09:00 .. 11:00, MKTS 06:00 .. 11:00; the daily record
  // of 24 June.
  EXPECT_EQ(lines_of(archive("t4", 0, "A20")).size(), 3u) << archive("t4", 0, "A20");
  EXPECT_EQ(lines_of(archive("mk", 1, "A20")).size(), 6u) << archive("mk", 1, "A20");
  EXPECT_EQ(lines_of(archive("t4", 1, "A48")).size(), 1u) << archive("t4", 1, "A48");
  EXPECT_TRUE(testsupport::wait_until([&] { return lines_of(archive("mk", 0, "A48")).size() == 1u; }, std::chrono::seconds(30)))
      << archive("mk", 0, "A48");
  stop();
}

}  // namespace
