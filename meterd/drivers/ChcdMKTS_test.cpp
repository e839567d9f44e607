// The MKTS driver against a meter made of reply tables in this file (every reply a frame
// of the layouts the meter documents): set-up, the ER word from channel statuses,
// qualities, integral counters, system values, packed record times, read offsets,
// walks asked again and events.
#include "meterd/drivers/ChcdMKTS.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "meterd/daemon/CJSONRPCConnector.h"
#include "meterd/testing/test_cycle_port.h"
#include "meterd/testing/test_family.h"
#include "meterd/testing/test_mkts.h"
#include "tests/support/file_size_limit.h"

namespace {

typedef std::vector<unsigned char> Bytes;

void BeF(Bytes& b, size_t at, float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(u >> (24 - 8 * i));
}
void Be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void Be16(Bytes& b, size_t at, uint16_t v) { b[at] = v >> 8, b[at + 1] = v & 0xFF; }

uint32_t Packed(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) |
         second;
}

// A meter whose replies the test sets per request: key = function and the request data.
class TableMeter {
 public:
  TableMeter() {
    Set(0x47, {}, Clock(26, 6, 25, 12, 15, 30));
    Set(0x2D, {0x01, 0x9A, 0x01, 0x01}, {0x01, 0x9A, 0x01, 0x01, 1});
  }
  static Bytes Clock(int y, int mo, int d, int h, int mi, int s) {
    Bytes c(27, 0);
    c[0] = static_cast<unsigned char>(y), c[1] = static_cast<unsigned char>(mo), c[2] = static_cast<unsigned char>(d);
    c[3] = static_cast<unsigned char>(h), c[4] = static_cast<unsigned char>(mi), c[5] = static_cast<unsigned char>(s);
    return c;
  }
  void Set(unsigned char function, const Bytes& data, const Bytes& reply) { replies_[Key(function, data)] = reply; }
  std::vector<Bytes> operator()(const Bytes& frame) {
    asked.push_back(frame);
    if (frame[5] == 0x00) return {MktsReply(0x00, -1, {})};
    const int size = static_cast<int>(frame.size());
    // The request data run from byte 7 to the fill; the key takes as many bytes as the
    // stored request has.
    for (const auto& r : replies_) {
      if (r.first[0] != frame[5]) continue;
      const Bytes data(r.first.begin() + 1, r.first.end());
      if (7 + static_cast<int>(data.size()) <= size - 2 && std::equal(data.begin(), data.end(), frame.begin() + 7))
        return {MktsReply(frame[5], 0, r.second)};
    }
    return {};
  }
  std::vector<Bytes> asked;

 private:
  static Bytes Key(unsigned char function, const Bytes& data) {
    Bytes k{function};
    k.insert(k.end(), data.begin(), data.end());
    return k;
  }
  std::map<Bytes, Bytes> replies_;
};

// The frames carry four address bytes: any number that fits is an address.
TEST(MktsAddress, NetAddressFromTheSerialSetting) {
  ResponderPort port([](const ResponderPort::Bytes&) { return ResponderPort::Bytes(); });
  ExpectSerialAddresses<ChcdMKTS>(
      {{nullptr, 1}, {"0", 0}, {"1", 1}, {"300", 300}, {"4294967295", 4294967295LL}, {"4294967296", -1}},
      [] { return new ChcdMKTS; }, [&](ChcdMKTS& d) { d.SaveConnector(&port); },
      [](const ChcdMKTS& d) { return d.Link()->netAddress(); });
}

class MktsDriver : public ::testing::Test {
 protected:
  MktsDriver() : port_([this](const Bytes& f) { return meter_(f); }) {
    setenv("TZ", "UTC", 1);
    tzset();
    driver_.save_init_params({{"serial", "1"}});
    driver_.SaveConnector(&port_);
    driver_.Link()->SetClock(&clock_);
    driver_.SetClock([] { return 1782389730L; });  // 2026-06-25 12:15:30 UTC
  }
  ~MktsDriver() override { unsetenv("TZ"); }

  static const OneParameterFromHCD* Find(const std::list<OneParameterFromHCD>& l, JSONRPCparameter p,
                                         JSONRPCParameterType t, int system = 0, long time = -1) {
    for (const auto& v : l)
      if (v.param == p && v.type == t && v.system == system && (time < 0 || v.time == time)) return &v;
    return nullptr;
  }

  FamilyRoot root_;
  FakeLinkClock clock_;
  TableMeter meter_;
  CyclePort port_;
  ChcdMKTS driver_;
};

TEST_F(MktsDriver, SystemCountFromTheParameterMemory) {
  struct Case {
    unsigned char byte;
    int systems;
    bool warning;
  } cases[] = {{0, 0, false}, {1, 1, false}, {4, 4, false}, {5, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    root_.clear_log();
    meter_.Set(0x2D, {0x01, 0x9A, 0x01, 0x01}, {0x01, 0x9A, 0x01, 0x01, c.byte});
    driver_.init();
    EXPECT_EQ(driver_.SystemCount(), c.systems);
    EXPECT_EQ(root_.log().find("Read system count > MKTS_MAX_SYS_COUNT.") != std::string::npos, c.warning);
  }
}

TEST_F(MktsDriver, SilentMeterIsLostAfterThreeProbes) {
  CyclePort silent([](const Bytes&) { return std::vector<Bytes>(); });
  ChcdMKTS d;
  d.SaveConnector(&silent);
  d.Link()->SetClock(&clock_);
  EXPECT_THROW(d.init(), CDisconnectException);
  EXPECT_EQ(silent.writes.size(), 15u);  // three calls of five exchanges
}

TEST_F(MktsDriver, CurrentValuesStatusesAndErWord) {
  driver_.init();
  Bytes cur(82, 0);
  cur[0] = 1;
  cur[1] = 16;
  auto channel = [&](int offset, unsigned char status, float v) {
    cur[offset] = status;
    BeF(cur, offset + 1, v);
  };
  channel(2, 255, 5.0f);     // Q1 not configured
  channel(7, 0, 1000.0f);    // Q2
  channel(17, 0, 600.0f);    // T1 above 555
  channel(22, 53, 45.0f);    // T2 status 53
  channel(32, 52, 0.5f);     // P1 status 52
  channel(37, 0, 70.0f);     // P2 above 65
  channel(57, 0, 1234567.0f);  // M1
  meter_.Set(0x49, {1, 0}, cur);
  meter_.Set(0x2E, {1}, {1, 0});  // not calculating
  Bytes integ(124, 0);
  integ[0] = 1, integ[1] = 0x3F, integ[2] = 10, integ[3] = 8;
  BeF(integ, 4, 1000.0f), BeF(integ, 8, 0.5f);  // IE1 = 1000.5
  Be32(integ, 84, 7199);                        // IT1 after ten float channels
  meter_.Set(0x4B, {1, 0, 0}, integ);

  const auto l = driver_.get_all_curtime_cur_integ_values();
  ASSERT_NE(Find(l, JP_MDateTime, JPT_SYSTEM), nullptr);
  EXPECT_EQ(Find(l, JP_MDateTime, JPT_SYSTEM)->value, "1782389730");
  EXPECT_EQ(Find(l, JP_Q1, JPT_CURRENT), nullptr);
  struct Case {
    JSONRPCparameter param;
    JSONRPCParameterType type;
    const char* value;
    JSONRPCOPCQuality quality;
    int flag;
  } cases[] = {
      {JP_Q2, JPT_CURRENT, "1000", OPC_GOOD, 0},       {JP_T1, JPT_CURRENT, "600", OPC_BAD, 0},
      {JP_T2, JPT_CURRENT, "45", OPC_BAD, 53},         {JP_P1, JPT_CURRENT, "0.5", OPC_BAD, 52},
      {JP_P2, JPT_CURRENT, "70", OPC_BAD, 0},          {JP_M1, JPT_CURRENT, "1.23457e+06", OPC_GOOD, 0},
      {JP_SC, JPT_SYSTEM, "0", OPC_GOOD, 0},           {JP_ER, JPT_CURRENT, "540736", OPC_GOOD, 0},
      {JP_IE1, JPT_INTEGRAL, "1000.5", OPC_GOOD, 0},   {JP_IT1, JPT_INTEGRAL, "1", OPC_GOOD, 0},
  };
  // ER: 0x80000 (T2 status 53) | 0x40 (P1 status 52) | 0x4000 (not calculating).
  static_assert((0x80000 | 0x40 | 0x4000) == 540736, "ER bits");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    const OneParameterFromHCD* v = Find(l, c.param, c.type);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->quality, c.quality);
    EXPECT_EQ(v->errorCode, c.flag);
  }
}

TEST_F(MktsDriver, IntegralCountersFollowTheFloatChannelCount) {
  meter_.Set(0x2D, {0x01, 0x9A, 0x01, 0x01}, {0x01, 0x9A, 0x01, 0x01, 1});
  driver_.init();
  meter_.Set(0x49, {1, 0}, Bytes(82, 0));
  meter_.Set(0x2E, {1}, {1, 1});
  struct Case {
    unsigned char mask, floats;
    int at;
    uint32_t seconds;
    const char* it1;  // nullptr: none handed back
  } cases[] = {{0x3F, 10, 84, 7200, "2"}, {0x3F, 10, 84, 7199, "1"}, {0x3F, 0, 4, 3600, "1"},
               // 4 + 8 x 15 = 124: the counter would lie past the reply.
               {0x3F, 15, -1, 0, nullptr}, {0x3F, 255, -1, 0, nullptr},
               // Mask 0: no integral values at all.
               {0x00, 10, 84, 7200, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.floats) << " " << c.seconds);
    Bytes integ(124, 0);
    integ[0] = 1, integ[1] = c.mask, integ[2] = c.floats;
    if (c.at >= 0) Be32(integ, static_cast<size_t>(c.at), c.seconds);
    meter_.Set(0x4B, {1, 0, 0}, integ);
    const auto l = driver_.get_all_curtime_cur_integ_values();
    const OneParameterFromHCD* it1 = Find(l, JP_IT1, JPT_INTEGRAL);
    if (c.it1) {
      ASSERT_NE(it1, nullptr);
      EXPECT_EQ(it1->value, c.it1);
    } else {
      EXPECT_EQ(it1, nullptr);
    }
    EXPECT_EQ(Find(l, JP_IE1, JPT_INTEGRAL) != nullptr, c.mask != 0);
    EXPECT_NE(Find(l, JP_ER, JPT_CURRENT), nullptr);  // the cycle went on
  }
}

TEST_F(MktsDriver, ShortReplyFailsTheCycle) {
  driver_.init();
  meter_.Set(0x49, {1, 0}, Bytes(40, 0));  // fewer blocks: fewer bytes than the 82 asked
  EXPECT_THROW(driver_.get_all_curtime_cur_integ_values(), CDisconnectException);
}

TEST_F(MktsDriver, ClockHour24IsTheNextMidnight) {
  meter_.Set(0x47, {}, TableMeter::Clock(14, 3, 5, 24, 0, 0));
  long when = 0;
  ASSERT_TRUE(driver_.ReadCurDevTime(when));
  EXPECT_EQ(when, 1394064000L);  // 2014-03-06 00:00 UTC
}

TEST_F(MktsDriver, SystemValuesAndIdentity) {
  driver_.init();
  meter_.Set(0x2E, {1}, {1, 1});
  Bytes mem(142, 0);
  Be16(mem, 20, 80), Be16(mem, 32, 65), Be16(mem, 44, 25);
  BeF(mem, 70, 0.5f), BeF(mem, 78, 30.25f), BeF(mem, 102, 0.25f), BeF(mem, 110, 20.0f);
  meter_.Set(0x2D, {1, 0, 0, 138}, mem);
  Bytes id(51, 0);
  id[1] = 14, id[2] = 3;
  memcpy(&id[4], "MKTS1", 5);
  meter_.Set(0x01, {0}, id);
  const auto l = driver_.get_all_system_values();
  const struct {
    JSONRPCparameter p;
    JSONRPCParameterType t;
    const char* v;
  } want[] = {{JP_SC, JPT_SYSTEM, "1"},        {JP_DN1, JPT_LIMIT, "80"},    {JP_DN2, JPT_LIMIT, "65"},
              {JP_DN3, JPT_LIMIT, "25"},       {JP_M1min, JPT_LIMIT, "0.5"}, {JP_M1max, JPT_LIMIT, "30.25"},
              {JP_M2min, JPT_LIMIT, "0.25"},   {JP_M2max, JPT_LIMIT, "20"},  {JP_Firmware, JPT_SYSTEM, "3.14"},
              {JP_MeterModel, JPT_SYSTEM, "MKTS1"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.p);
    ASSERT_NE(Find(l, w.p, w.t), nullptr);
    EXPECT_EQ(Find(l, w.p, w.t)->value, w.v);
  }
}

TEST_F(MktsDriver, NoSystemsStillGivesFirmwareAndModel) {
  meter_.Set(0x2D, {0x01, 0x9A, 0x01, 0x01}, {0x01, 0x9A, 0x01, 0x01, 0});
  driver_.init();
  Bytes id(51, 0);
  id[1] = 2, id[2] = 1;
  memcpy(&id[4], "ABCDE", 5);
  meter_.Set(0x01, {0}, id);
  const auto l = driver_.get_all_system_values();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(Find(l, JP_Firmware, JPT_SYSTEM)->value, "1.2");
}

// A record of the hourly or daily ring: packed time, state word, statuses, values.
Bytes Record(uint32_t packed, uint16_t state = 1) {
  Bytes r(163, 0);
  Be32(r, 11, packed);
  Be16(r, 15, state);
  return r;
}

TEST_F(MktsDriver, RecordDecoding) {
  driver_.init();  // sets up the maps
  Bytes r = Record(Packed(2014, 3, 5, 10, 0, 0));
  BeF(r, 47 + 0, 12.5f);      // IE1
  Be32(r, 47 + 40, 5400);     // IT1 seconds
  Be16(r, 47 + 80, 10000);    // T1 0
  Be16(r, 47 + 82, 65535);    // T2 555.35: bad
  Be16(r, 47 + 92, 1500);     // P1 0.5
  Be16(r, 47 + 98, 10500);    // T3 5
  r[39] = 14;                 // T3 status nibble 14 stays good
  r[35] = 0x20;               // P2 status (high nibble of byte 35)
  std::list<OneParameterFromHCD> l;
  driver_.parseArchData(r.data(), 1, JPT_HOURLY_ARCH, &l);
  const long ten = 1394013600L, eleven = ten + 3600;  // 2014-03-05 10:00 and 11:00 UTC
  const struct {
    JSONRPCparameter p;
    JSONRPCParameterType t;
    long time;
    const char* v;
    JSONRPCOPCQuality q;
  } want[] = {{JP_IE1, JPT_INTEGRAL_ARCH, eleven, "12.500000", OPC_GOOD},
              {JP_IT1, JPT_INTEGRAL_ARCH, eleven, "1.5", OPC_GOOD},
              {JP_T1, JPT_HOURLY_ARCH, ten, "0", OPC_GOOD},
              {JP_T2, JPT_HOURLY_ARCH, ten, "555.35", OPC_BAD},
              {JP_P1, JPT_HOURLY_ARCH, ten, "0.5", OPC_GOOD},
              {JP_P2, JPT_HOURLY_ARCH, ten, "-1", OPC_BAD},
              {JP_T3, JPT_HOURLY_ARCH, ten, "5", OPC_GOOD}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.p);
    const OneParameterFromHCD* v = Find(l, w.p, w.t, 0, w.time);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value, w.v);
    EXPECT_EQ(v->quality, w.q);
  }
  for (const auto& v : l) EXPECT_TRUE(v.time == ten || v.time == eleven);

  // Daily: every value at midnight of the packed day, daily types.
  l.clear();
  driver_.parseArchData(Record(Packed(2014, 3, 5, 0, 0, 0)).data(), 2, JPT_DAILY_ARCH, &l);
  ASSERT_FALSE(l.empty());
  for (const auto& v : l) {
    EXPECT_EQ(v.time, 1394064000L - 86400);
    EXPECT_TRUE(v.type == JPT_DAILY_ARCH || v.type == JPT_DAILY_INTEGRAL_ARCH);
    EXPECT_EQ(v.system, 1);
  }

  // State word 0: every value bad.
  l.clear();
  driver_.parseArchData(Record(Packed(2014, 3, 5, 10, 0, 0), 0).data(), 1, JPT_HOURLY_ARCH, &l);
  for (const auto& v : l) EXPECT_EQ(v.quality, OPC_BAD);
}

TEST_F(MktsDriver, EventsByCodeAndState) {
  struct Case {
    int code, state;
    int er;  // 0: only F57
  } cases[] = {{42, 5, 14}, {43, 1, 0}, {40, 1, 4}, {51, 2, 8}, {61, 2, 9}, {60, 1, 14}, {42, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Bytes e(15, 0);
    Be32(e, 7, Packed(2026, 6, 25, 9, 30, 15));
    e[11] = static_cast<unsigned char>(c.code);
    e[12] = static_cast<unsigned char>(c.state);
    std::list<OneParameterFromHCD> l;
    ChcdMKTS::parseEventData(e.data(), 2, &l);
    const long when = 1782379815L;  // 2026-06-25 09:30:15
    const OneParameterFromHCD* f57 = Find(l, JP_F57, JPT_HOURLY_ARCH, 1, when);
    ASSERT_NE(f57, nullptr);
    EXPECT_EQ(f57->value, std::to_string(c.code + 256 * c.state));
    EXPECT_EQ(f57->quality, c.state ? OPC_GOOD : OPC_BAD);
    EXPECT_EQ(l.size(), c.er ? 3u : 1u);
    if (c.er) {
      EXPECT_EQ(Find(l, JP_ER, JPT_HOURLY_ARCH, 1, when)->value, std::to_string(c.er));
      EXPECT_EQ(Find(l, JP_ER, JPT_DAILY_ARCH, 1, when)->value, std::to_string(c.er));
    }
  }
}

TEST_F(MktsDriver, ReadOffsets) {
  // Meter clock 2026-06-25 12:15:30.
  const struct {
    long time;
    JSONRPCParameterType type;
    int offset;
  } cases[] = {{1782388800L, JPT_HOURLY_ARCH, 0},       // 12:00, the meter's hour
               {1782385200L, JPT_HOURLY_ARCH, 1},       // 11:00
               {1782385200L - 7200, JPT_HOURLY_ARCH, 3},
               {1782345600L, JPT_DAILY_ARCH, 0},        // today 00:00
               {1782345600L - 86400, JPT_DAILY_ARCH, 0},  // yesterday: day + 1 reaches today
               {1782345600L - 2 * 86400, JPT_DAILY_ARCH, 2},
               {1782345600L, JPT_MONTHLY_ARCH, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(driver_.countOffsetReadIndex(c.time, c.type), c.offset);
  }
}

// An hourly ring of system 1: newest index 1 (reading back wraps to 99), records every hour
// up to the one that starts at 11:00; events off.
class MktsArchives : public MktsDriver {
 protected:
  void SetUp() override {
    driver_.init();
    Bytes head(15, 0);
    Be16(head, 2, 100), Be16(head, 4, 6), Be16(head, 6, 96), Be16(head, 8, 1);
    meter_.Set(0x34, {1, 1}, head);
    meter_.Set(0x34, {1, 0}, Bytes(15, 0));  // no events
    for (int age = 0; age < 6; ++age) {
      const int index = (1 - age + 100) % 100;
      Bytes r = Record(Packed(2026, 6, 25, 11 - age, 0, 0));
      BeF(r, 47, static_cast<float>(100 + age));
      meter_.Set(0x35, {1, 1, static_cast<unsigned char>(index), 0, 1}, r);
    }
  }
  std::vector<int> IndexesAsked() const {
    std::vector<int> out;
    for (const Bytes& f : meter_.asked)
      if (f[5] == 0x35 && f[8] == 1) out.push_back(f[9] | (f[10] << 8));
    return out;
  }
};

TEST_F(MktsArchives, WindowIsReadBackFromItsEndEveryTimeItIsAsked) {
  // The hours 07:00 .. 10:00, whose records are stamped at their ends, 08:00 .. 11:00: offset
  // (12:15 - 11:00) / 3600 = 1, so reading starts one back.
  std::list<OneParameterFromHCD> l;
  EXPECT_EQ(driver_.get_arch_values(JPT_HOURLY_ARCH, 1782370800L, 1782381600L, &l), 0);
  // Records stamped 10:00, 09:00, 08:00, 07:00 (K = 11:00 .. 08:00); 06:00 (K 07:00) ends it.
  EXPECT_EQ(IndexesAsked(), (std::vector<int>{0, 99, 98, 97, 96}));
  ASSERT_NE(Find(l, JP_IE1, JPT_INTEGRAL_ARCH, 0, 1782385200L), nullptr);
  EXPECT_EQ(Find(l, JP_IE1, JPT_INTEGRAL_ARCH, 0, 1782385200L)->value, "101.000000");
  // Ascending time order.
  long last = 0;
  for (const auto& v : l)
    if (v.param == JP_IE1) {
      EXPECT_GT(v.time, last);
      last = v.time;
    }

  // The same window again (a file failed to take its lines, so the walk is asked from the
  // same point): the same records come back, from the same reads.
  const std::list<OneParameterFromHCD> first = l;
  meter_.asked.clear();
  l.clear();
  EXPECT_EQ(driver_.get_arch_values(JPT_HOURLY_ARCH, 1782370800L, 1782381600L, &l), 0);
  EXPECT_EQ(IndexesAsked(), (std::vector<int>{0, 99, 98, 97, 96}));
  ASSERT_EQ(l.size(), first.size());
  EXPECT_TRUE(std::equal(l.begin(), l.end(), first.begin(), [](const OneParameterFromHCD& a, const OneParameterFromHCD& b) {
    return a.param == b.param && a.type == b.type && a.time == b.time && a.value == b.value;
  }));
  // A window that starts earlier after a later one still reaches back to its own start.
  l.clear();
  EXPECT_EQ(driver_.get_arch_values(JPT_HOURLY_ARCH, 1782381600L, 1782381600L, &l), 0);
  l.clear();
  EXPECT_EQ(driver_.get_arch_values(JPT_HOURLY_ARCH, 1782374400L, 1782381600L, &l), 0);
  EXPECT_NE(Find(l, JP_IE1, JPT_INTEGRAL_ARCH, 0, 1782378000L), nullptr);  // the hour 08:00
}

TEST_F(MktsArchives, ALostConnectionLeavesNothingThatShortensTheNextCall) {
  // System 2 has no header: the call throws after system 1 was read; the next call from the
  // same start, once system 2 answers, gives system 1's records all the same.
  meter_.Set(0x2D, {0x01, 0x9A, 0x01, 0x01}, {0x01, 0x9A, 0x01, 0x01, 2});
  driver_.init();
  std::list<OneParameterFromHCD> l;
  EXPECT_THROW(driver_.get_arch_values(JPT_HOURLY_ARCH, 1782370800L, 1782381600L, &l), CDisconnectException);
  meter_.Set(0x34, {2, 1}, Bytes(15, 0));
  meter_.Set(0x34, {2, 0}, Bytes(15, 0));
  l.clear();
  EXPECT_EQ(driver_.get_arch_values(JPT_HOURLY_ARCH, 1782370800L, 1782381600L, &l), 0);
  EXPECT_NE(Find(l, JP_IE1, JPT_INTEGRAL_ARCH, 0, 1782385200L), nullptr);
  EXPECT_NE(Find(l, JP_IE1, JPT_INTEGRAL_ARCH, 0, 1782374400L), nullptr);
}

TEST_F(MktsArchives, EventJournalIsReadBackToTheWindowStart) {
  Bytes head(15, 0);
  Be16(head, 2, 50), Be16(head, 4, 3), Be16(head, 8, 0);
  meter_.Set(0x34, {1, 0}, head);
  const int hours[3] = {13, 10, 5};  // index 0, 49, 48
  const int index[3] = {0, 49, 48};
  for (int i = 0; i < 3; ++i) {
    Bytes e(15, 0);
    Be32(e, 7, Packed(2026, 6, 25, hours[i], 30, 0));
    e[11] = 42, e[12] = 5;
    meter_.Set(0x35, {1, 0, static_cast<unsigned char>(index[i]), 0, 1}, e);
  }
  std::list<OneParameterFromHCD> l;
  driver_.get_arch_event_values(1782370800L, 1782385200L, &l);  // after 07:00, up to 11:00
  // 13:30 is after the window (passed over), 10:30 inside, 05:30 ends the search.
  int f57 = 0;
  for (const auto& v : l) f57 += v.param == JP_F57;
  EXPECT_EQ(f57, 1);
  EXPECT_NE(Find(l, JP_ER, JPT_HOURLY_ARCH, 0, 1782383400L), nullptr);
}

// The driver under the framework's hourly reader, writing into its archive files; the
// meter's clock and rings move between reads. Times are hours of 2026-06-25 UTC.
class MktsHourlyResume : public MktsArchives {
 protected:
  MktsHourlyResume() : rpc_("m", 0) { driver_.m_pJSONRPCConnector = &rpc_; }
  static long At(int hour, int minute = 0) { return 1782345600L + 3600L * hour + 60L * minute; }
  void Ring(MKTS_ARCHS kind, int capacity, int count, int newest) {
    Bytes head(15, 0);
    Be16(head, 2, static_cast<uint16_t>(capacity)), Be16(head, 4, static_cast<uint16_t>(count));
    Be16(head, 6, static_cast<uint16_t>((newest - count + 1 + capacity) % capacity));
    Be16(head, 8, static_cast<uint16_t>(newest));
    meter_.Set(0x34, {1, static_cast<unsigned char>(kind)}, head);
  }
  void ReadHourlyAt(int hour) {
    meter_.Set(0x47, {}, TableMeter::Clock(26, 6, 25, hour, 15, 30));
    driver_.ReadHourlyArch();
  }
  std::vector<long> Times(const char* name) const {
    std::vector<long> out;
    std::istringstream in(read_file(root_.path(std::string("/mnt/storage/m/1/tc_archives/") + name)));
    for (std::string line; std::getline(in, line);) out.push_back(std::stol(line));
    return out;
  }

  CJSONRPCConnector rpc_;
};

// The framework's hourly resume point is the largest time it stored, which for MKTS is the
// end-of-hour stamp of the newest record; the 16-bit values of that record (T1 ...) carry
// its start, one hour earlier. The walk resumes at the hour that ends an hour after the
// resume point, and it reaches the hour that ended last: each hour comes once, the newest
// complete one too.
TEST_F(MktsHourlyResume, SuccessiveReadsWriteEachHourOnce) {
  rpc_.PutMaxTimestampArch(JPT_HOURLY_ARCH, At(5));
  Ring(MKTS_ARCH_HOURLY, 100, 4, 99);  // 10:15: the newest record is the one of 09:00
  ReadHourlyAt(10);
  EXPECT_EQ(rpc_.GetMaxTimestampArch(JPT_HOURLY_ARCH), At(10));
  Ring(MKTS_ARCH_HOURLY, 100, 6, 1);  // 12:15: two more, 10:00 and 11:00
  ReadHourlyAt(12);
  EXPECT_EQ(rpc_.GetMaxTimestampArch(JPT_HOURLY_ARCH), At(12));
  // T1 of the hours starting 06:00 .. 11:00; IE1 stamped at their ends, 07:00 .. 12:00.
  EXPECT_EQ(Times("A20"), (std::vector<long>{At(6), At(7), At(8), At(9), At(10), At(11)}));
  EXPECT_EQ(Times("A70"), (std::vector<long>{At(7), At(8), At(9), At(10), At(11), At(12)}));
}

// One archive file (T1's) fails to take every line of a walk, as on a full disk: the walk's
// records hold the resume point, and the next walk from it, once the file takes lines
// again, gives it every hour it lacks, also after a newer record came; the other files take
// nothing twice.
TEST_F(MktsHourlyResume, AFileThatFailedOneWalkGetsItsRecordsFromTheNext) {
  const std::string a20 = root_.path("/mnt/storage/m/1/tc_archives/A20");
  std::string full;  // past the limit below, which the other files never reach
  while (full.size() < 600 * 1024) full += "1000,192,0\n";
  rpc_.PutMaxTimestampArch(JPT_HOURLY_ARCH, At(7));
  // 10:15: the walk of the hours from 07:00 reads the records of 09:00 .. 07:00 (stamped
  // 10:00 .. 08:00 at their ends) and ends at the one of 06:00.
  Ring(MKTS_ARCH_HOURLY, 100, 4, 99);
  {
    std::filesystem::create_directories(root_.path("/mnt/storage/m/1/tc_archives"));
    write_file(a20, full);
    testsupport::FileSizeLimit limit(512 * 1024);
    ASSERT_TRUE(limit.ok());
    ReadHourlyAt(10);
  }
  EXPECT_EQ(read_file(a20).size(), full.size());
  // Held below the first line A20 lacks, stamped at its record's start.
  EXPECT_EQ(rpc_.GetMaxTimestampArch(JPT_HOURLY_ARCH), At(6)) << "held by the lines A20 lacks";
  EXPECT_EQ(Times("A70"), (std::vector<long>{At(8), At(9), At(10)}));
  Ring(MKTS_ARCH_HOURLY, 100, 5, 0);  // 11:15: the record of 10:00 came
  ReadHourlyAt(11);
  std::vector<long> t1;
  for (long t : Times("A20"))
    if (t != 1000) t1.push_back(t);
  EXPECT_EQ(t1, (std::vector<long>{At(7), At(8), At(9), At(10)}));
  EXPECT_EQ(Times("A70"), (std::vector<long>{At(8), At(9), At(10), At(11)}));
  EXPECT_EQ(rpc_.GetMaxTimestampArch(JPT_HOURLY_ARCH), At(11));
}

// Events between the windows of successive reads: one exactly on the end of a window's last
// hour (read by that window, not by the next) and one within the hour after a window.
TEST_F(MktsHourlyResume, EventsOfSuccessiveReadsComeOnce) {
  Bytes r = Record(Packed(2026, 6, 25, 12, 0, 0));
  meter_.Set(0x35, {1, 1, 2, 0, 1}, r);  // the record of 12:00 at index 2
  const int event[3][2] = {{7, 30}, {9, 0}, {10, 30}};  // at index 0, 1, 2
  for (int i = 0; i < 3; ++i) {
    Bytes e(15, 0);
    Be32(e, 7, Packed(2026, 6, 25, event[i][0], event[i][1], 0));
    e[11] = 43, e[12] = 1;
    meter_.Set(0x35, {1, 0, static_cast<unsigned char>(i), 0, 1}, e);
  }
  rpc_.PutMaxTimestampArch(JPT_HOURLY_ARCH, At(5));
  Ring(MKTS_ARCH_HOURLY, 100, 4, 99);
  Ring(MKTS_ARCH_EVENTS, 50, 2, 1);
  ReadHourlyAt(10);  // the hours 05:00 .. 09:00
  Ring(MKTS_ARCH_HOURLY, 100, 5, 0);
  Ring(MKTS_ARCH_EVENTS, 50, 3, 2);
  ReadHourlyAt(11);  // 10:00 alone
  Ring(MKTS_ARCH_HOURLY, 100, 7, 2);
  ReadHourlyAt(13);  // 11:00 .. 12:00
  EXPECT_EQ(Times("F57"), (std::vector<long>{At(7, 30), At(9), At(10, 30)}));
  EXPECT_EQ(Times("A20"), (std::vector<long>{At(6), At(7), At(8), At(9), At(10), At(11), At(12)}));
}

}  // namespace

namespace {

// The record of 10:00 lies about its date (stamped 2099, or erased memory read as all
// ones) in a ring whose other records and clock are right, or the stored resume point lies
// past the clock: no lying line is written, the resume point stays at the newest true
// record and the records around the lie are read.
TEST_F(MktsHourlyResume, LyingArchiveDates) {
  enum Lie { kFuture, kErased, kStoredPastClock };
  for (Lie lie : {kFuture, kErased, kStoredPastClock}) {
    SCOPED_TRACE(lie);
    std::error_code ec;
    std::filesystem::remove_all(root_.path("/mnt/storage/m"), ec);
    Bytes r = lie == kErased ? Bytes(Record(Packed(2026, 6, 25, 10, 0, 0)).size(), 0xFF)
                             : Record(Packed(lie == kFuture ? 2099 : 2026, 6, 25, 10, 0, 0));
    meter_.Set(0x35, {1, 1, 0, 0, 1}, r);
    rpc_.PutMaxTimestampArch(JPT_HOURLY_ARCH, lie == kStoredPastClock ? 2000000000L : At(5));
    Ring(MKTS_ARCH_HOURLY, 100, 6, 1);  // 12:15: the newest record is the one of 11:00
    ReadHourlyAt(12);
    const std::vector<long> t1 = Times("A20");
    for (long t : t1) EXPECT_LE(t, At(12, 15));
    // The newest record read at 12:15 is the one of 11:00, stamped 12:00 at its end; the
    // lie before it is no record and holds nothing back.
    EXPECT_EQ(rpc_.GetMaxTimestampArch(JPT_HOURLY_ARCH), At(12));
    EXPECT_EQ(std::count(t1.begin(), t1.end(), At(8)), 1);
    EXPECT_EQ(std::count(t1.begin(), t1.end(), At(9)), 1);
    EXPECT_EQ(std::count(t1.begin(), t1.end(), At(11)), 1);
    EXPECT_EQ(std::count(t1.begin(), t1.end(), At(10)), lie == kStoredPastClock ? 1 : 0);
    if (lie == kStoredPastClock) {
      EXPECT_NE(root_.log().find("Resume point dropped: hourly"), std::string::npos);
    }
  }
}

}  // namespace
