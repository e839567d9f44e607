// The TEM-104 record decoders against blocks written by hand from the meter's tables.
#include "meterd/drivers/TEM104Params.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "meterd/testing/test_tem.h"

namespace {

// Fixes the time zone before each test, because the clock conversion depends on it and one test
// leaves the process in another zone.
class TEM104Records : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up a changed TZ through this call.
    tzset();
  }
};

TEST_F(TEM104Records, ClockFromItsBcdBytes) {
  // The filler 0xEE is not valid BCD, so a decoder that picked a wrong byte would not give a
  // plausible time.
  const unsigned char b[10] = {0x45, 0xEE, 0x30, 0xEE, 0x17, 0xEE, 0xEE, 0x09, 0x03, 0x21};
  CCurTimeTEM104 t;
  t.init(b);
  EXPECT_EQ(t.get(), 1615311045L);  // 2021-03-09T17:30:45
  EXPECT_EQ(t.second, 45);
  EXPECT_EQ(t.month, 3);
  // Another zone: the same fields are that zone's local time.
  setenv("TZ", "EET-2", 1);
  // In POSIX notation EET-2 lies two hours east of UTC. The local time 17:30:45 is then 15:30:45
  // UTC, so the expected result is 7200 seconds smaller.
  tzset();
  EXPECT_EQ(t.get(), 1615311045L - 7200);
}

TEST_F(TEM104Records, ConfigurationSerialCountAndFlowConstants) {
  TemBytes b(256, 0xEE);
  b[0] = 3;
  // 0x0001E240 is 123456; the asymmetric bytes would expose a wrong byte order.
  b[124] = 0x00, b[125] = 0x01, b[126] = 0xE2, b[127] = 0x40;
  for (int c = 0; c < 4; ++c) PutFloatBE(b, 204 + 4 * c, 10.0f * (c + 1));
  CConfigTEM104 cfg;
  cfg.init(b.data());
  EXPECT_EQ(cfg.systemCount, 3);
  EXPECT_EQ(cfg.serialNumber, 123456u);
  EXPECT_EQ(cfg.flowConstant[0], 10.0f);
  EXPECT_EQ(cfg.flowConstant[3], 40.0f);
}

TEST_F(TEM104Records, SystemConfigurationIsKeptAsRead) {
  TemBytes b(25);
  // Each byte is its own offset plus 100, so an expected value names the byte it came from:
  // tempSubstitute[3] is byte 9 + 3 = 12, hence 112.
  for (int i = 0; i < 25; ++i) b[i] = static_cast<unsigned char>(i + 100);
  CSysConTEM104 s;
  s.init(b.data());
  EXPECT_EQ(s.systemType, 100);
  EXPECT_EQ(s.flowSubstitute[0], 101);
  EXPECT_EQ(s.flowChannel[0], 105);
  EXPECT_EQ(s.tempSubstitute[3], 112);
  EXPECT_EQ(s.tempChannel[0], 113);
  EXPECT_EQ(s.pressSubstitute[0], 117);
  EXPECT_EQ(s.pressChannel[3], 124);
}

TEST_F(TEM104Records, AddressRecordRemembersThePreviousPointers) {
  auto block = [](uint32_t a, uint32_t b, uint32_t c) {
    TemBytes r(12);
    PutBE32(r, 0, a), PutBE32(r, 4, b), PutBE32(r, 8, c);
    return r;
  };
  CAddrRecTEM104 rec;
  EXPECT_EQ(rec.recPointer[0], 0xFFFFFFFFu);
  // The temporary block lives until the end of this statement, which is long enough because init
  // stores converted numbers and no pointer into it.
  rec.init(block(0x200100, 0x210000, 0x220000).data());
  EXPECT_EQ(rec.recPointer[1], 0x210000u);
  for (uint32_t p : rec.prevPointer) EXPECT_EQ(p, 0xFFFFFFFFu);
  rec.init(block(0x200100, 0x210000, 0x220000).data());  // unchanged: nothing moves
  for (uint32_t p : rec.prevPointer) EXPECT_EQ(p, 0xFFFFFFFFu);
  // Only the first pointer changes here, so its old value moves to prevPointer while the other two
  // still have no previous value.
  rec.init(block(0x200200, 0x210000, 0x220000).data());
  EXPECT_EQ(rec.prevPointer[0], 0x200100u);
  EXPECT_EQ(rec.recPointer[0], 0x200200u);
  EXPECT_EQ(rec.prevPointer[1], 0xFFFFFFFFu);
  EXPECT_EQ(rec.prevPointer[2], 0xFFFFFFFFu);
}

TEST_F(TEM104Records, CurrentParameters) {
  TemBytes b(115, 0);
  PutFloatBE(b, 4, 70.5f);     // temperature channel 1
  PutFloatBE(b, 16 + 12, 6.0f);  // pressure channel 3
  PutFloatBE(b, 64, 12.25f);   // volume flow channel 0
  PutFloatBE(b, 80 + 8, 3.5f);   // mass flow channel 2
  PutFloatBE(b, 32, 99.0f);    // a block the driver does not use
  b[112] = 0x11;
  // Big-endian order gives 0x0090; swapped bytes would give 0x9000.
  b[113] = 0x00, b[114] = 0x90;
  CSysParTEM104 p;
  p.init(b.data());
  EXPECT_EQ(p.temperature[1], 70.5f);
  EXPECT_EQ(p.pressure[3], 6.0f);
  EXPECT_EQ(p.volumeFlow[0], 12.25f);
  EXPECT_EQ(p.massFlow[2], 3.5f);
  EXPECT_EQ(p.statusByte, 0x11);
  EXPECT_EQ(p.statusWord, 0x0090);
}

TEST_F(TEM104Records, IntegralBlockFields) {
  TemBytes b(256, 0);
  b[88] = 0x00, b[89] = 0x00, b[90] = 0x30, b[91] = 0x39;
  PutFloatBE(b, 40, 0.5f);
  PutBE32(b, 56 + 4, 777);        // volume whole, channel 1
  PutFloatBE(b, 8 + 4, 0.25f);    // volume fraction, channel 1
  PutBE32(b, 72 + 12, 888);       // mass whole, channel 3
  PutBE32(b, 108 + 8, 7200);      // run time, system 2
  // The four timer groups lie 16 bytes apart and get different values, so exchanged offsets would
  // show.
  PutBE32(b, 124, 1), PutBE32(b, 140, 2), PutBE32(b, 156, 3), PutBE32(b, 172, 4);
  b[188 + 1] = 0x41;
  PutBE16(b, 192 + 6, 0x8000);
  PutBE16(b, 200 + 6 * 1 + 2 * 2, 5230);  // system 1, slot 2
  b[230] = 60;                            // system 1, slot 2
  // This is the spare fourth byte of system 0's group. A decoder stepping by three bytes would
  // take it for system 1, slot 0, which the loop below would catch.
  b[227] = 99;                            // no slot
  // BCD differs from plain binary here: 0x23 must decode to 23, not 35.
  b[4] = 0x23, b[5] = 0x14, b[6] = 0x02, b[7] = 0x21;
  CSysIntTEM104 r;
  r.init(b.data());
  // 0x3039 is 12345, and 0.5 has an exact binary form, so the sum can be compared for equality.
  // The cast keeps the addition in double, where a large whole part would not lose its fraction.
  EXPECT_EQ(r.energyWhole[0] + static_cast<double>(r.energyFraction[0]), 12345.5);
  EXPECT_EQ(r.volumeWhole[1], 777u);
  EXPECT_EQ(r.volumeFraction[1], 0.25f);
  EXPECT_EQ(r.massWhole[3], 888u);
  EXPECT_EQ(r.runTime[2], 7200u);
  EXPECT_EQ(r.timer124[0], 1u);
  EXPECT_EQ(r.timer140[0], 2u);
  EXPECT_EQ(r.timer156[0], 3u);
  EXPECT_EQ(r.timer172[0], 4u);
  EXPECT_EQ(r.statusByte[1], 0x41);
  EXPECT_EQ(r.statusWord[3], 0x8000);
  EXPECT_EQ(r.temperatureX100[1][2], 5230);
  EXPECT_EQ(r.pressureX100[1][2], 60);
  for (int s = 0; s < 4; ++s)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(r.pressureX100[s][k], s == 1 && k == 2 ? 60 : 0) << s << k;
  EXPECT_EQ(r.stamp[4], 23);
  EXPECT_EQ(r.stamp[5], 14);
  EXPECT_EQ(r.stamp[6], 2);
  EXPECT_EQ(r.stamp[7], 21);
}

TEST_F(TEM104Records, SchemeSlots) {
  // The counts are unsigned, so a zero sum proves that all three are zero.
  EXPECT_EQ(tem104::GbyType[9] + tem104::TbyType[9] + tem104::PbyType[9], 0);
  EXPECT_EQ(tem104::GbyType[12], 3);
  EXPECT_EQ(tem104::TbyType[12], 3);
  EXPECT_EQ(tem104::PbyType[12], 3);
  EXPECT_EQ(tem104::GbyType[0], 1);
  EXPECT_EQ(tem104::TbyType[0], 0);
}

}  // namespace
