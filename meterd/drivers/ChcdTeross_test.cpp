// The Teleross-TM / Metrolog-TM driver: its tables and conversions, and whole reads
// against metersim's meters on a pseudo-terminal (fixed meter clock 2026-06-25 12:15:30,
// TZ=UTC, two heat systems configured as 5, 63, 7, 63).
#include "meterd/drivers/ChcdTeross.h"

#include <gtest/gtest.h>

#include "meterd/family/FamilySmartBuffer.h"
#include "meterd/testing/test_esko.h"
#include "standins/metersim/teross.h"

namespace {

// The two subclasses differ in nothing but the model key they hand to ChcdTeross.
// WrongModelIsRefused shows that init() holds the connected meter to this key.
struct Teleross : ChcdTeross {
  Teleross() : ChcdTeross("teleross-tm") {}
};
struct Metrolog : ChcdTeross {
  Metrolog() : ChcdTeross("metrolog-tm") {}
};

// The driver type and the simulated meter's key are chosen separately, so a Metrolog driver can be
// put in front of a teleross-tm meter. Faults are texts such as silence:cmd=2:count=3, which give
// the kind of fault, the command it strikes and how often.
template <class Driver = Teleross>
struct TerossRig : EskoRig<Driver> {
  explicit TerossRig(const char* key = "teleross-tm", std::vector<std::string> faults = {}, bool echo = false)
      : EskoRig<Driver>(key, faults, 1, 0, 1000, Options(echo)) {}
  static metersim::LineOptions Options(bool echo) {
    metersim::LineOptions o;
    o.echo = echo;
    return o;
  }
  // The base class depends on Driver, so MeterAs has to be reached through this-> and marked with
  // template; otherwise the < after it would be read as less-than.
  metersim::TerossMeter& Meter() { return this->template MeterAs<metersim::TerossMeter>(); }
};

// The setting is read as hexadecimal text: a leading blank and an 0x prefix are accepted, and
// reading stops at the first character that is no hex digit. So "ff zz" gives 255, "zz" gives 0,
// and a missing setting gives address 1.
TEST(TerossTables, NetworkAddressFromTrueSerial) {
  FamilyRoot root;
  const struct {
    const char* setting;  // nullptr: none
    unsigned address;
  } cases[] = {{nullptr, 1}, {"1A2B", 0x1A2B}, {" 0x10", 16}, {"ff zz", 255}, {"zz", 0}};
  for (const auto& c : cases) {
    Teleross d;
    std::map<std::string, std::string> settings;
    // For the nullptr case the key is left out of the map altogether, so that row tests the
    // default and not an empty text.
    if (c.setting) settings["true_serial"] = c.setting;
    d.save_init_params(settings);
    d.SaveConnector(nullptr);
    EXPECT_EQ(d.LowLevelConnector()->NetAddress(), c.address) << (c.setting ? c.setting : "none");
  }
}

// One status bit can set two bits of the word: 0x04 in byte 0 alone gives 0x4200, and 0x20 alone
// gives 0x24000. The rows with several non-zero bytes check that the contributions are joined by
// OR.
TEST(TerossTables, ErrorWordFromStatusBytes) {
  const struct {
    std::vector<unsigned char> bytes;
    unsigned word;
  } cases[] = {
      {{0x01, 0, 0, 0, 0, 0}, 0x8000},
      {{0x02, 0, 0x04, 0, 0, 0x80}, 0x4000 | 0x200 | 0x400},
      {{0x04, 0, 0, 0, 0, 0}, 0x4200},
      {{0x20, 0, 0, 0, 0, 0}, 0x24000},
      {{0, 0xFF, 0, 0, 0, 0}, 0},  // byte 1 means nothing
      {{0, 0, 0x60, 0x98, 0, 0}, 0x20000 | 0x40000 | 0x10 | 0x200000 | 0x20},
      {{0, 0, 0, 0, 0xD9, 0x7F}, 0x400000 | 0x80 | 0x800000 | 0x100 | 0x1000000},
  };
  for (const auto& c : cases) EXPECT_EQ(ChcdTeross::parse_cur_errors(c.bytes.data()), c.word) << c.word;
}

TEST(TerossTables, DatesAreLocalTime) {
  // The conversions go through local time, so the expected seconds hold for UTC; tzset() makes the
  // C library take up the changed TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  // Day, month, year without century, hour, minute, second: 25 June 2026, 12:15:30.
  const unsigned char d[] = {25, 6, 26, 12, 15, 30};
  EXPECT_EQ(ChcdTeross::convertToSec(d), 1782389730);
  // The same moment with the seconds dropped: 1782389730 - 30.
  EXPECT_EQ(ChcdTeross::convertToSecNull(d), 1782389700);
  struct tm day = {};
  day.tm_year = 126, day.tm_mon = 5, day.tm_mday = 25;
  EXPECT_TRUE(ChcdTeross::isSameDay(day, 1782389730));
  // Twelve hours later it is 00:15:30 on 26 June: less than a day apart, yet another calendar day,
  // and the date is what counts.
  EXPECT_FALSE(ChcdTeross::isSameDay(day, 1782389730 + 12 * 3600));
}

TEST(TerossTables, NothingBeforeIdentification) {
  FamilyRoot root;
  // No connector is saved and init() is not run, so the reads have to answer with their own sign
  // of failure (an empty list, false or -1) instead of throwing.
  Teleross d;
  EXPECT_TRUE(d.get_all_curtime_cur_integ_values().empty());
  EXPECT_TRUE(d.get_all_system_values().empty());
  Timestamps ts;
  EXPECT_FALSE(d.GetTimestamps(&ts));
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(d.get_arch_values(JPT_HOURLY_ARCH, 0, 0, &out), -1);
  EXPECT_NE(root.log().find("ChcdTeross::get_arch_values - ERROR! Connector or driver is not initialized."),
            std::string::npos);
}

// The clock read of a meter at address 1 as its documentation frames it, and a values
// block of an hourly record with the records the driver makes of it.
TEST(TerossPinned, ClockAndValuesBlock) {
  setenv("TZ", "UTC", 1);
  tzset();
  typedef ResponderPort::Bytes B;
  // The last two bytes guard the first fourteen: byte 14 is their XOR and byte 15 their sum. Here
  // 0x01, 0x0D and 0x03 give 0x0F and 0x11; in the answer the same rules give 0x14 and 0x80. The
  // answer carries day, month, year, hour, minute and second from byte 6 on.
  const B request = {0x01, 0x00, 0x00, 0x00, 0x0D, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0x11};
  const B answer = {0x01, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x19, 0x06, 0x1A, 0x0C, 0x0F, 0x1E, 0x00, 0x00, 0x14, 0x80};
  FamilyRoot root;
  FakeLinkClock clock;
  // Byte 4 is the command. A frame with command 0 is answered as well, so that a request sent
  // ahead of the clock read does not meet silence; other frames get an empty answer.
  ResponderPort port([&](const B& frame) { return frame == request || frame[4] == 0 ? answer : B(); }, &clock);
  Teleross d;
  d.SaveConnector(&port);
  d.LowLevelConnector()->SetClock(&clock);
  long t = 0;
  ASSERT_TRUE(d.ReadCurDevTime(t));
  EXPECT_EQ(port.writes.back(), request);
  EXPECT_EQ(t, 1782389730);  // 2026-06-25 12:15:30

  // T1 61.5, T2 40.0, T3 5.5, P1 6.0, P2 4.0, P3 1.0 and the unused code 15, LSB first.
  unsigned char block[58] = {0x00, 0x00, 0x76, 0x42, 0x00, 0x00, 0x20, 0x42, 0x00, 0x00, 0xB0, 0x40, 0x00, 0x00,
                             0xC0, 0x40, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x40, 0x40};
  std::list<OneParameterFromHCD> out;
  // Seven values go in and six come out: the seventh, 3.0, leaves no record. The pressures are
  // multiplied by 1.033233, so 6.0 becomes 6.199398 and 4.0 becomes 4.132932.
  d.parse_arch_values(block, 1, 1782385200, TEROSS_HOUR_ARCH, 7, ChcdTeross::TerossArchParamsFloat, &out, true);
  std::vector<std::string> got;
  for (const auto& p : out)
    got.push_back(std::to_string(p.param) + "/" + std::to_string(p.type) + "/" + p.value + "/" + p.unit);
  EXPECT_EQ(got, (std::vector<std::string>{"6/4/61.500000/C", "7/4/40.000000/C", "8/4/5.500000/C",
                                           "9/4/6.199398/t/h", "10/4/4.132932/t/h", "11/4/1.033233/t/h"}));
  for (const auto& p : out) {
    EXPECT_EQ(p.system, 1);
    EXPECT_EQ(p.time, 1782385200);
  }
}

// ------------------------------------------------------------------ against metersim

TEST(TerossMeter, IdentifiesAndCountsTheConfiguredSystems) {
  TerossRig<> rig;
  rig.driver_.init();
  EXPECT_EQ(rig.driver_.SystemCount(), 2);
  EXPECT_EQ(rig.driver_.LowLevelConnector()->echoMode(), CTerossConnector::kNoEcho);
  // The log text names ChcdMKTS, not ChcdTeross; it is matched as it is logged, so rewording it in
  // the driver breaks this test.
  EXPECT_NE(rig.root_.log().find("ChcdMKTS::init - SYSTEM COUNT IS 2."), std::string::npos);
}

TEST(TerossMeter, WrongModelIsRefused) {
  {
    // Driver and meter are crossed on purpose, once each way, so that neither model passes for the
    // other; the matching Metrolog pair at the end has to get through init().
    TerossRig<Metrolog> rig("teleross-tm");
    EXPECT_THROW(rig.driver_.init(), CDisconnectException);
    EXPECT_NE(rig.root_.log().find("the device is specified as metrolog-tm but it is not"), std::string::npos);
  }
  {
    TerossRig<Teleross> rig("metrolog-tm");
    EXPECT_THROW(rig.driver_.init(), CDisconnectException);
    EXPECT_NE(rig.root_.log().find("the device is specified as teleross-tm but it is not"), std::string::npos);
  }
  TerossRig<Metrolog> rig("metrolog-tm");
  rig.driver_.init();
  EXPECT_EQ(rig.driver_.SystemCount(), 2);
}

TEST(TerossMeter, SilenceLosesTheMeter) {
  {
    // The probe, then the connection test three times.
    TerossRig<> rig("teleross-tm", {"silence:cmd=2:count=3"});
    EXPECT_THROW(rig.driver_.init(), CDisconnectException);
    EXPECT_NE(rig.root_.log().find("Could not read test echo. Chcd disconnected!"), std::string::npos);
  }
  // Two good identifications, then the third times out (the probe is the first command 0).
  TerossRig<> rig("teleross-tm", {"silence:cmd=0:from=4"});
  EXPECT_THROW(rig.driver_.init(), CDisconnectException);
  EXPECT_NE(rig.root_.log().find("Could not read command#0. Chcd disconnected!"), std::string::npos);
}

TEST(TerossMeter, CurrentValuesTotalsAndErrorWords) {
  TerossRig<> rig;
  rig.driver_.init();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  ASSERT_FALSE(v.empty());
  const time_t t = rig.MeterTime();
  EXPECT_EQ(v.front().param, JP_MDateTime);
  EXPECT_EQ(v.front().value, std::to_string(t));
  // Per system: 12 current values, 7 totals (one of them T3 as an integral), the error word.
  EXPECT_EQ(v.size(), 1u + 2 * (12 + 7 + 1));
  for (int s = 0; s < 2; ++s) {
    // CurrentValue goes by the simulator's own index, not by the JP_ number: 7 is checked against
    // Q1, 12 against T2, 15 against P2 and 19 against M3. Current values are texts of six
    // significant digits, while archive values have six decimals.
    const auto cur = [&](int index) { return static_cast<double>(metersim::TerossMeter::CurrentValue(s, index, t)); };
    EXPECT_EQ(ValueOf(v, JP_Q1, JPT_CURRENT, s), cursortext::General(cur(7), 6));
    EXPECT_EQ(ValueOf(v, JP_T2, JPT_CURRENT, s), cursortext::General(cur(12), 6));
    EXPECT_EQ(ValueOf(v, JP_M3, JPT_CURRENT, s), cursortext::General(cur(19), 6));
    EXPECT_EQ(ValueOf(v, JP_P2, JPT_CURRENT, s), cursortext::General(cur(15) * 1.033233, 6));
    EXPECT_EQ(ValueOf(v, JP_IE1, JPT_INTEGRAL, s),
              cursortext::General(metersim::TerossMeter::TotalValue(s, 0, t), 6));
    EXPECT_EQ(ValueOf(v, JP_IQ2, JPT_INTEGRAL, s),
              cursortext::General(metersim::TerossMeter::TotalValue(s, 5, t), 6));
  }
  EXPECT_EQ(ValueOf(v, JP_P1, JPT_CURRENT, 0), "1.03323");  // 1.0 with the pressure factor
  // 32768 is 0x8000 and 17920 is 0x4600, the words that the first two rows of
  // ErrorWordFromStatusBytes expect.
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 0), "32768");
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 1), "17920");
  for (const auto& p : v) {
    if (p.param == JP_P1) {
      EXPECT_EQ(p.unit, "a");
    }
  }
}

TEST(TerossMeter, AFailedValueIsLeftOutAndTheClockIsNeeded) {
  {
    // A damaged answer costs its own value and no more: P1 and the error word of system 0 come out
    // as "?", while P1 of system 1 is still read. The clock has no such tolerance, as three
    // unanswered requests for it end the read with CDisconnectException.
    TerossRig<> rig("teleross-tm", {"checksum:cmd=16.0.14", "xor:cmd=16.0.50"});
    rig.driver_.init();
    const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
    EXPECT_EQ(ValueOf(v, JP_P1, JPT_CURRENT, 0), "?");
    EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 0), "?");
    EXPECT_NE(ValueOf(v, JP_P1, JPT_CURRENT, 1), "?");
    EXPECT_NE(rig.root_.log().find("ChcdTeross::get_all_curtime_cur_values - FAILED."), std::string::npos);
  }
  TerossRig<> rig("teleross-tm", {"silence:cmd=13.3:count=3"});
  rig.driver_.init();
  EXPECT_THROW(rig.driver_.get_all_curtime_cur_integ_values(), CDisconnectException);
  EXPECT_NE(rig.root_.log().find("Could not read MDateTime. Chcd disconnected!"), std::string::npos);
}

TEST(TerossMeter, SystemValues) {
  TerossRig<> rig;
  rig.driver_.init();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_system_values();
  // Entries are parameter/type/system: JP_SC for both systems first, then four limits (type 9) for
  // system 0 and four for system 1, and the firmware once, under system 0.
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"47/7/0", "47/7/1", "53/9/0", "51/9/0", "54/9/0", "52/9/0", "53/9/1",
                                               "51/9/1", "54/9/1", "52/9/1", "33/7/0"}));
  EXPECT_EQ(ValueOf(v, JP_SC, JPT_SYSTEM, 1), "1");
  EXPECT_EQ(ValueOf(v, JP_M1min, JPT_LIMIT, 0), "0.5");
  EXPECT_EQ(ValueOf(v, JP_M2max, JPT_LIMIT, 1), "26");
  EXPECT_EQ(ValueOf(v, JP_Firmware, JPT_SYSTEM, 0), "TLR-TM");
}

TEST(TerossMeter, TimestampsFromTheClock) {
  TerossRig<> rig;
  rig.driver_.init();
  Timestamps ts;
  ASSERT_TRUE(rig.driver_.GetTimestamps(&ts));
  EXPECT_EQ(ts.m_meterTime, rig.MeterTime());
  // Division and multiplication by kHour cut the clock to the full hour. From 12:00 on 25 June,
  // 889 hours back is 11:00 on 19 May; 370 days before midnight is 20 June 2025.
  EXPECT_EQ(ts.m_firstHourly, rig.MeterTime() / kHour * kHour - 889 * kHour);
  EXPECT_EQ(ts.m_firstDaily, local_midnight(rig.MeterTime()) - 370 * kDay);
}

TEST(TerossMeter, HourlyRangeWithEvents) {
  TerossRig<> rig;
  rig.driver_.init();
  const long midnight = local_midnight(rig.MeterTime());
  const long from = midnight + 7 * kHour, to = midnight + 10 * kHour;
  std::list<OneParameterFromHCD> out;
  ASSERT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, from, to, &out), 0);
  std::vector<long> stamps;
  for (const auto& p : out)
    if (p.param == JP_T1 && p.system == 1) stamps.push_back(p.time);
  // Both ends of the range count, so 07:00 to 10:00 gives four hours.
  EXPECT_EQ(stamps, (std::vector<long>{from, from + kHour, from + 2 * kHour, to}));
  for (const auto& p : out) {
    // The simulator files a record under the end of its hour and the driver dates it by the
    // beginning, so the value reported for 07:00 is compared with the record of 08:00.
    if (p.param == JP_T1 && p.system == 1 && p.time == from) {
      EXPECT_EQ(p.type, JPT_HOURLY_ARCH);
      EXPECT_EQ(p.value, cursortext::Fixed(metersim::TerossMeter::RecordValue(1, 0, from + kHour), 6));
    }
    if (p.param == JP_P1) {
      EXPECT_EQ(p.value, "6.199398");  // 6.0 with the pressure factor
      EXPECT_EQ(p.unit, "t/h");
    }
    if (p.param == JP_IE1) {
      EXPECT_EQ(p.type, JPT_HOURLY_INTEGRAL_ARCH);
    }
  }
  EXPECT_EQ(CountOf(out, JP_IT1, JPT_HOURLY_INTEGRAL_ARCH), 2 * 4);
  // Events of both systems after `from` up to the end of the hour `to` (the base's
  // HourlyEventWindow), each at its own time, in front of the records and in time order.
  std::vector<std::string> events;
  for (const auto& p : out)
    if (p.param == JP_EG) events.push_back(std::to_string(p.system) + "@" + std::to_string(p.time - midnight) + ":" +
                                           p.value + "/" + std::to_string(p.quality));
  std::vector<std::string> expected;
  // System 1's events are expected ahead of system 0's. Bit 7 of an event code becomes the quality
  // and the low seven bits the value: 0x85 would be "5/192" and 0x05 "5/0".
  for (int s = 1; s >= 0; --s)
    for (const auto& e : rig.Meter().Events(s))
      if (e.time > from && e.time <= to + kHour)
        expected.push_back(std::to_string(s) + "@" + std::to_string(e.time - midnight) + ":" +
                           std::to_string(e.code & 0x7F) + "/" + ((e.code & 0x80) ? "192" : "0"));
  EXPECT_EQ(events, expected);
  // Without an event in the window the comparison above would pass on two empty lists.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(out.front().param, JP_EG);
}

TEST(TerossMeter, DailyOneDayAndOtherKinds) {
  TerossRig<> rig;
  rig.driver_.init();
  const long day = local_midnight(rig.MeterTime()) - 2 * kDay;
  std::list<OneParameterFromHCD> out;
  // With begin and end equal, one day is read, dated by its beginning; the simulator keeps its
  // totals under the following midnight, hence day + kDay below. Two systems with 6 + 8 records
  // make 28.
  ASSERT_EQ(rig.driver_.get_arch_values(JPT_DAILY_ARCH, day, day, &out), 0);
  ASSERT_EQ(out.size(), 2u * (6 + 8));
  for (const auto& p : out) EXPECT_EQ(p.time, day);
  EXPECT_EQ(ValueOf(out, JP_T2, JPT_DAILY_ARCH, 0), "40.000000");
  EXPECT_EQ(ValueOf(out, JP_IM1, JPT_DAILY_INTEGRAL_ARCH, 1),
            cursortext::Fixed(metersim::TerossMeter::RecordTotal(1, 0, day + kDay), 6));
  // Another kind: -1, nothing sent.
  const uint64_t before = rig.Requests();
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_MONTHLY_ARCH, day, day, &out), -1);
  EXPECT_EQ(rig.Requests(), before);
}

TEST(TerossMeter, EventLogWithoutRecordsAsksNothingMore) {
  TerossRig<> rig;
  rig.driver_.init();
  // The states are cleared after init(), so identification runs as usual and the archive read
  // alone finds nothing to fetch: no search and no record requests follow.
  rig.Meter().SetStatus(4, 0x00);
  rig.Meter().SetStatus(0, 0x00);
  const long midnight = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  const uint64_t before = rig.Requests();
  rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + 7 * kHour, midnight + 9 * kHour, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(rig.Requests() - before, 2u);  // the two state requests
}

TEST(TerossMeter, SilentEventLogIsGivenUpAfterThreeFailures) {
  TerossRig<> rig("teleross-tm", {"silence:cmd=15.4:count=0"});
  rig.driver_.init();
  const long midnight = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  // Counting starts after init(), so identification is not part of the 37 requests expected below.
  const uint64_t before = rig.Requests();
  rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + 10 * kHour, midnight + 10 * kHour, &out);
  // Event state, 3 + 3 event reads; archive state, the search (the day's first record,
  // 00:00), then per system the headers of 00:00 .. 10:00, which lie before the range, and
  // the record of 11:00 with its two blocks.
  EXPECT_EQ(rig.Requests() - before, 1u + 6 + 1 + 1 + 2 * (11 + 3));
  // Losing the event log costs the events and nothing else: T1 still arrives once for each of the
  // two systems, and the call does not throw.
  EXPECT_EQ(CountOf(out, JP_EG, JPT_HOURLY_ARCH), 0);
  EXPECT_EQ(CountOf(out, JP_T1, JPT_HOURLY_ARCH), 2);
  EXPECT_NE(rig.root_.log().find("ChcdTeross::get_arch_by_index - DATE WRONG FOUND"), std::string::npos);
}

TEST(TerossMeter, SearchRetriedWithTheEndAndWalkedBackToTheBegin) {
  // The search for the begin's date goes unanswered; the one for the end's date finds the
  // newest record of the range, and the walk back stops at the begin's record.
  TerossRig<> rig("teleross-tm", {"silence:cmd=18.1"});
  rig.driver_.init();
  const long today = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  const uint64_t before = rig.Requests();
  rig.driver_.get_arch_values(JPT_DAILY_ARCH, today - 4 * kDay, today - 2 * kDay, &out);
  // One state request and two searches make 3; two systems, three days and three requests per
  // record (header and two blocks) make 18, so 21 in total.
  EXPECT_EQ(rig.Requests() - before, 3u + 2 * 3 * 3);
  std::vector<long> stamps;
  for (const auto& p : out)
    if (p.param == JP_T1) stamps.push_back(p.time);
  // The walk back inserts at the front: every system's records end up in time order.
  EXPECT_EQ(stamps, (std::vector<long>{today - 4 * kDay, today - 3 * kDay, today - 4 * kDay, today - 3 * kDay,
                                       today - 2 * kDay, today - 2 * kDay}));
}

TEST(TerossMeter, RangeBeforeTheArchiveFindsNothing) {
  TerossRig<> rig;
  rig.driver_.init();
  const long today = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  // A range without records is no failure: the result is 0 with an empty list, while an
  // unsupported kind gives -1.
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_DAILY_ARCH, today - 30 * kDay, today - 29 * kDay, &out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(rig.root_.log().find("ChcdTeross::get_arch_values ERROR!!! Dates not found"), std::string::npos);
}

TEST(TerossMeter, EchoingLineWithAnswersInPieces) {
  // The cycle read collects an answer that comes in pieces of 4 bytes.
  TerossRig<> rig("teleross-tm", {"pieces:cmd=16.0.50:count=2"}, true);
  rig.driver_.init();
  // The echo is found out during init(); on the plain line of the first meter test the same driver
  // reports kNoEcho.
  EXPECT_EQ(rig.driver_.LowLevelConnector()->echoMode(), CTerossConnector::kEchoes);
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 1), "17920");
  EXPECT_EQ(ValueOf(v, JP_P1, JPT_CURRENT, 0), "1.03323");
}

}  // namespace
