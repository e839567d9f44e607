// The TEM-106 record decoders against blocks written by hand from the meter's memory map.
#include "meterd/drivers/TEM106Params.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "meterd/testing/test_tem.h"

namespace {

// Pins the time zone before each test, because the Clock cases compare with seconds counted in UTC
// while meter times are taken as local time. On a machine in another zone those expectations would
// be off by the zone's offset.
class TEM106Records : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library need not look at TZ again by itself, so the new value is put in force here.
    tzset();
  }
};

// The six bytes are BCD in the order second, minute, hour, day, month, year. In the first case
// 0x30 is 30 seconds and 0x24 is the year 2024.
TEST_F(TEM106Records, Clock) {
  const struct {
    unsigned char b[6];
    long expected;
  } cases[] = {
      {{0x30, 0x15, 0x08, 0x25, 0x12, 0x24}, 1735114530L},  // 2024-12-25T08:15:30
      {{0x00, 0x00, 0x00, 0x01, 0x01, 0x00}, 946684800L},   // 2000-01-01T00:00:00
      // Month 99 of 2024: normalised, 98 months after January 2024 (1 March 2032).
      {{0x00, 0x00, 0x00, 0x01, 0x99, 0x24}, 1961712000L},
  };
  for (const auto& c : cases) {
    CCurTimeTEM106 t;
    t.init(c.b);
    EXPECT_EQ(t.get(), c.expected);
  }
}

// Feeds one record object three times, since the previous pointers depend on what the object held
// before. The third pointer, 0xFFFFFFFF, reads as -1 in a signed field, the same value as a
// pointer not yet known.
TEST_F(TEM106Records, WritePointers) {
  TemBytes b(12);
  PutBE32(b, 0, 0x200000 + 384 * 10), PutBE32(b, 4, 0x251000), PutBE32(b, 8, 0xFFFFFFFF);
  CAddrRecTEM106 r;
  r.init(b.data());
  EXPECT_EQ(r.m_cur[0], 0x200000 + 384 * 10);
  EXPECT_EQ(r.m_cur[2], -1);
  for (int32_t p : r.m_prev) EXPECT_EQ(p, -1);
  // A repeated decode of equal pointers must leave the previous values at -1 and not copy the
  // current ones over them.
  r.init(b.data());
  for (int32_t p : r.m_prev) EXPECT_EQ(p, -1);
  // Only the first pointer moves on by one 384-byte record, so only its previous value may be
  // filled in.
  PutBE32(b, 0, 0x200000 + 384 * 11);
  r.init(b.data());
  EXPECT_EQ(r.m_prev[0], 0x200000 + 384 * 10);
  EXPECT_EQ(r.m_cur[0], 0x200000 + 384 * 11);
  EXPECT_EQ(r.m_prev[1], -1);
}

TEST_F(TEM106Records, Configuration) {
  // The 0xEE filler makes a field read from a wrong offset differ from the small values set below.
  TemBytes b(371, 0xEE);
  b[0] = 2;
  // The three mask arrays lie back to back, six bytes each, from offsets 7, 13 and 19. Mask 0x05
  // selects flow channels 0 and 2, and 0x41 selects temperature channels 0 and 6.
  b[7] = 0x05, b[8] = 0x02, b[13] = 0x41, b[19] = 0x03, b[24] = 0x20;
  PutFloatBE(b, 308 + 4, 25.0f);
  b[332 + 1] = 80;
  PutBE32(b, 338, 1060001);
  PutBE16(b, 360, 7973);
  CConfigTEM106 c;
  c.init(b.data());
  EXPECT_EQ(c.m_sysCount, 2);
  EXPECT_EQ(c.m_flowMask[0], 0x05);
  EXPECT_EQ(c.m_flowMask[1], 0x02);
  EXPECT_EQ(c.m_tempMask[0], 0x41);
  EXPECT_EQ(c.m_pressMask[0], 0x03);
  EXPECT_EQ(c.m_pressMask[5], 0x20);
  EXPECT_EQ(c.m_gMax[1], 25.0f);
  EXPECT_EQ(c.m_gMaxPercent[1], 80);
  EXPECT_EQ(c.m_serialNumber, 1060001u);
  EXPECT_EQ(c.m_flashType, 7973);
}

TEST_F(TEM106Records, CurrentParameters) {
  TemBytes b(636, 0);
  // 100.0 is written as raw bytes (0x42C80000), so the byte order is checked without relying on
  // the PutFloatBE helper.
  b[0] = 0x42, b[1] = 0xC8, b[2] = 0x00, b[3] = 0x00;
  PutFloatBE(b, 24, 5.5f);        // temperature channel 6
  PutFloatBE(b, 52 + 20, 0.6f);   // pressure channel 5
  PutFloatBE(b, 136 + 8, 12.5f);  // volume flow channel 2
  PutFloatBE(b, 160 + 20, 3.0f);  // mass flow channel 5
  PutBE16(b, 238 + 2, 80);        // DN channel 1
  b[250 + 3] = 3;
  // The fractions are 0.5, 0.25 and 0.75, which binary floats hold exactly, so the sums below can
  // be compared without a tolerance.
  PutFloatBE(b, 256, 0.5f), PutBE32(b, 280, 1000);
  PutFloatBE(b, 304 + 4, 0.25f), PutBE32(b, 328 + 4, 2000);
  PutFloatBE(b, 352 + 20, 0.75f), PutBE32(b, 376 + 20, 3000);
  PutBE32(b, 516 + 4, 123456789);
  CCurParamTEM106 p;
  p.init(b.data());
  EXPECT_EQ(p.m_temp[0], 100.0f);
  EXPECT_EQ(p.m_temp[6], 5.5f);
  EXPECT_EQ(p.m_press[5], 0.6f);
  EXPECT_EQ(p.m_volFlow[2], 12.5f);
  EXPECT_EQ(p.m_massFlow[5], 3.0f);
  EXPECT_EQ(p.m_dn[1], 80);
  EXPECT_EQ(p.m_unitCode[3], 3);
  EXPECT_EQ(p.m_volInt[0] + p.m_volFrac[0], 1000.5);
  EXPECT_EQ(p.m_massInt[1] + p.m_massFrac[1], 2000.25);
  EXPECT_EQ(p.m_energyInt[5] + p.m_energyFrac[5], 3000.75);
  EXPECT_EQ(p.m_workTime[1], 123456789u);
  // A fresh record: changed exactly where the counter is not zero.
  for (int s = 0; s < 6; ++s) EXPECT_EQ(p.m_changed[s], s == 1) << s;
  // Decoded again with the same counters: nothing changed.
  p.init(b.data());
  // This holds only because the same object is decoded again: the change flag compares with the
  // counter left by the decode before.
  EXPECT_FALSE(p.m_changed[1]);
}

TEST_F(TEM106Records, FlowLimitCodes) {
  TemBytes b(60, 0xEE);
  // The codes are the last six bytes of the block, 54 to 59.
  for (int c = 0; c < 6; ++c) b[54 + c] = static_cast<unsigned char>(c + 1);
  CConfigDTEM106 d;
  d.init(b.data());
  EXPECT_EQ(d.m_gMinCode[0], 1);
  EXPECT_EQ(d.m_gMinCode[5], 6);
}

TEST_F(TEM106Records, ArchiveRecord) {
  TemBytes b(384, 0);
  // Each total has six fractions followed 24 bytes later by six integer parts. The values sit in
  // different channels, so a wrong start and a wrong step between channels both show up.
  PutFloatBE(b, 4 + 4, 0.5f), PutBE32(b, 28 + 4, 11);
  PutFloatBE(b, 52, 0.25f), PutBE32(b, 76, 22);
  PutFloatBE(b, 100 + 20, 0.75f), PutBE32(b, 124 + 20, 33);
  PutBE32(b, 160, 123456789);
  PutBE32(b, 184 + 4, 2), PutBE32(b, 208 + 8, 3), PutBE32(b, 232 + 12, 4), PutBE32(b, 256 + 20, 5);
  b[280 + 2] = 4;
  PutFloatBE(b, 286 + 24, 51.5f);
  PutFloatBE(b, 314 + 4, 0.4f);
  b[362 + 3] = 0x21;
  b[373] = 0x23, b[374] = 0x15, b[375] = 0x06, b[376] = 0x24;
  b[377] = 0x99;  // behind the stamp: not part of it
  CArchParTEM106 r;
  r.init(b.data());
  EXPECT_EQ(r.m_volInt[1] + r.m_volFrac[1], 11.5);
  EXPECT_EQ(r.m_massInt[0] + r.m_massFrac[0], 22.25);
  EXPECT_EQ(r.m_energyInt[5] + r.m_energyFrac[5], 33.75);
  EXPECT_EQ(r.m_workTime[0], 123456789u);
  EXPECT_EQ(r.m_timeCounter2[1], 2u);
  EXPECT_EQ(r.m_timeCounter3[2], 3u);
  EXPECT_EQ(r.m_timeCounter4[3], 4u);
  EXPECT_EQ(r.m_timeCounter5[5], 5u);
  EXPECT_EQ(r.m_unitCode[2], 4);
  EXPECT_EQ(r.m_temp[6], 51.5f);
  EXPECT_EQ(r.m_press[1], 0.4f);
  EXPECT_EQ(r.m_status[3], 0x21);
  // Comparing the stamp as one vector of int prints all four fields as numbers on failure, where
  // unsigned char would print as characters.
  EXPECT_EQ((std::vector<int>{r.m_stamp[0], r.m_stamp[1], r.m_stamp[2], r.m_stamp[3]}),
            (std::vector<int>{23, 15, 6, 24}));
}

TEST_F(TEM106Records, ScaleTablesEndInOne) {
  const struct {
    unsigned char code;
    // Code 6 is the last entry of the seven energy divisors but already past the six volume
    // divisors, hence 100000 beside 1.
    double energy, volume;
  } cases[] = {{0, 1, 1}, {2, 10, 1}, {3, 100, 10}, {5, 10000, 1000}, {6, 100000, 1}, {7, 1, 1}, {255, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(tem106::EnergyDivisor(c.code), c.energy) << int(c.code);
    EXPECT_EQ(tem106::VolumeDivisor(c.code), c.volume) << int(c.code);
  }
}

}  // namespace
