// The TSRV-042 driver against a port that notes every request: the record vectors, the
// chunked and retried register reads, identification, the error-bit word, the clock, and
// the 0x41 archive exchange with its reply checks.
#include "meterd/drivers/ChcdTSRV042.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "meterd/drivers/TSRVModbus.h"
#include "meterd/testing/test_family.h"
#include "meterd/testing/test_log.h"
#include "meterd/testing/test_modbus.h"

namespace {

typedef std::vector<std::string> Calls;
typedef std::vector<unsigned char> Bytes;

// Writes v with its most significant byte first, as the archive records carry it: 120 goes in as
// 00 00 00 78. The index is not checked, so at + 4 must not pass the end of d.
void PutBytes32(Bytes& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void PutBytesFloat(Bytes& d, size_t at, float f) {
  // The float's bits are copied with memcpy because reading them through a cast pointer would be
  // undefined behaviour. 0.5f has the bits 0x3F000000 and so is stored as 3F 00 00 00.
  uint32_t b;
  memcpy(&b, &f, 4);
  PutBytes32(d, at, b);
}


TEST(Tsrv042Records, RegisterAndByteVectors) {
  unsigned short r[44] = {};
  // The first register of a pair is the high word: 1 and 0 give 1 * 65536 + 0. With the words
  // swapped the result would be 1.
  r[0] = 0x0001, r[1] = 0x0000;
  EXPECT_EQ(RegisterPair32(r[0], r[1]), 65536u);  // Terr_nw minutes
  unsigned short s[28] = {};
  // 0x3F80 is the high word of 1.0f and the low word, s[17], stays zero, so this pins tsw to the
  // pair at offset 16 of the block.
  s[16] = 0x3F80;
  CResultSensM_TSRV042 m;
  m.init(s);
  EXPECT_EQ(m.tsw, 1.0f);
  unsigned short heat[24] = {};
  // A heat total takes four registers, an integer pair and then a float pair that holds the
  // fraction: 12 from the first, 0x3F000000 = 0.5 from the second.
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
  // The raw value is in hundredths: 0xFFFF = 65535 gives 655.35. A signed reading would give -0.01
  // instead.
  EXPECT_DOUBLE_EQ(sens.temperature[0], 655.35);
  // 0x03E8 = 1000 thousandths is 1 MPa, so the product shows the bare conversion factor to
  // atmospheres.
  EXPECT_DOUBLE_EQ(sens.pressure[0] * kAtPerMPa, 10.19716213);

  Bytes a(172, 0);
  PutBytes32(a, 12, 0x1);
  a[24] = 0x00, a[25] = 0x10;
  CArchiveTS_TSRV042 arch;
  arch.init(a.data());
  // Bit 0 of the status gives 0x4000 and bit 4 of ns gives 0x2; joined by OR they are 0x4002 =
  // 16386. Status is read from byte 12 of the record and ns from byte 24.
  EXPECT_EQ(Tsrv042StatusErrors(arch.status) | Tsrv042NsErrors(arch.ns), 16386u);
}

TEST(Tsrv042Records, ErrorWords) {
  // The two words are translated separately and then joined. Several source bits may share one
  // result bit: ns 0x0084 sets bits 2 and 7 and gives 0x200 alone. Bits without a meaning here are
  // dropped, as ns 0xF003 shows by giving 0.
  const struct {
    uint16_t ns;
    uint32_t status, er;
  } cases[] = {{0x0084, 0, 0x200}, {0x0FFC, 0, 0x60206}, {0xF003, 0, 0}, {0, 0x5, 0x4000},
               {0x10, 0x1, 0x4002}, {0, 0x800, 0x800}, {0, 0x300000, 0x20002}};
  for (const auto& c : cases)
    EXPECT_EQ(Tsrv042StatusErrors(c.status) | Tsrv042NsErrors(c.ns), c.er) << std::hex << c.ns << " " << c.status;
  EXPECT_EQ(Tsrv042WorkTime(120, 90), 90u);
  // A zero first time does not pull the result down to zero while the second one counts minutes;
  // zero comes out when both are zero.
  EXPECT_EQ(Tsrv042WorkTime(0, 90), 90u);
  EXPECT_EQ(Tsrv042WorkTime(0, 0), 0u);
}

TEST(Tsrv042Records, ClockAndArchiveRequests) {
  setenv("TZ", "UTC-3", 1);  // three hours east of UTC
  tzset();
  // The meter counts its seconds in local time, so the offset is taken off: 1600010800 - 3 * 3600
  // = 1600000000.
  EXPECT_EQ(tsrv::MeterClock(1600010800u), 1600000000L);
  unsigned char req[13];
  struct tm t = {};
  // struct tm counts years from 1900 and months from 0, so this is 9 March 2025, 14:00. With
  // tm_isdst at -1, mktime itself decides about summer time.
  t.tm_year = 125, t.tm_mon = 2, t.tm_mday = 9, t.tm_hour = 14, t.tm_min = 0, t.tm_isdst = -1;
  tsrv::ArchiveRequest(req, 7, 3, mktime(&t));
  // Byte 0 is the slave address, byte 1 the function, byte 3 the archive number. The date runs
  // from the small unit to the large: hour 14, day 9, month 3 (tm_mon + 1) and year 25 (125 %
  // 100), in local time.
  EXPECT_EQ(Bytes(req, req + 13), (Bytes{7, 0x41, 0, 3, 0, 1, 1, 0, 0, 14, 9, 3, 25}));
  // TZ belongs to the whole process, so the shifted zone would otherwise stay in force for tests
  // that run later.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Tsrv042Records, SlaveIdComesOnlyFromTheBytesReturned) {
  std::string text;
  // Starts at a value the parser is not expected to give, so that the check below proves max was
  // written.
  int max = -1;
  Bytes id(128, 'x');
  id[5] = 0;
  id[40] = 16;
  tsrv::ParseSlaveId(id.data(), 128, &text, &max);
  EXPECT_EQ(text, "xxxxx");
  EXPECT_EQ(max, 16);
  // Forty bytes are the indexes 0 to 39. The buffer still holds 16 at index 40, so a result of 0
  // shows that the returned length is respected and not the buffer's content.
  tsrv::ParseSlaveId(id.data(), 40, &text, &max);  // byte 40 did not come
  EXPECT_EQ(max, 0);
  tsrv::ParseSlaveId(id.data(), 3, &text, &max);  // no zero among the bytes returned
  EXPECT_EQ(text, "xxx");
}

class Tsrv042 : public ::testing::Test {
 protected:
  // Prepares a meter that can be identified but does not call init, so that a test can first
  // change the port. In UTC the meter's local seconds and the epoch seconds are equal, which keeps
  // expected times readable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // Without these two zeros each block would cost 600 ms and each archive exchange 300 ms of
    // real waiting.
    drv_.m_blockPauseMs = 0;
    drv_.m_exchangePauseMs = 0;
    drv_.m_driverSettings["serial"] = "7";
    // The zero fill ends the model text after its eight characters, and 48 bytes are enough to
    // include byte 40, the transaction limit.
    port_.slaveId = Bytes(48, 0);
    memcpy(port_.slaveId.data(), "TSRV-042", 8);
    port_.slaveId[40] = 10;
    // The clock and the serial number lie side by side, so init gets both from one read of four
    // registers at 0x8000.
    PutRegister32(port_.input, 0x8000, 1600000000u);
    PutRegister32(port_.input, 0x8002, 42001u);
    drv_.SaveConnector(&port_);
  }
  // Declared before the driver and therefore destroyed after it: drv_ keeps a pointer to this port
  // and must not outlive it.
  FakeModbus port_;
  ChcdTSRV042 drv_;
};

TEST_F(Tsrv042, InitIdentifiesAndReadsTheConfigurationInChunks) {
  // SaveConnector, called in SetUp, has already set the port's timeout; init is not needed for
  // that.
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
  // A call reads as function, first register, count: R4 goes to the input registers and R3 to the
  // holding registers. With a limit of 10, the 12 registers at 32776 are split into 10 + 2 and the
  // 17 at 339 into 10 + 7. The identification has to come first, because it supplies that limit.
  EXPECT_EQ(reads, (Calls{"ID", "R4 32768 4", "R3 184 4", "R3 102 2", "R3 124 4", "R3 32776 10", "R3 32786 2",
                          "R3 339 10", "R3 349 7"}));
}

TEST_F(Tsrv042, ChunksFollowTheIdentification) {
  // The flow limits are one block of 20 registers from 49350. A limit of 16 splits it into 16 + 4,
  // a limit of 10 into 10 + 10, and 0, no limit known, sends it as a single request.
  const struct {
    unsigned char byte40;
    Calls limits;
  } cases[] = {{16, {"R3 49350 16", "R3 49366 4"}}, {10, {"R3 49350 10", "R3 49360 10"}}, {0, {"R3 49350 20"}}};
  for (const auto& c : cases) {
    port_.slaveId[40] = c.byte40;
    // The limit is taken over during identification, so a changed byte 40 has no effect until init
    // runs again.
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
  // The first chunk can be read, but half a block counts as no block: the call throws and gives no
  // limits, not even those that did arrive.
  EXPECT_THROW(drv_.get_all_system_values(), CDisconnectException);
  port_.failingAlways.clear();
  port_.failing.insert("R3 49360 10");  // once: the second attempt reads it
  PutRegisterFloat(port_.holding, 0xC0C6, 12.5f);
  const std::list<OneParameterFromHCD> v = drv_.get_all_system_values();
  // Five values come before the limits, so index 5 is the first maximum, here from registers
  // 0xC0C6 and 0xC0C7. ShowValue prints parameter, type and system before the value.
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
  // Lives outside the drivers that the helper creates, since each of them keeps a pointer to it.
  FakeModbus port;
  // A missing setting gives address 1, and blanks around the number or a plus sign are accepted.
  // The -1 rows are the refused texts; 300 must be refused as a number and not cut down to a byte,
  // which would make it 44.
  ExpectSerialAddresses<ChcdTSRV042>(
      {{nullptr, 1}, {"1", 1}, {"247", 247}, {" 7 ", 7}, {"+9", 9}, {"0", -1}, {"248", -1}, {"300", -1}}, [] { return new ChcdTSRV042; },
      [&](ChcdTSRV042& d) { d.SaveConnector(&port); }, [](const ChcdTSRV042& d) { return d.SlaveAddress(); });
}

// The identification text runs to its first zero byte; whatever it holds, MeterModel and
// the log line show it on one line with its controls escaped ('/' and ".." are no path).
TEST_F(Tsrv042, SlaveIdTextsAreShownEscaped) {
  // The first text needs its explicit length of 15 because it holds a zero byte; the x behind that
  // zero must not be shown. Bytes that are not valid UTF-8 are escaped one by one, a two-byte
  // control character is shown by its code, and valid letters pass unchanged.
  const std::vector<HostileText> cases = {
      {std::string("../\n\x1b[31mEVIL\0x", 15), "../\\n\\x1b[31mEVIL"},
      {"\xff\xfeTSRV\xc3", "\\xff\\xfeTSRV\\xc3"},
      {"\xc2\x85" "042\x7f\t", "\\x85042\\x7f\\t"},
      {"\xd0\xa2\xd0\xa1\xd0\xa0\xd0\x92-042", "\xd0\xa2\xd0\xa1\xd0\xa0\xd0\x92-042"},
  };
  FamilyRoot root;
  for (const HostileText& c : cases) {
    // Cleared for each text, so that a line from the previous case cannot satisfy the search.
    root.clear_log();
    // The texts are copied without a terminator, so this fill supplies it and removes the rest of
    // a longer earlier text. It stops before byte 40 to leave the transaction limit as it was.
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
  // The working time follows the hot water counter here: 90 minutes are 1.5 hours, although the
  // heating counter holds 120.
  EXPECT_EQ(v[1], "18/1/0=1.500000");
  EXPECT_EQ(v[2], "18/1/1=0.000000");
  // The contingency word is passed on as a plain number, 0x0084 = 132; its translation into error
  // bits, 0x200 = 512, comes two places later.
  EXPECT_EQ(v[5], "15/0/0=132");
  EXPECT_EQ(v[7], "14/0/0=512");
  EXPECT_EQ(v[8], "14/0/1=393734");  // 0x60206
  // The meter gives MPa and the driver reports atmospheres: 0.5 * 10.19716213 = 5.098581.
  EXPECT_EQ(v[15], "9/0/0=5.098581");
  EXPECT_EQ(v.back(), "17/1/1=0.000000");
  // The heat total is the sum of the two parts, 10.25 + 2.5. The 99 put into Qts would show at
  // once if it were added or used instead.
  EXPECT_EQ(v[v.size() - 2], "17/1/0=12.750000");
}

TEST_F(Tsrv042, UnreadableSecondContingencyBlockEndsTheValuesBeforeER) {
  drv_.init();
  // This block belongs to the contingency words. When its attempts are used up the call does not
  // throw: it returns the values gathered so far, and the error words, flows and totals are
  // absent.
  port_.failingAlways.insert("R4 16467 2");
  std::vector<std::string> v;
  // Three characters keep the two-digit parameter number and its slash, since the order of
  // parameters matters here and not their values.
  for (const auto& p : drv_.get_all_curtime_cur_integ_values()) v.push_back(ShowValue(p).substr(0, 3));
  EXPECT_EQ(v, (std::vector<std::string>{"45/", "18/", "18/", "29/", "29/", "15/", "15/"}));
}

TEST_F(Tsrv042, TimestampsAndSystemValues) {
  drv_.init();
  Timestamps t;
  ASSERT_TRUE(drv_.GetTimestamps(&t));
  // The clock's hour starts at 1599998400, and the first hourly record lies 1489 hours, or 62 days
  // and one hour, before that.
  EXPECT_EQ(t.m_firstHourly, 1594638000L);
  EXPECT_EQ(t.m_meterTime, 1600000000L);
  std::vector<std::string> v;
  for (const auto& p : drv_.get_all_system_values()) v.push_back(ShowValue(p));
  EXPECT_EQ(v[2], "31/7/0=VZLJOT");
  EXPECT_EQ(v[3], "32/7/0=TSRV-042");
  EXPECT_EQ(v[4], "34/7/0=42001");
  // Five general values and eight flow limits: a minimum and a maximum for two channels in each of
  // two systems.
  EXPECT_EQ(v.size(), 13u);
}

// The archive records of the meter: a reply built per request, its time the requested
// hour, with faults a test sets.
class Tsrv042Archive : public Tsrv042 {
 protected:
  void SetUp() override {
    Tsrv042::SetUp();
    // init runs here so that the address and the configuration are in place before an archive is
    // asked for.
    drv_.init();
    port_.onRaw = [this](unsigned char* buf, int len) {
      // The driver passes one buffer for request and reply. The request must be copied, and its
      // archive number and date read, before the reply is written over it.
      requests_.push_back(Bytes(buf, buf + len));
      const int archive = buf[3];
      // The record length depends on the kind: 172 bytes for the system records (0 to 5), 246 for
      // the integral records (6 to 11), 188 for the sensors record.
      const int n = archive < 6 ? 172 : archive < 12 ? 246 : 188;
      struct tm tm = {};
      // Undoes the request's encoding: the two-digit year gets 100 added because tm_year counts
      // from 1900, and the month goes back to starting at 0. Minutes and seconds stay zero.
      tm.tm_year = buf[12] + 100, tm.tm_mon = buf[11] - 1, tm.tm_mday = buf[10], tm.tm_hour = buf[9];
      const uint32_t stamp = static_cast<uint32_t>(timegm(&tm));
      Bytes d(n, 0);
      PutBytes32(d, 0, stamp);
      // A system record with 120 minutes of work, a heat total of 3 + 0.5 and status bit 0, which
      // the driver turns into error bit 0x4000.
      if (n == 172) PutBytes32(d, 4, 120), PutBytes32(d, 26, 3), PutBytesFloat(d, 30, 0.5f), PutBytes32(d, 12, 0x1);
      if (n == 188) d[108] = 0x1B, d[109] = 0x58;  // 70.00 degrees
      if (emptyTime_ == archive) PutBytes32(d, 0, 0xFFFFFFFF);
      // Three bytes of header (address, function, length), the record and two bytes of checksum:
      // 177, 251 or 193 in total. The checksum bytes are counted but not filled in.
      int total = 3 + n + 2;
      // 176 is one byte less than a complete system record. The count goes down with each reply,
      // whichever archive is asked for.
      if (shortReplies_ > 0) --shortReplies_, total = 176;
      buf[0] = static_cast<unsigned char>(drv_.SlaveAddress());
      buf[1] = 0x41;
      buf[2] = static_cast<unsigned char>(n);
      memcpy(buf + 3, d.data(), n);
      if (spoil_ && archive == spoiledArchive_) {
        // The function is copied before the member is cleared, because the call below still needs
        // it.
        auto spoil = spoil_;
        spoil_ = nullptr;  // one spoiled reply; the next attempt gets a good one
        return spoil(buf, total);
      }
      return total;
    };
  }
  std::vector<Bytes> requests_;
  int shortReplies_ = 0;
  // The archive number whose record comes with FF FF FF FF in place of its time; -1 matches none.
  int emptyTime_ = -1;
  // Spoils the first reply for `spoiledArchive_`: gets the reply and its length, gives the
  // length handed to the driver.
  int spoiledArchive_ = -1;
  std::function<int(unsigned char*, int)> spoil_;
};

TEST_F(Tsrv042Archive, HourOfARequestAndItsValues) {
  // 1600000000 / 3600 * 3600 = 1599998400, 12:00:00, so t is 12:37:10. The driver has to round it
  // down to the hour again.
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
  // Hourly archives, in the order of asking: system records 0 and 3, integral records 6 and 9,
  // sensors record 12. Each daily archive has the number one higher.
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
  // Both ends lie at 17:00 and are rounded down to midnight, which makes two days of five records
  // each.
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
  // Rounded down, both times would be the same midnight and one day would be read. The expected
  // silence shows that the times are compared as given.
  EXPECT_EQ(drv_.get_arch_values(JPT_DAILY_ARCH, day + 1, day, &out), 0);  // from after to: nothing asked
  EXPECT_TRUE(requests_.empty());
  // The meter has no monthly archive here; result 2 tells this apart from the 3 of a failed read.
  EXPECT_EQ(drv_.get_arch_values(JPT_MONTHLY_ARCH, day, day, &out), 2);
}

TEST_F(Tsrv042Archive, ShortReplyIsAskedAgain) {
  shortReplies_ = 2;  // 176 bytes against 177
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L, 1599998400L, &out), 0);
  // Archive 0 is asked three times, the last attempt allowed, and the other four records once: 3 +
  // 4 = 7.
  EXPECT_EQ(requests_.size(), 7u);
  EXPECT_EQ(out.size(), 32u);
}

TEST_F(Tsrv042Archive, ThreeBadRepliesKeepTheEarlierHoursForTheFramework) {
  std::list<OneParameterFromHCD> out;
  const long h = 1599998400L;
  int calls = 0;
  // Copied first, since the next statement replaces the handler it is taken from. The new handler
  // refers to local variables and is valid only during this test.
  auto reply = port_.onRaw;
  port_.onRaw = [&](unsigned char* buf, int len) {
    ++calls;
    const int total = reply(buf, len);
    return calls > 5 ? 176 : total;  // every reply of the second hour is short
  };
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, h, h + 3600, &out), 3);
  EXPECT_EQ(out.size(), 32u);  // the first hour, handed to the framework's writer
  // Five requests for the first hour, then three attempts at the first record of the second; its
  // other four records are not asked for.
  EXPECT_EQ(calls, 8);
  for (const auto& p : out) EXPECT_EQ(p.time, h);
}

TEST_F(Tsrv042Archive, RecordsWithoutTimeAreBad) {
  emptyTime_ = 12;  // the sensors record: FF FF FF FF
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L, 1599998400L, &out), 0);
  for (const auto& p : out) {
    // The parameters that come from the sensors record. The other values of the hour come from
    // records with a good time and must keep their quality.
    const bool sensors = p.param == JP_IM1 || p.param == JP_IM2 || p.param == JP_IQ1 || p.param == JP_IQ2 ||
                         p.param == JP_T1 || p.param == JP_T2 || p.param == JP_P1 || p.param == JP_P2 ||
                         p.param == JP_T3 || p.param == JP_P3 || p.param == JP_Ta;
    EXPECT_EQ(p.quality, sensors ? OPC_BAD : OPC_GOOD) << p.param;
    if (sensors) {
      // The record does carry 70.00 degrees, so the zero shows that a sensors record without a
      // time is not decoded. A system record, tested below, is.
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
  // Second pair of the four state registers at 33474. It is set after init and still takes effect,
  // because the archive call reads the state anew before it asks for records.
  PutRegister32(port_.input, 0x82C4, 1);
  std::list<OneParameterFromHCD> out;
  EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L, 1599998400L, &out), 3);
  EXPECT_TRUE(requests_.empty());
}

// The driver's log, line by line, over the same fake port: what an engineer reading the
// log of a site sees, in order.
class Tsrv042Lines : public Tsrv042Archive {
 protected:
  void SetUp() override {
    Tsrv042Archive::SetUp();
    // A fixed clock makes the "now" of the log lines predictable, 100 seconds ahead of the meter.
    // The log is cleared last, to drop what init wrote in the base SetUp.
    drv_.SetClock([] { return 1600000100L; });
    log_.Clear();
  }
  typedef std::vector<std::string> Lines;
  // One register block read that succeeded at once: the fixed line and the line end.
  static Lines Read() { return {"Debug: ChcdTSRV042::read_config: ask current time\r", "Debug: \n\r"}; }
  // The lines of one state read. clean is the expected cleanArchives value; the block's own read
  // lines stand between the question and the result.
  static Lines State(int clean = 0) {
    Lines l = {"Debug: ChcdTSRV042::read_state_TS: ask initSchemes\r"};
    Append(l, Read());
    l.push_back("Debug: ChcdTSRV042::get_arch_values: initSchemes 0, cleanArchives " + std::to_string(clean) + "\r");
    return l;
  }
  static Lines Clock() {
    Lines l = Read();
    l.push_back("Debug: ChcdTSRV042::get_current_timestamp: tstamp 1600000000, now 1600000100\r");
    return l;
  }
  static void Append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }
  // Whether `part` stands in `all` as one run of lines.
  static bool HasRun(const Lines& all, const Lines& part) {
    // The lines must follow one another without a gap; an empty part would be found in any log.
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
  }
  Lines Warnings() const {
    Lines w;
    for (const std::string& l : log_.Lines())
      if (l.compare(0, 9, "Warning: ") == 0) w.push_back(l);
    return w;
  }
  TestLog log_;
};

TEST_F(Tsrv042Lines, Configuration) {
  port_.holding[184] = 1, port_.holding[185] = 1, port_.holding[186] = 0, port_.holding[187] = 1;  // inUse, enthalpy
  port_.holding[102] = 5, port_.holding[103] = 7;
  port_.holding[124] = 1;
  for (int i = 0; i < 4; ++i) port_.holding[339 + i] = static_cast<unsigned short>(1 + i);   // PR
  // These six registers, 346 to 351, lie across the border of the two chunks (339 to 348 and 349
  // to 355), so their values also show that the chunks are joined in the right order.
  for (int i = 0; i < 6; ++i) port_.holding[346 + i] = static_cast<unsigned short>(5 + i);   // PT
  for (int i = 0; i < 4; ++i) port_.holding[352 + i] = static_cast<unsigned short>(11 + i);  // PD
  drv_.init();
  Lines want = {"Info: ChcdTSRV042::set_connect - Read TSRV-042.",
                "Info: ChcdTSRV042::set_connect - Maximum transaction length 10 registers.\r",
                "Debug: ChcdTSRV042::read_config: ask current time\r"};
  Append(want, Read());
  Append(want, {"Debug: ChcdTSRV042::read_config: SN 42001, tstamp 1600000000, now 1600000100\r",
                "Debug: ChcdTSRV042::read_config: ask TS config\r"});
  Append(want, Read());
  Append(want, {"Debug: ChcdTSRV042::read_config: TS inUse [1,1], enthalpyUsed [0,1]\r",
                "Debug: ChcdTSRV042::read_config: ask TS schemes\r"});
  Append(want, Read());
  Append(want, {"Debug: ChcdTSRV042::read_config: schemes [5,7]\r", "Debug: ChcdTSRV042::read_config: ask TS autoreverse\r"});
  Append(want, Read());
  Append(want, {"Debug: ChcdTSRV042::read_config: autoReverse 1\r", "Debug: ChcdTSRV042::read_config: ask heat calc cfg\r"});
  Append(want, Read());
  Append(want, {"Debug: ChcdTSRV042::read_config: heat calc TS[0,1] x0, x0\r",
                "Debug: ChcdTSRV042::read_config: ask sensors config\r"});
  // The block is fetched in two chunks but logs one pair of lines: the lines belong to an attempt
  // at a block and not to a single request.
  Append(want, Read());
  Append(want, {"Debug: ChcdTSRV042::read_config: conf PR 1,2,3,4\r", "Debug: ChcdTSRV042::read_config: conf PT 5,6,7,8,9,10\r",
                "Debug: ChcdTSRV042::read_config: conf PD 11,12,13,14\r"});
  EXPECT_EQ(log_.Lines(), want);
}

TEST_F(Tsrv042Lines, SystemValues) {
  PutRegisterFloat(port_.holding, 0xC0C6, 12.5f), PutRegisterFloat(port_.holding, 0xC0C8, 20.0f);   // max TS1
  // The maxima of both systems come first in the block and the minima start at 0xC0D2, while the
  // log names the minima first.
  PutRegisterFloat(port_.holding, 0xC0CA, 7.25f);                                                  // max TS2 ch 1
  PutRegisterFloat(port_.holding, 0xC0D2, 0.5f), PutRegisterFloat(port_.holding, 0xC0D4, 1.0f);    // min TS1
  drv_.get_all_system_values();
  Lines want = State();
  Append(want, Clock());
  Append(want, {"Debug: ChcdTSRV042::get_all_system_values\r", "Debug: ChcdTSRV042::get_all_system_values:read limits\r"});
  Append(want, Read());
  Append(want, {"Debug: ChcdTSRV042::get_all_system_values: limits TS[0] min 0.5,1, max 12.5,20\r",
                "Debug: ChcdTSRV042::get_all_system_values: limits TS[1] min 0,0, max 7.25,0\r",
                "Debug: ChcdTSRV042::get_all_system_values: store limits for TS[0]\r",
                "Debug: ChcdTSRV042::get_all_system_values: store limits for TS[1]\r"});
  EXPECT_EQ(log_.Lines(), want);
}

TEST_F(Tsrv042Lines, CurrentValues) {
  PutRegister32(port_.input, 0x8004, 120), PutRegister32(port_.input, 0x8008, 90);  // TwCO, TwGvs of TS1
  PutRegister32(port_.input, 0x80BC, 90);                                           // Terr_nw of TS1
  port_.input[0x4034] = 0x0084, port_.input[0x4035] = 0x0FFC;
  PutRegisterFloat(port_.input, 0xC0C0, 2.5f);                                      // volume flow, channel 0
  PutRegisterFloat(port_.input, 0xC118 + 8, 70.5f), PutRegisterFloat(port_.input, 0xC118 + 20, 0.5f);
  // These two temperatures exist once in the block, so the same 1 and -5 appear under both
  // systems.
  PutRegisterFloat(port_.input, 0xC118 + 16, 1.0f), PutRegisterFloat(port_.input, 0xC118 + 18, -5.0f);  // tsw, ta
  PutRegister32(port_.input, 0x8068 + 28, 12), PutRegisterFloat(port_.input, 0x8068 + 30, 0.5f);  // mass, channel 0
  // Volume totals take four registers per channel, so channel 3 starts at 3 * 4 = 12. It is the
  // second channel of the second system and appears as V2 of TS[1].
  PutRegister32(port_.input, 0x8068 + 12, 3);                                                      // volume, channel 3
  PutRegister32(port_.input, 0x8030, 10), PutRegisterFloat(port_.input, 0x8032, 0.25f);  // Qco TS1
  PutRegister32(port_.input, 0x8038, 2), PutRegisterFloat(port_.input, 0x803A, 0.5f);    // Qgvs TS1
  PutRegister32(port_.input, 0x8040, 99);                                                // Qts TS1
  drv_.get_all_curtime_cur_integ_values();
  const std::string c = "Debug: ChcdTSRV042::get cur values:";
  Lines want = State();
  Append(want, Clock());
  Append(want, Read());
  Append(want, {c + "TS[0] TwCO [120(min), 2(h)], TwGvs [90(min), 1.5(h)]\r",
                c + "TS[1] TwCO [0(min), 0(h)], TwGvs [0(min), 0(h)]\r", c + " TW TS[0,1] [90, 0](min) [1.5, 0](h)\r"});
  Append(want, Read());
  want.push_back(c + "TS[0] Terr_nw 1.5\r");
  Append(want, Read());
  want.push_back(c + "TS[1] Terr_nw 0\r");
  for (int block = 0; block < 3; ++block) Append(want, Read());  // the contingency words
  Append(want, {c + "TS[0] errors ER 0x200(512)\r", c + "TS[1] errors ER 0x60206(393734)\r"});
  Append(want, Read());
  Append(want, {c + "TS[0] VolRate[0] 2.5\r", c + "TS[0] VolRate[1] 0\r", c + "TS[1] VolRate[2] 0\r",
                c + "TS[1] VolRate[3] 0\r"});
  Append(want, Read());
  Append(want, {c + "TS[0] M[0]=0, t[0]=70.5, P[0]=0.5\r", c + "TS[0] tsw[0]=1, ta[0]=-5\r",
                c + "TS[0] M[1]=0, t[1]=0, P[1]=0\r", c + "TS[1] M[2]=0, t[2]=0, P[2]=0\r",
                c + "TS[1] tsw[1]=1, ta[1]=-5\r", c + "TS[1] M[3]=0, t[3]=0, P[3]=0\r"});
  Append(want, Read());
  Append(want, {c + "TS[0] int IM1 [12,0.5] 12.500000\r", c + "TS[0] int IM2 [0,0] 0.000000\r",
                c + "TS[0] int V1 [0,0] 0.000000\r", c + "TS[0] int V2 [0,0] 0.000000\r",
                c + "TS[1] int IM1 [0,0] 0.000000\r", c + "TS[1] int IM2 [0,0] 0.000000\r",
                c + "TS[1] int V1 [0,0] 0.000000\r", c + "TS[1] int V2 [3,0] 3.000000\r"});
  Append(want, Read());
  // The first two lines show the parts as read, with Qts at 99. The last two show the sum that is
  // reported, 10.25 + 2.5.
  Append(want, {c + "TS[0] Int Qco=10.25, Qgvs=2.5, Qts=99\r", c + "TS[1] Int Qco=0, Qgvs=0, Qts=0\r",
                c + "TS[0] Int Qts 12.750000 [12.75] \r", c + "TS[1] Int Qts 0.000000 [0] \r"});
  EXPECT_EQ(log_.Lines(), want);
}

// A block that fails in every attempt: three fixed lines and line ends, then its warning.
TEST_F(Tsrv042Lines, UnreadableBlocks) {
  // The read calls differ in how they take a failure. read_config warns and goes on to the next
  // block, the system values throw after their warning, and the flow block of the current values
  // gives no warning: the next block is asked for and the values are stored with zeros.
  const struct {
    const char* call;
    int operation;  // 0 init, 1 system values, 2 current values
    Lines lines;    // a run of the log
  } cases[] = {
      {"R3 124 4", 0, {"Debug: ChcdTSRV042::read_config: ask TS autoreverse\r",
                       "Debug: ChcdTSRV042::read_config: ask current time\r", "Debug: \n\r",
                       "Debug: ChcdTSRV042::read_config: ask current time\r", "Debug: \n\r",
                       "Debug: ChcdTSRV042::read_config: ask current time\r", "Debug: \n\r",
                       "Warning: ChcdTSRV042::read_config - Error reading scheme configuration.\r",
                       "Debug: ChcdTSRV042::read_config: ask heat calc cfg\r"}},
      {"R3 184 4", 0, {"Debug: \n\r", "Warning: ChcdTSRV042::read_config - Error reading TS configuration.\r"}},
      {"R3 32776 10", 0, {"Debug: \n\r", "Warning: ChcdTSRV042::read_config - Error reading heat calc configuration.\r"}},
      {"R3 339 10", 0, {"Debug: \n\r", "Warning: ChcdTSRV042::read_config - Error reading sensors configuration.\r"}},
      {"R4 33474 4", 1, {"Debug: \n\r", "Warning: ChcdTSRV042::read_state_TS - Error reading state.\r"}},
      {"R4 32768 2", 1, {"Debug: \n\r", "Warning: ChcdTSRV042::get_current_timestamp - Error reading timestamp.\r",
                         "Warning: ChcdTSRV042::get_all_system_values - Error reading system status or timestamp.\r"}},
      {"R3 49350 10", 1, {"Debug: \n\r", "Warning: ChcdTSRV042::get_all_system_values - Error reading limits.\r"}},
      {"R4 49344 8", 2, {"Debug: \n\r", "Debug: ChcdTSRV042::read_config: ask current time\r", "Debug: \n\r",
                         "Debug: ChcdTSRV042::get cur values:TS[0] M[0]=0, t[0]=0, P[0]=0\r"}},
  };
  for (const auto& c : cases) {
    // The assignment replaces the whole set, so the block of the previous case can be read again.
    port_.failingAlways = {c.call};
    log_.Clear();
    try {
      if (c.operation == 0) drv_.read_config();
      if (c.operation == 1) drv_.get_all_system_values();
      if (c.operation == 2) drv_.get_all_curtime_cur_integ_values();
    } catch (const CDisconnectException&) {
    }
    EXPECT_TRUE(HasRun(log_.Lines(), c.lines)) << c.call << "\n" << ::testing::PrintToString(log_.Lines());
  }
}

TEST_F(Tsrv042Lines, ArchiveHour) {
  std::list<OneParameterFromHCD> out;
  ASSERT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L + 37 * 60, 1599998400L + 37 * 60, &out), 0);
  const std::string a = "Debug: ChcdTSRV042::read_arch";
  Lines want = State();
  // The state is read twice before the first record is asked for, hence the second run of the same
  // lines.
  Append(want, State());
  want.push_back("Debug: \n\rChcdTSRV042::read_arch at 1599998400 (13-09-2020 12:00:00)\r");
  for (int s = 0; s < 2; ++s) {
    const std::string ts = std::to_string(s);
    Append(want, {a + " " + std::to_string(3 * s) + " (HOURLY), TS " + ts + "\r",
                  a + ": record time 1599998400 (need 1599998400):\r", a + ": rec date 13-09-2020 12:00:00\r",
                  a + ": TS " + ts + " status 0x1, sensorsFailure 0x0, ns 0x0, ctrlData 0x0\r",
                  a + ": TS " + ts + " Tw_OT 120, Tw_GVS 0, Qot 3.5, Qgvs 0, Qts 0\r"});
  }
  want.push_back("Debug: \n\rChcdTSRV042::read_arch integral at 1599998400 (13-09-2020 12:00:00)\r");
  for (int s = 0; s < 2; ++s)
    Append(want, {a + " integral " + std::to_string(6 + 3 * s) + " (HOURLY), TS " + std::to_string(s) + "\r",
                  a + ": int record time 1599998400 (need 1599998400)\r"});
  Append(want, {a + " sensors 12 (HOURLY) at 1599998400 (13-09-2020 12:00:00)\r",
                a + ": sensors record time 1599998400 (need 1599998400)\r"});
  want.push_back("Debug: ChcdTSRV042::get_arch_values - Reading HOURLY archive.");
  // Every value the hour gives is logged as well; those lines are counted, the rest is read.
  Lines got, values;
  // rfind with position 0 tests whether the line starts with the text; the conditional then picks
  // the list that receives it. The order within both lists is kept.
  for (const std::string& l : log_.Lines()) (l.rfind(a + ": param", 0) == 0 ? values : got).push_back(l);
  EXPECT_EQ(got, want);
  ASSERT_EQ(values.size(), out.size());
  EXPECT_EQ(values[0], a + ": param 18, type 3, TS 0 = 2.000000 h, quality 192\r");
  EXPECT_EQ(values[12], a + ": param 6, type 4, TS 0 = 70.000000 grad C, quality 192\r");
}

// One spoiled reply of a record and the warning it gives; the next attempt reads the record.
TEST_F(Tsrv042Lines, ArchiveReplyWarnings) {
  typedef std::function<int(unsigned char*, int)> Spoil;
  const Spoil failed = [](unsigned char*, int) { return -1; };
  // Changes the reported length alone; the bytes in the buffer remain a correct reply.
  auto length = [](int n) { return Spoil([n](unsigned char*, int) { return n; }); };
  // Overwrites one byte of the reply. A total of 0 keeps the true length, another value replaces
  // it. The captures are copies because the function is called after this helper has returned.
  auto byte = [](int at, unsigned char v, int total = 0) {
    return Spoil([=](unsigned char* b, int t) { return b[at] = v, total ? total : t; });
  };
  // Bytes 3 to 6 are the record's time. Zero there is refused and the record asked for again,
  // unlike FF FF FF FF, which is accepted and marked as bad quality.
  const Spoil noTime = [](unsigned char* b, int t) { return memset(b + 3, 0, 4), t; };
  const std::string w = "Warning: ChcdTSRV042::read_arch";
  // The length bytes are one below the record sizes 172, 246 and 188. The sensors case with both a
  // foreign address and 100 bytes fixes the order of the checks: the address is looked at before
  // the length.
  const struct {
    int archive;
    Spoil spoil;
    std::string warning;
  } cases[] = {
      {0, failed, w + " res -1, Error reading archives.\r"},
      {9, failed, w + " - Error reading all archives.\r"},
      {12, failed, w + " sensors - Error reading all archives.\r"},
      {3, length(176), w + " - Not enough data returned 176, need 177\r"},
      {6, length(250), w + " - Not enough data returned 250, need 251\r"},
      {12, length(3), w + " sensors - Not enough data returned 3"},
      {12, byte(0, 9, 100), w + " sensors - Invalid data format.\r"},  // the address before the length
      {12, length(100), w + " sensors - Not enough data returned 100, need 188\r"},
      {0, byte(0, 9), w + " - Invalid data format.\r"},
      {6, byte(1, 0x42), w + " - Invalid data format."},
      {3, byte(2, 171), w + " - Invalid data length.\r"},
      {9, byte(2, 245), w + " - Invalid data length.\r"},
      {12, byte(2, 187), w + " sensors - Invalid data length.\r"},
      {0, noTime, w + " - Invalid data time.\r"},
      {6, noTime, w + " - Invalid data time.\r"},
      {12, noTime, w + " sensors - Invalid data time.\r"},
  };
  for (const auto& c : cases) {
    spoiledArchive_ = c.archive;
    spoil_ = c.spoil;
    log_.Clear();
    requests_.clear();
    std::list<OneParameterFromHCD> out;
    EXPECT_EQ(drv_.get_arch_values(JPT_HOURLY_ARCH, 1599998400L, 1599998400L, &out), 0) << c.warning;
    // Exactly one warning: the spoiled reply is reported once and the second attempt passes
    // without a remark.
    EXPECT_EQ(Warnings(), Lines{c.warning});
    EXPECT_EQ(out.size(), 32u) << c.warning;
  }
}

}  // namespace
