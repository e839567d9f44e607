// The ELTEKO TS555 driver: its four decoders on answers built here from the meter's
// layouts (qualities, code page, counts, and answers that end too early), and whole cycles
// against metersim's ELTEKO meter in this process, among them a silent one.
#include "meterd/drivers/ChcdElteko.h"

#include <gtest/gtest.h>

#include "meterd/testing/test_cycle_port.h"
#include "meterd/testing/test_family.h"
#include "standins/metersim/elteko-ts555.h"
#include "standins/metersim/sim_clock.h"

namespace {

typedef std::vector<unsigned char> Bytes;
typedef std::list<unsigned char> Answer;

// An answer: the length in its first two bytes, `head` bytes of anything, then `data`.
Answer Make(size_t head, const Bytes& data) {
  Bytes a(head, 0xAA);
  a.insert(a.end(), data.begin(), data.end());
  a[0] = static_cast<unsigned char>(a.size() & 0xFF);
  a[1] = static_cast<unsigned char>(a.size() >> 8);
  return Answer(a.begin(), a.end());
}

class EltekoDecoders : public ::testing::Test {
 protected:
  EltekoDecoders() {
    driver_.initTypeMap();
    driver_.initParameterMap();
  }
  // Templates: 1 with a float and an array property, 2 with one 32-bit property.
  Answer Templates() const {
    return Make(11, {2, 0, 1, 0, 10, 0, 'K', 0, 1, 2, 'n', 0, 1, 0, 4, 0, 2, 0, 0x02, 0x48,  //
                     2, 0, 20, 0, 'T', 0, 0, 1, 1, 0, 19, 0});
  }
  FamilyRoot root_;
  ChcdElteko driver_;
};

TEST_F(EltekoDecoders, TemplatesItemsAndCodePageNames) {
  Answer a = Templates();
  ASSERT_EQ(driver_.parseEltekoTemplate(&a, &driver_.Templates()), 1);
  ASSERT_EQ(driver_.Templates().size(), 2u);
  EXPECT_EQ(driver_.Templates()[1].stateName, std::list<std::string>{"n"});
  EXPECT_EQ(driver_.Templates()[1].properties[1].varType, 0x4802);

  // Item 7 of template 1, type 4, named "Tцо" (54 E6 AE): a float and an array of two
  // 2-byte entries. Item 8 of template 2, type 19, named "Tх" (54 E5): four bytes.
  Answer items = Make(11, {2, 0,                                                          //
                           1, 0, 7, 0, 0, 0, 0, 4, 0x54, 0xE6, 0xAE, 0, 0, 0, 0x80, 0x3F,  //
                           2, 0, 1, 0, 2, 0, 1, 2, 3, 4,                                  //
                           2, 0, 8, 0, 0, 0, 0, 19, 0x54, 0xE5, 0, 9, 9, 9, 9});
  ASSERT_EQ(driver_.parseEltekoItems(&items, &driver_.Items()), 1);
  EXPECT_EQ(driver_.Items()[7].nameItem, "Tцо");
  EXPECT_EQ(driver_.Items()[7].values.size(), 3u);  // the float and two array entries
  EXPECT_EQ(driver_.Items()[8].nameItem, "Tх");
  EXPECT_EQ(ChcdElteko::ToUtf8({0xF0, 0xF1, 0x41}), "ёЁA");  // as the meter's table has it

  // An item of a template the meter did not describe fails the step.
  Answer orphan = Make(11, {1, 0, 9, 0, 7, 0, 0, 0, 0, 4, 'x', 0, 0, 0, 0, 0});
  std::map<unsigned short, _ELTEKO_ITEM_INSTANCE> got;
  EXPECT_EQ(driver_.parseEltekoItems(&orphan, &got), 0);
  EXPECT_NE(root_.log().find("WARNING! WARNING! WARNING! ChcdELTEKO::parseEltekoItem eItem.idTempl = 9"),
            std::string::npos);
  // A scalar property of a type without a size fails it too.
  driver_.Templates()[3].properties = {{1, 99}};
  Answer unknown = Make(11, {1, 0, 3, 0, 7, 0, 0, 0, 0, 4, 'x', 0, 0, 0, 0, 0});
  EXPECT_EQ(driver_.parseEltekoItems(&unknown, &got), 0);
}

TEST_F(EltekoDecoders, DataOrderAndData) {
  Answer order = Make(11, {5, 0, 6, 0, 7, 0});  // length 17: three item numbers
  ASSERT_EQ(driver_.parseEltekoDataOrder(&order, &driver_.DataOrder()), 1);
  EXPECT_EQ(driver_.DataOrder(), (std::list<unsigned short>{5, 6, 7}));

  // Types 2, 19 and 4: 2 + 4 + 4 value bytes from byte 9, then the quality byte 0x05.
  driver_.Items()[5].typeItem = 2;
  driver_.Items()[6].typeItem = 19;
  driver_.Items()[7].typeItem = 4;
  Answer data = Make(9, {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0, 0, 0x48, 0x41, 0x05});
  std::list<_ELTEKO_DATA_INSTANCE> values;
  ASSERT_EQ(driver_.parseEltekReadData(&data, &values), 1);
  ASSERT_EQ(values.size(), 3u);
  auto it = values.begin();
  EXPECT_EQ(it->value, "4660");
  EXPECT_EQ(it++->quality, OPC_GOOD);
  EXPECT_EQ(it->value, "305419896");
  EXPECT_EQ(it++->quality, OPC_BAD);
  EXPECT_EQ(it->value, "12.5");
  EXPECT_EQ(it->quality, OPC_GOOD);

  // Without its quality byte the data step fails.
  values.clear();
  Answer cut = Make(9, {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0, 0, 0x48, 0x41});
  EXPECT_EQ(driver_.parseEltekReadData(&cut, &values), 0);
  // An item of unknown type fails it.
  driver_.Items()[6].typeItem = 3;
  values.clear();
  EXPECT_EQ(driver_.parseEltekReadData(&data, &values), 0);
}

TEST_F(EltekoDecoders, NineValuesNeedTwoQualityBytes) {
  Bytes d;
  for (unsigned short id = 1; id <= 9; ++id) {
    driver_.DataOrder().push_back(id);
    driver_.Items()[id].typeItem = 16;
    d.push_back(0x31);
  }
  d.push_back(0xFE);  // the first value bad, the next seven good
  d.push_back(0x01);  // the ninth: bit 0 of the second byte
  Answer data = Make(9, d);
  std::list<_ELTEKO_DATA_INSTANCE> values;
  ASSERT_EQ(driver_.parseEltekReadData(&data, &values), 1);
  ASSERT_EQ(values.size(), 9u);
  EXPECT_EQ(values.front().value, "1");
  EXPECT_EQ(values.front().quality, OPC_BAD);
  EXPECT_EQ(values.back().quality, OPC_GOOD);
}

TEST_F(EltekoDecoders, StringsCountsAndArraysStopAtTheEnd) {
  std::map<unsigned short, _ELTEKO_TEMPLATE> templates;
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"14 bytes", Make(11, {1, 0, 1})},
      {"string without its 0", Make(11, {1, 0, 1, 0, 10, 0, 'K', 'K', 'K', 'K'})},
      {"count past the end", Make(11, {9, 0, 1, 0, 10, 0, 'K', 0, 0, 0})},
      {"property past the end", Make(11, {1, 0, 1, 0, 10, 0, 'K', 0, 0, 3, 1, 0, 4, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = c.answer;
    EXPECT_EQ(driver_.parseEltekoTemplate(&a, &templates), 0);
  }
  Answer order = Make(11, {5, 0, 6});  // an odd byte after the numbers
  order.front() = 19;                  // announces four numbers
  std::list<unsigned short> ids;
  EXPECT_EQ(driver_.parseEltekoDataOrder(&order, &ids), 0);
}

// ------------------------------------------------------------------ whole cycles

// The network number is 32 bits wide: any number that fits is one.
TEST(EltekoAddress, NetworkNumberFromTheSerialSetting) {
  ResponderPort port([](const ResponderPort::Bytes&) { return ResponderPort::Bytes(); });
  ExpectSerialAddresses<ChcdElteko>(
      {{nullptr, 1}, {"0", 0}, {"7", 7}, {"300", 300}, {"4294967295", 4294967295LL}, {"4294967296", -1}},
      [] { return new ChcdElteko; }, [&](ChcdElteko& d) { d.SaveConnector(&port); },
      [](const ChcdElteko& d) { return d.Link()->netAddress(); });
}

class EltekoCycle : public ::testing::Test {
 protected:
  EltekoCycle()
      : clock_(metersim::Clock::Mode::Fixed, 1782389730),
        meter_(Options()),
        port_([this](const Bytes& f) { return Answer(f); }) {
    setenv("TZ", "UTC", 1);
    tzset();
    driver_.save_init_params({{"serial", "7"}});
    driver_.SaveConnector(&port_);
    driver_.Link()->SetClock(&link_clock_);
    driver_.SetClock([] { return 1782389730L; });
  }
  ~EltekoCycle() override { unsetenv("TZ"); }
  metersim::MeterOptions Options() {
    metersim::MeterOptions o;
    o.clock = &clock_;
    return o;
  }
  std::vector<Bytes> Answer(const Bytes& frame) {
    if (silent_) return {};
    Bytes a = meter_.Answer(frame);
    if (a.empty()) return {};
    // The line delivers the answer in pieces of 100 bytes.
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < a.size(); at += 100)
      pieces.emplace_back(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(std::min(a.size(), at + 100)));
    return pieces;
  }
  static const OneParameterFromHCD* Find(const std::list<OneParameterFromHCD>& l, JSONRPCparameter p) {
    for (const auto& v : l)
      if (v.param == p) return &v;
    return nullptr;
  }
  FamilyRoot root_;
  FakeLinkClock link_clock_;
  metersim::Clock clock_;
  metersim::EltekoMeter meter_;
  bool silent_ = false;
  CyclePort port_;
  ChcdElteko driver_;
};

TEST_F(EltekoCycle, ValuesOfKnownNamesWithTheirQualities) {
  port_.piecewise = true;
  driver_.init();
  const auto l = driver_.get_all_curtime_cur_integ_values();
  const time_t t = 1782389730;
  struct Case {
    JSONRPCparameter p;
    JSONRPCParameterType type;
    std::string value;
    JSONRPCOPCQuality q;
  } cases[] = {
      {JP_Q1, JPT_CURRENT, std::to_string(metersim::EltekoMeter::Value(0, t)), OPC_GOOD},
      {JP_M1, JPT_CURRENT, "", OPC_GOOD},
      {JP_T1, JPT_CURRENT, "", OPC_GOOD},
      {JP_T2, JPT_CURRENT, "", OPC_GOOD},
      {JP_P1, JPT_CURRENT, "0.625", OPC_GOOD},
      {JP_P2, JPT_CURRENT, "0.375", OPC_BAD},
      {JP_IQ1, JPT_INTEGRAL, "", OPC_GOOD},
      {JP_IM1, JPT_INTEGRAL, "", OPC_GOOD},
      {JP_MDateTime, JPT_SYSTEM, "1782389730", OPC_GOOD},
  };
  EXPECT_EQ(l.size(), 9u);  // "Tх", "Режим" and "Знак" are read but not handed back
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    const OneParameterFromHCD* v = Find(l, c.p);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->quality, c.q);
    if (c.p == JP_Q1 || c.p == JP_M1 || c.p == JP_T1 || c.p == JP_T2) {
      const int index = c.p == JP_Q1 ? 0 : c.p == JP_M1 ? 1 : c.p == JP_T1 ? 2 : 3;
      EXPECT_DOUBLE_EQ(std::stod(v->value), metersim::EltekoMeter::Value(index, t));
    } else if (!c.value.empty()) {
      EXPECT_EQ(v->value, c.value);
    }
  }
  // After the first cycle's data order the link asks with device 1 and the network number.
  EXPECT_EQ(driver_.Link()->MakeTrf(8, 0, nullptr, t)[2], 7);
  EXPECT_EQ(driver_.Link()->MakeTrf(8, 0, nullptr, t)[4], 1);
}

TEST_F(EltekoCycle, SilentMeterIsNotConnected) {
  silent_ = true;
  EXPECT_THROW(driver_.init(), CDisconnectException);
  EXPECT_THROW(driver_.get_all_curtime_cur_integ_values(), CDisconnectException);
}

TEST_F(EltekoCycle, MeterThatAnswersBadlyKeepsTheConnection) {
  driver_.init();
  // The meter answers connects but the answer frames fail their check: an empty cycle.
  meter_ = metersim::EltekoMeter(Options());
  port_.piecewise = false;
  silent_ = false;
  CyclePort broken([this](const Bytes& f) {
    std::vector<Bytes> a = Answer(f);
    if (f.size() > 7 && !a.empty() && a[0].size() > 6) a[0][4] ^= 0x01;
    return a;
  });
  ChcdElteko d;
  d.SaveConnector(&broken);
  d.Link()->SetClock(&link_clock_);
  d.init();
  EXPECT_TRUE(d.get_all_curtime_cur_integ_values().empty());
  EXPECT_NE(root_.log().find("ChcdELTEKO::parseEltekoTemplate - FAILED."), std::string::npos);
}

TEST_F(EltekoCycle, SystemValueIsTheModel) {
  const auto l = driver_.get_all_system_values();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l.front().value, "ЭЛТЕКО ТС555");
  Timestamps ts;
  EXPECT_FALSE(driver_.GetTimestamps(&ts));
}

}  // namespace
