// The MTR-06 driver: its tables against hand-made frames, and whole reads against
// metersim's MTR-06 on a pseudo-terminal.
#include "meterd/drivers/ChcdMTR06.h"

#include <gtest/gtest.h>

#include "meterd/drivers/ChcdTM3E.h"
#include "meterd/testing/test_esko.h"

namespace {

// Status bits map one by one and are ORed together. Bits 4 and 5 share the word bit 0x200, so 0x30
// gives 0x200 and not 0x400, and bit 6 has no word bit. For 0xFF: 0x2 | 0x20000 | 0x4 | 0x40000 |
// 0x200 | 0x4000 = 0x64206.
TEST(MTR06Tables, StatusByteToErrorWord) {
  const struct {
    int status, word;
  } cases[] = {{0x00, 0}, {0x01, 0x2}, {0x02, 0x20000}, {0x03, 0x20002}, {0x04, 0x4},   {0x08, 0x40000},
               {0x10, 0x200}, {0x20, 0x200}, {0x30, 0x200}, {0x40, 0},   {0x80, 0x4000}, {0x81, 0x4002},
               {0xFF, 0x64206}};
  for (const auto& c : cases) EXPECT_EQ(Chcd_MTR06::ConvErr(c.status), c.word) << c.status;
}

// The 255 is the last field of kMTR06, the address byte of the frame; change the two together.
TEST(MTR06Tables, NetworkAddressFromTheSerialSetting) { ExpectCheckedNetAddress<Chcd_MTR06>(255); }

// A hand-made record: TS1 T1 1A 80 (26.5), TS1 P1 60 (0.6 MPa), status 0x30 of TS2,
// power-on time and the third mass field filled, stamp 25.06.2026 11:00.
std::vector<unsigned char> HandMadeRecord() {
  // Every byte not set below stays zero and parses as a plain "0" value. That is why the record
  // still yields its full set of values with only a few fields filled.
  std::vector<unsigned char> r(256, 0);
  // The stamp is BCD, year first: year, month, day, hour, minute.
  const unsigned char stamp[] = {0x26, 0x06, 0x25, 0x11, 0x00};
  std::copy(stamp, stamp + 5, r.begin());
  r[15] = 0x00, r[16] = 0x01, r[17] = 0x23, r[18] = 0x45;  // Tp: never a record
  r[27 + 21 + 6] = 0x99;                                   // third mass of TS1: never a record
  // The common part takes bytes 0 to 26, then each heat system takes 76 bytes, so the blocks start
  // at 27, 103 and 179. Offset 49 in a block is T1 as a big-endian count of 1/256 degree: 0x1A80 =
  // 6784, and 6784 / 256 = 26.5.
  r[27 + 49] = 0x1A, r[27 + 50] = 0x80;
  // Pressure is one binary byte in hundredths of a MPa, so this 60 is decimal and not BCD.
  r[27 + 53] = 60;
  r[27 + 0 + 1] = 0x01, r[27 + 0 + 2] = 0x23;  // IE1 of TS1: 12300000000 / 1e9
  // The status is the last byte of a block, offset 75; for TS2 that is byte 178.
  r[103 + 75] = 0x30;
  return r;
}

TEST(MTR06Records, HandMadeRecordGivesItsValuesAndThreeErrorWords) {
  EskoRig<Chcd_MTR06> rig("esko-mtr-06");
  rig.driver_.init();  // the unit table
  std::vector<unsigned char> page = HandMadeRecord();
  std::list<OneParameterFromHCD> out;
  // The last argument, 1000, is the time put on the values; the loop below checks that it reaches
  // each of them.
  rig.driver_.parse_inWork(CMTR06SmartBuffer(page.data(), 256), &out, JPT_HOURLY_ARCH, 0, 0, 1000);
  // 54 in all: three common values repeated for three systems (9), 14 measured values per system,
  // and one error word per system.
  EXPECT_EQ(out.size(), 9u + 3 * 14 + 3);
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 0), "26.5");
  // The meter's 0.60 MPa comes out in technical atmospheres: 0.6 / 0.0980665 = 6.1183.
  EXPECT_EQ(ValueOf(out, JP_P1, JPT_HOURLY_ARCH, 0), "6.118297277867569");
  EXPECT_EQ(ValueOf(out, JP_IE1, JPT_HOURLY_INTEGRAL_ARCH, 0), "12.3");
  EXPECT_EQ(ValueOf(out, JP_IE1, JPT_HOURLY_ARCH, 0), "?");  // integrals change kind
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 0), "0");
  // 512 is 0x200, the word for status 0x30. Only TS2 has it, which shows that the error words are
  // not mixed between systems.
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 1), "512");
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 2), "0");
  for (const auto& p : out) {
    EXPECT_EQ(p.time, 1000);
    EXPECT_EQ(p.quality, OPC_GOOD);
    EXPECT_NE(p.param, JP_NONE);
    if (p.param == JP_T1) {
      EXPECT_EQ(p.unit, "C");
    }
    if (p.param == JP_P1) {
      EXPECT_EQ(p.unit, "Aтм");
    }
  }
  // The common values go to every heat system; a daily record gives kind 2 totals.
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const OneParameterFromHCD& p) { return p.param == JP_Ta; }), 3);
  out.clear();
  rig.driver_.parse_inWork(CMTR06SmartBuffer(page.data(), 256), &out, JPT_DAILY_ARCH, 1, 0, 1000);
  EXPECT_EQ(ValueOf(out, JP_IE1, JPT_DAILY_INTEGRAL_ARCH, 0), "12.3");
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_DAILY_ARCH, 1), "512");
  // The dump file got the three time fields of each system and the power-on time.
  EXPECT_EQ(count_of(read_file(rig.root_.path("/mnt/storage/MTR06log.log")), "TimeOfWork\n"), 6);
}

// Two kinds of short record behave differently. A cut on a block boundary ends the parse quietly
// and keeps what was read; a cut inside a field throws.
TEST(MTR06Records, ARecordCutShortEndsTheParseWithoutReadingPastIt) {
  EskoRig<Chcd_MTR06> rig("esko-mtr-06");
  rig.driver_.init();
  std::vector<unsigned char> page = HandMadeRecord();
  std::list<OneParameterFromHCD> out;
  // Cut after the TS1 block: the parse stops at the cut.
  rig.driver_.parse_inWork(CMTR06SmartBuffer(page.data(), 103), &out, JPT_HOURLY_ARCH, 0, 0, 1000);
  // 103 is 27 + 76, exactly the end of the TS1 block, so TS1 is complete and TS2 has no T1 at all.
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 0), "26.5");
  EXPECT_EQ(ValueOf(out, JP_T1, JPT_HOURLY_ARCH, 1), "?");
  // An error word is written for TS3 too, though its status byte lies beyond the cut, so a "0"
  // here does not prove that the status was read.
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 2), "0");
  // Cut inside a field: the cursor refuses the field, the meter counts as lost.
  out.clear();
  // The last time field of TS1 takes bytes 98 to 101 as eight BCD digits. With 100 bytes only half
  // of it is there, and GetBCD8AsString is the function named in the debug log.
  EXPECT_THROW(rig.driver_.parse_inWork(CMTR06SmartBuffer(page.data(), 100), &out, JPT_HOURLY_ARCH, 0, 0, 1000),
               CDisconnectException);
  EXPECT_NE(read_file(rig.root_.path("/mnt/storage/MTR06.debug.log")).find("Func name - GetBCD8AsString\n"),
            std::string::npos);
}

TEST(MTR06Meter, IdentityAndSystemValues) {
  EskoRig<Chcd_MTR06> rig("esko-mtr-06");
  rig.driver_.init();
  EXPECT_EQ(rig.driver_.Identity().serialNumber, 10600005u);
  EXPECT_EQ(rig.driver_.Identity().firmware, "105");
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_system_values();
  EXPECT_EQ(Keys(v), SystemValueKeys(3, true));
  EXPECT_EQ(ValueOf(v, JP_MeterManufacturer, 7, 0), "ЗАО \"ЕСКО-3Э\"");
  EXPECT_EQ(ValueOf(v, JP_MeterModel, 7, 2), "МТР-06");
  EXPECT_EQ(ValueOf(v, JP_SerialNumber, 7, 1), "10600005");
  // The mode shown is the meter's modification byte plus two.
  EXPECT_EQ(ValueOf(v, JP_TSType, 7, 0), "Закрытый(Режим 2)");
  EXPECT_EQ(ValueOf(v, JP_TSType, 7, 1), "Открытый(Режим 3)");
  EXPECT_EQ(ValueOf(v, JP_TSType, 7, 2), "Расходомер(Режим 4)");
  // Limits: percent of the channel's range (TS1 100.0 and 50.0 m3/h, TS2 12.3 and 0).
  EXPECT_EQ(ValueOf(v, JP_M1min, 9, 0), "2");
  EXPECT_EQ(ValueOf(v, JP_M1max, 9, 0), "120");
  EXPECT_EQ(ValueOf(v, JP_M2min, 9, 0), "0.5");
  // 1 % of 12.3 is 0.123, and the extra digits are those of 0.123 in single precision. The text is
  // compared exactly, so doing this step in double precision would fail here.
  EXPECT_EQ(ValueOf(v, JP_M1min, 9, 1), "0.123000003397");
  EXPECT_NEAR(std::stod(ValueOf(v, JP_M1max, 9, 1)), 14.76, 1e-5);
  EXPECT_EQ(ValueOf(v, JP_M2min, 9, 1), " ");  // range 0: no limits
  EXPECT_EQ(ValueOf(v, JP_M2max, 9, 1), " ");
  EXPECT_EQ(ValueOf(v, JP_M1min, 9, 2), "0.125");
  EXPECT_EQ(ValueOf(v, JP_DN1, 9, 0), "50");
  EXPECT_EQ(ValueOf(v, JP_DN2, 9, 2), "80");
  for (const auto& p : v) EXPECT_EQ(p.unit, "");
}

// Checks the order of the list as well as its content, because Keys gives one "param/type/system"
// text per value and the two vectors must match element by element.
TEST(MTR06Meter, CurrentValuesInOrderWithTheMetersNumbers) {
  EskoRig<Chcd_MTR06> rig("esko-mtr-06");
  rig.driver_.init();
  const uint64_t before = rig.Requests();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  // Comes to 42 requests for the 57 values listed below. Extra traffic on the line fails here even
  // when the values are right.
  EXPECT_EQ(rig.Requests() - before, 1u + 3 * 6 + 1 + 1 + 3 * 7);
  std::vector<std::string> expected;
  for (int s = 0; s < 3; ++s) expected.push_back("45/7/" + std::to_string(s));
  for (int s = 0; s < 3; ++s)
    for (int p : {14, 9, 10, 11, 6, 7, 8, 0, 1, 3, 4}) expected.push_back(std::to_string(p) + "/0/" + std::to_string(s));
  for (int s = 0; s < 3; ++s) expected.push_back("13/0/" + std::to_string(s));
  for (int s = 0; s < 3; ++s)
    for (int p : {17, 22, 23, 19, 20, 18}) expected.push_back(std::to_string(p) + "/1/" + std::to_string(s));
  EXPECT_EQ(Keys(v), expected);
  const time_t t = rig.MeterTime();
  EXPECT_EQ(ValueOf(v, JP_MDateTime, 7, 0), std::to_string(t));
  for (int s = 0; s < 3; ++s) {
    // The expected values come from the simulator's own functions of system and time, so they
    // match only when computed for the meter time that the driver read.
    const metersim::EskoCurrent c = metersim::EskoMeter::Current(s, t);
    EXPECT_EQ(std::stod(ValueOf(v, JP_T1, 0, s)), c.T1);
    EXPECT_EQ(std::stod(ValueOf(v, JP_P2, 0, s)), c.P2);
    EXPECT_EQ(std::stod(ValueOf(v, JP_M2, 0, s)), c.M2);
    EXPECT_EQ(ValueOf(v, JP_ER, 0, s), std::to_string(Chcd_MTR06::ConvErr(c.status)));
    const metersim::EskoIntegrals i = metersim::EskoMeter::Integrals(s, t);
    // Totals are scaled integers with a divisor of their own: 1e9 for heat, 1e6 for the IQ2 total,
    // 100 for operating time.
    EXPECT_NEAR(std::stod(ValueOf(v, JP_IE1, 1, s)), i.IE1 / 1e9, 1e-9);
    EXPECT_NEAR(std::stod(ValueOf(v, JP_IQ2, 1, s)), i.IQ2 / 1e6, 1e-6);
    EXPECT_NEAR(std::stod(ValueOf(v, JP_IT1, 1, s)), i.IT1 / 100.0, 1e-9);
  }
  EXPECT_EQ(std::stod(ValueOf(v, JP_Ta, 0, 2)), metersim::EskoMeter::Ta(t));
  for (const auto& p : v) EXPECT_EQ(p.time, t);
}

// A record is stamped at the end of its interval, while the driver's times mean the start. The
// oldest record's interval therefore begins one hour, or one day, before its stamp, and that is
// the bound reported.
TEST(MTR06Meter, ClockAndArchiveBoundsOneStepBeforeTheOldestRecords) {
  EskoRig<Chcd_MTR06> rig("esko-mtr-06");
  Timestamps ts;
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  const time_t t = rig.MeterTime();
  EXPECT_EQ(ts.m_meterTime, t);
  EXPECT_EQ(ts.m_firstHourly, rig.Meter().OldestHourly(t) - kHour);
  EXPECT_EQ(ts.m_firstDaily, rig.Meter().OldestDaily(t) - 86400);
}

TEST(MTR06Meter, HourlyArchiveAsksTheRecordAtTheEndOfEachHour) {
  EskoRig<Chcd_MTR06> rig("esko-mtr-06");
  rig.driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  const time_t ten = EskoRig<Chcd_MTR06>::ParseUtc("2026-06-25T10:00:00");
  std::list<OneParameterFromHCD> out;
  const uint64_t before = rig.Requests();
  // Both ends of the interval are included, so from 10:00 to 11:00 means two records. Each value
  // carries the start of its hour: the record stamped 11:00 is written with time 10:00.
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, ten, ten + kHour, &out), 0);
  EXPECT_EQ(rig.Requests() - before, 6u);  // number, stamp, record: for 11:00 and 12:00
  EXPECT_EQ(out.size(), 2u * 54);
  for (const time_t hour : {ten, ten + kHour}) {
    const metersim::EskoRecordValues r = metersim::EskoMeter::RecordValues(1, hour + kHour);
    bool seen = false;
    for (const auto& p : out) {
      if (p.time != hour || p.system != 1) continue;
      if (p.param == JP_T2 && p.type == JPT_HOURLY_ARCH) {
        EXPECT_EQ(std::stod(p.value), r.T2 / 256.0);
        // Without this flag the loop would pass on an empty list, as its checks run only for
        // values it finds.
        seen = true;
      }
      if (p.param == JP_IM1) {
        EXPECT_EQ(p.type, JPT_HOURLY_INTEGRAL_ARCH);
        EXPECT_NEAR(std::stod(p.value), r.totals.IM1 / 1e6, 1e-6);
      }
    }
    EXPECT_TRUE(seen) << hour;
  }
  // Nothing is asked for an interval before the oldest record, nor for kind 6 or from > to.
  const uint64_t asked = rig.Requests();
  out.clear();
  // Both ends lie before the bound, so the call succeeds with nothing to do. An unsupported kind
  // is told apart by its return value 2, while a reversed interval returns 0 like an empty one.
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, ts.m_firstHourly - 5 * kHour, ts.m_firstHourly - kHour, &out), 0);
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_MONTHLY_ARCH, ten, ten, &out), 2);
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, ten + 1, ten, &out), 0);
  // The counter was taken before the three calls, so equality proves that none of them reached the
  // line.
  EXPECT_EQ(rig.Requests(), asked);
  EXPECT_TRUE(out.empty());
}

TEST(MTR06Meter, DailyArchiveAndAMissingRecordIsSkipped) {
  EskoRig<Chcd_MTR06> rig("esko-mtr-06");
  rig.driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  const time_t day = EskoRig<Chcd_MTR06>::ParseUtc("2026-06-23T00:00:00");
  std::list<OneParameterFromHCD> out;
  // 23 and 24 June: records stamped 24 and 25 June; the window keeps seven days.
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_DAILY_ARCH, day, day + 86400, &out), 0);
  EXPECT_EQ(out.size(), 2u * 54);
  EXPECT_NE(ValueOf(out, JP_IE1, JPT_DAILY_INTEGRAL_ARCH, 2), "?");
  // 25 June's record (stamped 26 June) does not exist yet: the stamp in memory differs.
  out.clear();
  // Clearing the log ties the CheckArchDate message below to the next call and not to the two days
  // read before.
  rig.root_.clear_log();
  // An absent record is no failure: the call returns 0, adds nothing to the list and leaves only a
  // log line. A caller has to look at the list to know that the day was not read.
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_DAILY_ARCH, day + 2 * 86400, day + 2 * 86400, &out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(rig.root_.log().find("Chcd_MTR06::CheckArchDate - Returned"), std::string::npos);
}

TEST(MTR06Meter, FailureInTheThirdHourWritesTheFirstTwoThenDisconnects) {
  // The fault starts at the third matching request and lasts for five, enough to use up all the
  // attempts for the third hour. The hours 08:00 and 09:00 are read normally.
  EskoRig<Chcd_MTR06> rig("esko-mtr-06", {"silence:cmd=A3.0:from=3:count=5"});
  rig.driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  const time_t eight = EskoRig<Chcd_MTR06>::ParseUtc("2026-06-25T08:00:00");
  std::list<OneParameterFromHCD> out;
  // The exhausted resends (CWrongPacketException) leave as a new CDisconnectException.
  EXPECT_THROW(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, eight, eight + 3 * kHour, &out), CDisconnectException);
  const std::string t1 = rig.Archive(0, "A20");
  EXPECT_EQ(count_of(t1, "\n"), 2) << t1;
  // Each archive line starts with the interval's time and the quality; 192 is OPC's "good".
  EXPECT_EQ(t1.find(std::to_string(eight) + ",192,"), 0u);
  EXPECT_EQ(count_of(rig.Archive(2, "A28"), "\n"), 2);
  // This message is logged on the failing path too, so it does not show that the whole interval
  // was read.
  EXPECT_NE(rig.root_.log().find("CHcdMTR06::ReadHourlyArch readed all hourly values."), std::string::npos);
  // Resume point: the last hour written.
  EXPECT_EQ(rig.rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), eight + kHour);
}

// Losing the port during the totals still returns the values gathered so far, while an error
// answer throws and the caller gets no list.
TEST(MTR06Meter, PortFailureEndsTheCurrentListEarlyAnErrorAnswerDropsIt) {
  {
    // The second read of TS3's totals gets no answer through five attempts.
    EskoRig<Chcd_MTR06> rig("esko-mtr-06", {"silence:cmd=R02B3:count=5"});
    rig.driver_.init();
    const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
    // Clock, 33 current values, three outside temperatures, and the six totals of TS1 and TS2
    // only. TS3's first read succeeded, yet none of its totals appear: a system's totals are added
    // only once its reads are complete.
    EXPECT_EQ(Keys(v).size(), 3u + 33 + 3 + 12);
    EXPECT_NE(ValueOf(v, JP_IT1, 1, 1), "?");
    EXPECT_EQ(ValueOf(v, JP_IE1, 1, 2), "?");
  }
  {
    EskoRig<Chcd_MTR06> rig("esko-mtr-06", {"error:cmd=G0058"});
    rig.driver_.init();
    EXPECT_THROW(rig.driver_.get_all_curtime_cur_integ_values(), CDisconnectException);
    EXPECT_NE(read_file(rig.root_.path("/mnt/storage/MTR06.debug.log")).find("Func name - GetCurrentData\n"),
              std::string::npos);
  }
  {
    // Identification and configuration turn exhausted resends into a lost meter.
    EskoRig<Chcd_MTR06> rig("esko-mtr-06", {"silence:cmd=R0010:count=5"});
    EXPECT_THROW(rig.driver_.init(), CDisconnectException);
    EXPECT_NE(rig.root_.log().find("Init: exception"), std::string::npos);
  }
  {
    // init() does not depend on this address, so it passes; the flow ranges stored there are first
    // needed by get_all_system_values().
    EskoRig<Chcd_MTR06> rig("esko-mtr-06", {"checksum:cmd=R0081"});
    rig.driver_.init();
    EXPECT_THROW(rig.driver_.get_all_system_values(), CDisconnectException);
  }
}

// A statistics version of 0x41 does not stop init(): it goes on and fills the identity from the
// other meter.
TEST(MTR06Meter, ATM3EOnTheLineIsOnlyLogged) {
  EskoRig<Chcd_MTR06> rig("esko-tm3");
  rig.driver_.init();
  EXPECT_NE(rig.root_.log().find("Init:Statistics ver is wrong for addr 5: x41, is this TM-3E ???"), std::string::npos);
  EXPECT_EQ(rig.driver_.Identity().serialNumber, 30300005u);
}

}  // namespace

namespace {

typedef std::vector<unsigned char> Bytes;

// A meter of canned frames: memory by address, clock, the two oldest records.
struct CannedMeter {
  std::map<unsigned, Bytes> eeprom, ram;
  // The clock runs the other way round from the archive stamps: seconds first and year last, also
  // in BCD.
  Bytes clock = {0x30, 0x20, 0x10, 0x01, 0x05, 0x06, 0x17};  // 05.06.2017 10:20:30
  // The hourly stamp carries 37 minutes on purpose, so a bound that kept the minutes would be
  // noticed.
  Bytes oldestHourly = {0x26, 0x06, 0x01, 0x00, 0x37}, oldestDaily = {0x26, 0x06, 0x01, 0x00, 0x00};
  // Byte 2 of the frame is the command letter, and bytes 3 and 4 are the address, high byte first.
  // Lookup is by exact start address: a block stored at 0x0050 is not found by a read that starts
  // at 0x0051.
  Bytes Answer(const Bytes& f) const {
    const unsigned address = static_cast<unsigned>(f[3]) << 8 | f[4];
    if (f[2] == 'R' || f[2] == 'G') {
      const auto& space = f[2] == 'R' ? eeprom : ram;
      auto it = space.find(address);
      // An address with no entry answers as eight zero bytes, so a test sets only the memory it is
      // about.
      return EskoAnswer(f, it == space.end() ? Bytes(8, 0) : it->second);
    }
    if (f[2] == 'T') return EskoAnswer(f, clock);
    if (f[2] == 'A' && f[3] == 4) return EskoAnswer(f, f[4] == 0 ? oldestHourly : oldestDaily);
    return {};
  }
};

// Member order matters. meter_ is built before port_, whose lambda uses it, and driver_ comes last
// so that it is destroyed while the port and clock it was given still exist. The lambda reads
// meter_ on every request, so a test may change the memory between calls.
class MTR06Frames : public ::testing::Test {
 protected:
  MTR06Frames() : port_([this](const Bytes& f) { return meter_.Answer(f); }) {
    // The tests compare with fixed epoch seconds, which hold only when local time is UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    driver_.save_init_params({{"serial", "5"}});
    driver_.SaveConnector(&port_);
    driver_.LowLevelConnector()->SetClock(&clock_);
    meter_.eeprom[0x0000] = {'0', '0', '0', '1', '2', '3', '4', '5'};
    // In order: model 96, network address 5, statistics version 0x31, then the work offset in
    // hours as BCD 00 01 23. That is 123 hours, and 123 * 3600 = 442800 seconds as logged.
    meter_.eeprom[0x0010] = {96, 5, 0x31, 0x00, 0x01, 0x23, 0, 0};
    // The firmware text ends at the zero byte; the 'x' after it would show up in the result if the
    // driver took all eight bytes.
    meter_.eeprom[0x00D8] = {'1', '0', '5', 0, 'x', 0, 0, 0};
  }
  FamilyRoot root_;
  CannedMeter meter_;
  ResponderPort port_;
  FakeLinkClock clock_;
  Chcd_MTR06 driver_;
};

TEST_F(MTR06Frames, IdentificationFromTheParameterMemory) {
  driver_.init();
  EXPECT_EQ(driver_.Identity().serialNumber, 12345u);
  EXPECT_EQ(driver_.Identity().firmware, "105");
  EXPECT_NE(root_.log().find("Init:Model 96, net_addr 5, work offset(hours) 123 (442800 sec), stat ver 0x31"),
            std::string::npos);
  EXPECT_EQ(root_.log().find("Statistics ver is wrong"), std::string::npos);
  meter_.eeprom[0x0000] = {' ', '1', '2', '3', 0, 0, 0, 0};  // no leading digit: 0
  // A wrong model is only logged, like a wrong statistics version: the second init() must return
  // normally and replace the earlier serial number.
  meter_.eeprom[0x0010][0] = 95;
  driver_.init();
  EXPECT_EQ(driver_.Identity().serialNumber, 0u);
  EXPECT_NE(root_.log().find("Init:Model is wrong for addr 5: 95, need 96!!!"), std::string::npos);
}

TEST_F(MTR06Frames, ClockAndBoundsDropTheMinutesOfTheOldestRecord) {
  Timestamps ts;
  ASSERT_TRUE(driver_.GetTimestamps(&ts));
  EXPECT_EQ(ts.m_meterTime, 1496658030L);   // 2017-06-05 10:20:30
  // 00:37 is first cut to 00:00 and only then moved back an hour.
  EXPECT_EQ(ts.m_firstHourly, 1780272000L - 3600);  // 2026-06-01 00:00 less an hour
  EXPECT_EQ(ts.m_firstDaily, 1780272000L - 86400);
}

TEST_F(MTR06Frames, ConfigurationEdges) {
  // Kind 2, modification byte 255 (stored 0) on TS1; TS2 channel 1 range 100.0 m3/h with
  // a minimum byte of 40 (2 %); TS3 range 0 with percentages set.
  meter_.eeprom[0x0050] = {2, 1, 0, 255, 0, 0, 0x07, 0};
  // Ranges are 16-bit, high byte first, in tenths, two channels per system. Bytes 4 and 5 are
  // therefore TS2 channel 1: 0x03E8 = 1000, or 100.0.
  meter_.eeprom[0x0081] = {0, 0, 0, 0, 0x03, 0xE8, 0, 0};
  // One byte per channel, two per system, so index 2 is TS2 channel 1 and indexes 4 and 5 are TS3.
  // The maximum bytes at 0x006B follow the same layout.
  meter_.eeprom[0x0065] = {0, 0, 40, 0, 60, 60, 0, 0};
  meter_.eeprom[0x006B] = {0, 0, 100, 0, 100, 100, 0, 0};
  meter_.eeprom[0x00A8] = {0, 0x32, 0, 0, 0, 0, 0, 0};
  driver_.init();
  const std::list<OneParameterFromHCD> v = driver_.get_all_system_values();
  EXPECT_EQ(ValueOf(v, JP_TSType, 7, 0), "Расходомер(Режим 1)");
  EXPECT_EQ(ValueOf(v, JP_TSType, 7, 1), "Открытый(Режим 2)");
  EXPECT_EQ(ValueOf(v, JP_M1min, 9, 1), "2");
  EXPECT_EQ(ValueOf(v, JP_M1max, 9, 1), "100");
  // A blank, not "0": with a range of 0 the percentages have nothing to apply to, even though they
  // are set.
  EXPECT_EQ(ValueOf(v, JP_M1min, 9, 2), " ");
  EXPECT_EQ(ValueOf(v, JP_M2max, 9, 2), " ");
  EXPECT_EQ(ValueOf(v, JP_DN1, 9, 0), "50");
}

TEST_F(MTR06Frames, CurrentValueTexts) {
  meter_.ram[0x0000] = {0x81, 0, 0, 0, 0, 0, 0, 0};
  // Current values are big-endian single floats. 65.3 has no exact single form, so it prints as
  // 65.30000305175781 once widened to double.
  meter_.ram[0x0008] = {0x3F, 0x00, 0x00, 0x00, 0x42, 0x82, 0x99, 0x9A};  // 0.5, 65.3
  // A value this small must print as "0" and not in exponent form.
  meter_.ram[0x4A76] = {0x2B, 0x8C, 0xBC, 0xCC, 0, 0, 0, 0};              // 1e-12
  // Seven BCD bytes make 14 digits: 00000123456789 / 1e9 = 0.123456789. The eighth byte of the
  // answer belongs to no digit of this total.
  meter_.eeprom[0x020F + 0x0C] = {0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0};
  // Four BCD bytes in hundredths of an hour: 00012345 / 100 = 123.45.
  meter_.eeprom[0x020F + 0x43] = {0x00, 0x01, 0x23, 0x45, 0, 0, 0, 0};
  driver_.init();
  const std::list<OneParameterFromHCD> v = driver_.get_all_curtime_cur_integ_values();
  EXPECT_EQ(ValueOf(v, JP_ER, 0, 0), "16386");
  EXPECT_EQ(ValueOf(v, JP_P1, 0, 0), "0.5");
  EXPECT_EQ(ValueOf(v, JP_P2, 0, 0), "65.30000305175781");
  EXPECT_EQ(ValueOf(v, JP_Ta, 0, 1), "0");
  EXPECT_EQ(ValueOf(v, JP_IE1, 1, 0), "0.123456789");
  EXPECT_EQ(ValueOf(v, JP_IT1, 1, 0), "123.45");
  EXPECT_EQ(ValueOf(v, JP_MDateTime, 7, 2), "1496658030");
  // Negative zero must lose its sign, or the text would be "-0".
  meter_.ram[0x4A76] = {0x80, 0, 0, 0, 0, 0, 0, 0};  // -0.0
  EXPECT_EQ(ValueOf(driver_.get_all_curtime_cur_integ_values(), JP_Ta, 0, 0), "0");
}

}  // namespace

// ------------------------------------------------------------------ pinned frames
// One archive record written out byte by byte from the meter's record layout, and the
// records the driver must write from it for heat system 1 (index 0).

namespace {

// The initialiser stops after byte 178, and the language fills the remaining bytes with zeros,
// which is the whole TS3 block. Adding or dropping one byte in any row shifts every field after
// it, so keep the offsets in the right-hand column true.
const unsigned char kPinnedRecord[256] = {
    0x26, 0x06, 0x25, 0x11, 0x00,                    //   0: stamp 25.06.2026 11:00 (BCD)
    0, 0, 0, 0, 0,                                   //   5: reserved
    0x1A, 0x80,                                      //  10: T3 26.5 C (1/256)
    60,                                              //  12: P3 0.60 MPa (1/100)
    0x05, 0x00,                                      //  13: outside air 5 C
    0x00, 0x01, 0x23, 0x45,                          //  15: power-on time (BCD): dump file only
    0, 0, 0, 0, 0, 0, 0, 0,                          //  19: reserved
    0x00, 0x01, 0x23, 0x00, 0x00, 0x00, 0x00,        //  27: TS1 heat 12.3 Gcal (14 BCD digits, 1e-9)
    0x00, 0x00, 0x45, 0x60, 0x00, 0x00, 0x00,        //  34: M1 total 4560 t (1e-6)
    0, 0, 0, 0, 0, 0, 0,                             //  41: M2 total
    0, 0, 0, 0, 0, 0, 0,                             //  48: third mass: never a record
    0x00, 0x00, 0x00, 0x07, 0x50, 0x00, 0x00,        //  55: V1 total 7.5 m3
    0, 0, 0, 0, 0, 0, 0,                             //  62: V2 total
    0, 0, 0, 0, 0, 0, 0,                             //  69: reserved
    0x1A, 0x80, 0x0A, 0x40,                          //  76: T1 26.5 C, T2 10.25 C
    60, 0,                                           //  80: P1 0.60 MPa, P2 0
    0x00, 0x01, 0x50, 0x00,                          //  82: operating time 150.00 h (BCD)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //  86: four more times
    0x00,                                            // 102: TS1 status
    // 103: TS2, 179: TS3, all zero but the TS2 status at 178 (bits 4 and 5)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0x30,
};

}  // namespace

// Fixes the full output for one system: parameters, kinds, texts, units and their order. Any
// change to the parser's order or number format shows up here first.
TEST(MTR06Pinned, ArchiveRecordOfTs1) {
  EskoRig<Chcd_MTR06> rig("esko-mtr-06");
  rig.driver_.init();  // the unit table
  std::vector<unsigned char> record(kPinnedRecord, kPinnedRecord + 256);
  std::list<OneParameterFromHCD> out;
  rig.driver_.parse_inWork(CMTR06SmartBuffer(record.data(), 256), &out, JPT_HOURLY_ARCH, 0, 0, 1000);
  std::vector<std::string> ts1;
  for (const OneParameterFromHCD& p : out)
    if (p.system == 0) ts1.push_back(std::to_string(p.param) + " " + std::to_string(p.type) + " " + p.value + " " + p.unit);
  // Each text is "param type value unit"; type 4 is an hourly value and 3 an hourly total. Worked
  // from the record: M1 is 4560000000 / 1e6 = 4560, V1 is 7500000 / 1e6 = 7.5, operating time is
  // 15000 / 100 = 150. The error word has an empty unit, hence the trailing space in its text.
  const std::vector<std::string> expected = {
      "8 4 26.5 C",  "11 4 6.118297277867569 Aтм", "13 4 5 C",   "17 3 12.3 Гкал", "22 3 4560 т3", "23 3 0 т3",
      "19 3 7.5 м3", "20 3 0 м3", "6 4 26.5 C", "7 4 10.25 C", "9 4 6.118297277867569 Aтм",  "10 4 0 Aтм",
      "18 3 150 ч",  "27 3 0 ч",   "28 3 0 ч",   "26 3 0 ч",     "29 3 0 ч",     "14 4 0 ",
  };
  EXPECT_EQ(ts1, expected);
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 1), "512");
}
