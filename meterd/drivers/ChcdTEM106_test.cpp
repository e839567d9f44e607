// The TEM-106 driver against meter memory written by hand from its memory map: set-up and
// flash kinds, the value rules (masks, unit codes, single and double precision), system
// values, and the ring walks of the archives.
#include "meterd/drivers/ChcdTEM106.h"

#include <gtest/gtest.h>

#include <set>

#include "meterd/drivers/TEMDriverCommon.h"
#include "meterd/testing/test_esko.h"
#include "meterd/testing/test_tem.h"
#include "standins/metersim/tem_family.h"

namespace {

using temdriver::Fixed;

const long kTem106Clock = 1782390896L;  // 2026-06-25T12:34:56 UTC, the meter clock below
const long kNoon = 1782388800L;   // 12:00 of that day
const long kMidnight = 1782345600L;

// A record stamped hour, day, month, year (BCD) with status `status` for system 0.
TemBytes Tem106Record(unsigned char hour, unsigned char day, unsigned char month, unsigned char year,
                unsigned char status = 0x21) {
  TemBytes r(384, 0);
  PutFloatBE(r, 100, 0.5f), PutBE32(r, 124, 1000);  // energy channel 0
  r[280] = 3;                                        // unit code channel 0
  PutBE32(r, 28 + 8, 50), PutFloatBE(r, 4 + 8, 0.25f);  // volume channel 2
  PutBE32(r, 160, 123456789);
  PutBE32(r, 184, 7200), PutBE32(r, 208, 3600), PutBE32(r, 232, 1800), PutBE32(r, 256, 900);
  PutFloatBE(r, 286, 55.5f), PutFloatBE(r, 286 + 24, 5.25f);
  PutFloatBE(r, 314, 0.6f);
  r[362] = status;
  r[373] = hour, r[374] = day, r[375] = month, r[376] = year;
  return r;
}

class TEM106 : public ::testing::Test {
 protected:
  TEM106() {
    setenv("TZ", "UTC", 1);
    tzset();
    port_.ident = {'T', 'E', 'M', '-', '1', '0', '6'};
    port_.memory.assign(0x500, 0);
    TemBytes& m = port_.memory;
    m[0] = 1;
    m[7] = 0x05, m[13] = 0x41, m[19] = 0x03;  // system 0: flows 0, 2; temperatures 0, 6; pressures 0, 1
    PutBE32(m, 338, 1060005);
    Flash(7972);
    const unsigned char clock[6] = {0x56, 0x34, 0x12, 0x25, 0x06, 0x26};
    std::copy(clock, clock + 6, m.begin() + 0x482);
    const size_t p = 0x200;
    for (int b = 0; b < 7; ++b) PutFloatBE(m, p + 4 * b, 60.0f + b);
    for (int c = 0; c < 6; ++c) {
      PutFloatBE(m, p + 52 + 4 * c, 0.5f + 0.1f * c);
      PutFloatBE(m, p + 136 + 4 * c, 10.5f + c);
      PutFloatBE(m, p + 160 + 4 * c, 20.25f + c);
      PutBE16(m, p + 238 + 2 * c, 50 + 10 * c);
      PutBE32(m, p + 280 + 4 * c, 100 * (c + 1)), PutFloatBE(m, p + 256 + 4 * c, 0.5f);
      PutBE32(m, p + 328 + 4 * c, 200 * (c + 1)), PutFloatBE(m, p + 304 + 4 * c, 0.25f);
      PutFloatBE(m, 308 + 4 * c, 20.0f + 5 * c);
      m[332 + c] = static_cast<unsigned char>(80 + c);
      m[0x488 + 54 + c] = static_cast<unsigned char>(40 + c);
    }
    PutBE32(m, p + 376, 1000), PutFloatBE(m, p + 352, 0.5f);
    m[p + 250] = 3, m[p + 252] = 7;
    PutBE32(m, p + 516, 123456789);
    Pointers(0x200000 + 384 * 10, 0x200000 + 0x51000 + 384 * 5);
  }
  void Flash(unsigned kind) { PutBE16(port_.memory, 360, kind); }
  void Pointers(uint32_t hourly, uint32_t daily) {
    PutBE32(port_.memory, 0x4F4, hourly), PutBE32(port_.memory, 0x4F8, daily);
    PutBE32(port_.memory, 0x4FC, 0xFFFFFFFF);
  }
  ChcdTEM106& Driver(const char* model = "tem-106", std::map<std::string, std::string> settings = {{"serial", "5"}}) {
    settings["manufacturer"] = model;
    driver_.reset(new ChcdTEM106(model));
    driver_->save_init_params(settings);
    driver_->SaveConnector(&port_);
    driver_->LowLevelConnector()->SetClock(&clock_);
    driver_->SetClock([] { return kNow; });
    return *driver_;
  }
  ChcdTEM106& Connected(const char* model = "tem-106") {
    ChcdTEM106& d = Driver(model);
    d.init();
    port_.requests.clear();
    return d;
  }
  // Flash addresses of the stamps the driver asked for.
  std::vector<uint32_t> StampReads() const {
    std::vector<uint32_t> out;
    for (const TemBytes& q : port_.Of(0x0F03))
      if (q[6] == 4) out.push_back(static_cast<uint32_t>(q[7] << 24 | q[8] << 16 | q[9] << 8 | q[10]) - 373);
    return out;
  }
  FamilyRoot root_;
  FakeLinkClock clock_;
  TemImagePort port_;
  std::unique_ptr<ChcdTEM106> driver_;
};

TEST_F(TEM106, FlashKindsAndModels) {
  const struct {
    const char* model;
    unsigned kind;
    bool connects;
    int hourCount;
    const char* logged;
  } cases[] = {
      {"tem-106", 7972, true, 864, "flash memory size 512Kb"},
      {"tsm-104", 7973, true, 1728, "flash memory size 1Mb"},
      {"tem-106", 0, true, 864, "unknown flash memory (def.size 512Kb)"},
      {"tesma-106", 0, false, 0, "ChcdTEM106::read_config - the device is specified as tesma-106 but it is not"},
      {"tesma-106", 7973, true, 1728, "flash memory size 1Mb"},
  };
  for (const auto& c : cases) {
    root_.clear_log();
    port_.requests.clear();
    Flash(c.kind);
    ChcdTEM106& d = Driver(c.model);
    if (c.connects) {
      d.init();
      ASSERT_NE(d.Geometry(), nullptr);
      EXPECT_EQ(d.Geometry()->m_hourCount, c.hourCount) << c.model << c.kind;
      EXPECT_EQ(d.Geometry()->m_dayStart, c.hourCount * 384);
    } else {
      EXPECT_THROW(d.init(), CDisconnectException);
      EXPECT_EQ(port_.Of(0x0000).size(), 3u);  // three rounds
      EXPECT_EQ(count_of(root_.log(), c.logged), 3);
    }
    EXPECT_NE(root_.log().find(c.logged), std::string::npos) << c.model << c.kind;
  }
}

TEST_F(TEM106, InitReadsIdentConfigurationAndPointers) {
  ChcdTEM106& d = Driver("tem-106", {});
  d.init();
  EXPECT_EQ(d.Address(), 1);
  EXPECT_EQ(d.Ident(), "TEM-106");
  EXPECT_EQ(d.AddrRec().m_cur[0], 0x200000 + 384 * 10);
  EXPECT_EQ(d.AddrRec().m_cur[2], -1);
  // Identification, the configuration in six pieces (64 x 5 + 51), the pointers.
  EXPECT_EQ(port_.requests.size(), 1u + 6 + 1);
  EXPECT_EQ(port_.requests.back(), (TemBytes{0x55, 0x01, 0xFE, 0x0F, 0x01, 0x03, 0x04, 0xF4, 0x0C,
                                             TemCheck({0x55, 0x01, 0xFE, 0x0F, 0x01, 0x03, 0x04, 0xF4, 0x0C})}));
  Driver("tem-106", {{"serial", "300"}}).init();
  EXPECT_EQ(port_.requests.back()[1], 44);
}

TEST_F(TEM106, Timestamps1MB) {
  Flash(7973);
  ChcdTEM106& d = Connected();
  Timestamps ts;
  ASSERT_TRUE(d.GetTimestamps(&ts));
  EXPECT_EQ(ts.m_meterTime, kTem106Clock);
  EXPECT_EQ(ts.m_firstHourly, kNoon - 1729L * 3600);
  EXPECT_EQ(ts.m_firstDaily, kMidnight - 737L * 86400);
}

TEST_F(TEM106, CurrentValues) {
  ChcdTEM106& d = Connected();
  EXPECT_EQ(Rows(d.get_all_curtime_cur_integ_values()),
            (std::vector<std::string>{"45/7/0=" + std::to_string(kTem106Clock), "0/0/0=10.500000 m3/h",
                                      "3/0/0=20.250000 t/h",
                                      "1/0/0=12.500000 m3/h", "4/0/0=22.250000 t/h", "6/0/0=60.000000 grad C",
                                      "7/0/0=66.000000 grad C", "9/0/0=5.098581 at", "10/0/0=6.118298 at",
                                      "17/1/0=8.602749 GCal", "18/1/0=34293.554688 h", "19/1/0=10.050000 m3",
                                      "22/1/0=20.025000 t", "20/1/0=300.500000 m3", "23/1/0=600.250000 t",
                                      "47/7/0=1"}));
  EXPECT_NE(root_.log().find("Readed energy = 1000, lenergy = 0.500000, koef = 100.000000"), std::string::npos);
}

TEST_F(TEM106, CurrentValueMasksAndCounts) {
  TemBytes& m = port_.memory;
  m[0] = 9;                                    // six systems served
  m[8] = 0x0F, m[9] = 0x00, m[14] = 0x7F, m[20] = 0x3F;  // system 1: four flows, seven temperatures, six pressures
  ChcdTEM106& d = Connected();
  const auto v = d.get_all_curtime_cur_integ_values();
  std::vector<std::string> s1, s2;
  for (const auto& p : v) {
    if (p.system == 1) s1.push_back(std::to_string(p.param));
    if (p.system == 2) s2.push_back(std::to_string(p.param));
  }
  EXPECT_EQ(s1, (std::vector<std::string>{"0", "3", "1", "4", "2", "5", "6", "7", "8", "9", "10", "11", "17", "18",
                                          "19", "22", "20", "23", "21", "24", "47"}));
  EXPECT_EQ(s2, (std::vector<std::string>{"18", "47"}));  // no flow channel: no IE1
  std::set<int> systems;
  for (const auto& p : v) systems.insert(p.system);
  EXPECT_EQ(systems.size(), 6u);
  // No systems: the clock alone; system values: maker, model, firmware, serial.
  m[0] = 0;
  ChcdTEM106& e = Connected();
  EXPECT_EQ(Rows(e.get_all_curtime_cur_integ_values()).size(), 1u);
  std::vector<int> params;
  for (const auto& p : e.get_all_system_values()) params.push_back(p.param);
  EXPECT_EQ(params, (std::vector<int>{31, 32, 33, 34}));
}

TEST_F(TEM106, OperatingTimeZeroAndUnitCodesPastTheTables) {
  PutBE32(port_.memory, 0x200 + 516, 0);
  port_.memory[0x200 + 250] = 7;  // energy divisor 1.0
  port_.memory[0x200 + 252] = 6;  // volume divisor 1.0
  ChcdTEM106& d = Connected();
  const auto v = d.get_all_curtime_cur_integ_values();
  EXPECT_EQ(ValueOf(v, JP_IT1, JPT_INTEGRAL, 0), "0.000000");
  EXPECT_EQ(ValueOf(v, JP_SC, JPT_SYSTEM, 0), "0");
  EXPECT_EQ(ValueOf(v, JP_IE1, JPT_INTEGRAL, 0), Fixed(1000.5 * 0.859844982496));
  EXPECT_EQ(ValueOf(v, JP_IQ2, JPT_INTEGRAL, 0), "300.500000");
}

TEST_F(TEM106, SystemValues) {
  port_.memory[7] = 0x0F;  // four flow channels
  ChcdTEM106& d = Connected();
  EXPECT_EQ(Rows(d.get_all_system_values()),
            (std::vector<std::string>{"45/7/0=" + std::to_string(kTem106Clock), "31/7/0=tem-106", "32/7/0=TEM-106",
                                      "33/7/0=1", "34/7/0=1060005", "48/9/0=50 mm", "51/9/0=16.000000 m3/h",
                                      "53/9/0=0.400000 m3/h", "49/9/0=60 mm", "52/9/0=20.250000 m3/h",
                                      "54/9/0=0.512500 m3/h", "50/9/0=70 mm"}));
  // The flow-limit block that never comes: three rounds, then the connection is given up.
  port_.spoil = [](const TemBytes& q) { return q[3] == 0x0F && q[4] == 0x01 && q[6] == 0x04 && q[7] == 0x88; };
  EXPECT_THROW(d.get_all_system_values(), CDisconnectException);
  EXPECT_NE(root_.log().find("The flow-limit block was not read in 3 rounds."), std::string::npos);
}

TEST(TEM106Error, WordOfTheStatusByte) {
  EXPECT_EQ(ChcdTEM106::ErrorWord(0), 0u);
  EXPECT_EQ(ChcdTEM106::ErrorWord(0x21), 524298u);
  EXPECT_EQ(ChcdTEM106::ErrorWord(0xFF), 0x2u | 0x20000 | 0x4 | 0x40000 | 0x200 | 0x80008 | 0x100040 | 0x8000);
}

// ------------------------------------------------------------------ archives

const long kT = 1782381600L;  // 2026-06-25T10:00:00

TEST_F(TEM106, WindowsAndTypes) {
  ChcdTEM106& d = Connected();
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(d.get_arch_values(JPT_MONTHLY_ARCH, kT, kT, &out), 2);
  EXPECT_EQ(d.get_arch_values(JPT_CURRENT, kT, kT, &out), 2);
  EXPECT_TRUE(port_.requests.empty());
  EXPECT_EQ(d.get_arch_values(JPT_HOURLY_ARCH, kT, kT - 1, &out), 0);
  EXPECT_TRUE(port_.requests.empty());
  root_.clear_log();
  d.get_arch_values(JPT_HOURLY_ARCH, kT, kT, &out);
  EXPECT_EQ(count_of(root_.log(), "ChcdTEM106::get_arch_values - Reading HOURLY archive."), 1);
  d.get_arch_values(JPT_HOURLY_ARCH, kT, kT + 3600, &out);
  EXPECT_EQ(count_of(root_.log(), "ChcdTEM106::get_arch_values - Reading HOURLY archive."), 3);
}

TEST_F(TEM106, FirstWalkGoesRoundTheRingFromBehindTheWritePointer) {
  ChcdTEM106& d = Connected();
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(d.get_arch_values(JPT_HOURLY_ARCH, kT, kT, &out), 0);
  std::vector<uint32_t> expected;
  for (int r = 11; r < 864; ++r) expected.push_back(384u * r);
  for (int r = 0; r < 10; ++r) expected.push_back(384u * r);
  EXPECT_EQ(StampReads(), expected);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.ResumeHourly(), 384 * 9);  // every empty slot passed for good
}

TEST_F(TEM106, RecordsInAndAroundTheWindow) {
  // Records 11, 12, 13, 14: 09:00, 10:00 (the window's start and end), 11:00, 12:00.
  port_.archive[384 * 11] = Tem106Record(0x09, 0x25, 0x06, 0x26);
  port_.archive[384 * 12] = Tem106Record(0x10, 0x25, 0x06, 0x26);
  port_.archive[384 * 13] = Tem106Record(0x11, 0x25, 0x06, 0x26);
  port_.archive[384 * 14] = Tem106Record(0x12, 0x25, 0x06, 0x26);
  ChcdTEM106& d = Connected();
  const auto times = [&](long from, long to) {
    port_.requests.clear();
    std::list<OneParameterFromHCD> out;
    EXPECT_EQ(d.get_arch_values(JPT_HOURLY_ARCH, from, to, &out), 0);
    std::vector<long> t;
    for (const auto& p : out)
      if (p.param == JP_T1) t.push_back(p.time);
    return t;
  };
  // The records of [from, to], and no later one.
  EXPECT_EQ(times(kT, kT), (std::vector<long>{kT}));
  EXPECT_EQ(d.ResumeHourly(), 384 * 12);
  // The next window: the record at the kept position (10:00) is older than its start, and
  // the walk goes on from it.
  EXPECT_EQ(times(kT + 3600, kT + 3600), (std::vector<long>{kT + 3600}));
  EXPECT_EQ(StampReads(), (std::vector<uint32_t>{384 * 12, 384 * 13, 384 * 14}));
  EXPECT_EQ(d.ResumeHourly(), 384 * 13);
  // A range the walks have passed, asked again (a file failed to take its records): back
  // from the kept position to the write pointer, and every record of the range again.
  EXPECT_EQ(times(kT - 3600, kT + 3600), (std::vector<long>{kT - 3600, kT, kT + 3600}));
  EXPECT_EQ(StampReads(), (std::vector<uint32_t>{384 * 13, 384 * 12, 384 * 11, 384 * 11, 384 * 12, 384 * 13,
                                                 384 * 13, 384 * 14, 384 * 14}));
}

// A ring the meter has filled up to its write pointer (slot 10), one record an hour, 01:00 at
// slot 0 to 10:00 at slot 9. The kept position is a shortcut only: a walk asked from before
// it gets every record again, and reads back to the first record older than its start, not
// round the ring; a walk from after it reads one stamp more than the records it hands over.
TEST_F(TEM106, WalksAskedAgainGetTheirRecordsAgain) {
  for (int s = 0; s < 10; ++s) {
    const unsigned char hour = static_cast<unsigned char>((s + 1) / 10 << 4 | (s + 1) % 10);  // BCD
    port_.archive[384 * s] = Tem106Record(hour, 0x25, 0x06, 0x26);
  }
  ChcdTEM106& d = Connected();
  const long h = 3600, one = kT - 9 * h;  // 01:00
  const auto walk = [&](JSONRPCParameterType type, long from, long to) {
    port_.requests.clear();
    std::list<OneParameterFromHCD> out;
    EXPECT_EQ(d.get_arch_values(type, from, to, &out), 0);
    std::vector<long> t;
    for (const auto& p : out)
      if (p.param == JP_T1 && p.system == 0) t.push_back((p.time - one) / h + 1);  // the record's hour
    return t;
  };
  // The first walk goes round the ring.
  EXPECT_EQ(walk(JPT_HOURLY_ARCH, kT - h, kT), (std::vector<long>{9, 10}));
  EXPECT_EQ(StampReads().size(), 863u);
  EXPECT_EQ(d.ResumeHourly(), 384 * 9);
  // On from the kept position: its stamp alone, nothing new.
  EXPECT_EQ(walk(JPT_HOURLY_ARCH, kT + h, kT + h), std::vector<long>{});
  EXPECT_EQ(StampReads(), (std::vector<uint32_t>{384 * 9}));
  // Asked again from 07:00: back from the kept position to 06:00, then 07:00 to 10:00.
  EXPECT_EQ(walk(JPT_HOURLY_ARCH, kT - 3 * h, kT), (std::vector<long>{7, 8, 9, 10}));
  EXPECT_EQ(StampReads(), (std::vector<uint32_t>{384 * 9, 384 * 8, 384 * 7, 384 * 6, 384 * 5, 384 * 6, 384 * 7,
                                                 384 * 8, 384 * 8, 384 * 9, 384 * 9}));
  // Asked from 09:00, the kept position's record (10:00) is later: back to 08:00 only.
  EXPECT_EQ(walk(JPT_HOURLY_ARCH, kT - h, kT), (std::vector<long>{9, 10}));
  EXPECT_EQ(StampReads(), (std::vector<uint32_t>{384 * 9, 384 * 8, 384 * 7, 384 * 8, 384 * 9}));
  // The meter writes 11:00 and 12:00 and moves its pointer on; the walk from 11:00 goes on
  // from the kept position.
  port_.archive[384 * 10] = Tem106Record(0x11, 0x25, 0x06, 0x26);
  port_.archive[384 * 11] = Tem106Record(0x12, 0x25, 0x06, 0x26);
  Pointers(0x200000 + 384 * 12, 0x200000 + 0x51000 + 384 * 5);
  d.get_all_curtime_cur_integ_values();
  EXPECT_EQ(walk(JPT_HOURLY_ARCH, kT + h, kT + 2 * h), (std::vector<long>{11, 12}));
  EXPECT_EQ(StampReads(), (std::vector<uint32_t>{384 * 9, 384 * 10, 384 * 11}));
  // Asked from before every record the ring holds: back to the write pointer, then every
  // record once.
  std::vector<long> all;
  for (long r = 1; r <= 12; ++r) all.push_back(r);
  EXPECT_EQ(walk(JPT_HOURLY_ARCH, one - 5 * h, kT + 2 * h), all);
  // (the ring once round, then at most two stamps in each of the walk's 17 windows).
  EXPECT_LE(StampReads().size(), 863u + 2 * 17);
  // A stamp that cannot be read while stepping back ends the walk before anything, and the
  // position stays.
  port_.spoil = [](const TemBytes& q) { return q[3] == 0x0F && q[4] == 0x03 && q[10] == ((384 * 10 + 373) & 0xFF); };
  EXPECT_EQ(walk(JPT_HOURLY_ARCH, kT, kT + 2 * h), std::vector<long>{});
  EXPECT_EQ(d.ResumeHourly(), 384 * 11);
  port_.spoil = nullptr;
  EXPECT_EQ(walk(JPT_HOURLY_ARCH, kT, kT + 2 * h), (std::vector<long>{10, 11, 12}));
}

TEST_F(TEM106, HourlyRecordValues) {
  port_.archive[384 * 11] = Tem106Record(0x10, 0x25, 0x06, 0x26);
  ChcdTEM106& d = Connected();
  std::list<OneParameterFromHCD> out;
  d.get_arch_values(JPT_HOURLY_ARCH, kT, kT, &out);
  EXPECT_EQ(Rows(out), (std::vector<std::string>{
                           "17/3/0=8.602749 GCal", "18/3/0=34293.552500 h", "26/3/0=0.500000 h", "27/3/0=2.000000 h",
                           "28/3/0=1.000000 h", "29/3/0=0.250000 h", "19/3/0=0.000000 m3", "22/3/0=0.000000 t",
                           "20/3/0=50.250000 m3", "23/3/0=0.000000 t", "6/4/0=55.500000 grad C",
                           "7/4/0=5.250000 grad C", "9/4/0=6.118298 at", "10/4/0=0.000000 at", "15/4/0=33",
                           "14/4/0=524298"}));
  for (const auto& p : out) EXPECT_EQ(p.time, kT);
}

TEST_F(TEM106, ImpossibleAndDailyStamps) {
  port_.archive[384 * 11] = Tem106Record(0x24, 0x25, 0x06, 0x26);  // hour 24: passed for good
  port_.archive[384 * 12] = Tem106Record(0x10, 0x25, 0x06, 0x26);
  ChcdTEM106& d = Connected();
  std::list<OneParameterFromHCD> out;
  d.get_arch_values(JPT_HOURLY_ARCH, kT, kT, &out);
  EXPECT_EQ(out.front().time, kT);
  // Daily: the hour byte is not looked at; no EG.
  const uint32_t day0 = 0x51000;
  port_.archive[day0 + 384 * 6] = Tem106Record(0x13, 0x15, 0x06, 0x24);
  out.clear();
  const long june15 = 1718409600L;  // 2024-06-15
  d.get_arch_values(JPT_DAILY_ARCH, june15, june15, &out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().time, june15);
  EXPECT_EQ(out.front().type, JPT_DAILY_INTEGRAL_ARCH);
  for (const auto& p : out) EXPECT_NE(p.param, JP_EG);
}

TEST_F(TEM106, NoSystemsWalkAndReadButAppendNothing) {
  port_.memory[0] = 0;
  port_.archive[384 * 11] = Tem106Record(0x10, 0x25, 0x06, 0x26);
  ChcdTEM106& d = Connected();
  std::list<OneParameterFromHCD> out;
  d.get_arch_values(JPT_HOURLY_ARCH, kT, kT, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(port_.Of(0x0F03).size(), (863u) + 6);  // every stamp, and the record's six pieces
}

TEST_F(TEM106, FailedReadsAndALostLineLeaveTheRecordForTheNextWalk) {
  port_.archive[384 * 11] = Tem106Record(0x10, 0x25, 0x06, 0x26);
  port_.archive[384 * 12] = Tem106Record(0x10, 0x25, 0x06, 0x26);
  ChcdTEM106& d = Connected();
  // Record 11's stamp stays wrong: the walk ends before it.
  port_.spoil = [](const TemBytes& q) { return q[3] == 0x0F && q[4] == 0x03 && q[10] == ((384 * 11 + 373) & 0xFF); };
  std::list<OneParameterFromHCD> out;
  d.get_arch_values(JPT_HOURLY_ARCH, kT, kT, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.ResumeHourly(), 384 * 10);
  // The line goes silent in record 11's read: the position stays.
  port_.spoil = nullptr;
  port_.silent = [](const TemBytes& q) { return q[3] == 0x0F && q[4] == 0x03 && q[6] == 64; };
  EXPECT_THROW(d.get_arch_values(JPT_HOURLY_ARCH, kT, kT, &out), CDisconnectException);
  EXPECT_EQ(d.ResumeHourly(), 384 * 10);
  port_.silent = nullptr;
  out.clear();
  d.get_arch_values(JPT_HOURLY_ARCH, kT, kT, &out);
  EXPECT_EQ(out.size(), 2u * 16);
  EXPECT_EQ(d.ResumeHourly(), 384 * 9);  // round the ring: nothing newer than the window
}

TEST_F(TEM106, PreviousRecordReaders) {
  port_.archive[384 * 10] = Tem106Record(0x10, 0x25, 0x06, 0x26);
  ChcdTEM106& d = Connected();
  EXPECT_TRUE(d.get_all_hourly_values().empty());
  Pointers(0x200000 + 384 * 11, 0x200000 + 0x51000 + 384 * 5);
  d.get_all_curtime_cur_integ_values();
  EXPECT_EQ(d.get_all_hourly_values().size(), 16u);
  EXPECT_TRUE(d.get_all_daily_values().empty());
  EXPECT_TRUE(d.get_all_monthly_values().empty());
}

// ------------------------------------------------------------------ against metersim

struct Tem106Driver : ChcdTEM106 {
  Tem106Driver() : ChcdTEM106("tem-106") {}
};

// Numbers keep their low 8 bits (300 is meter 44); texts are configuration errors, never
// address 0.
TEST(TEM106Address, SerialThatIsNoNumberIsAConfigurationError) {
  TemImagePort port;
  ExpectSerialAddresses<ChcdTEM106>(
      {{nullptr, 1}, {"5", 5}, {"300", 44}, {"0", 0}, {"4294967296", -1}},
      [] { return new ChcdTEM106("tem-106"); }, [&](ChcdTEM106& d) { d.SaveConnector(&port); },
      [](const ChcdTEM106& d) { return d.Address(); });
}

TEST(TEM106Meter, PollAndArchivesAgainstTheSimulatedMeter) {
  EskoRig<Tem106Driver> rig("tem-106", {}, 5);
  rig.driver_.init();
  const time_t t = rig.MeterTime();
  EXPECT_EQ(rig.driver_.Ident(), "TEM-106");
  const auto current = rig.driver_.get_all_curtime_cur_integ_values();
  EXPECT_EQ(ValueOf(current, JP_Q2, JPT_CURRENT, 0), Fixed(metersim::Tem106Meter::Flow(2, t).volumeFlow));
  EXPECT_EQ(ValueOf(current, JP_T2, JPT_CURRENT, 0), Fixed(metersim::Tem106Meter::Temperature(6, t)));
  EXPECT_EQ(ValueOf(current, JP_SC, JPT_SYSTEM, 1), "0");
  const auto system = rig.driver_.get_all_system_values();
  EXPECT_EQ(ValueOf(system, JP_SerialNumber, JPT_SYSTEM, 0), "1060005");
  EXPECT_EQ(ValueOf(system, JP_DN1, JPT_LIMIT, 1), "60");
  // The simulated meter keeps 48 hours; 09:00 to 10:00 meets the records of 09:00 and
  // 10:00, and no later one.
  const long nine = t - 3 * 3600 - 930;
  std::list<OneParameterFromHCD> out;
  rig.driver_.get_arch_values(JPT_HOURLY_ARCH, nine, nine + 3600, &out);
  std::vector<long> times;
  for (const auto& p : out)
    if (p.param == JP_T1 && p.system == 0) times.push_back(p.time);
  EXPECT_EQ(times, (std::vector<long>{nine, nine + 3600}));
  // Asked again (a file failed to take them): the same records.
  out.clear();
  rig.driver_.get_arch_values(JPT_HOURLY_ARCH, nine, nine + 3600, &out);
  times.clear();
  for (const auto& p : out)
    if (p.param == JP_T1 && p.system == 0) times.push_back(p.time);
  EXPECT_EQ(times, (std::vector<long>{nine, nine + 3600}));
  EXPECT_EQ(ValueOf(out, JP_ER, JPT_HOURLY_ARCH, 0), "524298");
}

}  // namespace
