// The TM-3E driver: what its table changes against the MTR-06 (two heat systems, its
// texts, the statistics test, the exception after an archive failure), against
// metersim's TM-3E.
#include "meterd/drivers/ChcdTM3E.h"

#include <gtest/gtest.h>

#include "meterd/drivers/ChcdMTR06.h"
#include "meterd/testing/test_esko.h"

namespace {

const time_t kHour = 3600;

TEST(TM3EMeter, SystemValuesOfTwoSystemsInTheirOrder) {
  EskoRig<Chcd_TM3E> rig("esko-tm3");
  rig.driver_.init();
  EXPECT_EQ(rig.driver_.Identity().modelCode, 96);
  EXPECT_EQ(rig.driver_.Identity().modelText, "96");
  EXPECT_EQ(rig.driver_.Identity().firmware, "1.0");
  EXPECT_EQ(rig.root_.log().find("Statistics ver is wrong"), std::string::npos);
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_system_values();
  const std::vector<std::string> expected = {
      "31/7/0", "32/7/0", "33/7/0", "34/7/0", "31/7/1", "32/7/1", "33/7/1", "34/7/1", "38/7/0", "38/7/1",
      "51/9/0", "53/9/0", "52/9/0", "54/9/0", "51/9/1", "53/9/1", "52/9/1", "54/9/1", "48/9/0", "49/9/0",
      "48/9/1", "49/9/1"};
  EXPECT_EQ(Keys(v), expected);
  EXPECT_EQ(ValueOf(v, JP_MeterModel, 7, 1), "ТМ-3Э");
  EXPECT_EQ(ValueOf(v, JP_TSType, 7, 1), "Открытый(Режим 3)");
  // Range 12.3 m3/h: 1 % and 120 % in single precision.
  EXPECT_EQ(ValueOf(v, JP_M1min, 9, 1), "0.123000003397");
  EXPECT_EQ(ValueOf(v, JP_M1max, 9, 1), "14.7600002289");
  EXPECT_EQ(ValueOf(v, JP_DN1, 9, 1), "32");
}

TEST(TM3EMeter, CurrentValuesOfTwoSystems) {
  EskoRig<Chcd_TM3E> rig("esko-tm3");
  rig.driver_.init();
  const uint64_t before = rig.Requests();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  EXPECT_EQ(rig.Requests() - before, 29u);
  std::vector<std::string> expected = {"45/7/0", "45/7/1"};
  for (int s = 0; s < 2; ++s)
    for (int p : {14, 9, 10, 11, 6, 7, 8, 0, 1, 3, 4}) expected.push_back(std::to_string(p) + "/0/" + std::to_string(s));
  expected.push_back("13/0/0");
  expected.push_back("13/0/1");
  for (int s = 0; s < 2; ++s)
    for (int p : {17, 22, 23, 19, 20, 18}) expected.push_back(std::to_string(p) + "/1/" + std::to_string(s));
  EXPECT_EQ(Keys(v), expected);
  EXPECT_EQ(ValueOf(v, JP_ER, 0, 1), "512");  // status 0x30 of TS2
}

TEST(TM3EMeter, ArchiveRecordsCarryTwoSystemsAndTwoErrorWords) {
  EskoRig<Chcd_TM3E> rig("esko-tm3");
  rig.driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  const time_t ten = EskoRig<Chcd_TM3E>::ParseUtc("2026-06-25T10:00:00");
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, ten, ten, &out), 0);
  EXPECT_EQ(out.size(), 9u + 2 * 14 + 2);
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 2), "?");
  EXPECT_NE(ValueOf(out, JP_T3, JPT_HOURLY_ARCH, 2), "?");  // common values go to all three
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 1), "512");
  for (const auto& p : out) EXPECT_EQ(p.time, ten);
}

TEST(TM3EMeter, ArchiveFailureWritesWhatWasReadAndRethrowsTheSameException) {
  EskoRig<Chcd_TM3E> rig("esko-tm3", {"silence:cmd=A3.0:from=3:count=5"});
  rig.driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  const time_t eight = EskoRig<Chcd_TM3E>::ParseUtc("2026-06-25T08:00:00");
  std::list<OneParameterFromHCD> out;
  EXPECT_THROW(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, eight, eight + 3 * kHour, &out), CWrongPacketException);
  EXPECT_EQ(count_of(rig.Archive(1, "A20"), "\n"), 2);
  EXPECT_NE(rig.root_.log().find("CHcdTM3E::ReadHourlyArch readed all hourly values."), std::string::npos);
}

TEST(TM3EMeter, AnMTR06OnTheLineIsOnlyLogged) {
  EskoRig<Chcd_TM3E> rig("esko-mtr-06");
  rig.driver_.init();
  EXPECT_NE(rig.root_.log().find("Chcd_TM3E::Init:Statistics ver is wrong for addr 5: x31, need 0x4x!!!"),
            std::string::npos);
}

TEST(TM3EMeter, ClockFailureLeavesTheBoundsAndReportsFalse) {
  EskoRig<Chcd_TM3E> rig("esko-tm3", {"error:cmd=A4.1"});
  Timestamps ts;
  ts.m_firstDaily = 77;
  EXPECT_FALSE(rig.driver_.GetTimestamps(&ts));
  EXPECT_EQ(ts.m_meterTime, rig.MeterTime());
  EXPECT_GT(ts.m_firstHourly, 0);
  EXPECT_EQ(ts.m_firstDaily, 77);
  EXPECT_NE(rig.root_.log().find("Chcd_TM3E::GetTimestamps: exception occured: "), std::string::npos);
}

}  // namespace
