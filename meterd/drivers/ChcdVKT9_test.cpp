// The VKT-9 driver: its tables against hand-made blocks and pages, and whole reads
// against metersim's VKT-9 on a pseudo-terminal.
#include "meterd/drivers/ChcdVKT9.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "meterd/testing/test_esko.h"
#include "meterd/testing/test_pinned.h"
#include "standins/metersim/vkt_family.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Gives the simulated meter by reference, so a test can change its state (units, version, hidden
// days) between two driver calls and the next read sees the change.
metersim::Vkt9Meter& Meter(EskoRig<Chcd_VKT9>& rig) {
  return rig.MeterAs<metersim::Vkt9Meter>();
}

// A current block of `data` bytes (function 4 frame, byte count in position 2).
Bytes Block(size_t data) {
  // The block starts as zeros and carries no CRC, so a test sets just the registers it checks, at
  // 3 + the register map's byte offset. The length goes into one byte, which limits `data` to 255.
  Bytes b(3 + data, 0);
  b[0] = 5, b[1] = 4, b[2] = static_cast<unsigned char>(data);
  return b;
}

// Each case pins the mapping of raw channel bits to error bits. Some raw bits share a target (0x40
// and 0x200 both give 0x2), others map to nothing (0x1, 0x100), and set bits combine by OR: 0x1010
// gives 0x40000 from 0x10 and 0x8 from 0x1000.
TEST(VKT9Tables, ChannelStateBits) {
  const struct {
    int raw, bits;
  } cases[] = {{0, 0},          {0x8, 0x4},       {0x10, 0x40000},  {0x40, 0x2},         {0x200, 0x2},
               {0x1010, 0x40008}, {0x80, 0x20000}, {0x400, 0x20000}, {0x2000, 0x80000}, {0x40000, 0x40},
               {0x80000, 0x100000}, {0x1, 0},       {0x100, 0}};
  for (const auto& c : cases) EXPECT_EQ(Chcd_VKT9::conv_chan_state(c.raw), c.bits) << c.raw;
}

TEST(VKT9Tables, PartCheckIsCcittFalse) {
  // 0x29B1 is the published check value of this CRC for the digits 1 to 9. The length 9 leaves out
  // the string's terminating zero.
  EXPECT_EQ(Chcd_VKT9::PartCheck(reinterpret_cast<const unsigned char*>("123456789"), 9), 0x29B1);
}

TEST(VKT9Tables, NetworkAddressFromTheSerialSetting) { ExpectCheckedNetAddress<Chcd_VKT9>(Chcd_VKT9::kHighestAddress); }

// Runs the block parser alone, on hand-made frames and without a line to a meter. The derived
// Driver opens up the protected accumulators, so a test can look at Qo and the error words before
// they are handed over.
class VKT9Blocks : public ::testing::Test {
 protected:
  // init would ask the meter for its serial number, so the unit table is filled directly instead;
  // the heat-unit flag is still 0 at that point.
  VKT9Blocks() { driver_.SaveConnector(nullptr), driver_.init_units(); }
  struct Driver : Chcd_VKT9 {
    void init_units() { fillPropertiesString(); }
    int32_t err(int s) const { return m_nErrWord[s]; }
    double qo(int s) const { return m_dQo[s]; }
  };
  // Declared before the driver so that it is set up first and destroyed last: the tests look for
  // the driver's dump and debug files under this root.
  FamilyRoot root_;
  Driver driver_;
};

// A common block belongs to both heat systems, so each state word must yield a text for system 0
// and one for system 1, and must set the same bits in both error words.
TEST_F(VKT9Blocks, CommonStateWordsGiveEgTextsAndErrorBitsOfBothSystems) {
  // 154 bytes are the 77 registers that the driver asks for in the common request.
  Bytes b = Block(154);
  b[3 + 26] = 0x10, b[3 + 27] = 0x00;  // device state 0x1000
  b[3 + 28] = 0x04, b[3 + 29] = 0x00;  // common state 0x0400
  b[3 + 20] = 0xFE, b[3 + 21] = 0x0C;  // T3 = -500 / 100
  std::list<OneParameterFromHCD> out;
  // System 16 marks the block as common, where 0 and 1 name one heat system. The last argument, 7,
  // is just the time given to the records.
  driver_.parse_inWork(CVKT9SmartBuffer::FromFrame(b.data(), static_cast<int>(b.size())), &out, JPT_CURRENT, 0, 16, 7);
  std::vector<std::string> eg;
  for (const auto& p : out)
    if (p.param == JP_EG) eg.push_back(std::to_string(p.system) + ":" + p.value);
  // The text grows with each state word of the block: 0x1000 gives "4096 ", then 0x0400 appends
  // "1024 ". The second pair of records therefore repeats the first word.
  EXPECT_EQ(eg, (std::vector<std::string>{"0:4096 ", "1:4096 ", "0:4096 1024 ", "1:4096 1024 "}));
  // Device state 0x1000 contributes 0x8000 and common state 0x0400 contributes 0x800; ORed
  // together they make 0x8800.
  EXPECT_EQ(driver_.err(0), 0x8800);
  EXPECT_EQ(driver_.err(1), 0x8800);
  // 0xFE0C must be read as a signed 16-bit number: 65036 - 65536 = -500, and -500 / 100 = -5.
  EXPECT_EQ(ValueOf(out, JP_T3, JPT_CURRENT, 1), "-5");
}

TEST_F(VKT9Blocks, SystemBlockValuesUnitsAndConversions) {
  Bytes b = Block(248);
  // A total takes 8 bytes: a 32-bit big-endian integer part, then a float with the fraction. The
  // parser adds the two.
  const unsigned char qo[] = {0, 0, 0, 41, 0x3F, 0x5E, 0x35, 0x3F};  // 41 + 0.868f
  std::copy(qo, qo + 8, b.begin() + 3);
  b[3 + 156 + 2] = 0, b[3 + 156 + 3] = 150;  // IT1 150 min
  b[3 + 188 + 2] = 0x10, b[3 + 188 + 3] = 0x10;  // channel state 0x1010
  b[3 + 192] = 0x82, b[3 + 193] = 0x00;          // TS state 0x8200
  b[3 + 206] = 0x17, b[3 + 207] = 0x70;          // P1 6000 / 1e4 MPa
  std::list<OneParameterFromHCD> out;
  driver_.parse_inWork(CVKT9SmartBuffer::FromFrame(b.data(), static_cast<int>(b.size())), &out, JPT_CURRENT, 0, 0, 7);
  // 6000 / 1e4 = 0.6, and 0.6 / 0.0980665 = 6.118..., so the scale of the register and the
  // pressure conversion are both checked.
  EXPECT_EQ(ValueOf(out, JP_P1, JPT_CURRENT, 0), "6.118297277867569");
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_INTEGRAL, 0), "2.5");
  // The left operand comes from channel state 0x1010 and the right one from TS state 0x8200. Both
  // words of the block go into the error word of the same system.
  EXPECT_EQ(driver_.err(0), 0x40008 | 0x4400);
  // The block was parsed for system 0, so the other system's error word must stay untouched.
  EXPECT_EQ(driver_.err(1), 0);
  EXPECT_NEAR(driver_.qo(0), 41.868, 1e-6);
  // Qo waits in the accumulator, because parse_inWork sees one block at a time and the record is
  // made after the last one.
  EXPECT_EQ(CountOf(out, JP_IE1, JPT_INTEGRAL), 0);  // held back
  for (const auto& p : out) {
    EXPECT_EQ(p.system, 0);
    if (p.param == JP_T1) {
      EXPECT_EQ(p.unit, "C");
    }
    if (p.param == JP_M1) {
      EXPECT_EQ(p.unit, "т3ч");
    }
  }
  // The dump file got the operating time.
  EXPECT_NE(read_file(root_.path("/mnt/storage/VKT9log.log")).find("TimeOfWork\n0x00 0x00 0x00 0x96 \n"),
            std::string::npos);
}

TEST_F(VKT9Blocks, ShortBlocksEndTheWalkOrTheConnection) {
  // 100 data bytes: row 12 (no record, 8 bytes with 4 left) ends the walk quietly.
  Bytes b = Block(100);
  // Row 11 ends at byte 96, so its total is still complete and gives a record, while the M1 flow
  // at offset 128 is out of reach. ValueOf answers "?" for a record that is absent.
  std::list<OneParameterFromHCD> out;
  driver_.parse_inWork(CVKT9SmartBuffer::FromFrame(b.data(), static_cast<int>(b.size())), &out, JPT_CURRENT, 0, 1, 7);
  EXPECT_EQ(ValueOf(out, JP_IQ3, JPT_INTEGRAL, 1), "0");
  EXPECT_EQ(ValueOf(out, JP_M1, JPT_CURRENT, 1), "?");
  // 90 data bytes: row 11 (a record) needs 8 where 2 remain.
  b = Block(90);
  out.clear();
  // A row that should give a record can't be decoded from a partial value, so the parser ends the
  // connection instead of passing on a wrong number. The debug log then names the reader that ran
  // short.
  EXPECT_THROW(
      driver_.parse_inWork(CVKT9SmartBuffer::FromFrame(b.data(), static_cast<int>(b.size())), &out, JPT_CURRENT, 0, 1, 7),
      CDisconnectException);
  EXPECT_NE(read_file(root_.path("/mnt/storage/VKT9.debug.log")).find("Func name - GetDoubleAsString"),
            std::string::npos);
  // Fewer than the three head bytes.
  EXPECT_THROW(driver_.parse_inWork(CVKT9SmartBuffer(b.data(), 2), &out, JPT_CURRENT, 0, 1, 7), CDisconnectException);
}

// ------------------------------------------------------------------ against metersim

TEST(VKT9Meter, IdentityAndSystemValues) {
  EskoRig<Chcd_VKT9> rig("vkt-9");
  rig.driver_.init();
  EXPECT_EQ(rig.driver_.Identity().m_strVersion, "2.3");
  EXPECT_EQ(rig.driver_.Identity().m_strModel, "9.1");
  EXPECT_EQ(rig.driver_.Identity().m_nSerialNum, Meter(rig).SerialNumber());
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_system_values();
  // Each key is parameter/kind/system. The list pins the order as well as the content: the limits
  // come per system as 51, 53, 52, 54, which is not numeric order.
  std::vector<std::string> expected;
  for (int s = 0; s < 2; ++s)
    for (int p : {31, 32, 33, 34}) expected.push_back(std::to_string(p) + "/7/" + std::to_string(s));
  for (int s = 0; s < 2; ++s) expected.push_back("38/7/" + std::to_string(s));
  for (int s = 0; s < 2; ++s)
    for (int p : {51, 53, 52, 54}) expected.push_back(std::to_string(p) + "/9/" + std::to_string(s));
  EXPECT_EQ(Keys(v), expected);
  EXPECT_EQ(ValueOf(v, JP_MeterModel, JPT_SYSTEM, 1), "ВКТ-9");
  EXPECT_EQ(ValueOf(v, JP_MeterManufacturer, JPT_SYSTEM, 0), "ООО \"Теплоком\"");
  // One record carries two scheme numbers, separated by a newline.
  EXPECT_EQ(ValueOf(v, JP_TSType, JPT_SYSTEM, 0), "3\n5");
  EXPECT_EQ(ValueOf(v, JP_M1max, JPT_LIMIT, 0), "25.5");
  EXPECT_EQ(ValueOf(v, JP_M2min, JPT_LIMIT, 0), "0.25");
  // A limit without a value still gets its record, with a single space as the text, so the set of
  // keys stays the same for both systems.
  EXPECT_EQ(ValueOf(v, JP_M1max, JPT_LIMIT, 1), " ");
  // The name keeps its trailing space: the 16 characters are passed on untrimmed.
  EXPECT_EQ(rig.driver_.Identity().m_strAbonent, "VKT9-OBJ-000005 ");
  EXPECT_EQ(rig.driver_.Identity().m_ucReportDay, 1);
}

TEST(VKT9Meter, CurrentValuesWithQoAndErrorWords) {
  EskoRig<Chcd_VKT9> rig("vkt-9");
  rig.driver_.init();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.front().param, JP_MDateTime);
  EXPECT_EQ(v.front().value, std::to_string(rig.MeterTime()));
  const time_t t = rig.MeterTime();
  for (int s = 0; s < 2; ++s) {
    // The expected registers are computed for the meter's own time, the same time the driver
    // reads, so the values can be compared with what the driver decoded.
    const metersim::Vkt9System m = metersim::Vkt9Meter::Current(s, t);
    EXPECT_EQ(std::stod(ValueOf(v, JP_T1, JPT_CURRENT, s)), m.T1 / 100.0);
    EXPECT_EQ(std::stod(ValueOf(v, JP_M1, JPT_CURRENT, s)), m.M1);
    // The heat-unit flag is 0 here, so Qo is handed over unconverted as integer part plus
    // fraction.
    EXPECT_DOUBLE_EQ(std::stod(ValueOf(v, JP_IE1, JPT_INTEGRAL, s)), m.QoInt + 0.25);
    EXPECT_DOUBLE_EQ(std::stod(ValueOf(v, JP_IM1, JPT_INTEGRAL, s)), m.IM1Int + 0.5);
    EXPECT_DOUBLE_EQ(std::stod(ValueOf(v, JP_IT1, JPT_INTEGRAL, s)), m.IT1Minutes / 60.0);
  }
  // T3 is common: one record per heat system. Device state 0x1000 -> 0x8000 in both;
  // TS1 state 0x0002 -> 0x200; TS2 channel 0x1010 -> 0x40008.
  EXPECT_EQ(CountOf(v, JP_T3, JPT_CURRENT), 2);
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 0), std::to_string(0x8200));
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 1), std::to_string(0x48008));
  EXPECT_EQ(ValueOf(v, JP_EG, JPT_CURRENT, 0), "4096 ");
  // The error words come last because they collect bits from all three blocks and are complete
  // only after TS2.
  EXPECT_EQ(v.back().param, JP_ER);
}

TEST(VKT9Meter, GigajouleQoIsHandedOverInGigacalories) {
  EskoRig<Chcd_VKT9> rig("vkt-9");
  Meter(rig).SetQUnits(1);
  rig.driver_.init();
  EXPECT_EQ(rig.driver_.Units().at(7), "Гкал");  // the first connection: flag still 0
  // The order of calls matters: the system values bring in the heat-unit flag, and the second init
  // then builds the unit table from it. Until then the table keeps the units for flag 0.
  rig.driver_.get_all_system_values();
  rig.driver_.init();
  EXPECT_EQ(rig.driver_.Units().at(7), "ГДж");
  EXPECT_EQ(rig.driver_.Units().at(9), "ГДж/ч");
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  const metersim::Vkt9System m = metersim::Vkt9Meter::Current(0, rig.MeterTime());
  // With the flag at 1 the held Qo is divided by 4.1868, the gigajoules in a gigacalorie: 41.868
  // would become 10.
  EXPECT_DOUBLE_EQ(std::stod(ValueOf(v, JP_IE1, JPT_INTEGRAL, 0)), (m.QoInt + 0.25) / 4.1868);
}

TEST(VKT9Meter, SilenceThroughAllResendsEndsTheCurrentValuesEarly) {
  // The rule silences function 4 at start register 0x0076, the TS1 block, for three requests,
  // which uses up every try. The clock and the common block are still answered.
  EskoRig<Chcd_VKT9> rig("vkt-9", {"silence:cmd=04.0076:count=3"});
  rig.driver_.init();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  EXPECT_NE(ValueOf(v, JP_T3, JPT_CURRENT, 0), "?");
  EXPECT_EQ(ValueOf(v, JP_T1, JPT_CURRENT, 0), "?");
  // The read returns what it has so far without throwing. Error words are handed over after the
  // last block, which is not reached, so no partial ER record appears.
  EXPECT_EQ(CountOf(v, JP_ER, JPT_CURRENT), 0);
}

TEST(VKT9Meter, TimestampsFromDescriptorsAndPages) {
  EskoRig<Chcd_VKT9> rig("vkt-9");
  rig.driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  // The running hour has no record yet, so the newest one is an hour before the last full hour: at
  // 12:15 that is 11:00. The oldest, 47 hours earlier, makes 48 hourly records.
  const long newestHour = rig.MeterTime() / kHour * kHour - kHour;
  EXPECT_EQ(ts.m_firstHourly, newestHour - 47 * kHour);
  EXPECT_EQ(ts.m_meterTime, rig.MeterTime());
  EXPECT_EQ(ts.m_firstDaily, local_midnight(rig.MeterTime()) - 7 * kDay);
}

TEST(VKT9Meter, HourlyRangeReadsTheDayPageAndTwentyFourPages) {
  EskoRig<Chcd_VKT9> rig("vkt-9");
  rig.driver_.init();
  const long midnight = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  const uint64_t before = rig.Requests();
  // The range starts at 05:30, so the 05:00 record falls outside it and 06:00 is the first; the
  // end, 09:00, is included.
  ASSERT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + 5 * kHour + 1800, midnight + 9 * kHour, &out), 0);
  // One search finds the page of the day, then 24 pages are read in a row, however few hours of
  // the day were asked for. Records out of range are dropped after reading.
  EXPECT_EQ(rig.Requests() - before, 25u);
  std::vector<long> times;
  for (const auto& p : out)
    if (p.param == JP_T1 && p.system == 0) times.push_back(p.time);
  EXPECT_EQ(times, (std::vector<long>{midnight + 6 * kHour, midnight + 7 * kHour, midnight + 8 * kHour,
                                      midnight + 9 * kHour}));
  const metersim::Vkt9Record r = metersim::Vkt9Meter::RecordValues(1, midnight + 7 * kHour, 0);
  for (const auto& p : out) {
    EXPECT_EQ(p.type, JPT_HOURLY_ARCH);
    if (p.time == midnight + 7 * kHour && p.system == 1) {
      if (p.param == JP_T1) {
        EXPECT_EQ(std::stod(p.value), r.T1 / 100.0);
      }
      if (p.param == JP_IE1) {
        EXPECT_EQ(std::stod(p.value), r.Qo);
      }
      if (p.param == JP_ER) {
        EXPECT_EQ(p.value, std::to_string(0x8000 | 0x2));  // device 0x1000, channel 0x40
      }
      if (p.param == JP_IT1) {
        EXPECT_EQ(p.value, "1");
      }
    }
  }
  // `from` after `to`: nothing asked (hourly: midnight of `from` is past `to`).
  const uint64_t mark = rig.Requests();
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + kDay + 1, midnight + kDay - 1, &out), 0);
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_DAILY_ARCH, midnight, midnight - 1, &out), 0);
  EXPECT_EQ(rig.Requests(), mark);
  // Monthly archives are answered with 2, which a caller can tell from the 0 of an empty range.
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_MONTHLY_ARCH, midnight - kDay, midnight, &out), 2);
}

TEST(VKT9Meter, DaySearchWithoutDataStepsByTheHour) {
  EskoRig<Chcd_VKT9> rig("vkt-9");
  rig.driver_.init();
  const long midnight = local_midnight(rig.MeterTime());
  Meter(rig).HideDay(midnight - kDay);
  std::list<OneParameterFromHCD> out;
  const uint64_t before = rig.Requests();
  // A search that finds nothing moves on by an hour, not a day, so a day without data costs 24
  // searches before the next midnight is reached.
  rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight - kDay, midnight + 2 * kHour, &out);
  // 24 searches of the hidden day, then one search and 24 pages of today.
  EXPECT_EQ(rig.Requests() - before, 24u + 1 + 24);
  // Hours 00, 01 and 02 of today for two heat systems; the hidden day adds nothing.
  EXPECT_EQ(CountOf(out, JP_T1, JPT_HOURLY_ARCH), 2 * 3);
}

TEST(VKT9Meter, DailyAndIntegralRecords) {
  EskoRig<Chcd_VKT9> rig("vkt-9");
  rig.driver_.init();
  const long day = local_midnight(rig.MeterTime()) - 2 * kDay;
  std::list<OneParameterFromHCD> out;
  // One daily request fills `out` with two kinds of records, the day's own values and the integral
  // totals, both stamped with the day's midnight.
  rig.driver_.get_arch_values(JPT_DAILY_ARCH, day, day, &out);
  const metersim::Vkt9Record r = metersim::Vkt9Meter::RecordValues(0, day, 1);
  const metersim::Vkt9Record i = metersim::Vkt9Meter::RecordValues(1, day, 3);
  EXPECT_EQ(std::stod(ValueOf(out, JP_T1, JPT_DAILY_ARCH, 0)), r.T1 / 100.0);
  EXPECT_EQ(std::stod(ValueOf(out, JP_IE1, JPT_DAILY_ARCH, 0)), r.Qo);
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_DAILY_ARCH, 0), "24");
  EXPECT_EQ(std::stod(ValueOf(out, JP_IE1, JPT_DAILY_INTEGRAL_ARCH, 1)), i.Qo);
  EXPECT_EQ(std::stod(ValueOf(out, JP_IM1, JPT_DAILY_INTEGRAL_ARCH, 1)), i.IM1);
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_DAILY_INTEGRAL_ARCH, 0), "0");  // kind 2: no view name, still made
  for (const auto& p : out) EXPECT_EQ(p.time, day);
}

TEST(VKT9Meter, PagesWithABadPartCheckOrWithoutTS2) {
  EskoRig<Chcd_VKT9> rig("vkt-9");
  rig.driver_.init();
  const long midnight = local_midnight(rig.MeterTime());
  // One page with a bad check must cost its own hour and no more: the 06:00 and 08:00 pages around
  // it still give records.
  Meter(rig).BreakPartCheck(0, midnight + 7 * kHour);
  std::list<OneParameterFromHCD> out;
  rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + 6 * kHour, midnight + 8 * kHour, &out);
  // ER serves as the marker of an accepted page, since it is made even when a part of the page has
  // no data.
  std::vector<long> times;
  for (const auto& p : out)
    if (p.param == JP_ER && p.system == 0) times.push_back(p.time);
  EXPECT_EQ(times, (std::vector<long>{midnight + 6 * kHour, midnight + 8 * kHour}));
  EXPECT_NE(rig.root_.log().find("WRONG ARCH PAGE CRC"), std::string::npos);

  Meter(rig).DropTS2(true);
  // get_arch_values appends to the list, so without this the TS2 records of the first read would
  // still be found below.
  out.clear();
  rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + 6 * kHour, midnight + 6 * kHour, &out);
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 1), "?");
  // Qo and the error words are handed over for both systems, whatever parts the page has. With no
  // TS2 part, Qo stays at its reset value 0.
  EXPECT_EQ(ValueOf(out, JP_IE1, JPT_HOURLY_ARCH, 1), "0");
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 1), std::to_string(0x8000));  // the common part's bits only
  EXPECT_NE(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 0), "?");
}

TEST(VKT9Meter, FirmwareOneZeroHasItsOwnArchiveLayout) {
  EskoRig<Chcd_VKT9> rig("vkt-9");
  // Must come before init, which reads the version that selects the archive layout.
  Meter(rig).SetVersion(1, 0);
  rig.driver_.init();
  EXPECT_EQ(rig.driver_.Identity().m_strVersion, "1.0");
  const long midnight = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + 6 * kHour, midnight + 6 * kHour, &out);
  const metersim::Vkt9Record r = metersim::Vkt9Meter::RecordValues(0, midnight + 6 * kHour, 0);
  // Pressure, operating time and error bits lie at different places of the record, so reading the
  // page by the wrong layout would show in these checks.
  EXPECT_EQ(std::stod(ValueOf(out, JP_P1, JPT_HOURLY_ARCH, 0)), r.P1 / 1e4 / 0.0980665);
  EXPECT_EQ(ValueOf(out, JP_IT1, JPT_HOURLY_ARCH, 0), "1");
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 0), std::to_string(0x8000 | 0x4400));
}

}  // namespace

// ------------------------------------------------------------------ pinned frames
// Requests and answers written out byte by byte from the meter's register map, with the
// records the driver must write from them: a reading that the driver and metersim might
// share cannot pass here.

namespace pinned {

// Meter address 1. Holding registers 2..9: the clock 25.06.2026 12:15:30.
const Bytes kDateRequest = Hex("01 03 00 02 00 08 E5 CC");
// Eight registers of two bytes: year since 2000 (0x1A = 26), month, day, hour, minute, second and
// two zeros. The CRC follows with its low byte first, as Modbus RTU sends it.
const Bytes kDateAnswer = Hex("01 03 10 00 1A 00 06 00 19 00 0C 00 0F 00 1E 00 00 00 00 0F CA");
// Start register 0x29 = 41 and count 0x4D = 77, hence 154 data bytes. The three blocks join
// without a gap: 41 + 77 = 118 (TS1), 118 + 124 = 242 (TS2).
const Bytes kCommonRequest = Hex("01 04 00 29 00 4D E1 F7");
const Bytes kTs1Request = Hex("01 04 00 76 00 7C 10 31");
const Bytes kTs2Request = Hex("01 04 00 F2 00 7C 50 18");

// Input registers 118..241, TS1. Byte offsets count from the first data byte.
const Bytes kTs1Answer = Cat({
    Hex("01 04 F8"),                 // address 1, function 4, 248 data bytes
    Hex("00 00 04 D2 3F 00 00 00"),  //   0: Qo, 1234 + 0.5 (32-bit integer part, float fraction)
    Zeros(8),                        //   8: Qg
    Hex("00 00 00 64 3E 80 00 00"),  //  16: M1 total, 100 + 0.25
    Zeros(48),                       //  24: M2, M3 totals, four more masses, 64: row 8
    Hex("00 00 00 C8 3F 40 00 00"),  //  72: V1 total, 200 + 0.75
    Zeros(48),                       //  80: V2, V3 totals, three volumes, 120: power, 124: row 16
    Hex("41 48 00 00"),              // 128: M1 flow 12.5
    Zeros(12),                       // 132: M2, M3 flows, 140: row 20
    Hex("40 50 00 00"),              // 144: Q1 flow 3.25
    Zeros(8),                        // 148: Q2, Q3 flows
    Hex("00 00 00 96"),              // 156: operating time 150 min
    Zeros(28),                       // 160: six more times
    Hex("00 00 00 08"),              // 188: channel state, bit 3
    Hex("00 00"),                    // 192: TS state
    Hex("1B 8A 0F B9"),              // 194: T1 70.50, T2 40.25 (hundredths)
    Zeros(8),                        // 198: T3..T6
    Hex("17 70"),                    // 206: P1 0.6000 MPa (ten-thousandths)
    Zeros(40),                       // 208: P2, P3, two flags, reserved
    Hex("A1 86"),                    // CRC
});

// A block of zeros with its CRC, for the blocks this test does not pin.
Bytes ZeroBlock(unsigned char count) {
  // The CRC is computed so that the link layer accepts the frame and the parser gets to see the
  // zeros.
  return WithCrc(Cat({Hex("01 04"), Bytes{count}, Zeros(count)}));
}

}  // namespace pinned

TEST(VKT9Pinned, CurrentValuesOfTs1) {
  using namespace pinned;
  FamilyRoot root;
  // The meter sends a calendar time without a zone. With UTC fixed, 25.06.2026 12:15:30 gives the
  // same timestamp on every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // Guards the hand-written frame: one byte too many or too few would shift every offset after it.
  ASSERT_EQ(kTs1Answer.size(), 3u + 248 + 2);
  // Requests are compared byte for byte, and one that differs gets an empty answer. A wrong
  // register, count or CRC in the driver therefore can't pass.
  ResponderPort port([](const Bytes& q) {
    if (q == kDateRequest) return kDateAnswer;
    if (q == kCommonRequest) return ZeroBlock(154);
    if (q == kTs1Request) return kTs1Answer;
    if (q == kTs2Request) return ZeroBlock(248);
    return Bytes();
  });
  FakeLinkClock clock;
  Chcd_VKT9 driver;
  // The serial setting supplies the Modbus address, and the pinned frames are written for address
  // 1.
  driver.save_init_params({{"serial", "1"}});
  driver.SaveConnector(&port);
  driver.LowLevelConnector()->SetClock(&clock);
  // The host clock is set 730 seconds behind the meter's, so the time record shows that it came
  // from the meter.
  driver.SetClock([] { return 1782389000L; });
  driver.fillPropertiesString();  // what init does besides asking the identity
  const std::list<OneParameterFromHCD> out = driver.get_all_curtime_cur_integ_values();
  EXPECT_EQ(port.writes, (std::vector<Bytes>{kDateRequest, kCommonRequest, kTs1Request, kTs2Request}));

  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().param, JP_MDateTime);
  EXPECT_EQ(out.front().value, "1782389730");
  // Parameter, kind, value and unit of every heat-system-0 record from the TS1 block (the
  // common block's records come first, its first is IM1) to the end, in the order written.
  std::vector<std::string> ts1;
  // Latches at the first IM1 of system 0 and stays set. The system test comes first in the
  // condition, so a record of system 1 can't start the list.
  bool inTs1 = false;
  for (const OneParameterFromHCD& p : out)
    if (p.system == 0 && (inTs1 = inTs1 || p.param == JP_IM1))
      ts1.push_back(std::to_string(p.param) + " " + std::to_string(p.type) + " " + p.value + " " + p.unit);
  // The order is checked too. The state text starts afresh with the TS1 block: "8 " from the
  // channel, then "8 0 " as the zero TS state is appended as well. After the last block follow Qo,
  // 1234 + 0.5, and the error word, where channel bit 0x8 has become 4.
  const std::vector<std::string> expected = {
      "22 1 100.25 т3",  "23 1 0 т3",   "24 1 0 т3",    "19 1 200.75 м3", "20 1 0 м3",   "21 1 0 м3",
      "3 0 12.5 т3ч",    "4 0 0 т3ч",   "5 0 0 т3ч",    "0 0 3.25 м3ч",   "1 0 0 м3ч",   "2 0 0 м3ч",
      "18 1 2.5 ч",      "29 1 0 ч",    "27 1 0 ч",     "28 1 0 ч",       "26 1 0 ч",    "15 0 8   ",
      "15 0 8 0   ",     "6 0 70.5 C",  "7 0 40.25 C",  "9 0 6.118297277867569 МПа",  "10 0 0 МПа",
      "17 1 1234.5 ",    "14 0 4 ",
  };
  EXPECT_EQ(ts1, expected);
}
