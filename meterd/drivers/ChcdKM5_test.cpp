// The KM-5 driver: its tables, and whole reads against metersim's KM-5 on a
// pseudo-terminal (meter clock 2026-06-25 12:15:30 unless a test moves it, TZ=UTC).
#include "meterd/drivers/ChcdKM5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "meterd/testing/test_esko.h"
#include "standins/metersim/km5.h"

namespace {

using meterd_km5::ChcdKM5;

// Silent requests cost 15 port time-outs each: the tests that have them shorten the port's.
struct KM5Rig : EskoRig<ChcdKM5> {
  explicit KM5Rig(int model = 2, const char* version = "1.59", std::map<std::string, std::string> settings = {},
                  std::vector<std::string> faults = {}, int portTimeoutMs = 1000)
      : EskoRig<ChcdKM5>("km-5", faults, 5, 0, portTimeoutMs) {
    Meter().SetModel(model);
    Meter().SetVersion(version);
    settings.emplace("serial", "5");
    driver_.save_init_params(settings);
  }
  metersim::Km5Meter& Meter() { return MeterAs<metersim::Km5Meter>(); }
  void SetMeterClock(const char* utc) { clock_ = metersim::Clock(metersim::Clock::Mode::Fixed, ParseUtc(utc)); }
};

// The parameters of a list from position `from` on, as "param/kind".
std::vector<std::string> Params(const std::list<OneParameterFromHCD>& v, size_t from = 0) {
  std::vector<std::string> out;
  size_t i = 0;
  for (const auto& p : v)
    if (i++ >= from) out.push_back(std::to_string(p.param) + "/" + std::to_string(p.type));
  return out;
}

TEST(KM5Tables, ModelsAndParameterMap) {
  using meterd_km5::models;
  auto present = [](int model, const char* name) {
    for (const auto& d : models[model - 1].params)
      if (std::string(d.name) == name) return d.present;
    return false;
  };
  EXPECT_FALSE(present(6, "IV1"));
  EXPECT_FALSE(present(6, "IV2"));
  EXPECT_TRUE(present(1, "IV1"));
  EXPECT_FALSE(present(1, "IV2"));
  EXPECT_TRUE(present(3, "IV3"));
  EXPECT_TRUE(present(3, "P3") && present(4, "P3") && !present(7, "P3"));
  EXPECT_TRUE(present(5, "T3") && present(7, "T3") && !present(6, "T3"));
  for (int m = 1; m <= 7; ++m) {
    EXPECT_EQ(models[m - 1].model, m);
    EXPECT_FALSE(present(m, "ta") || present(m, "Vi")) << m;
    for (int i = 0; i < 14; ++i) EXPECT_EQ(models[m - 1].params[i].index, i + 1);
  }
  const auto& map = meterd_km5::km5_json_parameter_map;
  EXPECT_EQ(map.size(), 14u);
  EXPECT_EQ(map.at("IV2"), JP_IQ2);
  EXPECT_EQ(map.at("IV3"), JP_IQ3);
  EXPECT_EQ(map.at("IQ"), JP_IE1);
  EXPECT_EQ(map.at("IT"), JP_IT1);
  EXPECT_EQ(map.count("iq"), 0u);
}

TEST(KM5Tables, Conversions) {
  const struct {
    const char* text;
    int hundredths;
  } versions[] = {{"1.50 ", 150}, {"1.59 ", 159}, {"2.1  ", 210}, {"2.10 ", 210}, {"2.2  ", 220}, {"10.05", 1005},
                  {"3    ", 300}, {"     ", -1},  {"v2.1 ", -1}};
  for (const auto& v : versions) EXPECT_EQ(meterd_km5::VersionHundredths(v.text, 5), v.hundredths) << v.text;
  EXPECT_EQ(meterd_km5::BinDecToInt(0x59), 59);
  EXPECT_EQ(meterd_km5::BinDecToInt(0x1A), 1);
  EXPECT_EQ(meterd_km5::bcd2bin(0x23), 23);
  unsigned char out[4] = {};
  meterd_km5::IntToBinDec(out, 1234, 2);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(meterd_km5::ToStringFloat(12.5f), "12.500000");
}

// The status of system 0 of a KM5-2 at address 1 as the meter's documentation frames it:
// the request, the status answer and the four EEPROM cells, and the records they give.
TEST(KM5Pinned, StatusAndLimits) {
  typedef ResponderPort::Bytes B;
  const std::map<B, B> meter = {
      {{0x01, 0x00, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x09},
       {0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x09, 0x01, 0x00, 0x02, 0x00, 0x03, 0x15}},
      {{0x01, 0x00, 0x00, 0x00, 0x0E, 0x46, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x4D, 0x59},
       {0x01, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0xA0, 0x41, 0xEE, 0xF0}},  // 70: 20.0
      {{0x01, 0x00, 0x00, 0x00, 0x0E, 0x44, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x4F, 0x57},
       {0x01, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0xA0, 0x40, 0xEF, 0xEF}},  // 68: 5.0 %
      {{0x01, 0x00, 0x00, 0x00, 0x0E, 0x4B, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x5E},
       {0x01, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x90, 0x41, 0xDE, 0xE0}},  // 75: 18.0
      {{0x01, 0x00, 0x00, 0x00, 0x0E, 0x49, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x42, 0x5C},
       {0x01, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x20, 0x41, 0x6E, 0x70}},  // 73: 10.0 %
  };
  FamilyRoot root;
  FakeLinkClock clock;
  ResponderPort port(
      [&](const B& frame) {
        auto it = meter.find(frame);
        return it == meter.end() ? B() : it->second;
      },
      &clock);
  ChcdKM5 d;
  d.SaveConnector(&port);
  d.LowLevelConnector()->SetClock(&clock);
  d.SetClock([] { return 1782389730L; });
  std::list<OneParameterFromHCD> out;
  ASSERT_TRUE(d.getStatus(out, 0));
  EXPECT_EQ(port.writes.size(), 5u);  // every frame known: no attempt repeated
  const std::vector<std::string> expected = {"51/9/20.000000", "52/9/18.000000", "53/9/1.000000", "54/9/1.800000",
                                             "47/7/1",         "55/7/1",         "15/0/562954399383560",
                                             "14/0/" + std::to_string(0x80008 | 0x2 | 0x100000)};
  std::vector<std::string> got;
  for (const auto& p : out) {
    got.push_back(std::to_string(p.param) + "/" + std::to_string(p.type) + "/" + p.value);
    EXPECT_EQ(p.time, 1782389730L);
  }
  EXPECT_EQ(got, expected);
}

TEST(KM5Identify, AddressFromTheSerialSetting) {
  const struct {
    const char* serial;  // nullptr: none
    unsigned address;
  } cases[] = {{nullptr, 1}, {"0012", 12}, {"99999999", 99999999}};
  FamilyRoot root;
  for (const auto& c : cases) {
    FakeLinkClock clock;
    ResponderPort port([](const ResponderPort::Bytes&) { return ResponderPort::Bytes(); }, &clock);
    ChcdKM5 d;
    std::map<std::string, std::string> settings;
    if (c.serial) settings["serial"] = c.serial;
    d.save_init_params(settings);
    d.SaveConnector(&port);
    d.LowLevelConnector()->SetClock(&clock);
    EXPECT_THROW(d.init(), CDisconnectException);  // silent: not connected
    EXPECT_EQ(d.NetAddress(), c.address) << (c.serial ? c.serial : "none");
    EXPECT_EQ(port.writes.size(), 15u);
  }
}

// The address goes out as eight decimal digits: a longer number, a sign or a text is a
// configuration error (the driver is not polled), never address 0.
TEST(KM5Identify, SerialThatIsNoAddressIsAConfigurationError) {
  ResponderPort port([](const ResponderPort::Bytes&) { return ResponderPort::Bytes(); });
  ExpectSerialAddresses<ChcdKM5>(
      {{nullptr, 1}, {"0", 0}, {"300", 300}, {"99999999", 99999999}, {"123456789", -1}, {"-7", -1}},
      [] { return new ChcdKM5; }, [&](ChcdKM5& d) { d.SaveConnector(&port); },
      [](const ChcdKM5& d) { return d.NetAddress(); });
}

TEST(KM5Identify, ModelsVersionsAndSystemTypes) {
  {
    KM5Rig rig(2, "1.59");
    rig.driver_.init();
    EXPECT_EQ(rig.driver_.ModelName(), "KM5-2");
    EXPECT_EQ(rig.driver_.SystemCount(), 1);
    EXPECT_FLOAT_EQ(rig.driver_.Version(), 1.59f);
  }
  {
    KM5Rig rig(7, "2.1", {{"systems", "gvs;ot;"}});
    rig.driver_.init();
    EXPECT_EQ(rig.driver_.ModelName(), "KM5-6и");
    EXPECT_EQ(rig.driver_.Model(), 7);
    EXPECT_EQ(rig.driver_.SystemCount(), 3);
    EXPECT_EQ(rig.driver_.VersionCode(), 210);
    EXPECT_EQ(rig.driver_.SystemType(0), "gvs");
    EXPECT_EQ(rig.driver_.SystemType(1), "ot");
    EXPECT_EQ(rig.driver_.SystemType(2), "");
  }
}

TEST(KM5Identify, HourBorderInVirtualTime) {
  KM5Rig rig;
  long now = 1000000;
  rig.driver_.SetClock([&] { return now; });
  rig.driver_.init();
  rig.SetMeterClock("2026-06-25T10:57:00");
  uint64_t mark = rig.Requests();
  EXPECT_FALSE(rig.driver_.itsTime());
  EXPECT_EQ(rig.Requests() - mark, 1u);  // the one clock read
  // For 300 s every gated operation returns at once without traffic.
  rig.SetMeterClock("2026-06-25T11:30:00");
  for (long dt : {0L, 120L, 299L}) {
    now = 1000000 + dt;
    mark = rig.Requests();
    EXPECT_TRUE(rig.driver_.get_all_curtime_cur_integ_values().empty());
    EXPECT_TRUE(rig.driver_.get_all_system_values().empty());
    std::list<OneParameterFromHCD> out;
    EXPECT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, 0, 0, &out), 0);
    EXPECT_EQ(rig.Requests(), mark) << dt;
  }
  EXPECT_NE(rig.root_.log().find("KM5::checkStatusAndInit(): Its time of hour border!"), std::string::npos);
  now = 1000300;
  EXPECT_TRUE(rig.driver_.itsTime());
  // 11:00:30 starts a hold-off; 11:01:00 does not.
  rig.SetMeterClock("2026-06-25T11:00:30");
  now = 2000000;
  EXPECT_FALSE(rig.driver_.itsTime());
  rig.SetMeterClock("2026-06-25T11:01:00");
  now = 2000300;
  EXPECT_TRUE(rig.driver_.itsTime());
}

TEST(KM5Identify, TheCyclesClockReadKeepsToTheHourBorder) {
  KM5Rig rig;
  long now = 1000000;
  rig.driver_.SetClock([&] { return now; });
  rig.driver_.init();
  Timestamps t;
  // Outside the border: one clock read, no hold-off.
  rig.SetMeterClock("2026-06-25T10:56:59");
  uint64_t mark = rig.Requests();
  EXPECT_TRUE(rig.driver_.GetTimestamps(&t));
  EXPECT_EQ(rig.Requests() - mark, 1u);
  EXPECT_TRUE(rig.driver_.itsTime());
  // A read in minute 57 is the one that sees the border: the gate then stays shut, and
  // the next reads of the cycle stay off the line for the 300 s.
  rig.SetMeterClock("2026-06-25T10:57:00");
  mark = rig.Requests();
  EXPECT_TRUE(rig.driver_.GetTimestamps(&t));
  EXPECT_EQ(t.m_meterTime, 1782385020L);
  for (long dt : {0L, 150L, 299L}) {
    now = 1000000 + dt;
    EXPECT_FALSE(rig.driver_.GetTimestamps(&t)) << dt;
    EXPECT_FALSE(rig.driver_.itsTime()) << dt;
  }
  EXPECT_EQ(rig.Requests() - mark, 1u);  // the one read at 10:57:00
  now = 1000300;
  rig.SetMeterClock("2026-06-25T11:02:00");
  mark = rig.Requests();
  EXPECT_TRUE(rig.driver_.GetTimestamps(&t));
  EXPECT_EQ(rig.Requests() - mark, 1u);
}

// A board clock set back during the hold-off by less than the time since it began leaves
// the rest of it; set back past its start (by days) ends it.
TEST(KM5Identify, ABoardClockSetBackEndsTheHoldOff) {
  KM5Rig rig;
  long now = 1000000;
  rig.driver_.SetClock([&] { return now; });
  rig.driver_.init();
  rig.SetMeterClock("2026-06-25T10:57:00");
  EXPECT_FALSE(rig.driver_.itsTime());
  rig.SetMeterClock("2026-06-25T11:30:00");
  now = 1000200;
  EXPECT_FALSE(rig.driver_.itsTime());
  now = 1000100;
  const uint64_t mark = rig.Requests();
  EXPECT_FALSE(rig.driver_.itsTime()) << "set back by less than the time since it began";
  EXPECT_EQ(rig.Requests(), mark);
  now = 1000000 - 3 * 86400;
  EXPECT_TRUE(rig.driver_.itsTime()) << "set back by days";
  EXPECT_EQ(rig.Requests() - mark, 1u);  // the clock read
}

TEST(KM5Identify, AMeterLostInTheGateIsReportedAsDisconnected) {
  KM5Rig rig(2, "1.59", {}, {"silence:cmd=0:count=0"}, 100);
  EXPECT_THROW(rig.driver_.init(), CDisconnectException);
  // The clock still answers, so the gate tries to identify again and throws again.
  EXPECT_THROW(rig.driver_.get_all_system_values(), CDisconnectException);
}

TEST(KM5Status, ErrorWordModeLimitsAndEg) {
  KM5Rig rig(7, "1.59");
  rig.driver_.init();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_system_values();
  // Per system: 4 limits, SC, TSMode, EG, ER, then the clock, model and firmware.
  EXPECT_EQ(Params(v, 0).size(), 3u * 11);
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 0), std::to_string(0x80008 | 0x2 | 0x100000));
  EXPECT_EQ(ValueOf(v, JP_SC, JPT_SYSTEM, 0), "1");
  EXPECT_EQ(ValueOf(v, JP_TSMode, JPT_SYSTEM, 0), "1");
  EXPECT_EQ(ValueOf(v, JP_EG, JPT_CURRENT, 0), std::to_string(0x08ULL | 0x09ULL << 24 | 0x01ULL << 32 | 0x02ULL << 48));
  EXPECT_EQ(ValueOf(v, JP_TSMode, JPT_SYSTEM, 1), "4");  // mode 7
  EXPECT_EQ(ValueOf(v, JP_SC, JPT_SYSTEM, 1), "0");
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 1), std::to_string(0x4000));
  // KM5-6i system 1: cells 116 (22.0) and 110 (7 %).
  EXPECT_EQ(ValueOf(v, JP_M1max, JPT_LIMIT, 1), "22.000000");
  EXPECT_EQ(ValueOf(v, JP_M1min, JPT_LIMIT, 1), "1.540000");
  EXPECT_EQ(ValueOf(v, JP_MeterModel, JPT_SYSTEM, 2), "KM5-6и");
  EXPECT_EQ(ValueOf(v, JP_Firmware, JPT_SYSTEM, 0), "1.59");
  EXPECT_EQ(ValueOf(v, JP_MDateTime, JPT_SYSTEM, 0), std::to_string(rig.MeterTime()));
  EXPECT_NE(rig.root_.log().find("KM5::read_eeprom() for subsystem 2 / 3: M1max = 22.000000"), std::string::npos);
}

TEST(KM5Status, PiecesWrongCommandAndBadXorCostAnAttemptEach) {
  // One port read takes what has come: the first 4 bytes of an answer in pieces are
  // refused, and the rest is flushed before the next attempt.
  KM5Rig rig(2, "1.59", {}, {"pieces:cmd=8:ms=50", "command:cmd=14", "xor:cmd=14:from=2"});
  rig.driver_.init();
  std::list<OneParameterFromHCD> v;
  const uint64_t before = rig.Requests();
  ASSERT_TRUE(rig.driver_.getStatus(v, 0));
  // Status at least twice (the pieces may spoil more attempts as they trickle in), the
  // first cell three times.
  EXPECT_GE(rig.Requests() - before, 2u + 4 + 2);
  EXPECT_EQ(ValueOf(v, JP_M1max, JPT_LIMIT, 0), "20.000000");
  EXPECT_EQ(ValueOf(v, JP_ER, JPT_CURRENT, 0), std::to_string(0x80008 | 0x2 | 0x100000));
}

TEST(KM5Status, OtherModelsReadTheirOwnCells) {
  KM5Rig rig(2, "1.59", {}, {"silence:cmd=14:from=4:count=0"}, 100);
  rig.driver_.init();
  std::list<OneParameterFromHCD> v;
  ASSERT_TRUE(rig.driver_.getStatus(v, 0));
  EXPECT_EQ(ValueOf(v, JP_M1max, JPT_LIMIT, 0), "20.000000");
  EXPECT_EQ(ValueOf(v, JP_M1min, JPT_LIMIT, 0), "1.000000");
  EXPECT_EQ(ValueOf(v, JP_M2max, JPT_LIMIT, 0), "18.000000");
  EXPECT_EQ(ValueOf(v, JP_M2min, JPT_LIMIT, 0), "0.000000");  // its percentage was not read
  EXPECT_NE(rig.root_.log().find("KM5::read_eeprom()  for subsystem 1 / 1 : failure"), std::string::npos);
}

// The current-value walk by model, version and system type: the parameters after the
// eight status records, in order.
TEST(KM5Current, VersionAndModelMatrix) {
  const std::vector<std::string> base = {"45/7", "17/1", "22/1", "23/1", "18/1", "0/0"};
  const struct {
    int model;
    const char* version;
    const char* systems;
    std::vector<std::string> walk;
  } cases[] = {
      {2, "1.50", "", {"45/7", "17/1", "22/1", "23/1", "18/1", "0/0", "3/0"}},
      {2, "1.59", "", {"45/7", "17/1", "22/1", "23/1", "18/1", "0/0", "3/0", "9/0", "10/0", "6/0", "7/0", "3/0",
                       "1/0", "4/0", "3/0", "4/0", "6/0", "7/0", "8/0", "9/0", "10/0"}},
      {2, "2.1", "", {"45/7", "17/1", "22/1", "23/1", "18/1", "0/0", "3/0", "9/0", "10/0", "6/0", "7/0", "3/0",
                      "1/0", "4/0", "3/0", "4/0", "6/0", "7/0", "8/0", "9/0", "10/0", "22/1", "23/1", "19/1", "20/1",
                      "17/1"}},
      {6, "2.2", "", {"45/7", "17/1", "22/1", "23/1", "18/1", "0/0", "3/0", "9/0", "10/0", "6/0", "7/0", "3/0",
                      "1/0", "4/0", "3/0", "4/0", "6/0", "7/0", "8/0", "9/0", "10/0", "22/1", "23/1", "17/1"}},
      {3, "2.2", "", {"45/7", "17/1", "22/1", "23/1", "18/1", "0/0", "3/0", "9/0", "10/0", "6/0", "7/0", "3/0",
                      "1/0", "4/0", "3/0", "4/0", "6/0", "7/0", "8/0", "9/0", "10/0", "22/1", "24/1", "19/1", "20/1",
                      "17/1"}},
      {1, "1.59", "gvs1", {"45/7", "17/1", "22/1", "23/1", "18/1", "0/0", "3/0", "9/0", "11/0", "6/0", "8/0", "3/0",
                           "1/0", "4/0", "3/0", "4/0", "6/0", "8/0", "7/0", "9/0", "11/0"}},
      {1, "1.59", "gv", {"45/7", "17/1", "22/1", "23/1", "18/1", "0/0", "3/0", "9/0", "10/0", "6/0", "7/0", "3/0",
                         "1/0", "4/0", "3/0", "4/0", "6/0", "7/0", "8/0", "9/0", "10/0"}},
  };
  for (const auto& c : cases) {
    KM5Rig rig(c.model, c.version, {{"systems", std::string(c.systems) + ";"}});
    rig.driver_.init();
    const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
    EXPECT_EQ(Params(v, 8), c.walk) << c.model << " " << c.version << " " << c.systems;
  }
}

TEST(KM5Current, ValuesComeFromTheirOffsets) {
  KM5Rig rig(2, "2.2");
  rig.driver_.init();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  const time_t t = rig.MeterTime();
  using metersim::Km5Meter;
  EXPECT_EQ(ValueOf(v, JP_IE1, JPT_INTEGRAL, 0), meterd_km5::ToStringFloat(Km5Meter::PageValue(0, 1, 0, t)));
  EXPECT_EQ(ValueOf(v, JP_Q1, JPT_CURRENT, 0), meterd_km5::ToStringFloat(Km5Meter::PageValue(0, 5, 0, t)));
  EXPECT_EQ(ValueOf(v, JP_M1, JPT_CURRENT, 0), meterd_km5::ToStringFloat(Km5Meter::PageValue(0, 5, 1, t)));
  EXPECT_EQ(ValueOf(v, JP_MDateTime, JPT_SYSTEM, 0), std::to_string(t));
  std::vector<std::string> t3, iq2;
  for (const auto& p : v) {
    if (p.param == JP_T3) t3.push_back(p.value);
    if (p.param == JP_IQ2) iq2.push_back(p.value);
  }
  EXPECT_EQ(t3, std::vector<std::string>{meterd_km5::ToStringFloat(Km5Meter::MeasuredValue(0, 5, t))});
  EXPECT_EQ(iq2, std::vector<std::string>{meterd_km5::ToStringFloat(Km5Meter::FlowValue(0, 6, t))});
}

TEST(KM5Current, FailedCommandsLeaveTheStatus) {
  // Every command of the walk fails (the gate's clock read, the first command 44, answers).
  KM5Rig rig(2, "2.2", {}, {"silence:cmd=44:from=2:count=0", "silence:cmd=123:count=0", "silence:cmd=95:count=0"},
             50);
  rig.driver_.init();
  const std::list<OneParameterFromHCD> v = rig.driver_.get_all_curtime_cur_integ_values();
  EXPECT_EQ(v.size(), 8u);
}

// ------------------------------------------------------------------ archives

TEST(KM5Archive, HourlyRecordsErrorsAndTheWrappedRing) {
  KM5Rig rig(2, "1.59");
  rig.driver_.init();
  const long midnight = local_midnight(rig.MeterTime());
  const long from = midnight + 5 * kHour, to = midnight + 11 * kHour;  // the meter keeps 07:00 .. 12:00 (48 h)
  std::list<OneParameterFromHCD> out;
  ASSERT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, from, to, &out), 1);
  std::vector<long> stamps;
  for (const auto& p : out)
    if (p.param == JP_T1) stamps.push_back(p.time);
  // The hours from `from` to `to`, the last one too (its record is dated 12:00).
  std::vector<long> expected;
  for (long s = from; s <= to; s += kHour) expected.push_back(s);
  EXPECT_EQ(stamps, expected);
  for (const auto& p : out) {
    if (p.param == JP_T1 && p.time == from) {
      EXPECT_EQ(p.type, JPT_HOURLY_ARCH);
      EXPECT_EQ(p.value, meterd_km5::ToStringFloat(metersim::Km5Meter::RecordValue(0, 5, from + kHour)));
    }
    if (p.param == JP_IQ2) {
      EXPECT_EQ(p.type, JPT_HOURLY_INTEGRAL_ARCH);
    }
    EXPECT_NE(p.param, JP_T3);  // model 2 has none
  }
  // Errors at their own time, up to the end of the hour `to`; code bit 7 decides the quality.
  std::vector<std::string> eg;
  for (const auto& p : out)
    if (p.param == JP_EG) eg.push_back(std::to_string(p.time - midnight) + ":" + p.value + "/" + std::to_string(p.quality));
  std::vector<std::string> want;
  for (const auto& e : rig.Meter().Records(metersim::Km5Meter::kErrors, 0))
    if (e.time > from && e.time <= to + kHour)
      want.push_back(std::to_string(e.time - midnight) + ":" + meterd_km5::ToStringFloat(e.code & 0x7F) + "/" +
                     ((e.code & 0x80) ? "192" : "0"));
  EXPECT_EQ(eg, want);
  EXPECT_FALSE(want.empty());
}

// Records read from the meter that lie past the clock it showed in the same pass (here the
// records of 09:00 .. 10:00 against a clock of 08:30) reach no file and no resume point.
TEST(KM5Archive, RecordsPastTheMetersClockAreLeftOut) {
  KM5Rig rig(2, "1.59");
  rig.driver_.init();
  const long midnight = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  ASSERT_EQ(rig.driver_.get_arch_values(JPT_HOURLY_ARCH, midnight + 5 * kHour, midnight + 11 * kHour, &out), 1);
  const long clock = midnight + 8 * kHour + 1800;
  rig.rpc_->SetMeterClock(clock, 0);  // no board clock: the meter's alone bounds
  rig.rpc_->SendArchParameters_tofile(out, JPT_HOURLY_ARCH, false);
  std::vector<long> stamps;
  std::istringstream in(read_file(rig.root_.path("/mnt/storage/m/1/tc_archives/A20")));
  for (std::string line; std::getline(in, line);) stamps.push_back(std::stol(line));
  // T1 of 05:00 .. 09:00 (09:00 lies within one hour of the clock); never past 09:30.
  EXPECT_EQ(stamps, (std::vector<long>{midnight + 5 * kHour, midnight + 6 * kHour, midnight + 7 * kHour,
                                       midnight + 8 * kHour, midnight + 9 * kHour}));
  EXPECT_EQ(rig.rpc_->GetMaxTimestampArch(JPT_HOURLY_ARCH), clock) << "never past the meter's clock";
  EXPECT_NE(rig.root_.log().find("past meter clock"), std::string::npos);
}

TEST(KM5Archive, DailyStampsAndSystemTypes) {
  // KM5-1 on a "gvs" system: the second channel is P3 and T3.
  KM5Rig rig(1, "1.59", {{"systems", "gvs;"}});
  rig.driver_.init();
  const long midnight = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  rig.driver_.get_arch_values(JPT_DAILY_ARCH, midnight - 3 * kDay, midnight - kDay, &out);
  std::vector<long> stamps;
  for (const auto& p : out)
    if (p.param == JP_T1) stamps.push_back(p.time);
  // Records end at midnight and are stamped with the day before; the record ending at
  // `from` is the day before it, and the one of the day `to` ends a day after `to`.
  EXPECT_EQ(stamps, (std::vector<long>{midnight - 3 * kDay, midnight - 2 * kDay, midnight - kDay}));
  EXPECT_EQ(ValueOf(out, JP_T3, JPT_DAILY_ARCH, 0), meterd_km5::ToStringFloat(metersim::Km5Meter::RecordValue(0, 6, midnight)));
  EXPECT_EQ(ValueOf(out, JP_P3, JPT_DAILY_ARCH, 0), meterd_km5::ToStringFloat(metersim::Km5Meter::RecordValue(0, 3, midnight)));
  EXPECT_EQ(ValueOf(out, JP_T2, JPT_DAILY_ARCH, 0), "?");
  EXPECT_EQ(ValueOf(out, JP_IQ1, JPT_DAILY_INTEGRAL_ARCH, 0), meterd_km5::ToStringFloat(metersim::Km5Meter::RecordValue(0, 11, midnight)));
  EXPECT_EQ(ValueOf(out, JP_IQ2, JPT_DAILY_INTEGRAL_ARCH, 0), "?");
}

TEST(KM5Archive, KM56iWithoutGvsHasNoT3) {
  KM5Rig rig(7, "2.2", {{"systems", "gvs;ot;ot;"}});
  rig.driver_.init();
  const long midnight = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  rig.driver_.get_arch_values(JPT_DAILY_ARCH, midnight - 2 * kDay, midnight - kDay, &out);
  EXPECT_NE(ValueOf(out, JP_T3, JPT_DAILY_ARCH, 0), "?");
  EXPECT_EQ(ValueOf(out, JP_T3, JPT_DAILY_ARCH, 1), "?");
  EXPECT_NE(ValueOf(out, JP_T2, JPT_DAILY_ARCH, 2), "?");
}

// Ring walks and the date lookup against a scripted meter: bounds (first, last, count)
// and records dated inside the window.
struct RingCase {
  int first, last, count;
  std::vector<int> read;
  int model;
};

TEST(KM5Archive, RingWalks) {
  const RingCase cases[] = {{10, 3, 12, {10, 11, 12, 0, 1, 2, 3}, 2},
                            {10, 3, 8, {}, 2},
                            {3, 10, 20, {3, 4, 5, 6, 7, 8, 9, 10}, 2},
                            {3, 5, 20, {3, 4, 5}, 8}};  // model 8: no values, the walk still runs
  for (const RingCase& c : cases) {
    KM5Rig rig(2, "1.59");
    rig.driver_.init();
    const long from = 1507213200;  // 2017-10-05 14:20:00
    std::vector<int> read;
    metersim::Bytes lookup;
    rig.Script([&](const metersim::Bytes& r, metersim::Bytes* a) {
      if (r[4] == 0 && c.model == 8) {
        metersim::Bytes d(8, 0);
        d[4] = 7;
        *a = metersim::km5::Reply(r, d);
        return true;
      }
      if (r[4] == 51 && r[5] == 1) {
        metersim::Bytes d(25, 0);
        d[1] = static_cast<uint8_t>(c.first), d[11] = static_cast<uint8_t>(c.last), d[21] = static_cast<uint8_t>(c.count);
        *a = metersim::km5::Reply(r, d);
        return true;
      }
      if (r[4] == 52 && r[5] == 1) {
        lookup.assign(r.begin() + 6, r.begin() + 10);
        metersim::Bytes d(3, 0);
        d[1] = static_cast<uint8_t>(c.first);
        *a = metersim::km5::Reply(r, d);
        return true;
      }
      if (r[4] == 65 && r[5] == 1) {
        read.push_back(r[6]);
        metersim::Bytes d(64, 0);  // 2017-10-06 00:00:00
        d[1] = 0x06, d[2] = 0x10, d[3] = 0x17;
        *a = metersim::km5::Reply(r, d);
        return true;
      }
      return false;
    });
    if (c.model == 8) rig.driver_.init();
    std::list<OneParameterFromHCD> out;
    EXPECT_EQ(rig.driver_.get_arch_values(JPT_DAILY_ARCH, from, from + 30 * kDay, &out), 1);
    EXPECT_EQ(read, c.read) << c.first << "-" << c.last << "/" << c.count;
    EXPECT_EQ(lookup, (metersim::Bytes{0x05, 0x10, 0x17, 0x14}));
    if (c.model == 8) {
      EXPECT_TRUE(out.empty());
    } else if (!c.read.empty()) {
      EXPECT_EQ(out.size(), c.read.size() * 10);  // model 2: ten values a record
      EXPECT_EQ(out.front().time, 1507161600);  // 2017-10-05 00:00
    }
  }
}

TEST(KM5Archive, RecordThatCannotBeReadEndsTheWalkAfterTwentyOneReads) {
  KM5Rig rig(2, "1.59");
  rig.driver_.init();
  int reads = 0;
  rig.Script([&](const metersim::Bytes& r, metersim::Bytes* a) {
    if (r[4] != 65) return false;
    ++reads;
    *a = metersim::km5::Reply(r, metersim::Bytes(2, 0));
    a->back() ^= 1;  // a bad sum, answered at once
    return true;
  });
  const long midnight = local_midnight(rig.MeterTime());
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(rig.driver_.get_archives(1, 0, midnight - 2 * kDay, midnight, &out), 0);
  EXPECT_EQ(reads, 21 * 15);
}

}  // namespace
