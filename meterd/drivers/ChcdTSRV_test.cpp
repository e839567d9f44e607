// The TSRV-024M driver against a port that notes every request: the record vectors, the
// chunked reads, the error-bit word, the values of a heat system, the 0x41 archive and
// the contingency journal ring.
#include "meterd/drivers/ChcdTSRV.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "meterd/daemon/DriverRegistry.h"
#include "meterd/drivers/ChcdTSRV042.h"
#include "meterd/testing/test_family.h"
#include "meterd/testing/test_modbus.h"

namespace {

typedef std::vector<std::string> Calls;
typedef std::vector<unsigned char> Bytes;

void B32(unsigned char* d, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

TEST(Tsrv024Records, Vectors) {
  unsigned short r[42] = {};
  r[0] = 0x0001, r[1] = 0x5180;
  CTimeResult_TSRV t = {};
  t.init(r);
  EXPECT_EQ(t.ts[0].counter0, 86400u);
  EXPECT_TRUE(t.ts[0].changed);
  EXPECT_FALSE(t.ts[1].changed);
  const unsigned char log[6] = {0x00, 0x01, 0x51, 0x80, 0x00, 0x85};
  CLogNS_TSRV l;
  l.init(log);
  EXPECT_EQ(l.time, 86400);
  EXPECT_EQ(l.code, 0x85);
  Bytes a(172, 0);
  a[152] = 0xFF, a[153] = 0x38, a[160] = 0x01, a[161] = 0xF4;
  CArchiveTS_TSRV arch;
  arch.init(a.data());
  EXPECT_EQ(arch.temperature[0], -200);
  EXPECT_EQ(arch.pressure[0], 500);
  const struct {
    uint32_t w, er;
  } cases[] = {{0x24, 10}, {0x300, 131072}, {0xC, 2}, {0x2, 4}, {0x04000001, 0x8200}, {0x1800, 0x180000}};
  for (const auto& c : cases) EXPECT_EQ(Tsrv024Errors(c.w), c.er) << std::hex << c.w;
}

TEST(TsrvPorts, FactoryKeysOfTheModbusMakes) {
  const struct {
    const char* key;
    const char* driverClass;
  } cases[] = {{"magika-axxx", "ChcdMAGIKAAXXX"}, {"tsrv-024m", "ChcdTSRV"}, {"tsrv-042", "ChcdTSRV042"}};
  for (const auto& c : cases) {
    const DriverRegistry::Match m = DriverRegistry::Find(c.key);
    ASSERT_NE(m.entry, nullptr) << c.key;
    EXPECT_STREQ(m.entry->driverClass, c.driverClass);
    EXPECT_NE(m.entry->create, nullptr) << c.key;
  }
  EXPECT_EQ(DriverRegistry::Find("tsrv-042 ").entry, nullptr);  // whole keys only
}

// A Modbus slave answers at 1 to 247: other texts are configuration errors, never the
// broadcast address 0.
TEST(TsrvPorts, SlaveAddressFromTheSerialSetting) {
  FakeModbus port;
  ExpectSerialAddresses<ChcdTSRV>(
      {{nullptr, 1}, {"1", 1}, {"247", 247}, {" 7 ", 7}, {"+9", 9}, {"0", -1}, {"248", -1}, {"300", -1}}, [] { return new ChcdTSRV; },
      [&](ChcdTSRV& d) { d.SaveConnector(&port); }, [](const ChcdTSRV& d) { return d.Slave(); });
}

TEST(TsrvPorts, PortThatIsNotModbusIsRefused) {
  NotModbusPort serial;
  ChcdTSRV tsrv024;
  ChcdTSRV042 tsrv042;
  for (CHcdBaseDriver* d : std::vector<CHcdBaseDriver*>{&tsrv024, &tsrv042}) {
    d->SaveConnector(&serial);
    EXPECT_THROW(d->init(), CDisconnectException);
    EXPECT_TRUE(d->get_all_curtime_cur_integ_values().empty());
    Timestamps t;
    EXPECT_FALSE(d->GetTimestamps(&t));
  }
}

// Answers the 0x41 requests on `port` as a meter whose contingency journal holds at
// position p a record of time timeAt(p) (0: an empty record) and whose archive records
// are empty.
void AnswerJournal(FakeModbus& port, std::function<long(int)> timeAt) {
  port.onRaw = [timeAt](unsigned char* buf, int len) {
    const bool journal = len == 9;
    const int n = journal ? 6 : (buf[3] == 18 ? 78 : 172);
    unsigned char d[256] = {};
    if (journal) {
      const long t = timeAt(buf[7] << 8 | buf[8]);
      if (t != 0) B32(d, static_cast<uint32_t>(t)), d[5] = 0x03;
    }
    buf[0] = 9, buf[1] = 0x41, buf[2] = static_cast<unsigned char>(n);
    memcpy(buf + 3, d, n);
    return 3 + n + 2;
  };
}

// The events an hourly read of [from, to] hands over, as times after `base` in `unit`
// seconds, and in `requests` the journal requests it made.
std::vector<long> JournalEvents(ChcdTSRV& drv, FakeModbus& port, long from, long to, long base, long unit,
                                int* requests) {
  port.calls.clear();
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv.get_arch_values(JPT_HOURLY_ARCH, from, to, &out), 0);
  std::vector<long> times;
  for (const auto& p : out)
    if (p.param == JP_EG) times.push_back((p.time - base) / unit);
  *requests = 0;
  for (const std::string& c : port.calls) *requests += c.find("RAW 65 0 12") == 0;
  return times;
}

class Tsrv024 : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    drv_.m_driverSettings["serial"] = " +9";
    drv_.m_driverSettings["manufacturer"] = "tsrv-024m";
    drv_.m_journalPauseMs = 0;
    port_.slaveId = Bytes(48, 0);
    memcpy(port_.slaveId.data(), "TSRV-024M", 9);
    port_.slaveId[40] = 16;
    PutRegister32(port_.input, 0x8000, 1600000000u);
    PutRegister32(port_.input, 0x8002, 24001u);
    port_.input[69] = 1;                 // heat system 0 in use
    port_.holding[278] = 1;              // its channel 0
    port_.holding[278 + 9] = 1;          // and channel 1
    port_.holding[278 + 27] = 1;         // channel 3: configured, not reported
    drv_.SaveConnector(&port_);
  }
  // Another driver on the same port, connected, without journal pauses: one meter read
  // afresh (nothing kept from drv_'s reads).
  std::unique_ptr<ChcdTSRV> NewDriver() {
    std::unique_ptr<ChcdTSRV> d(new ChcdTSRV);
    d->m_driverSettings = {{"serial", "9"}};
    d->m_journalPauseMs = 0;
    d->SaveConnector(&port_);
    d->init();
    return d;
  }
  FakeModbus port_;
  ChcdTSRV drv_;
};

TEST_F(Tsrv024, InitReadsTheConfigurationInChunksOfTheIdentification) {
  EXPECT_EQ(port_.timeoutMs, ChcdTSRV::kTimeOutMs);
  drv_.init();
  EXPECT_EQ(drv_.Slave(), 9);
  EXPECT_EQ(drv_.MaxRegs(), 16);
  Calls reads;
  for (const std::string& c : port_.calls)
    if (c != "FLUSH") reads.push_back(c);
  EXPECT_EQ(reads, (Calls{"ID", "R4 32768 4", "R3 278 16", "R3 294 16", "R3 310 16", "R3 326 16", "R3 342 16",
                          "R3 358 16", "R3 374 12"}));
  port_.failingAlways.insert("ID");
  EXPECT_THROW(drv_.init(), CDisconnectException);
}

TEST_F(Tsrv024, CurrentValuesOfASystem) {
  drv_.init();
  PutRegister32(port_.input, 0x8016, 86400);
  PutRegister32(port_.input, 0x806A, 0x24);
  PutRegisterFloat(port_.input, 0xC10C + 2, 0.6f);  // pressure of channel 0, MPa
  PutRegister32(port_.input, 0xC0BE, 7), PutRegisterFloat(port_.input, 0xC0C0, 0.5f);
  std::vector<std::string> v;
  for (const auto& p : drv_.get_all_curtime_cur_integ_values()) v.push_back(ShowValue(p));
  EXPECT_EQ(v[0], "45/7/0=1600000000");
  EXPECT_EQ(v[1], "18/1/0=24.000000");
  EXPECT_EQ(v[2], "47/7/0=1");
  EXPECT_EQ(v[3], "15/0/0=36");
  EXPECT_EQ(v[4], "14/0/0=10");
  EXPECT_EQ(v[8], "9/0/0=6.118298");
  EXPECT_EQ(v.back(), "17/1/0=7.500000");
  EXPECT_EQ(v.size(), 5u + 2 * 6 + 1);  // channels 0 and 1; channel 3 is not reported
  for (const std::string& c : port_.calls) EXPECT_NE(c, "R4 49492 8");  // channel 3's sensors block
}

TEST_F(Tsrv024, HourlyArchiveAndJournal) {
  drv_.init();
  // Journal of system 0: records at positions 0..3, the rest empty.
  const uint32_t base = 1599998400u;
  port_.onRaw = [&](unsigned char* buf, int len) {
    const bool journal = len == 9;
    const int n = journal ? 6 : (buf[3] == 18 ? 78 : 172);
    unsigned char d[256] = {};
    if (journal) {
      const int pos = buf[7] << 8 | buf[8];
      if (pos < 4) B32(d, base - 1800 + 1200 * pos), d[5] = static_cast<unsigned char>(pos == 2 ? 0x83 : 0x03);
    } else {
      B32(d, base);
      if (n == 172) d[4] = 0, d[5] = 90;  // 90 working minutes
    }
    buf[0] = 9, buf[1] = 0x41, buf[2] = static_cast<unsigned char>(n);
    memcpy(buf + 3, d, n);
    return 3 + n + 2;
  };
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, base, base, &out), 0);
  std::vector<std::string> v;
  for (const auto& p : out) v.push_back(ShowValue(p));
  EXPECT_EQ(v[1], "18/4/0=1.500000");
  // The journal range is (10:00, 11:00]: positions 1 (10:00) and 2, 3 are after it.
  std::vector<std::string> events;
  for (const auto& p : out)
    if (p.param == JP_EG) events.push_back(ShowValue(p) + "@" + std::to_string(p.time - base) + "q" + std::to_string(p.quality));
  EXPECT_EQ(events, (std::vector<std::string>{"15/4/0=3@600q0", "15/4/0=3@1800q192"}));
  EXPECT_EQ(drv_.LogPosition(0), 3);
  EXPECT_EQ(drv_.LogPositionTime(0), static_cast<long>(base) + 1800);
  EXPECT_EQ(drv_.LogPosition(1), 500);
  EXPECT_EQ(drv_.LogPositionTime(1), ChcdTSRV::kLogTimeUnknown);
  // The next hour reads the remembered position's record again (still there), starts
  // after it and stops at the first empty record.
  port_.calls.clear();
  out.clear();
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, base + 3600, base + 3600, &out), 0);
  int journal = 0;
  for (const std::string& c : port_.calls) journal += c.find("RAW 65 0 12") == 0;
  EXPECT_EQ(journal, 2);
}

// The journal's events of a range are handed over whenever the range is asked for, also
// again after a later range (a file failed to take them, and the walk is asked again from
// before them), and a long walk gives each event once, in time order. Only the first read
// and a read from before the kept position scan the whole ring; the others read the kept
// position's record again, walk on from it, and stop at the ring's oldest record once it
// has wrapped.
TEST_F(Tsrv024, JournalEventsComeWheneverTheirRangeIsAsked) {
  drv_.init();
  const long base = 1599998400L;  // 12:00
  enum Ring { kFilling, kWrapped };
  for (Ring ring : {kFilling, kWrapped}) {
    SCOPED_TRACE(ring);
    const std::unique_ptr<ChcdTSRV> owned = NewDriver();
    ChcdTSRV& drv = *owned;
    // kFilling: positions 0..3 hold 11:30, 11:50, 12:10, 12:30, the rest is empty.
    // kWrapped: every position holds a record, ten minutes apart; 12:30 is the newest, at 3,
    // and the oldest follows it at 4.
    const auto timeAt = [&](int pos) -> long {
      if (ring == kFilling) return pos < 4 ? base - 1800 + 1200 * pos : 0;
      return base + 1800 - 600L * ((3 - pos + 500) % 500);
    };
    AnswerJournal(port_, timeAt);
    const auto events = [&](long from, long to, int* requests) {
      return JournalEvents(drv, port_, from, to, base, 1, requests);
    };
    // The journal's events in (from, to], as times after 12:00, in time order.
    const auto want = [&](long from, long to) {
      std::vector<long> w;
      for (int pos = 0; pos < 500; ++pos)
        if (timeAt(pos) > from && timeAt(pos) <= to) w.push_back(timeAt(pos) - base);
      std::sort(w.begin(), w.end());
      return w;
    };
    int requests = 0;
    // The first read: the range (12:00, 13:00], the whole ring.
    EXPECT_EQ(events(base, base, &requests), want(base, base + 3600));
    EXPECT_EQ(requests, 500);
    // The next hour reads the newest record again and walks on from it: two requests.
    EXPECT_EQ(events(base + 3600, base + 3600, &requests), std::vector<long>{});
    EXPECT_EQ(requests, 2);
    // Asked again from 12:00: the same events.
    EXPECT_EQ(events(base, base, &requests), want(base, base + 3600));
    EXPECT_EQ(requests, 500);
    // A walk of three hours from 10:00: every event of (10:00, 13:00] once, in time order;
    // the whole ring once, then the walk goes on from the position.
    EXPECT_EQ(events(base - 7200, base, &requests), want(base - 7200, base + 3600));
    EXPECT_LE(requests, 500 + 20);
  }
}

// The kept position is a shortcut only while the meter still holds there the record the
// last read found (or, for a position before every record, the oldest record after it): a
// journal that has moved on past it (written on over it, or its places given newer events,
// as metersim's are) is scanned whole, and its events of the range come.
TEST_F(Tsrv024, JournalThatMovedPastTheKeptPositionIsScannedWhole) {
  drv_.init();
  const long base = 1599998400L;  // 12:00
  enum Moved { kWrittenOver, kRewrittenInPlace, kWrittenOverBeforeEveryRecord };
  for (Moved moved : {kWrittenOver, kRewrittenInPlace, kWrittenOverBeforeEveryRecord}) {
    SCOPED_TRACE(moved);
    const std::unique_ptr<ChcdTSRV> owned = NewDriver();
    ChcdTSRV& drv = *owned;
    // The newest record's position and time; the positions back from it hold `count`
    // records ten minutes apart, the rest is empty. At first: every position, 12:30 the
    // newest at 3; for a position before every record, 12:00 .. 12:30 at 0 .. 3 alone.
    int newest = 3, count = moved == kWrittenOverBeforeEveryRecord ? 4 : 500;
    long newestTime = base + 1800;
    const auto timeAt = [&](int pos) -> long {
      const int back = (newest - pos + 500) % 500;
      return back < count ? newestTime - 600L * back : 0;
    };
    AnswerJournal(port_, timeAt);
    // The events of the hour after `from`, as minutes after 12:00.
    const auto events = [&](long from, int* requests) {
      return JournalEvents(drv, port_, from, from, base, 60, requests);
    };
    int requests = 0;
    if (moved == kWrittenOverBeforeEveryRecord) {
      // (10:00, 11:00]: no event, and every record after the position.
      EXPECT_EQ(events(base - 7200, &requests), std::vector<long>{});
      EXPECT_EQ(drv.LogPosition(0), -1);
      EXPECT_EQ(drv.LogPositionTime(0), ChcdTSRV::kLogBeforeEveryRecord);
    } else {
      EXPECT_EQ(events(base, &requests), (std::vector<long>{10, 20, 30}));
      EXPECT_EQ(drv.LogPosition(0), 3);
      EXPECT_EQ(drv.LogPositionTime(0), base + 1800);
    }
    // The meter writes 505 records more: the ring full, the newest at 8 and the oldest
    // (13:30) at 9; or, in place, each position's event 505 records later.
    if (moved != kRewrittenInPlace) newest = 8;
    count = 500, newestTime = base + 1800 + 600L * 505;
    // (13:00, 14:00]: the events the meter holds, 13:30 to 14:00.
    EXPECT_EQ(events(base + 3600, &requests), (std::vector<long>{90, 100, 110, 120}));
    EXPECT_EQ(requests, 1 + 500);  // the kept position's record again, then the whole ring
    // The next hour walks on: the kept position's record again, the hour's six records and
    // the one after them.
    EXPECT_EQ(events(base + 7200, &requests), (std::vector<long>{130, 140, 150, 160, 170, 180}));
    EXPECT_EQ(requests, 1 + 7);
  }
}

TEST_F(Tsrv024, PinnedJournalExchange) {
  // Record 0 of the journal of heat system 0: request and answer as the meter's tables
  // give them (the Modbus layer adds and checks the CRC), and the event written from it.
  drv_.init();
  Bytes request;
  port_.onRaw = [&](unsigned char* buf, int len) {
    request.assign(buf, buf + len);
    if (len != 9) {  // archive records: none
      buf[0] = 9, buf[1] = 0x41, buf[2] = static_cast<unsigned char>(buf[3] == 18 ? 78 : 172);
      memset(buf + 3, 0, buf[2]);
      return 3 + buf[2] + 2;
    }
    const bool first = buf[7] == 0 && buf[8] == 0;
    const unsigned char reply[] = {0x09, 0x41, 0x06, 0x5F, 0x5E, 0x10, 0x00, 0x00, 0x83, 0xAA, 0xBB};
    memcpy(buf, reply, sizeof reply);
    if (!first) memset(buf + 3, 0, 6);  // every other record empty
    return static_cast<int>(sizeof reply);
  };
  std::list<OneParameterFromHCD> out;
  ASSERT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, 1600000000L - 3600, 1600000000L - 3600, &out), 0);
  EXPECT_EQ(request, (Bytes{9, 0x41, 0, 12, 0, 1, 0, 0x01, 0xF3}));  // the last request: position 499
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ShowValue(out.front()), "15/4/0=3");
  EXPECT_EQ(out.front().quality, OPC_BAD);
  EXPECT_EQ(out.front().time, 0x5F5E1000L);  // 1600000000
  EXPECT_EQ(drv_.LogPosition(0), 0);
}

TEST_F(Tsrv024, JournalPositionsStayWhenTheReadFails) {
  drv_.init();
  port_.onRaw = [&](unsigned char* buf, int) {
    unsigned char d[8] = {};
    B32(d, 1599998400u - 600);
    buf[0] = 9, buf[1] = 0x41, buf[2] = 6;
    memcpy(buf + 3, d, 6);
    return 11;
  };
  std::list<OneParameterFromHCD> out;
  port_.failingAlways.insert("R4 68 4");
  EXPECT_THROW(drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L, 1599998400L, &out), CDisconnectException);
  EXPECT_EQ(drv_.LogPositionTime(0), ChcdTSRV::kLogTimeUnknown);
  EXPECT_EQ(drv_.LogPosition(0), 500);
  EXPECT_EQ(drv_.get_arch_values(JPT_MONTHLY_ARCH, 0, 0, &out), 2);
}

TEST_F(Tsrv024, ArchiveRecordWithoutTimeIsRefused) {
  drv_.init();
  port_.onRaw = [&](unsigned char* buf, int len) {
    const int n = len == 9 ? 6 : (buf[3] == 18 ? 78 : 172);
    buf[0] = 9, buf[1] = 0x41, buf[2] = static_cast<unsigned char>(n);
    memset(buf + 3, 0, n);
    return 3 + n + 2;
  };
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv_.get_arch_values(JPT_DAILY_ARCH, 1599955200L, 1599955200L + 86400, &out), 0);
  EXPECT_TRUE(out.empty());
  int archives = 0;
  for (const std::string& c : port_.calls) archives += c.find("RAW 65 0 1 0 1 1") == 0;
  EXPECT_EQ(archives, 2);  // two daily records of system 0
}

}  // namespace
