// The TV7 driver: its tables, records of hand-made bytes, and whole reads against
// metersim's TV7 on a pseudo-terminal (meter clock 25.06.2026 12:15:30, TZ=UTC).
#include "meterd/drivers/ChcdTTRTV7.h"

#include <gtest/gtest.h>

#include <map>

#include "meterd/drivers/ChcdOmegatr.h"
#include "standins/metersim/modbus_ascii.h"
#include "meterd/testing/test_esko.h"
#include "meterd/testing/test_pinned.h"

namespace {

typedef EskoRig<Chcd_TTRTV7, SkipLinkClock> TV7Rig;

TV7Rig* NewTv7Rig(std::vector<std::string> faults = {}) { return new TV7Rig("t-34", std::move(faults), 5, 0, 100); }

TEST(TV7Tables, StatusToErrorWord) {
  const struct {
    unsigned status;
    int word;
  } cases[] = {{0xC3, 0x64000}, {0x0C00, 0x1800040}, {0x0C, 0}, {0x03, 0x60000}, {0x40, 0x4000}};
  for (const auto& c : cases) {
    EXPECT_EQ(Chcd_TTRTV7::ConvErrTTRTV7(c.status), c.word) << c.status;
    // One table for both Modbus ASCII makes.
    EXPECT_EQ(Chcd_OMEGATR::ConvErrOMEGATR(c.status), c.word) << c.status;
  }
}

// The offset of each row is the sum of the sizes before it; the named rows sit where the
// record holds their fields.
TEST(TV7Tables, RecordLayoutsCoverTheirRecords) {
  const struct {
    const Tv7Row* rows;
    int count, size;
    std::vector<std::pair<int, int>> offsets;  // row, offset
  } cases[] = {
      {Chcd_TTRTV7::s_ArchTSSettings.data(), Chcd_TTRTV7::kArchRows, 206,
       {{4, 4}, {16, 52}, {28, 100}, {36, 132}, {38, 136}, {48, 172}, {55, 182}, {57, 186}, {63, 196}, {68, 202}}},
      {Chcd_TTRTV7::s_IntArchTSSettings.data(), Chcd_TTRTV7::kIntArchRows, 220,
       {{10, 52}, {16, 100}, {26, 144}, {27, 146}, {37, 190}, {38, 192}, {41, 208}, {46, 216}}},
  };
  for (const auto& c : cases) {
    std::map<int, int> at;
    int offset = 0;
    for (int i = 0; i < c.count; ++i) at[i] = offset, offset += c.rows[i].size;
    EXPECT_EQ(offset, c.size);
    for (const auto& o : c.offsets) EXPECT_EQ(at[o.first], o.second) << "row " << o.first;
  }
  // The second heat system repeats the first.
  for (int i = 4; i < 16; ++i) {
    const TTRTV7ViewSettings &a = Chcd_TTRTV7::s_ArchTSSettings[i], &b = Chcd_TTRTV7::s_ArchTSSettings[i + 12];
    EXPECT_EQ(a.rawParam, b.rawParam);
    EXPECT_EQ(a.jsonParm, b.jsonParm);
    EXPECT_EQ(b.sys, 1u);
  }
}

TEST(TV7Tables, NetworkAddressFromTheSerialSetting) { ExpectCheckedNetAddress<Chcd_TTRTV7>(Chcd_TTRTV7::kHighestAddress); }

// An hourly record: temperature 65.5 (00 00 42 83) and pressure 1.0 MPa (00 00 3F 80) of
// heat system 0, Tw 1234, status 0x03 of heat system 0 and 0x40 of the meter.
std::vector<unsigned char> HourlyRecord() {
  std::vector<unsigned char> r(206, 0);
  r[0] = 6, r[1] = 25, r[2] = 11, r[3] = 26;
  const unsigned char t[] = {0x00, 0x00, 0x42, 0x83}, p[] = {0x00, 0x00, 0x3F, 0x80};
  std::copy(t, t + 4, r.begin() + 4);
  std::copy(p, p + 4, r.begin() + 8);
  r[132] = 0x04, r[133] = 0xD2;
  r[182] = 0x03;
  r[186] = 0x40;
  return r;
}

TEST(TV7Records, HourlyRecordValuesAndErrorWords) {
  std::unique_ptr<TV7Rig> rig(NewTv7Rig());
  rig->driver_.init();
  std::vector<unsigned char> rec = HourlyRecord();
  std::list<OneParameterFromHCD> out;
  rig->driver_.parse_inWork(CTTRTV7SmartBuffer(rec.data(), 206), &out, JPT_HOURLY_ARCH, 0, 1000);
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 0), "65.500000000000");
  EXPECT_EQ(ValueOf(out, JP_P1, JPT_HOURLY_ARCH, 0), "10.197162");
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_HOURLY_ARCH, 0), "1234.000000");
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 0), std::to_string(0x60000 | 0x4000));
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 1), std::to_string(0x4000));
  // Per heat system: 8 values, ta, T3, P3, heat, Tw, Terr_nw, 3 tube minutes; Terr_np of
  // the meter for both; 2 ER.
  EXPECT_EQ(out.size(), 2u * (8 + 6 + 3) + 2 + 2);
  for (const auto& p : out) EXPECT_EQ(p.time, 1000);
  // Daily: the same rows under the daily kind.
  out.clear();
  rig->driver_.parse_inWork(CTTRTV7SmartBuffer(rec.data(), 206), &out, JPT_DAILY_ARCH, 1, 1000);
  EXPECT_EQ(ValueOf(out, JP_P1, JPT_DAILY_ARCH, 0), "10.197162");
  // A record cut short ends the parse as a lost meter.
  EXPECT_THROW(rig->driver_.parse_inWork(CTTRTV7SmartBuffer(rec.data(), 150), &out, JPT_HOURLY_ARCH, 0, 1000),
               CDisconnectException);
}

// The working and failure times of each heat system, then the meter's times of power-on
// and power-off also go to the dump file, four bytes each under their titles.
TEST(TV7Records, CountersGoToTheDumpFile) {
  std::unique_ptr<TV7Rig> rig(NewTv7Rig());
  rig->driver_.init();
  std::vector<unsigned char> rec = HourlyRecord();
  rec[192] = 0x00, rec[193] = 0x07;  // power-on, its register and the next
  rec[196] = 0x00, rec[197] = 0x09;  // power-off
  const std::string dump = rig->root_.path("/mnt/storage/TTRTV7log.log");
  unlink(dump.c_str());
  std::list<OneParameterFromHCD> out;
  rig->driver_.parse_inWork(CTTRTV7SmartBuffer(rec.data(), 206), &out, JPT_HOURLY_ARCH, 0, 1000);
  EXPECT_EQ(read_file(dump),
            "TimeOfWork\n0x04 0xD2 0x00 0x00 \n\nTimeOfFailure\n0x00 0x00 0x00 0x00 \n\n"
            "TimeOfWork\n0x00 0x00 0x00 0x00 \n\nTimeOfFailure\n0x00 0x00 0x00 0x00 \n\n"
            "TimeOfPowerOn\n0x00 0x07 0x00 0x00 \n\nTimeOfPowerOff\n0x00 0x09 0x00 0x00 \n\n");
  // Power-on is decoded into the debug log only; power-off is Terr_np (A25) of the meter.
  EXPECT_EQ(ValueOf(out, JP_A25, JPT_HOURLY_ARCH, 0), "9.000000");
}

TEST(TV7Records, IntegralRecordGivesTwoTerrNpPerHeatSystem) {
  std::unique_ptr<TV7Rig> rig(NewTv7Rig());
  rig->driver_.init();
  std::vector<unsigned char> rec(220, 0);
  rec[142] = 0x00, rec[143] = 0x05;            // Terr_np of heat system 0
  rec[208] = 0x00, rec[209] = 0x09;            // the common one (u32, low register first)
  // 4.1868 (0x4010BF487FCB923A): the low half first, each half low register first.
  const unsigned char heat[8] = {0x92, 0x3A, 0x7F, 0xCB, 0xBF, 0x48, 0x40, 0x10};
  std::copy(heat, heat + 8, rec.begin() + 108);
  std::list<OneParameterFromHCD> out;
  rig->driver_.parse_inWork(CTTRTV7SmartBuffer(rec.data(), 220), &out, JPT_DAILY_INTEGRAL_ARCH, 3, 1000);
  std::vector<std::string> terr;
  for (const auto& p : out)
    if (p.param == 25) terr.push_back(std::to_string(p.system) + ":" + p.value);
  EXPECT_EQ(terr, (std::vector<std::string>{"0:5.000000", "1:0.000000", "0:9.000000", "1:9.000000"}));
  EXPECT_EQ(ValueOf(out, JP_IE1, JPT_DAILY_INTEGRAL_ARCH, 0), "1.000000");
  for (const auto& p : out) EXPECT_EQ(p.type, JPT_DAILY_INTEGRAL_ARCH);
}

TEST(TV7Meter, Identity) {
  std::unique_ptr<TV7Rig> rig(NewTv7Rig());
  rig->driver_.init();
  EXPECT_EQ(rig->driver_.Identity().serialNumber, 700005u);
  EXPECT_EQ(rig->driver_.ProtVersion(), 3u);
  EXPECT_EQ(rig->driver_.Identity().firmware, "2.15");
  EXPECT_EQ(rig->driver_.Identity().firmwareCode, 527u);
  EXPECT_EQ(rig->driver_.Identity().modelText, "7");
}

TEST(TV7Meter, SystemValuesComeFromTheActiveDatabase) {
  std::unique_ptr<TV7Rig> rig(NewTv7Rig());
  rig->driver_.init();
  const std::list<OneParameterFromHCD> v = rig->driver_.get_all_system_values();
  EXPECT_EQ(Keys(v), SystemValueKeys(2, false));
  EXPECT_EQ(rig->driver_.ActiveDB(), 1);
  EXPECT_EQ(ValueOf(v, JP_MeterManufacturer, JPT_SYSTEM, 0), "ЗАО \"ТЕРМОТРОНИК\"");
  EXPECT_EQ(ValueOf(v, JP_MeterModel, JPT_SYSTEM, 1), "ТВ7");
  EXPECT_EQ(ValueOf(v, JP_Firmware, JPT_SYSTEM, 1), "2.15");
  EXPECT_EQ(ValueOf(v, JP_TSType, JPT_SYSTEM, 0), "Закрытый 6");
  EXPECT_EQ(ValueOf(v, JP_TSType, JPT_SYSTEM, 1), "Счетчик V");
  // Database 2 doubles the limits of database 1.
  EXPECT_EQ(ValueOf(v, JP_M1max, JPT_LIMIT, 0), "40.000000");
  EXPECT_EQ(ValueOf(v, JP_M2min, JPT_LIMIT, 1), "2.000000");
  const Chcd_TTRTV7::TsCfg& ts = rig->driver_.Ts(1, 0);
  EXPECT_EQ(ts.kt3, 3);
  EXPECT_EQ(ts.frtQ12, 11);
  EXPECT_EQ(ts.tsw, 13);
  EXPECT_EQ(ts.ta, 1);
  EXPECT_EQ(rig->driver_.Tube(0, 2).Gmax, 0.0f);
  EXPECT_FLOAT_EQ(rig->driver_.Tube(0, 0).Pmax, 1.6f);
}

TEST(TV7Meter, CurrentValuesAndStickyErrorWords) {
  std::unique_ptr<TV7Rig> rig(NewTv7Rig());
  rig->driver_.init();
  std::list<OneParameterFromHCD> v = rig->driver_.get_all_curtime_cur_integ_values();
  EXPECT_EQ(ValueOf(v, JP_MDateTime, JPT_SYSTEM, 1), std::to_string(rig->MeterTime()));
  EXPECT_EQ(ValueOf(v, JP_P1, JPT_CURRENT, 0), "6.118298");
  EXPECT_EQ(ValueOf(v, JP_T2, JPT_CURRENT, 1), "46.000000");
  EXPECT_EQ(ValueOf(v, JP_Q2, JPT_CURRENT, 1), "12.000000");
  EXPECT_EQ(ValueOf(v, JP_Ta, JPT_CURRENT, 0), "-3.250000");
  EXPECT_EQ(ValueOf(v, JP_IT1, JPT_INTEGRAL, 0), cursortext::Fixed((rig->MeterTime() - 1767225600) / 3600, 6));
  // ER and T3 twice: the status byte, then the accumulated word; the third temperature,
  // then tsw.
  std::vector<std::string> er1, t3;
  for (const auto& p : v) {
    if (p.param == JP_ER && p.system == 1) er1.push_back(p.value);
    if (p.param == JP_T3 && p.system == 0) t3.push_back(p.value);
  }
  EXPECT_EQ(er1, (std::vector<std::string>{"16384", std::to_string(0x60000 | 0x800040)}));
  EXPECT_EQ(t3, (std::vector<std::string>{"5.000000", "8.500000"}));
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 2), "131072");
  // 2 clocks, 3 status, 4 x 6 values, 2 tsw, 2 ta, 2 ER, 12 totals, 16 heat and counters.
  EXPECT_EQ(v.size(), 2u + 3 + 24 + 2 + 2 + 2 + 12 + 16);
  EXPECT_EQ(rig->driver_.TsErr(1), static_cast<uint32_t>(0x860040));
}

TEST(TV7Meter, ArchivesHourlyDailyAndIntegral) {
  std::unique_ptr<TV7Rig> rig(NewTv7Rig());
  rig->driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig->driver_.GetTimestamps(&ts));
  const long now = rig->MeterTime(), hour = now - now % 3600, today = hour - 12 * 3600;
  // The oldest of the 48 hourly records carries the end of its hour, 47 hours before 12:00;
  // the walk counts it by its start.
  EXPECT_EQ(ts.m_firstHourly, hour - 48 * 3600);
  EXPECT_EQ(ts.m_firstDaily, today - 7 * 86400);
  // Hours 09:00 .. 10:00 ask the records stamped 10:00 and 11:00.
  std::list<OneParameterFromHCD> out;
  const uint16_t before = rig->driver_.RqstNum();
  EXPECT_EQ(rig->driver_.get_arch_values(JPT_HOURLY_ARCH, hour - 3 * 3600, hour - 2 * 3600, &out), 0);
  EXPECT_EQ(rig->driver_.RqstNum(), before + 2);
  ASSERT_EQ(out.size(), 2 * 38u);
  EXPECT_EQ(out.front().time, hour - 2 * 3600);
  EXPECT_EQ(out.back().time, hour - 3600);
  // Accepted records clear the sticky words: the last ER holds the record's own bits.
  EXPECT_EQ(out.back().value, std::to_string(0x4000));
  // Three days, the newest without a record yet (today): two daily and two integral.
  out.clear();
  EXPECT_EQ(rig->driver_.get_arch_values(JPT_DAILY_ARCH, today - 2 * 86400, today, &out), 0);
  int daily = 0, integral = 0;
  for (const auto& p : out) daily += p.type == JPT_DAILY_ARCH && p.param == JP_ER, integral += p.type == JPT_DAILY_INTEGRAL_ARCH && p.param == JP_ER;
  EXPECT_EQ(daily, 4);
  EXPECT_EQ(integral, 4);
  EXPECT_EQ(out.front().time, today - 2 * 86400);
  EXPECT_EQ(rig->driver_.get_arch_values(JPT_MONTHLY_ARCH, today - 86400, today, &out), 2);
}

// The hourly catch-up as the daemon runs it, a minute past each hour: every hour's record
// reaches the file once, the one of the hour just ended included (stamped with that hour's
// end, the meter's own label), and no hour is skipped.
TEST(TV7Meter, HourlyCatchUpWritesEveryHourOnce) {
  std::unique_ptr<TV7Rig> rig(NewTv7Rig());
  rig->driver_.init();
  const time_t first = TV7Rig::ParseUtc("2026-06-25T04:01:30");
  // An earlier run stored the hour that ended at 03:00.
  const long stored = static_cast<long>(first - first % 3600) - 3600;
  rig->rpc_->PutMaxTimestampArch(JPT_HOURLY_ARCH, stored);
  rig->rpc_->PutMaxTimestampArch(JPT_DAILY_ARCH, static_cast<long>(first - first % 86400) - 86400);  // daily caught up
  std::string expected;
  for (int run = 0; run < 4; ++run) {
    const time_t now = first + run * 3600;
    rig->clock_ = metersim::Clock(metersim::Clock::Mode::Fixed, now);
    rig->driver_.SetClock([now] { return static_cast<long>(now); });
    rig->driver_.ReadHourlyArch();
    expected += std::to_string(stored + (run + 1) * 3600) + ",192,";
    std::string stamps;
    const std::string lines = rig->Archive(0, "A20");
    for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1)
      stamps += lines.substr(at, lines.find(',', lines.find(',', at) + 1) + 1 - at);
    EXPECT_EQ(stamps, expected) << "run " << run << "\n" << lines;
    EXPECT_EQ(rig->rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), static_cast<long>(now - now % 3600)) << run;
    // Caught up: the hourly archive is not reported as lagging.
    EXPECT_FALSE(rig->driver_.GetSkeepToStart()) << run;
  }
}

// Answers the holding-register read starting at `start` with `answer` (address, 0x03,
// byte count, data) in place of the meter.
MeterScript RegistersAnswer(unsigned start, metersim::Bytes answer) {
  return [start, answer](const metersim::Bytes& frame, metersim::Bytes* out) {
    metersim::Bytes q;
    if (!metersim::ascii::Decode(frame, metersim::ascii::LrcRule::OverBytes, &q) || q.size() < 4) return false;
    if (q[1] != 0x03 || static_cast<unsigned>(q[2] << 8 | q[3]) != start) return false;
    *out = metersim::ascii::Encode(answer, metersim::ascii::LrcRule::OverBytes);
    return true;
  };
}

// A version answer whose byte count (9) is short of the five registers asked: the answer
// is as long as its byte count says, too short for the versions, which keep their values.
TEST(TV7Meter, VersionAnswerWithAShortByteCountKeepsVersionTwo) {
  std::unique_ptr<TV7Rig> rig(NewTv7Rig());
  rig->Script(RegistersAnswer(0x0000, {5, 0x03, 9, 0, 3, 0, 0, 2, 15, 0, 0, 0, 7}));
  rig->driver_.init();
  EXPECT_EQ(rig->driver_.ProtVersion(), 2u);
  EXPECT_EQ(rig->driver_.Identity().modelText, "0");
  EXPECT_EQ(rig->driver_.Identity().serialNumber, 700005u);  // the other steps ran
  EXPECT_NE(rig->root_.log().find("Init:GetProtVersion failed for addr 0: not enough data 12 !!!"), std::string::npos)
      << rig->root_.log();
}

// The begin dates: four entries of month, day, hour, year - 2000, second, minute (hourly,
// daily, monthly, integral).
TEST(TV7Archive, BeginDatesThatCannotBeUsedLeaveTheBoundsAndGiveFalse) {
  const metersim::Bytes good = {6, 20, 13, 26, 0, 0, 6, 18, 0, 26, 0, 0, 6, 1, 0, 26, 0, 0, 6, 18, 0, 26, 0, 0};
  auto with = [&](int at, std::vector<uint8_t> entry) {
    metersim::Bytes d = good;
    std::copy(entry.begin(), entry.end(), d.begin() + at);
    return d;
  };
  auto answer = [](uint8_t count, const metersim::Bytes& data) {
    metersim::Bytes a(3 + data.size());
    a[0] = 5;
    a[1] = 0x03;
    a[2] = count;
    std::copy(data.begin(), data.end(), a.begin() + 3);
    return a;
  };
  const struct {
    const char* name;
    metersim::Bytes answer;
    bool result;
    const char* line;  // a line of the log
    bool exception;
  } cases[] = {
      {"usable", answer(24, good), true, "Chcd_TTRTV7::GetTimestamps:min daily time 1781740800, min hourly time "
                                         "1781956800", false},
      {"hourly entry of the year 2000", answer(24, with(0, {1, 1, 0, 0, 0, 0})), false,
       "Chcd_TTRTV7::GetTimestamps: record has wrong timestamp, need find correct date!\n", false},
      {"daily entry of month 13", answer(24, with(6, {13, 1, 0, 26, 0, 0})), false,
       "Chcd_TTRTV7::GetTimestamps: record has wrong timestamp, need find correct date!\n", false},
      {"length 26", answer(23, metersim::Bytes(good.begin(), good.begin() + 23)), false,
       "min daily arch: record has not enough data !!!\n", true},
      // The link refuses a frame whose byte count the data do not fill.
      {"byte count past the data", answer(24, metersim::Bytes(good.begin(), good.begin() + 23)), false,
       "min daily arch: ret empty record !!!\n", true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TV7Rig> rig(NewTv7Rig());
    rig->Script(RegistersAnswer(0x0A74, c.answer));
    Timestamps ts;
    ts.m_firstHourly = ts.m_firstDaily = 7;
    EXPECT_EQ(rig->driver_.GetTimestamps(&ts), c.result) << c.name;
    EXPECT_EQ(ts.m_meterTime, rig->MeterTime()) << c.name;
    const std::string log = rig->root_.log();
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("Chcd_TTRTV7::GetTimestamps: exception occured: ") != std::string::npos, c.exception)
        << c.name;
    if (c.result) {
      // The begin date 13:00 is the oldest record's, the end of the hour from 12:00.
      EXPECT_EQ(ts.m_firstHourly, TV7Rig::ParseUtc("2026-06-20T12:00:00")) << c.name;
      EXPECT_EQ(ts.m_firstDaily, TV7Rig::ParseUtc("2026-06-18T00:00:00")) << c.name;
    } else {
      EXPECT_EQ(ts.m_firstHourly, 7) << c.name;
      EXPECT_EQ(ts.m_firstDaily, 7) << c.name;
    }
  }
}

TEST(TV7Meter, Failures) {
  ExpectLinkFaultsWhileIdentifying<TV7Rig>(NewTv7Rig, [](TV7Rig& rig) {
    EXPECT_EQ(rig.driver_.Identity().serialNumber, 700005u);
    EXPECT_EQ(rig.driver_.ProtVersion(), 3u);
  });
  {  // The meter's error answer to an archive request: the hourly records so far are
     // written, then the meter counts as lost.
    std::unique_ptr<TV7Rig> rig(NewTv7Rig({"error:cmd=48.0:from=2"}));
    rig->driver_.init();
    Timestamps ts;
    ASSERT_TRUE(rig->driver_.GetTimestamps(&ts));
    const long hour = rig->MeterTime() - rig->MeterTime() % 3600;
    std::list<OneParameterFromHCD> out;
    EXPECT_THROW(rig->driver_.get_arch_values(JPT_HOURLY_ARCH, hour - 4 * 3600, hour - 2 * 3600, &out),
                 CDisconnectException);
    EXPECT_EQ(out.size(), 38u);
    EXPECT_NE(rig->Archive(0, "A20"), "");
  }
}

}  // namespace

// ------------------------------------------------------------------ pinned frames
// One read of the current values of a meter at address 1, every request and answer written
// out as the characters on the line (Modbus ASCII; the LRC is that of the bytes), with the
// records the driver must write from them. Wide numbers come as 16-bit registers, most
// significant byte first, the less significant register first: 1.0 is 00 00 3F 80.

namespace {

const std::map<std::string, std::string> kTv7Answers = {
    // The clock: month 6, day 25, hour 12, year 26, second 30, minute 15.
    {":01030DD4000318", ":01030606190C1A1E0F84"},
    // Status bytes C3, 00, 01.
    {":01030069000390", ":010306C3000100000032"},
    // Pressures of system 0: 1.0 MPa, NaN, 0.
    {":01030DE3000C00", ":01031800003F8000007FC000000000000000000000000000000000E6"},
    // Temperatures of system 0: 70.5, 40.25; volume flow 1: 3.25; mass flow 1: 12.5.
    {":01030DD7000C0C", ":0103180000428D0000422100000000000000000000000000000000B2"},
    {":01030DEF000CF4", ":01031800004050000000000000000000000000000000000000000054"},
    {":01030DFB000CE8", ":0103180000414800000000000000000000000000000000000000005B"},
    // tsw: 5e-11 (written as 0) and 5.5; Psw: 0; ta: -5.25 and 0.
    {":01030E310004B9", ":010308E6FF2E5B000040B096"},
    {":01030E350004B5", ":0103080000000000000000F4"},
    {":01030E3D0004AD", ":0103080000C0A8000000008C"},
    // Tube error byte 03 for tube 1 of system 1; heat-system error word 0C00 of system 0.
    {":01030E290003C2", ":010306000000000300F3"},
    {":01030E2C0002C0", ":0103040C000000EC"},
    // Volume and mass totals of system 0: 200.75 and 100.25; 5e-8 (written as 0) and 0; NaN
    // and NaN.
    {":01030D57003068",
     ":01036000000000180040690000000010004059AF489ABCD7F23E6A00000000000000000000000000007FF80000000000007FF8"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000086"},
    // Heat total of system 0: 4.1868 GJ; its counters 1234, 1, 2, 3, 4, 5, 6.
    {":01030D87002E3A",
     ":01035C0000000000000000923A7FCBBF4840100000000000000000000000000000000004D200010002000300040005000600"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000048"},
};

}  // namespace

TEST(TV7Pinned, CurrentValuesAndTotals) {
  FamilyRoot root;
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<std::string> asked;
  FakeLinkClock clock;
  ResponderPort port(pinned::AsciiMeter(kTv7Answers, &asked), &clock);
  Chcd_TTRTV7 driver;
  driver.save_init_params({{"serial", "1"}});
  driver.SaveConnector(&port);
  driver.LowLevelConnector()->SetClock(&clock);
  const std::list<OneParameterFromHCD> out = driver.get_all_curtime_cur_integ_values();
  EXPECT_EQ(asked, (std::vector<std::string>{":01030DD4000318", ":01030069000390", ":01030DE3000C00", ":01030DD7000C0C",
                                             ":01030DEF000CF4", ":01030DFB000CE8", ":01030E310004B9", ":01030E350004B5",
                                             ":01030E3D0004AD", ":01030E290003C2", ":01030E2C0002C0", ":01030D57003068",
                                             ":01030D87002E3A"}));

  // Parameter, kind, value and heat system of every record; all carry the meter clock,
  // an empty unit, quality 192 and status 0.
  const std::vector<std::string> got = pinned::PlainRecords(out, 1782389730L);
  const std::string zero = "0.000000";
  std::vector<std::string> expected = {
      "45 7 1782389730 0", "45 7 1782389730 1",
      "14 0 409600 0", "14 0 0 1", "14 0 131072 2",                                  // status C3 and 01
      "9 0 10.197162 0", "10 0 0 0", "11 0 " + zero + " 0",                          // 1.0 MPa in kgf/cm2, NaN
      "9 0 " + zero + " 1", "10 0 " + zero + " 1", "11 0 " + zero + " 1",
      "6 0 70.500000 0", "7 0 40.250000 0", "8 0 " + zero + " 0",
      "6 0 " + zero + " 1", "7 0 " + zero + " 1", "8 0 " + zero + " 1",
      "0 0 3.250000 0", "1 0 " + zero + " 0", "2 0 " + zero + " 0",
      "0 0 " + zero + " 1", "1 0 " + zero + " 1", "2 0 " + zero + " 1",
      "3 0 12.500000 0", "4 0 " + zero + " 0", "5 0 " + zero + " 0",
      "3 0 " + zero + " 1", "4 0 " + zero + " 1", "5 0 " + zero + " 1",
      "8 0 " + zero + " 0", "8 0 5.500000 1",                                        // tsw
      "13 0 -5.250000 0", "13 0 " + zero + " 1",                                     // ta
      "14 0 25165888 0", "14 0 393216 1",                                            // 0x1800040, 0x60000
      "19 1 200.750000 0", "22 1 100.250000 0", "20 1 " + zero + " 0", "23 1 " + zero + " 0",
      "21 1 nan 0", "24 1 0 0",                                                      // NaN volume, NaN mass
      "19 1 " + zero + " 1", "22 1 " + zero + " 1", "20 1 " + zero + " 1", "23 1 " + zero + " 1",
      "21 1 " + zero + " 1", "24 1 " + zero + " 1",
      "17 1 1.000000 0", "18 1 1234.000000 0", "29 1 1.000000 0", "27 1 2.000000 0", // 4.1868 GJ is 1 Gcal
      "28 1 3.000000 0", "26 1 4.000000 0", "25 1 5.000000 0", "30 1 6.000000 0",
  };
  for (const char* param : {"17", "18", "29", "27", "28", "26", "25", "30"})
    expected.push_back(std::string(param) + " 1 " + zero + " 1");
  EXPECT_EQ(got, expected);
}
