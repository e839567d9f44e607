// The TM-3E driver: what its table changes against the MTR-06 (two heat systems, its
// texts, the statistics test, the exception after an archive failure), against
// metersim's TM-3E.
#include "meterd/drivers/ChcdTM3E.h"

#include <gtest/gtest.h>

#include <map>

#include "meterd/drivers/ChcdMTR06.h"
#include "meterd/testing/test_esko.h"
#include "meterd/testing/test_pinned.h"

namespace {

// Each key reads parameter/kind/system, so the list pins both which records appear and their
// order. Kind 7 records come first, with 38 held back until both systems have had 31 to 34. The
// kind 9 limits follow, where 48 and 49 again come after the other limits of both systems.
TEST(TM3EMeter, SystemValuesOfTwoSystemsInTheirOrder) {
  EskoRig<Chcd_TM3E> rig("esko-tm3");
  rig.driver_.init();
  EXPECT_EQ(rig.driver_.Identity().modelCode, 96);
  EXPECT_EQ(rig.driver_.Identity().modelText, "96");
  EXPECT_EQ(rig.driver_.Identity().firmware, "1.0");
  // The simulated TM-3E passes the version test, so the message must be absent.
  // AnMTR06OnTheLineIsOnlyLogged covers the opposite case.
  EXPECT_EQ(rig.root_.log().find("Statistics ver is wrong"), std::string::npos);
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_system_values();
  const std::vector<std::string> expected = {
      "31/7/0", "32/7/0", "33/7/0", "34/7/0", "31/7/1", "32/7/1", "33/7/1", "34/7/1", "38/7/0", "38/7/1",
      "51/9/0", "53/9/0", "52/9/0", "54/9/0", "51/9/1", "53/9/1", "52/9/1", "54/9/1", "48/9/0", "49/9/0",
      "48/9/1", "49/9/1"};
  EXPECT_EQ(Keys(v), expected);
  // System 1 is asked for on purpose here and below: a driver that filled in only system 0 would
  // still pass the same checks made on system 0.
  EXPECT_EQ(ValueOf(v, JP_MeterModel, 7, 1), "ТМ-3Э");
  EXPECT_EQ(ValueOf(v, JP_TSType, 7, 1), "Открытый(Режим 3)");
  // Range 12.3 m3/h: 1 % and 120 % in single precision.
  EXPECT_EQ(ValueOf(v, JP_M1min, 9, 1), "0.123000003397");
  // The limits are compared as text, so the trailing digits matter: doing this arithmetic in
  // double precision would give other digits and fail.
  EXPECT_EQ(ValueOf(v, JP_M1max, 9, 1), "14.7600002289");
  EXPECT_EQ(ValueOf(v, JP_DN1, 9, 1), "32");
}

TEST(TM3EMeter, CurrentValuesOfTwoSystems) {
  EskoRig<Chcd_TM3E> rig("esko-tm3");
  rig.driver_.init();
  // Taken after init(), so that its own exchanges stay out of the count below.
  const uint64_t before = rig.Requests();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  // 29 is one clock request, six current blocks for each of two systems, one common reading, one
  // totals date and seven totals for each system: 1 + 12 + 1 + 1 + 14. TM3EPinned lists the same
  // 29 frame by frame.
  EXPECT_EQ(rig.Requests() - before, 29u);
  std::vector<std::string> expected = {"45/7/0", "45/7/1"};
  // One system's current values are finished before the next one starts: the error word (14), then
  // 9 to 11, 6 to 8, and the pairs 0, 1 and 3, 4.
  for (int s = 0; s < 2; ++s)
    for (int p : {14, 9, 10, 11, 6, 7, 8, 0, 1, 3, 4}) expected.push_back(std::to_string(p) + "/0/" + std::to_string(s));
  // Parameter 13 is read once for the whole meter but reported under both systems, after the
  // current values of the second.
  expected.push_back("13/0/0");
  expected.push_back("13/0/1");
  // The totals follow the order of their requests, not the order of the parameter numbers. Seven
  // are asked for per system but only six are reported, since Tp goes to the log alone.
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
  // Both ends of the range are inclusive, so equal bounds ask for exactly one hour.
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, ten, ten, &out), 0);
  // 39 records in all: 9 common ones, 14 for each of the two systems and one error word for each
  // system.
  EXPECT_EQ(out.size(), 9u + 2 * 14 + 2);
  // The "?" marks a record that is not in the list: system 2 gets no values of its own because the
  // third block is skipped.
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 2), "?");
  EXPECT_NE(ValueOf(out, JP_T3, JPT_HOURLY_ARCH, 2), "?");  // common values go to all three
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 1), "512");
  // Archive records carry the hour asked for, not the meter's clock at the time of reading.
  for (const auto& p : out) EXPECT_EQ(p.time, ten);
}

// Four hours are asked for, 08:00 to 11:00, and the meter goes silent from the third matching
// request. The two lines already read must reach the archive before the exception leaves the
// driver, otherwise they would be lost with the failed call.
TEST(TM3EMeter, ArchiveFailureWritesWhatWasReadAndRethrowsTheSameException) {
  EskoRig<Chcd_TM3E> rig("esko-tm3", {"silence:cmd=A3.0:from=3:count=5"});
  rig.driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  const time_t eight = EskoRig<Chcd_TM3E>::ParseUtc("2026-06-25T08:00:00");
  std::list<OneParameterFromHCD> out;
  // The silence surfaces as CWrongPacketException, and the type must survive the rethrow, because
  // callers tell failures apart by it.
  EXPECT_THROW(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, eight, eight + 3 * kHour, &out), CWrongPacketException);
  EXPECT_EQ(count_of(rig.Archive(1, "A20"), "\n"), 2);
  // This message is logged on a failed read too, so its presence in a log does not prove that the
  // whole range was read.
  EXPECT_NE(rig.root_.log().find("CHcdTM3E::ReadHourlyArch readed all hourly values."), std::string::npos);
}

TEST(TM3EMeter, AnMTR06OnTheLineIsOnlyLogged) {
  EskoRig<Chcd_TM3E> rig("esko-mtr-06");
  rig.driver_.init();
  // init() returns normally and leaves only this text, built from the table's format: the prefix
  // "Chcd_TM3E::", address 5 and version x31, whose high digit is 3 instead of 4.
  EXPECT_NE(rig.root_.log().find("Chcd_TM3E::Init:Statistics ver is wrong for addr 5: x31, need 0x4x!!!"),
            std::string::npos);
}

TEST(TM3EMeter, ClockFailureLeavesTheBoundsAndReportsFalse) {
  EskoRig<Chcd_TM3E> rig("esko-tm3", {"error:cmd=A4.1"});
  Timestamps ts;
  // A marker that no real bound would equal, to show whether the failed call wrote to the field.
  ts.m_firstDaily = 77;
  // False does not mean that nothing was written: the clock and the hourly bound are filled in
  // before the failing command, and only the daily bound keeps its old value. Callers must check
  // the result before using any of them.
  EXPECT_FALSE(rig.driver_.GetTimestamps(&ts));
  EXPECT_EQ(ts.m_meterTime, rig.MeterTime());
  EXPECT_GT(ts.m_firstHourly, 0);
  EXPECT_EQ(ts.m_firstDaily, 77);
  EXPECT_NE(rig.root_.log().find("Chcd_TM3E::GetTimestamps: exception occured: "), std::string::npos);
}

}  // namespace

// ------------------------------------------------------------------ pinned frames
// One poll of a meter at address 1, every request and answer written out byte by byte
// from the meter's command set (13 bytes and their 8-bit sum; an answer repeats the
// request's head with bit 7 of the command letter set), with the records the driver must
// write from them.

namespace {

// Keys are the exact hex text of a request, so spacing and letter case count. Current values are
// big-endian single floats, two to an answer: 42 82 99 9A is 65.3. Totals are packed decimal
// digits: 12 34 56 78 is 12345678. The second system repeats the first at a fixed distance, 0x58
// higher for current values (00 to 58) and 0x4C higher for totals (0F to 5B).
const std::map<std::string, std::string> kTm3eAnswers = {
    // the clock: 25.06.26 12:15:30
    {"00 01 54 47 00 00 00 00 00 00 00 00 00 9C", "00 01 D4 47 00 30 15 12 02 25 06 26 00 C6"},
    {"00 01 47 00 00 00 00 00 00 00 00 00 00 48", "00 01 C7 00 00 03 00 00 00 00 00 00 00 CB"},  // TS1 error byte 03
    {"00 01 47 00 08 00 00 00 00 00 00 00 00 50", "00 01 C7 00 08 42 82 99 9A 00 00 00 00 C7"},  // TS1 P1 65.3, P2 0
    {"00 01 47 00 10 00 00 00 00 00 00 00 00 58", "00 01 C7 00 10 00 00 00 00 42 8D 00 00 A7"},  // TS1 P3 0, t1 70.5
    {"00 01 47 00 18 00 00 00 00 00 00 00 00 60", "00 01 C7 00 18 42 21 00 00 40 A0 00 00 23"},  // TS1 t2 40.25, t3 5
    {"00 01 47 00 30 00 00 00 00 00 00 00 00 78", "00 01 C7 00 30 40 50 00 00 00 00 00 00 88"},  // TS1 G1 3.25, G2 0
    {"00 01 47 00 38 00 00 00 00 00 00 00 00 80", "00 01 C7 00 38 41 48 00 00 00 00 00 00 89"},  // TS1 M1 12.5, M2 0
    {"00 01 47 00 58 00 00 00 00 00 00 00 00 A0", "00 01 C7 00 58 30 00 00 00 00 00 00 00 50"},  // TS2 error byte 30
    {"00 01 47 00 60 00 00 00 00 00 00 00 00 A8", "00 01 C7 00 60 00 00 00 00 00 00 00 00 28"},  // TS2 zeros
    {"00 01 47 00 68 00 00 00 00 00 00 00 00 B0", "00 01 C7 00 68 00 00 00 00 00 00 00 00 30"},  // TS2 zeros
    {"00 01 47 00 70 00 00 00 00 00 00 00 00 B8", "00 01 C7 00 70 00 00 00 00 00 00 00 00 38"},  // TS2 zeros
    {"00 01 47 00 88 00 00 00 00 00 00 00 00 D0", "00 01 C7 00 88 00 00 00 00 00 00 00 00 50"},  // TS2 zeros
    {"00 01 47 00 90 00 00 00 00 00 00 00 00 D8", "00 01 C7 00 90 00 00 00 00 00 00 00 00 58"},  // TS2 zeros
    {"00 01 47 4A 76 00 00 00 00 00 00 00 00 08", "00 01 C7 4A 76 2E 5B E6 FF 00 00 00 00 F6"},  // ta 5e-11
    {"00 01 52 02 00 00 00 00 00 00 00 00 00 55", "00 01 D2 02 00 26 06 25 12 00 00 00 00 38"},  // integrators date
    {"00 01 52 02 0F 00 00 00 00 00 00 00 00 64", "00 01 D2 02 0F 00 00 12 34 00 00 00 00 2A"},  // TS1 Tp (logged only)
    {"00 01 52 02 1B 00 00 00 00 00 00 00 00 70", "00 01 D2 02 1B 00 00 00 12 34 56 78 00 04"},  // TS1 Qo
    {"00 01 52 02 22 00 00 00 00 00 00 00 00 77", "00 01 D2 02 22 00 00 00 00 12 34 56 00 93"},  // TS1 M1 total
    {"00 01 52 02 29 00 00 00 00 00 00 00 00 7E", "00 01 D2 02 29 00 00 00 00 00 00 00 00 FE"},  // TS1 M2 total
    // TS1 V1 total: 100000000 millionths
    {"00 01 52 02 37 00 00 00 00 00 00 00 00 8C", "00 01 D2 02 37 00 00 01 00 00 00 00 00 0D"},
    {"00 01 52 02 3E 00 00 00 00 00 00 00 00 93", "00 01 D2 02 3E 00 00 00 00 00 00 00 00 13"},  // TS1 V2 total
    {"00 01 52 02 52 00 00 00 00 00 00 00 00 A7", "00 01 D2 02 52 00 12 34 56 00 00 00 00 C3"},  // TS1 working time
    {"00 01 52 02 5B 00 00 00 00 00 00 00 00 B0", "00 01 D2 02 5B 00 00 00 00 00 00 00 00 30"},  // TS2 zeros
    {"00 01 52 02 67 00 00 00 00 00 00 00 00 BC", "00 01 D2 02 67 00 00 00 00 00 00 00 00 3C"},  // TS2 zeros
    {"00 01 52 02 6E 00 00 00 00 00 00 00 00 C3", "00 01 D2 02 6E 00 00 00 00 00 00 00 00 43"},  // TS2 zeros
    {"00 01 52 02 75 00 00 00 00 00 00 00 00 CA", "00 01 D2 02 75 00 00 00 00 00 00 00 00 4A"},  // TS2 zeros
    {"00 01 52 02 83 00 00 00 00 00 00 00 00 D8", "00 01 D2 02 83 00 00 00 00 00 00 00 00 58"},  // TS2 zeros
    {"00 01 52 02 8A 00 00 00 00 00 00 00 00 DF", "00 01 D2 02 8A 00 00 00 00 00 00 00 00 5F"},  // TS2 zeros
    {"00 01 52 02 9E 00 00 00 00 00 00 00 00 F3", "00 01 D2 02 9E 00 00 00 00 00 00 00 00 73"},  // TS2 zeros
};

}  // namespace

TEST(TM3EPinned, CurrentValuesAndTotals) {
  FamilyRoot root;
  // The meter sends clock digits without a zone. Fixing the zone makes 12:15:30 on 25.06.26 come
  // out as 1782389730 on every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<std::string> asked;
  FakeLinkClock clock;
  // The clock, the port and the list it fills are declared before the driver, so they outlive it.
  ResponderPort port(
      [&](const pinned::Bytes& q) {
        // Recorded before the lookup, so that a request missing from the table still shows up in
        // the comparison below.
        asked.push_back(pinned::HexText(q));
        auto it = kTm3eAnswers.find(asked.back());
        // An unknown request gets empty bytes, which stands for a meter that does not answer.
        return it == kTm3eAnswers.end() ? pinned::Bytes() : pinned::Hex(it->second.c_str());
      },
      &clock);
  Chcd_TM3E driver;
  // The serial setting supplies the address, the 01 in the second byte of each frame.
  driver.save_init_params({{"serial", "1"}});
  driver.SaveConnector(&port);
  driver.LowLevelConnector()->SetClock(&clock);
  const std::list<OneParameterFromHCD> out = driver.get_all_curtime_cur_integ_values();
  std::vector<std::string> inOrder;
  for (const char* q : {
           "00 01 54 47 00 00 00 00 00 00 00 00 00 9C",
           "00 01 47 00 00 00 00 00 00 00 00 00 00 48",
           "00 01 47 00 08 00 00 00 00 00 00 00 00 50",
           "00 01 47 00 10 00 00 00 00 00 00 00 00 58",
           "00 01 47 00 18 00 00 00 00 00 00 00 00 60",
           "00 01 47 00 30 00 00 00 00 00 00 00 00 78",
           "00 01 47 00 38 00 00 00 00 00 00 00 00 80",
           "00 01 47 00 58 00 00 00 00 00 00 00 00 A0",
           "00 01 47 00 60 00 00 00 00 00 00 00 00 A8",
           "00 01 47 00 68 00 00 00 00 00 00 00 00 B0",
           "00 01 47 00 70 00 00 00 00 00 00 00 00 B8",
           "00 01 47 00 88 00 00 00 00 00 00 00 00 D0",
           "00 01 47 00 90 00 00 00 00 00 00 00 00 D8",
           "00 01 47 4A 76 00 00 00 00 00 00 00 00 08",
           "00 01 52 02 00 00 00 00 00 00 00 00 00 55",
           "00 01 52 02 0F 00 00 00 00 00 00 00 00 64",
           "00 01 52 02 1B 00 00 00 00 00 00 00 00 70",
           "00 01 52 02 22 00 00 00 00 00 00 00 00 77",
           "00 01 52 02 29 00 00 00 00 00 00 00 00 7E",
           "00 01 52 02 37 00 00 00 00 00 00 00 00 8C",
           "00 01 52 02 3E 00 00 00 00 00 00 00 00 93",
           "00 01 52 02 52 00 00 00 00 00 00 00 00 A7",
           "00 01 52 02 5B 00 00 00 00 00 00 00 00 B0",
           "00 01 52 02 67 00 00 00 00 00 00 00 00 BC",
           "00 01 52 02 6E 00 00 00 00 00 00 00 00 C3",
           "00 01 52 02 75 00 00 00 00 00 00 00 00 CA",
           "00 01 52 02 83 00 00 00 00 00 00 00 00 D8",
           "00 01 52 02 8A 00 00 00 00 00 00 00 00 DF",
           "00 01 52 02 9E 00 00 00 00 00 00 00 00 F3"}) inOrder.push_back(q);
  // The whole sequence is compared, so a repeated, extra or reordered request fails even when the
  // records come out right.
  EXPECT_EQ(asked, inOrder);

  // Parameter, kind, value and heat system of every record; all carry the meter clock,
  // an empty unit, quality 192 and status 0.
  const std::vector<std::string> got = pinned::PlainRecords(out, 1782389730L);
  // Error byte 03 becomes 131074, which is 0x20002: two flags, two bits. Byte 30 also has two
  // flags but gives the single bit 512. Totals are scaled by quantity: Qo 12345678 gives
  // 0.012345678, M1 123456 gives 0.123456, V1 100000000 gives 100 and working time 123456 gives
  // 1234.56. The tiny ta is written as a plain 0.
  std::vector<std::string> expected = {
      "45 7 1782389730 0", "45 7 1782389730 1",
      "14 0 131074 0",                                                 // error byte 03
      "9 0 65.30000305175781 0", "10 0 0 0", "11 0 0 0", "6 0 70.5 0", "7 0 40.25 0", "8 0 5 0",
      "0 0 3.25 0", "1 0 0 0", "3 0 12.5 0", "4 0 0 0",
      "14 0 512 1",                                                    // error byte 30: one bit for both flags
      "9 0 0 1", "10 0 0 1", "11 0 0 1", "6 0 0 1", "7 0 0 1", "8 0 0 1", "0 0 0 1", "1 0 0 1", "3 0 0 1", "4 0 0 1",
      "13 0 0 0", "13 0 0 1",                                          // ta 5e-11
      "17 1 0.012345678 0", "22 1 0.123456 0", "23 1 0 0", "19 1 100 0", "20 1 0 0", "18 1 1234.56 0",
      "17 1 0 1", "22 1 0 1", "23 1 0 1", "19 1 0 1", "20 1 0 1", "18 1 0 1",
  };
  EXPECT_EQ(got, expected);
}
