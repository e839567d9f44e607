// The TEM-104 driver against meter memory written by hand from the meter's tables: its
// requests, the value rules (slots, substitutes, schemes, error bits), the archive walk,
// and the bounded connection rounds.
#include "meterd/drivers/ChcdTEM104.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "meterd/testing/test_esko.h"
#include "meterd/drivers/TEMDriverCommon.h"
#include "meterd/testing/test_tem.h"
#include "standins/metersim/tem_family.h"

namespace {

// The BCD clock bytes in the fixture's constructor spell this same moment; changing one means
// changing the other.
const long kTem104Clock = 1615311045L;  // 2021-03-09T17:30:45 UTC, the meter clock below

// Each test starts with a filled meter image in port_ and changes it before Connected() or
// Driver().init(), because init is what reads the system count and the slot tables. The readings
// differ by channel, so an expected row also shows which channel it was taken from.
class TEM104 : public ::testing::Test {
 protected:
  TEM104() {
    // The meter sends calendar fields while the expected stamps are plain UTC seconds, so the zone
    // is pinned before any conversion takes place.
    setenv("TZ", "UTC", 1);
    tzset();
    port_.memory.assign(0x800, 0);
    port_.clock.assign(32, 0);
    // BCD, so 0x45 is 45 seconds: seconds at 0, minutes at 2, hours at 4, then day, month and year
    // at 7 to 9. The group sits 16 bytes into the clock memory.
    const unsigned char clock[10] = {0x45, 0, 0x30, 0, 0x17, 0, 0, 0x09, 0x03, 0x21};
    std::copy(clock, clock + 10, port_.clock.begin() + 16);
    // Four blocks of 146 bytes, one for each heat system, indexed by the meter's own addresses
    // from 0x2200 on; the space below stays zero.
    port_.params.assign(0x2200 + 146 * 4, 0);
    Systems(2);
    PutBE32(port_.memory, 124, 123456);
    // The flow constants that a substitute percentage is taken of: channel 1 holds 21.0, so 50 %
    // gives 10.5 t/h.
    for (int c = 0; c < 4; ++c) PutFloatBE(port_.memory, 204 + 4 * c, 20.0f + c);
    // System 0: scheme 8, flows, temperatures and pressures on channels 0 and 1.
    SysCon(0, 8, {0, 1}, {0, 1}, {0, 1});
    // System 1: scheme 10, channel 1 substituted (flow 50 %, 70 degrees, pressure 6).
    SysCon(1, 10, {2, 1}, {2, 1, 3}, {2, 1, 3});
    // Substitutes are indexed by channel and lie in front of the slots of their kind: flows at 1,
    // temperatures at 9, pressures at 17. The last + 1 in each index is channel 1.
    port_.memory[0x640 + 1 + 1] = 50, port_.memory[0x640 + 9 + 1] = 70, port_.memory[0x640 + 17 + 1] = 6;
    // The four blocks carry the same readings (temperatures at 0, pressures at 16, volume flows at
    // 64, mass flows at 80), so any difference between systems in the results comes from slots,
    // substitutes or status bytes.
    for (int j = 0; j < 4; ++j) {
      const size_t p = 0x2200 + 146 * j;
      for (int c = 0; c < 4; ++c) {
        PutFloatBE(port_.params, p + 4 * c, 60.5f + c);
        PutFloatBE(port_.params, p + 16 + 4 * c, 5.0f + c);
        PutFloatBE(port_.params, p + 64 + 4 * c, 10.25f + c);
        PutFloatBE(port_.params, p + 80 + 4 * c, 9.5f + c);
      }
    }
    // Only system 1 reports errors. The status byte at 112 and the big-endian word at 113 give EG
    // as 0x11 + 256 * 0x90 = 36881.
    port_.params[0x2200 + 146 + 112] = 0x11;
    PutBE16(port_.params, 0x2200 + 146 + 113, 0x0090);
    // An integral is a 32-bit whole part plus a float fraction stored elsewhere in the block:
    // 12345 at 88 and 0.5 at 40 make 12345.5.
    PutBE32(port_.memory, 512 + 88, 12345), PutFloatBE(port_.memory, 512 + 40, 0.5f);
    // Work time counts seconds, so 7200 has to come out as 2 h.
    PutBE32(port_.memory, 512 + 108, 7200);
    // Channel c gets a volume of 100 * (c + 1) + 0.25 and a mass of 200 * (c + 1) + 0.75; channel
    // 2 must therefore show as 300.25 m3 and 600.75 t.
    for (int c = 0; c < 4; ++c) {
      PutBE32(port_.memory, 512 + 56 + 4 * c, 100 * (c + 1)), PutFloatBE(port_.memory, 512 + 8 + 4 * c, 0.25f);
      PutBE32(port_.memory, 512 + 72 + 4 * c, 200 * (c + 1)), PutFloatBE(port_.memory, 512 + 24 + 4 * c, 0.75f);
    }
  }
  void Systems(int n) { port_.memory[0] = static_cast<unsigned char>(n); }
  // Fills a system's configuration record: the scheme at 0 and the channel lists at 5, 13 and 21.
  // Only the entries passed are written, so a shorter list in a second call leaves the tail of the
  // earlier one in place.
  void SysCon(int j, int scheme, std::vector<int> flows, std::vector<int> temps, std::vector<int> press) {
    unsigned char* s = &port_.memory[0x600 + 64 * j];
    s[0] = static_cast<unsigned char>(scheme);
    for (size_t i = 0; i < flows.size(); ++i) s[5 + i] = static_cast<unsigned char>(flows[i]);
    for (size_t i = 0; i < temps.size(); ++i) s[13 + i] = static_cast<unsigned char>(temps[i]);
    for (size_t i = 0; i < press.size(); ++i) s[21 + i] = static_cast<unsigned char>(press[i]);
  }
  // Replaces the driver, so a reference from an earlier call must not be used afterwards.
  // SaveConnector has to precede SetClock on the link, because LowLevelConnector() is null until a
  // connector exists.
  ChcdTEM104& Driver(std::map<std::string, std::string> settings = {{"serial", "5"}, {"manufacturer", "tem-104"}}) {
    driver_.reset(new ChcdTEM104());
    driver_->save_init_params(settings);
    driver_->SaveConnector(&port_);
    driver_->LowLevelConnector()->SetClock(&clock_);
    driver_->SetClock([] { return kNow; });
    return *driver_;
  }
  // Forgets the requests made by init, so that request counts in a test cover only the calls that
  // follow.
  ChcdTEM104& Connected() {
    ChcdTEM104& d = Driver();
    d.init();
    port_.requests.clear();
    return d;
  }
  FamilyRoot root_;
  FakeLinkClock clock_;
  TemImagePort port_;
  // Declared last and therefore destroyed first, while the port and the link clock it was given
  // still exist.
  std::unique_ptr<ChcdTEM104> driver_;
};

TEST_F(TEM104, InitReadsIdentificationConfigurationAndSystems) {
  ChcdTEM104& d = Driver();
  d.init();
  EXPECT_EQ(d.Ident(), "TEM-104");
  std::vector<std::string> reads;
  for (const TemBytes& q : port_.requests) {
    char r[32];
    // Prints function bytes, address and length. The identification request is only 7 bytes long,
    // carries no address or length, and shows zeros there.
    snprintf(r, sizeof r, "%02X%02X@%02X%02X:%d", q[3], q[4], q.size() > 7 ? q[6] : 0, q.size() > 7 ? q[7] : 0,
             q.size() > 8 ? q[8] : 0);
    reads.push_back(r);
  }
  // The 256-byte configuration is fetched in pieces of 64. One 25-byte record follows for each of
  // the two configured systems, and the records lie 64 bytes apart.
  EXPECT_EQ(reads, (std::vector<std::string>{"0000@0000:0", "0F01@0000:64", "0F01@0040:64", "0F01@0080:64",
                                             "0F01@00C0:64", "0F01@0600:25", "0F01@0640:25"}));
  // Start byte, address, inverted address, two function bytes, data length, check byte. The check
  // is the inverted low byte of the sum: 0x55 + 0x05 + 0xFA = 0x154, and 0x54 inverted is 0xAB.
  EXPECT_EQ(port_.requests[0], (TemBytes{0x55, 0x05, 0xFA, 0x00, 0x00, 0x00, 0xAB}));
  // The clock is repeated for both systems, while maker, model, SC and serial number are given for
  // system 0 alone.
  EXPECT_EQ(Rows(d.get_all_system_values()),
            (std::vector<std::string>{"45/7/0=" + std::to_string(kTem104Clock),
                                      "45/7/1=" + std::to_string(kTem104Clock), "31/7/0=tem-104", "32/7/0=TEM-104",
                                      "47/7/0=1", "34/7/0=123456"}));
}

TEST_F(TEM104, LinkAddressFromTheSerialSetting) {
  const struct {
    const char* serial;
    int address;
  } cases[] = {{nullptr, 1}, {"17", 17}, {"300", 44}, {" 9 ", 9}, {"0", 0}};
  // Byte 1 of a request is the link address. Without a serial it is 1, blanks around a number are
  // ignored, and 300 becomes 300 - 256 = 44.
  for (const auto& c : cases) {
    std::map<std::string, std::string> settings;
    if (c.serial) settings["serial"] = c.serial;
    Driver(settings).init();
    EXPECT_EQ(port_.requests.back()[1], c.address) << (c.serial ? c.serial : "none");
  }
}

// Numbers keep their low 8 bits (300 is meter 44); texts ("abc", " 9x") are configuration
// errors, never address 0.
TEST(TEM104Address, SerialThatIsNoNumberIsAConfigurationError) {
  TemImagePort port;
  // An expected -1 stands for a refused serial. The accepted range ends at 4294967295, whose low
  // byte is 255; one more is refused instead of wrapping round to address 0.
  ExpectSerialAddresses<ChcdTEM104>(
      {{nullptr, 1}, {"17", 17}, {"300", 44}, {"256", 0}, {"4294967295", 255}, {" 9x", -1}, {"4294967296", -1}},
      [] { return new ChcdTEM104; }, [&](ChcdTEM104& d) { d.SaveConnector(&port); },
      [](const ChcdTEM104& d) { return d.Address(); });
}

// The seven identification bytes, whatever they are, reach MeterModel and the log line on
// one line with their controls and stray bytes escaped.
TEST_F(TEM104, IdentityTextsAreShownEscaped) {
  for (const HostileText& c : SevenByteHostileTexts()) {
    port_.ident.assign(c.sent.begin(), c.sent.end());
    // Without this, the search in the log could be satisfied by a line left from an earlier text.
    root_.clear_log();
    ChcdTEM104& d = Driver();
    d.init();
    EXPECT_NE(root_.log().find("ChcdTEM104::set_connect - Read " + c.shown + "."), std::string::npos) << root_.log();
    ExpectTextShown(root_, d.get_all_system_values(), "MeterModel", c.shown);
  }
}

TEST_F(TEM104, InitGivesUpAfterThreeRounds) {
  // The configuration's last piece stays wrong: three rounds of identification and four
  // pieces, then the connection is given up.
  port_.spoil = [](const TemBytes& q) { return q[3] == 0x0F && q[4] == 0x01 && q[7] == 0xC0; };
  ChcdTEM104& d = Driver();
  EXPECT_THROW(d.init(), CDisconnectException);
  EXPECT_EQ(port_.Of(0x0000).size(), 3u);
  // In each round three pieces succeed at once and the fourth is tried four times, so 7 requests a
  // round and 21 in all.
  EXPECT_EQ(port_.Of(0x0F01).size(), 3u * (3 + 4));
  EXPECT_NE(root_.log().find("ChcdTEM104::read_config - Error reding configuration."), std::string::npos);
  EXPECT_NE(root_.log().find("ChcdTEM104::init - The meter was not identified and configured in 3 rounds."),
            std::string::npos);
  // A round that fails once and then succeeds connects.
  int spoilt = 0;
  // Four spoilt answers use up the attempts of the first identification. The fifth request belongs
  // to the second round and is answered, so init must not throw.
  port_.spoil = [&](const TemBytes& q) { return q[3] == 0 && spoilt++ < 4; };
  EXPECT_NO_THROW(Driver().init());
}

TEST_F(TEM104, CurrentValuesFollowSlotsSubstitutesAndErrorBits) {
  ChcdTEM104& d = Connected();
  const std::vector<std::string> rows = Rows(d.get_all_curtime_cur_integ_values());
  // The order of the rows is part of the check: clock, then the current values of each system,
  // then the integrals of each system. Pressures are scaled on the way: 5.0 in the block becomes
  // 5.098581 at.
  const std::vector<std::string> expected = {
      "45/7/0=" + std::to_string(kTem104Clock),
      // System 0, scheme 8: channels 0 and 1.
      "0/0/0=10.250000 m3/h", "3/0/0=9.500000 t/h", "1/0/0=11.250000 m3/h", "4/0/0=10.500000 t/h",
      "6/0/0=60.500000 grad C", "7/0/0=61.500000 grad C", "9/0/0=5.098581 at", "10/0/0=6.118297 at",
      "15/0/0=0", "14/0/0=0",
      // System 1, scheme 10: channel 1 substituted.
      "0/0/1=12.250000 m3/h", "3/0/1=11.500000 t/h", "1/0/1=0.0 m3/h", "4/0/1=10.500000 t/h",
      "6/0/1=62.500000 grad C", "7/0/1=70 grad C", "8/0/1=63.500000 grad C", "9/0/1=7.138013 at",
      "10/0/1=6.118297 at", "11/0/1=8.157730 at", "15/0/1=" + std::to_string(0x11 + 256 * 0x90),
      "14/0/1=" + std::to_string(0x100000 | 0x80000 | 0x40000 | 0x2),
      // Integrals.
      "17/1/0=12345.500000 Gkal", "18/1/0=2.000000 h", "19/1/0=100.250000 m3", "22/1/0=200.750000 t",
      "20/1/0=200.250000 m3", "23/1/0=400.750000 t", "17/1/1=0.000000 Gkal", "18/1/1=0.000000 h",
      "19/1/1=300.250000 m3", "22/1/1=600.750000 t", "20/1/1=200.250000 m3", "23/1/1=400.750000 t"};
  EXPECT_EQ(rows, expected);
  // Clock (one piece), address record (one), two systems (two pieces each), integrals (four).
  EXPECT_EQ(port_.requests.size(), 1u + 1 + 4 + 4);
  // The second piece of system 0's block: address 0x2240, 0x33 = 51 bytes. With the first 64 that
  // makes 115, which is just enough to include the status word at 113 and 114.
  EXPECT_EQ(port_.Of(0x0C01).at(1), (TemBytes{0x55, 0x05, 0xFA, 0x0C, 0x01, 0x03, 0x22, 0x40, 0x33,
                                              TemCheck({0x55, 0x05, 0xFA, 0x0C, 0x01, 0x03, 0x22, 0x40, 0x33})}));
}

TEST_F(TEM104, SchemesAndChannelsOutsideTheTables) {
  SysCon(0, 9, {0}, {0}, {0});   // no slots
  SysCon(1, 13, {0}, {0}, {0});  // no such scheme
  ChcdTEM104& d = Connected();
  std::vector<std::string> keys;
  for (const auto& p : d.get_all_curtime_cur_integ_values()) keys.push_back(std::to_string(p.param) + "/" + std::to_string(p.system));
  // Without usable slots a system still reports EG and ER (15, 14), energy and work time (17, 18);
  // only the rows that depend on a channel disappear.
  EXPECT_EQ(keys, (std::vector<std::string>{"45/0", "15/0", "14/0", "15/1", "14/1", "17/0", "18/0", "17/1", "18/1"}));
  // A slot naming channel 4 or above is skipped; the other slots stay.
  SysCon(0, 8, {7, 1}, {0, 200}, {4, 0});
  ChcdTEM104& e = Connected();
  keys.clear();
  for (const auto& p : e.get_all_curtime_cur_integ_values())
    if (p.system == 0) keys.push_back(std::to_string(p.param));
  EXPECT_EQ(keys, (std::vector<std::string>{"45", "1", "4", "6", "10", "15", "14", "17", "18", "20", "23"}));
}

TEST_F(TEM104, SystemCounts) {
  // With no systems the poll yields the clock row alone, and the system values lose their clock
  // row because that one is given per system.
  Systems(0);
  ChcdTEM104& d = Connected();
  EXPECT_EQ(Rows(d.get_all_curtime_cur_integ_values()),
            (std::vector<std::string>{"45/7/0=" + std::to_string(kTem104Clock)}));
  EXPECT_EQ(Rows(d.get_all_system_values()).size(), 4u);  // no MDateTime
  // A count above four is cut to four, so nothing is requested behind the fourth parameter block.
  Systems(6);
  ChcdTEM104& e = Connected();
  e.get_all_curtime_cur_integ_values();
  EXPECT_EQ(port_.Of(0x0C01).size(), 4u * 2);  // four systems read, two pieces each
}

TEST_F(TEM104, FailedReadsEndThePollWhereTheyHappen) {
  Systems(4);
  ChcdTEM104& d = Connected();
  // System 2 starts at 0x2200 + 2 * 146 = 0x2324, the first block with high address byte 0x23;
  // system 1's pieces, at 0x2292 and 0x22D2, stay readable.
  port_.spoil = [](const TemBytes& q) { return q[3] == 0x0C && q[6] == 0x23; };  // system 2's block
  std::set<int> systems;
  int integrals = 0;
  for (const auto& p : d.get_all_curtime_cur_integ_values()) {
    systems.insert(p.system);
    integrals += p.type == JPT_INTEGRAL;
  }
  // Rows collected before the failure are kept, but the poll stops there: system 3 and the
  // integrals are not reported.
  EXPECT_EQ(systems, (std::set<int>{0, 1}));
  EXPECT_EQ(integrals, 0);
  // The clock fails: nothing, and the warning.
  port_.spoil = [](const TemBytes& q) { return q[3] == 0x0F && q[4] == 0x02; };
  EXPECT_TRUE(d.get_all_curtime_cur_integ_values().empty());
  EXPECT_TRUE(d.get_all_system_values().empty());
  Timestamps ts;
  EXPECT_FALSE(d.GetTimestamps(&ts));
  // One warning for each of the three calls above, although each of them retries the clock read on
  // the link.
  EXPECT_EQ(count_of(root_.log(), "ChcdTEM104::get_current_timestamp - Error reding current date and time."), 3);
}

TEST_F(TEM104, Timestamps) {
  ChcdTEM104& d = Connected();
  Timestamps ts;
  ASSERT_TRUE(d.GetTimestamps(&ts));
  EXPECT_EQ(ts.m_meterTime, kTem104Clock);
  // The clock is first cut to its hour: 1615311045 less 1845 seconds (30 min 45 s) is 1615309200.
  EXPECT_EQ(ts.m_firstHourly, 1615309200L - 2161L * 3600);  // 17:00 less 2161 hours
  EXPECT_EQ(ts.m_firstDaily, 1615248000L - 369L * 86400);   // midnight less 369 days
}

// ------------------------------------------------------------------ archives

// A record stamped hour:day.month.year (BCD bytes 4..7).
TemBytes Tem104Record(unsigned char hour, unsigned char day, unsigned char month, unsigned char year) {
  TemBytes r(256, 0);
  r[4] = hour, r[5] = day, r[6] = month, r[7] = year;
  PutBE32(r, 88, 500), PutFloatBE(r, 40, 0.25f);
  PutBE32(r, 108, 7200), PutBE32(r, 124, 3600), PutBE32(r, 140, 1800), PutBE32(r, 156, 900), PutBE32(r, 172, 0);
  PutBE16(r, 200, 5000), PutBE16(r, 202, 5230);
  r[224] = 60, r[225] = 40;
  r[188] = 0x01;
  PutBE16(r, 192, 0x8000);
  return r;
}

TEST_F(TEM104, ArchiveSearchKeysAndWindows) {
  ChcdTEM104& d = Connected();
  std::vector<TemBytes> keys;
  // Notes each search key and answers 0xFFFF, which means no such record, so that only the
  // searching is exercised and no record read may follow.
  port_.search = [&](const TemBytes& k) { return keys.push_back(k), 0xFFFFu; };
  std::list<OneParameterFromHCD> out;
  // 10:00 to 12:00 on 5 March 2021: the hours that end at 11:00, 12:00 and 13:00.
  EXPECT_EQ(d.get_arch_values(JPT_HOURLY_ARCH, 1614938400L, 1614945600L, &out), 0);
  // A key is the archive kind (0 hourly, 1 daily) and then hour, day, month and year in BCD. Both
  // ends of the window count, hence three keys for two hours.
  EXPECT_EQ(keys, (std::vector<TemBytes>{{0, 0x11, 0x05, 0x03, 0x21}, {0, 0x12, 0x05, 0x03, 0x21},
                                         {0, 0x13, 0x05, 0x03, 0x21}}));
  keys.clear();
  EXPECT_EQ(d.get_arch_values(JPT_DAILY_ARCH, 1614816000L, 1614816000L, &out), 0);  // 4 March: key 5 March 00:00
  EXPECT_EQ(keys, (std::vector<TemBytes>{{1, 0x00, 0x05, 0x03, 0x21}}));
  keys.clear();
  // An empty window is a success without a search, whereas an archive kind other than hourly or
  // daily is refused with 2.
  EXPECT_EQ(d.get_arch_values(JPT_HOURLY_ARCH, 1614945600L, 1614938400L, &out), 0);  // from after to
  EXPECT_EQ(d.get_arch_values(JPT_MONTHLY_ARCH, 0, 1614938400L, &out), 2);
  EXPECT_EQ(d.get_arch_values(JPT_CURRENT, 0, 1614938400L, &out), 2);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(port_.Of(0x0F03).empty());
}

TEST_F(TEM104, ArchiveRecordValues) {
  ChcdTEM104& d = Connected();
  // Records are 256 bytes long, so record 7 lies at 0x0700, the address seen in the request below.
  port_.archive[7 * 256] = Tem104Record(0x10, 0x05, 0x03, 0x21);
  port_.archive[9 * 256] = Tem104Record(0x23, 0x14, 0x02, 0x21);
  port_.search = [](const TemBytes& k) { return k[0] == 0 ? 7u : 9u; };
  std::list<OneParameterFromHCD> out;
  // Two time points resolve to record 7: it is read once.
  d.get_arch_values(JPT_HOURLY_ARCH, 1614938400L, 1614942000L, &out);
  // The 256 bytes take four requests of 64 (0x40). A second read of the same record would make it
  // eight.
  EXPECT_EQ(port_.Of(0x0F03).size(), 4u);
  EXPECT_EQ(port_.Of(0x0F03)[0], (TemBytes{0x55, 0x05, 0xFA, 0x0F, 0x03, 0x05, 0x40, 0x00, 0x00, 0x07, 0x00,
                                           TemCheck({0x55, 0x05, 0xFA, 0x0F, 0x03, 0x05, 0x40, 0x00, 0x00, 0x07, 0x00})}));
  EXPECT_EQ(d.LastRecord(), 7);
  std::vector<std::string> rows;
  for (const auto& p : out)
    if (p.system == 0) {
      EXPECT_EQ(p.time, 1614938400L);  // the record's own stamp, 10:00 of 5 March
      rows.push_back(std::to_string(p.param) + "/" + std::to_string(p.type) + "=" + p.value);
    }
  // Type 3 marks the integrals and 4 the hourly averages. Params 26 to 29 take the counters of
  // 900, 3600, 1800 and 0 seconds, in that order. EG is 1 + 256 * 0x8000, and 52.299999 is 52.3 as
  // a float.
  EXPECT_EQ(rows, (std::vector<std::string>{"17/3=500.250000", "18/3=2.000000", "26/3=0.250000", "27/3=1.000000",
                                            "28/3=0.500000", "29/3=0.000000", "19/3=0.000000", "22/3=0.000000",
                                            "20/3=0.000000", "23/3=0.000000", "6/4=50.000000", "7/4=52.299999",
                                            "9/4=6.118297", "10/4=4.078865", "15/4=" + std::to_string(1 + 256 * 0x8000),
                                            "14/4=" + std::to_string(0x2 | 0x8000)}));
  // A daily record is stamped at midnight whatever its hour byte; no EG.
  out.clear();
  d.get_arch_values(JPT_DAILY_ARCH, 1614816000L, 1614816000L, &out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().time, 1613260800L);  // 14 February 2021
  EXPECT_EQ(out.front().type, JPT_DAILY_INTEGRAL_ARCH);
  for (const auto& p : out) EXPECT_NE(p.param, JP_EG);
}

// The meter's clock reads 17:30 of 9 March 2021; the hourly catch-up from 14:00 finds the
// records of 14:00, 15:00 and 16:00, the middle one lying (stamped 2099 under a right check
// byte, or erased memory), or the stored resume point lies past the clock.
TEST_F(TEM104, LyingArchiveDatesInTheHourlyCatchUp) {
  enum Lie { kFuture, kErased, kStoredPastClock };
  const long h14 = 1615298400L;  // 2021-03-09 14:00 UTC
  for (Lie lie : {kFuture, kErased, kStoredPastClock}) {
    SCOPED_TRACE(lie);
    ChcdTEM104& d = Connected();
    // A name of its own for each case keeps the stored archive files and resume points of the
    // cases apart.
    CJSONRPCConnector rpc("t" + std::to_string(lie), 0);
    d.m_pJSONRPCConnector = &rpc;
    // Also empties slot 2, which the erased case leaves unfilled on purpose.
    port_.archive.clear();
    port_.archive[1 * 256] = Tem104Record(0x14, 0x09, 0x03, 0x21);
    if (lie == kFuture) port_.archive[2 * 256] = Tem104Record(0x15, 0x09, 0x03, 0x99);
    if (lie == kStoredPastClock) port_.archive[2 * 256] = Tem104Record(0x15, 0x09, 0x03, 0x21);
    port_.archive[3 * 256] = Tem104Record(0x16, 0x09, 0x03, 0x21);
    // The record of the hour that ended at the key's hour (erased: record 2 reads 0xFF).
    port_.search = [](const TemBytes& k) -> unsigned {
      if (k[0] != 0 || k[2] != 0x09 || k[3] != 0x03 || k[4] != 0x21) return 0xFFFF;
      // Keys name the end of the hour: the record stamped 14:00 is found under 0x15, and 0x15 -
      // 0x14 is record 1. Other keys find nothing.
      return k[1] >= 0x15 && k[1] <= 0x17 ? k[1] - 0x14u : 0xFFFFu;
    };
    // A resume point of 13:00 makes 14:00 the next hour wanted. The value 2000000000 lies in 2033,
    // far past the meter's clock.
    rpc.PutMaxTimestampArch(JPT_HOURLY_ARCH, lie == kStoredPastClock ? 2000000000L : h14 - 3600);
    d.ReadHourlyArch();
    std::vector<long> stamps;
    std::istringstream in(read_file(root_.path("/mnt/storage/t" + std::to_string(lie) + "/1/tc_archives/A20")));
    // Each stored line begins with its time stamp, and stol stops at the first character behind
    // the number.
    for (std::string line; std::getline(in, line);) stamps.push_back(std::stol(line));
    if (lie == kStoredPastClock) {
      EXPECT_EQ(stamps, (std::vector<long>{h14, h14 + 3600, h14 + 7200}));
      EXPECT_NE(root_.log().find("Resume point dropped: hourly"), std::string::npos) << root_.log();
    } else {
      EXPECT_EQ(stamps, (std::vector<long>{h14, h14 + 7200}));
      EXPECT_NE(root_.log().find(lie == kFuture ? "past meter clock" : ", a date that cannot be"),
                std::string::npos)
          << root_.log();
    }
    // A record with a lying date must not stop or misplace the catch-up: the resume point ends at
    // 16:00, the last good record, in all three cases.
    EXPECT_EQ(rpc.GetMaxTimestampArch(JPT_HOURLY_ARCH), h14 + 7200);
  }
}

TEST_F(TEM104, ArchivePositionMovesOnlyWithRecordsThatReachTheCaller) {
  ChcdTEM104& d = Connected();
  port_.archive[7 * 256] = Tem104Record(0x10, 0x05, 0x03, 0x21);
  port_.search = [](const TemBytes&) { return 7u; };
  // The record's read fails through its attempts: nothing appended, searched again.
  port_.spoil = [](const TemBytes& q) { return q[3] == 0x0F && q[4] == 0x03; };
  std::list<OneParameterFromHCD> out;
  d.get_arch_values(JPT_HOURLY_ARCH, 1614938400L, 1614942000L, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.LastRecord(), 0xFFFF);
  // Every attempt is spent on the first 64-byte piece: 2 time points * 4 attempts = 8 requests.
  EXPECT_EQ(port_.Of(0x0F03).size(), 2u * 4);  // both time points tried the record
  // The line is lost in the middle of a walk: the position stays.
  port_.spoil = nullptr;
  int searches = 0;
  // The first search is answered and later ones meet silence, so the line is lost after record 7
  // has already been found.
  port_.silent = [&](const TemBytes& q) { return q[3] == 0x0D && ++searches > 1; };
  EXPECT_THROW(d.get_arch_values(JPT_HOURLY_ARCH, 1614938400L, 1614942000L, &out), CDisconnectException);
  // Had the position moved to 7 here, the next walk would take the record for one already
  // delivered and lose it.
  EXPECT_EQ(d.LastRecord(), 0xFFFF);
  port_.silent = nullptr;
  out.clear();
  d.get_arch_values(JPT_HOURLY_ARCH, 1614938400L, 1614942000L, &out);
  EXPECT_EQ(d.LastRecord(), 7);
  EXPECT_FALSE(out.empty());
}

TEST_F(TEM104, PreviousRecordReaders) {
  // The hourly pointer is at 244 and the daily one at 248. Both carry a base of 0x200000, which
  // has to come off before a pointer serves as archive address: 0x200700 becomes 0x700.
  PutBE32(port_.memory, 244, 0x200000 + 7 * 256);
  PutBE32(port_.memory, 248, 0x200000 + 9 * 256);
  ChcdTEM104& d = Connected();
  port_.archive[7 * 256] = Tem104Record(0x10, 0x05, 0x03, 0x21);
  EXPECT_TRUE(d.get_all_hourly_values().empty());  // the pointer has not changed yet
  PutBE32(port_.memory, 244, 0x200000 + 8 * 256);
  // This poll reads the pointers again. The hourly one has moved from record 7 to 8, so 7 is now
  // the previous, finished record; the daily pointer has not moved, so there is none.
  d.get_all_curtime_cur_integ_values();
  const auto hourly = d.get_all_hourly_values();
  ASSERT_FALSE(hourly.empty());
  EXPECT_EQ(hourly.front().time, 1614938400L);
  EXPECT_TRUE(d.get_all_daily_values().empty());
  EXPECT_TRUE(d.get_all_monthly_values().empty());
}

// ------------------------------------------------------------------ against metersim

TEST(TEM104Meter, PollAndArchivesAgainstTheSimulatedMeter) {
  EskoRig<ChcdTEM104> rig("tem-104");
  rig.driver_.init();
  const time_t t = rig.MeterTime();
  EXPECT_EQ(rig.driver_.Ident(), "TEM-104");
  const auto system = rig.driver_.get_all_system_values();
  EXPECT_EQ(ValueOf(system, JP_SerialNumber, JPT_SYSTEM, 0), "104005");
  EXPECT_EQ(ValueOf(system, JP_MDateTime, JPT_SYSTEM, 1), std::to_string(t));
  const auto current = rig.driver_.get_all_curtime_cur_integ_values();
  const metersim::Tem104Channel c0 = metersim::Tem104Meter::Channel(0, t);
  EXPECT_EQ(ValueOf(current, JP_Q1, JPT_CURRENT, 0), temdriver::Fixed(c0.volumeFlow));
  EXPECT_EQ(ValueOf(current, JP_T1, JPT_CURRENT, 0), temdriver::Fixed(c0.temperature));
  EXPECT_EQ(ValueOf(current, JP_Q2, JPT_CURRENT, 1), "0.0");  // channel 3 substituted
  // The simulated counterpart of the substitute rule: mass flow is 50 % of the channel's flow
  // constant, while volume flow is reported as 0.0.
  EXPECT_EQ(ValueOf(current, JP_M2, JPT_CURRENT, 1), temdriver::Fixed(50 * metersim::Tem104Meter::FlowConstant(3) / 100.0f));
  EXPECT_EQ(ValueOf(current, JP_T2, JPT_CURRENT, 1), "70");
  EXPECT_EQ(ValueOf(current, JP_ER, JPT_CURRENT, 1), std::to_string(0x100000 | 0x80000 | 0x40000 | 0x2));
  const metersim::Tem104System s0 = metersim::Tem104Meter::System(0, t);
  EXPECT_NEAR(std::stod(ValueOf(current, JP_IE1, JPT_INTEGRAL, 0)), s0.energy, 1e-3);
  // The hours 09:00 .. 11:00: their records, stamped with their own hours, each once.
  const long nine = t - 3 * 3600 - 930;  // 09:00
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, nine, nine + 2 * 3600, &out), 0);
  std::vector<long> stamps;
  for (const auto& p : out)
    if (p.param == JP_T1 && p.system == 0) stamps.push_back(p.time);
  EXPECT_EQ(stamps, (std::vector<long>{nine, nine + 3600, nine + 7200}));
  // The averages of the 10:00 record are taken from the hour's start, but its totals are those at
  // 11:00, hence two sampling times.
  const metersim::Tem104Channel rc = metersim::Tem104Meter::Channel(0, nine + 3600);
  const metersim::Tem104Channel re = metersim::Tem104Meter::Channel(1, nine + 7200);
  for (const auto& p : out) {
    if (p.time == nine + 3600 && p.param == JP_T1 && p.system == 0) {
      // Archived temperatures are stored in hundredths, so the expected value is rounded the same
      // way before it is formatted.
      EXPECT_EQ(p.value, temdriver::Fixed(std::lround(rc.temperature * 100) / 100.0f));
    }
    if (p.time == nine + 3600 && p.param == JP_IQ2 && p.system == 0) {
      EXPECT_NEAR(std::stod(p.value), re.volume, 1e-3);  // the total at the hour's end
    }
  }
}

TEST(TEM104ErrorWord, Bits) {
  EXPECT_EQ(ChcdTEM104::ErrorWord(0, 0), 0u);
  // Four status bits, two in the byte and two in the word, give four ER bits. This is the same
  // pair the fixture puts into system 1.
  EXPECT_EQ(ChcdTEM104::ErrorWord(0x11, 0x0090), 0x100000u | 0x80000 | 0x40000 | 0x2);
  EXPECT_EQ(ChcdTEM104::ErrorWord(0xFF, 0xFFFF),
            0x2u | 0x4 | 0x8 | 0x40 | 0x200 | 0x8000 | 0x20000 | 0x40000 | 0x80000 | 0x100000);
  EXPECT_EQ(ChcdTEM104::ErrorWord(0x24, 0x7F07), 0u);  // bits the table does not name
}

}  // namespace
