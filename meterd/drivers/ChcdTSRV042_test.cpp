// The TSRV-042 driver against a port that notes every request: the record vectors, the
// chunked and retried register reads, identification, the error-bit word, the clock, and
// the 0x41 archive exchange with its reply checks.
#include "meterd/drivers/ChcdTSRV042.h"

#include <gtest/gtest.h>

#include <cstring>

#include "meterd/drivers/TSRVModbus.h"
#include "meterd/testing/test_family.h"
#include "meterd/testing/test_modbus.h"

namespace {

typedef std::vector<std::string> Calls;
typedef std::vector<unsigned char> Bytes;

void PutBytes32(Bytes& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void PutBytesFloat(Bytes& d, size_t at, float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  PutBytes32(d, at, b);
}


TEST(Tsrv042Records, RegisterAndByteVectors) {
  unsigned short r[44] = {};
  r[0] = 0x0001, r[1] = 0x0000;
  EXPECT_EQ(RegisterPair32(r[0], r[1]), 65536u);  // Terr_nw minutes
  unsigned short s[28] = {};
  s[16] = 0x3F80;
  CResultSensM_TSRV042 m;
  m.init(s);
  EXPECT_EQ(m.tsw, 1.0f);
  unsigned short heat[24] = {};
  heat[1] = 12, heat[2] = 0x3F00;  // 12 + 0.5
  CResultTS_TSRV042 q;
  q.init(heat);
  EXPECT_EQ(q.Qco[0], 12.5);
  EXPECT_EQ(q.Qco[1], 0.0);

  Bytes d(188, 0);
  d[108] = 0xFF, d[109] = 0xFF;  // 655.35 degrees: the encoding has no sign
  d[116] = 0x03, d[117] = 0xE8;  // 1000 thousandths of MPa
  CSensorsArchiveTS_TSRV042 sens;
  sens.init(d.data());
  EXPECT_DOUBLE_EQ(sens.temperature[0], 655.35);
  EXPECT_DOUBLE_EQ(sens.pressure[0] * kAtPerMPa, 10.19716213);

  Bytes a(172, 0);
  PutBytes32(a, 12, 0x1);
  a[24] = 0x00, a[25] = 0x10;
  CArchiveTS_TSRV042 arch;
  arch.init(a.data());
  EXPECT_EQ(Tsrv042StatusErrors(arch.status) | Tsrv042NsErrors(arch.ns), 16386u);
}

TEST(Tsrv042Records, ErrorWords) {
  const struct {
    uint16_t ns;
    uint32_t status, er;
  } cases[] = {{0x0084, 0, 0x200}, {0x0FFC, 0, 0x60206}, {0xF003, 0, 0}, {0, 0x5, 0x4000},
               {0x10, 0x1, 0x4002}, {0, 0x800, 0x800}, {0, 0x300000, 0x20002}};
  for (const auto& c : cases)
    EXPECT_EQ(Tsrv042StatusErrors(c.status) | Tsrv042NsErrors(c.ns), c.er) << std::hex << c.ns << " " << c.status;
  EXPECT_EQ(Tsrv042WorkTime(120, 90), 90u);
  EXPECT_EQ(Tsrv042WorkTime(0, 90), 90u);
  EXPECT_EQ(Tsrv042WorkTime(0, 0), 0u);
}

TEST(Tsrv042Records, ClockAndArchiveRequests) {
  setenv("TZ", "UTC-3", 1);  // three hours east of UTC
  tzset();
  EXPECT_EQ(tsrv::MeterClock(1600010800u), 1600000000L);
  unsigned char req[13];
  struct tm t = {};
  t.tm_year = 125, t.tm_mon = 2, t.tm_mday = 9, t.tm_hour = 14, t.tm_min = 0, t.tm_isdst = -1;
  tsrv::ArchiveRequest(req, 7, 3, mktime(&t));
  EXPECT_EQ(Bytes(req, req + 13), (Bytes{7, 0x41, 0, 3, 0, 1, 1, 0, 0, 14, 9, 3, 25}));
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Tsrv042Records, SlaveIdComesOnlyFromTheBytesReturned) {
  std::string text;
  int max = -1;
  Bytes id(128, 'x');
  id[5] = 0;
  id[40] = 16;
  tsrv::ParseSlaveId(id.data(), 128, &text, &max);
  EXPECT_EQ(text, "xxxxx");
  EXPECT_EQ(max, 16);
  tsrv::ParseSlaveId(id.data(), 40, &text, &max);  // byte 40 did not come
  EXPECT_EQ(max, 0);
  tsrv::ParseSlaveId(id.data(), 3, &text, &max);  // no zero among the bytes returned
  EXPECT_EQ(text, "xxx");
}

class Tsrv042 : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    drv_.m_blockPauseMs = 0;
    drv_.m_exchangePauseMs = 0;
    drv_.m_driverSettings["serial"] = "7";
    port_.slaveId = Bytes(48, 0);
    memcpy(port_.slaveId.data(), "TSRV-042", 8);
    port_.slaveId[40] = 10;
    PutRegister32(port_.input, 0x8000, 1600000000u);
    PutRegister32(port_.input, 0x8002, 42001u);
    drv_.SaveConnector(&port_);
  }
  FakeModbus port_;
  ChcdTSRV042 drv_;
};

TEST_F(Tsrv042, InitIdentifiesAndReadsTheConfigurationInChunks) {
  EXPECT_EQ(port_.timeoutMs, ChcdTSRV042::kTimeOutMs);
  drv_.init();
  EXPECT_EQ(drv_.SlaveAddress(), 7);
  EXPECT_EQ(drv_.SlaveIdText(), "TSRV-042");
  EXPECT_EQ(drv_.MaxTransaction(), 10);
  EXPECT_EQ(drv_.SerialNumber(), 42001u);
  EXPECT_EQ(drv_.MeterClock(), 1600000000L);
  Calls reads;
  for (const std::string& c : port_.calls)
    if (c != "FLUSH") reads.push_back(c);
  EXPECT_EQ(reads, (Calls{"ID", "R4 32768 4", "R3 184 4", "R3 102 2", "R3 124 4", "R3 32776 10", "R3 32786 2",
                          "R3 339 10", "R3 349 7"}));
}

TEST_F(Tsrv042, ChunksFollowTheIdentification) {
  const struct {
    unsigned char byte40;
    Calls limits;
  } cases[] = {{16, {"R3 49350 16", "R3 49366 4"}}, {10, {"R3 49350 10", "R3 49360 10"}}, {0, {"R3 49350 20"}}};
  for (const auto& c : cases) {
    port_.slaveId[40] = c.byte40;
    drv_.init();
    port_.calls.clear();
    drv_.get_all_system_values();
    Calls limits;
    for (const std::string& call : port_.calls)
      if (call.find("R3 493") == 0) limits.push_back(call);
    EXPECT_EQ(limits, c.limits) << int(c.byte40);
  }
}

TEST_F(Tsrv042, BlockWithAFailedChunkIsNotRead) {
  drv_.init();
  // The second chunk of the limits fails in all three attempts: no limits, a new connection.
  port_.failingAlways.insert("R3 49360 10");
  EXPECT_THROW(drv_.get_all_system_values(), CDisconnectException);
  port_.failingAlways.clear();
  port_.failing.insert("R3 49360 10");  // once: the second attempt reads it
  PutRegisterFloat(port_.holding, 0xC0C6, 12.5f);
  const std::list<OneParameterFromHCD> v = drv_.get_all_system_values();
  EXPECT_EQ(ShowValue(*std::next(v.begin(), 5)), "51/9/0=12.500000");
}

TEST_F(Tsrv042, InitGivesUpAfterThreePasses) {
  port_.failingAlways.insert("ID");
  EXPECT_THROW(drv_.init(), CDisconnectException);
  int ids = 0;
  for (const std::string& c : port_.calls) ids += c == "ID";
  EXPECT_EQ(ids, 9);  // three passes of three identification requests
}

// A Modbus slave answers at 1 to 247: other texts are configuration errors, never the
// broadcast address 0.
TEST(Tsrv042Address, SlaveAddressFromTheSerialSetting) {
  FakeModbus port;
  ExpectSerialAddresses<ChcdTSRV042>(
      {{nullptr, 1}, {"1", 1}, {"247", 247}, {" 7 ", 7}, {"+9", 9}, {"0", -1}, {"248", -1}, {"300", -1}}, [] { return new ChcdTSRV042; },
      [&](ChcdTSRV042& d) { d.SaveConnector(&port); }, [](const ChcdTSRV042& d) { return d.SlaveAddress(); });
}

// The identification text runs to its first zero byte; whatever it holds, MeterModel and
// the log line show it on one line with its controls escaped ('/' and ".." are no path).
TEST_F(Tsrv042, SlaveIdTextsAreShownEscaped) {
  const std::vector<HostileText> cases = {
      {std::string("../\n\x1b[31mEVIL\0x", 15), "../\\n\\x1b[31mEVIL"},
      {"\xff\xfeTSRV\xc3", "\\xff\\xfeTSRV\\xc3"},
      {"\xc2\x85" "042\x7f\t", "\\x85042\\x7f\\t"},
      {"\xd0\xa2\xd0\xa1\xd0\xa0\xd0\x92-042", "\xd0\xa2\xd0\xa1\xd0\xa0\xd0\x92-042"},
  };
  FamilyRoot root;
  for (const HostileText& c : cases) {
    root.clear_log();
    std::fill(port_.slaveId.begin(), port_.slaveId.begin() + 40, 0);
    memcpy(port_.slaveId.data(), c.sent.data(), c.sent.size());
    drv_.init();
    EXPECT_NE(root.log().find("ChcdTSRV042::set_connect - Read " + c.shown + "."), std::string::npos) << root.log();
    ExpectTextShown(root, drv_.get_all_system_values(), "MeterModel", c.shown);
  }
}

TEST_F(Tsrv042, CurrentValues) {
  drv_.init();
  PutRegister32(port_.input, 0x8004, 120), PutRegister32(port_.input, 0x8008, 90);        // TwCO, TwGvs of TS1
  port_.input[0x4034] = 0x0084, port_.input[0x4035] = 0x0FFC;              // NS
  PutRegisterFloat(port_.input, 0xC118 + 20, 0.5f);                                 // pressure of channel 0, MPa
  PutRegister32(port_.input, 0x8030, 10), PutRegisterFloat(port_.input, 0x8032, 0.25f);    // Qco TS1
  PutRegister32(port_.input, 0x8038, 2), PutRegisterFloat(port_.input, 0x803A, 0.5f);      // Qgvs TS1
  PutRegister32(port_.input, 0x8040, 99);                                          // Qts TS1: not used
  std::vector<std::string> v;
  for (const auto& p : drv_.get_all_curtime_cur_integ_values()) v.push_back(ShowValue(p));
  EXPECT_EQ(v[0], "45/7/0=1600000000");
  EXPECT_EQ(v[1], "18/1/0=1.500000");
  EXPECT_EQ(v[2], "18/1/1=0.000000");
  EXPECT_EQ(v[5], "15/0/0=132");
  EXPECT_EQ(v[7], "14/0/0=512");
  EXPECT_EQ(v[8], "14/0/1=393734");  // 0x60206
  EXPECT_EQ(v[15], "9/0/0=5.098581");
  EXPECT_EQ(v.back(), "17/1/1=0.000000");
  EXPECT_EQ(v[v.size() - 2], "17/1/0=12.750000");
}

TEST_F(Tsrv042, UnreadableSecondContingencyBlockEndsTheValuesBeforeER) {
  drv_.init();
  port_.failingAlways.insert("R4 16467 2");
  std::vector<std::string> v;
  for (const auto& p : drv_.get_all_curtime_cur_integ_values()) v.push_back(ShowValue(p).substr(0, 3));
  EXPECT_EQ(v, (std::vector<std::string>{"45/", "18/", "18/", "29/", "29/", "15/", "15/"}));
}

TEST_F(Tsrv042, TimestampsAndSystemValues) {
  drv_.init();
  Timestamps t;
  ASSERT_TRUE(drv_.GetTimestamps(&t));
  EXPECT_EQ(t.m_firstHourly, 1594638000L);
  EXPECT_EQ(t.m_meterTime, 1600000000L);
  std::vector<std::string> v;
  for (const auto& p : drv_.get_all_system_values()) v.push_back(ShowValue(p));
  EXPECT_EQ(v[2], "31/7/0=VZLJOT");
  EXPECT_EQ(v[3], "32/7/0=TSRV-042");
  EXPECT_EQ(v[4], "34/7/0=42001");
  EXPECT_EQ(v.size(), 13u);
}

// The archive records of the meter: a reply built per request, its time the requested
// hour, with faults a test sets.
class Tsrv042Archive : public Tsrv042 {
 protected:
  void SetUp() override {
    Tsrv042::SetUp();
    drv_.init();
    port_.onRaw = [this](unsigned char* buf, int len) {
      requests_.push_back(Bytes(buf, buf + len));
      const int archive = buf[3];
      const int n = archive < 6 ? 172 : archive < 12 ? 246 : 188;
      struct tm tm = {};
      tm.tm_year = buf[12] + 100, tm.tm_mon = buf[11] - 1, tm.tm_mday = buf[10], tm.tm_hour = buf[9];
      const uint32_t stamp = static_cast<uint32_t>(timegm(&tm));
      Bytes d(n, 0);
      PutBytes32(d, 0, stamp);
      if (n == 172) PutBytes32(d, 4, 120), PutBytes32(d, 26, 3), PutBytesFloat(d, 30, 0.5f), PutBytes32(d, 12, 0x1);
      if (n == 188) d[108] = 0x1B, d[109] = 0x58;  // 70.00 degrees
      if (emptyTime_ == archive) PutBytes32(d, 0, 0xFFFFFFFF);
      int total = 3 + n + 2;
      if (shortReplies_ > 0) --shortReplies_, total = 176;
      buf[0] = static_cast<unsigned char>(drv_.SlaveAddress());
      buf[1] = 0x41;
      buf[2] = static_cast<unsigned char>(n);
      memcpy(buf + 3, d.data(), n);
      return total;
    };
  }
  std::vector<Bytes> requests_;
  int shortReplies_ = 0;
  int emptyTime_ = -1;
};

TEST_F(Tsrv042Archive, HourOfARequestAndItsValues) {
  const long t = 1600000000L / 3600 * 3600 + 37 * 60 + 10;  // hh:37:10
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, t, t, &out), 0);
  ASSERT_EQ(requests_.size(), 5u);
  const time_t h = t / 3600 * 3600;
  struct tm tm;
  gmtime_r(&h, &tm);
  EXPECT_EQ(requests_[0], (Bytes{7, 0x41, 0, 0, 0, 1, 1, 0, 0, static_cast<unsigned char>(tm.tm_hour),
                                 static_cast<unsigned char>(tm.tm_mday), static_cast<unsigned char>(tm.tm_mon + 1),
                                 static_cast<unsigned char>(tm.tm_year % 100)}));
  std::vector<int> archives;
  for (const Bytes& r : requests_) archives.push_back(r[3]);
  EXPECT_EQ(archives, (std::vector<int>{0, 3, 6, 9, 12}));
  std::vector<std::string> v;
  for (const auto& p : out) {
    v.push_back(ShowValue(p));
    EXPECT_EQ(p.time, h);
    EXPECT_EQ(p.quality, OPC_GOOD);
  }
  EXPECT_EQ(v[0], "18/3/0=2.000000");
  EXPECT_EQ(v[1], "17/3/0=3.500000");
  EXPECT_EQ(v[2], "14/4/0=16384");
  EXPECT_EQ(v[12], "6/4/0=70.000000");
  EXPECT_EQ(v.size(), 6u + 4u + 16u + 6u);
}

TEST_F(Tsrv042Archive, DailyRecordsAskForMidnight) {
  std::list<OneParameterFromHCD> out;
  const long day = 1600000000L / 86400 * 86400;
  EXPECT_EQ(drv_.get_arch_values(JPT_DAILY_ARCH, day + 17 * 3600, day + 86400 + 17 * 3600, &out), 0);
  ASSERT_EQ(requests_.size(), 10u);
  EXPECT_EQ(requests_[0][3], 1);
  EXPECT_EQ(requests_[0][9], 0);
  EXPECT_EQ(requests_[4][3], 13);
  EXPECT_EQ(out.front().time, day);
  EXPECT_EQ(out.back().time, day + 86400);
  EXPECT_EQ(out.front().type, JPT_DAILY_INTEGRAL_ARCH);
  out.clear();
  requests_.clear();
  EXPECT_EQ(drv_.get_arch_values(JPT_DAILY_ARCH, day + 1, day, &out), 0);  // from after to: nothing asked
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(drv_.get_arch_values(JPT_MONTHLY_ARCH, day, day, &out), 2);
}

TEST_F(Tsrv042Archive, ShortReplyIsAskedAgain) {
  shortReplies_ = 2;  // 176 bytes against 177
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L, 1599998400L, &out), 0);
  EXPECT_EQ(requests_.size(), 7u);
  EXPECT_EQ(out.size(), 32u);
}

TEST_F(Tsrv042Archive, ThreeBadRepliesKeepTheEarlierHoursForTheFramework) {
  std::list<OneParameterFromHCD> out;
  const long h = 1599998400L;
  int calls = 0;
  auto reply = port_.onRaw;
  port_.onRaw = [&](unsigned char* buf, int len) {
    ++calls;
    const int total = reply(buf, len);
    return calls > 5 ? 176 : total;  // every reply of the second hour is short
  };
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, h, h + 3600, &out), 3);
  EXPECT_EQ(out.size(), 32u);  // the first hour, handed to the framework's writer
  EXPECT_EQ(calls, 8);
  for (const auto& p : out) EXPECT_EQ(p.time, h);
}

TEST_F(Tsrv042Archive, RecordsWithoutTimeAreBad) {
  emptyTime_ = 12;  // the sensors record: FF FF FF FF
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L, 1599998400L, &out), 0);
  for (const auto& p : out) {
    const bool sensors = p.param == JP_IM1 || p.param == JP_IM2 || p.param == JP_IQ1 || p.param == JP_IQ2 ||
                         p.param == JP_T1 || p.param == JP_T2 || p.param == JP_P1 || p.param == JP_P2 ||
                         p.param == JP_T3 || p.param == JP_P3 || p.param == JP_Ta;
    EXPECT_EQ(p.quality, sensors ? OPC_BAD : OPC_GOOD) << p.param;
    if (sensors) {
      EXPECT_EQ(p.value, "0.000000");
    }
  }
  emptyTime_ = 0;  // the archive record of TS1: decoded all the same, quality 0
  out.clear();
  drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L, 1599998400L, &out);
  EXPECT_EQ(out.front().quality, OPC_BAD);
  EXPECT_EQ(out.front().value, "2.000000");  // decoded all the same
}

TEST_F(Tsrv042Archive, CleanedArchivesAreNotRead) {
  PutRegister32(port_.input, 0x82C4, 1);
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L, 1599998400L, &out), 3);
  EXPECT_TRUE(requests_.empty());
}

}  // namespace
