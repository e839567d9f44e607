// The simulated TEM meters against the memory-read framing and their memory maps: frames
// pinned by hand, the TEM-104 record search, the TEM-106 rings and write pointers, and
// the faults of the TEM framing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "standins/metersim/sim_faults.h"
#include "standins/metersim/tem_family.h"

namespace metersim {
namespace {

// Gives the tests a meter at address 1 with a fixed clock and a short archive, so that expected
// stamps, slots and missing records can be written down by hand.
class MetersimTem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The meters stamp records through localtime_r, so the zone must be fixed; tzset makes the C
    // library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The meter keeps a pointer to clock_ and so must not outlive the fixture. A flash of -1 lets
  // the TEM-106 fall back to kind 7972.
  std::unique_ptr<Meter> New(const char* key, int flash = -1) {
    MeterOptions o;
    o.address = 1;
    o.clock = &clock_;
    o.hours = 6;
    o.days = 3;
    o.flash = flash;
    return FindMake(key)->NewMeter(o);
  }
  // A request: 0x55, address 1, its inverse, the command, the data, the check byte.
  static Bytes Request(uint8_t group, uint8_t command, Bytes data) {
    // 0xFE is the inverse of address 1; changing the address means changing both bytes, or Answer
    // stays silent.
    Bytes r = {0x55, 0x01, 0xFE, group, command, static_cast<uint8_t>(data.size())};
    for (uint8_t b : data) r.push_back(b);
    r.push_back(tem::Check(r.data(), r.size()));
    return r;
  }
  // A quarter past twelve leaves the 12:00 hour unfinished, so the newest hourly record is that of
  // 11:00 and the newest daily one that of 24 June.
  Clock clock_{Clock::Mode::Fixed, ParseLocalTime("2026-06-25T12:15:30")};
};

TEST_F(MetersimTem, FramingAndCommandNames) {
  const Make& make = *FindMake("tem-104");
  const Bytes clock = {0x55, 0x01, 0xFE, 0x0F, 0x02, 0x02, 0x10, 0x0A, 0x7E};
  // Five bytes end before the count byte, and eight lack the check byte of a 9-byte frame; both
  // must ask for more input rather than drop the start.
  EXPECT_EQ(make.FrameLength(clock.data(), 5), 0);
  EXPECT_EQ(make.FrameLength(clock.data(), 8), 0);
  EXPECT_EQ(make.FrameLength(clock.data(), 9), 9);
  Bytes bad = clock;
  bad[8] ^= 1;
  EXPECT_EQ(make.FrameLength(bad.data(), 9), -1);
  // 0xAA opens answers, not requests, so it is rejected even as a lone byte.
  const uint8_t noise[] = {0xAA};
  EXPECT_EQ(make.FrameLength(noise, 1), -1);
  EXPECT_EQ(make.CommandOf(clock), "clock.10");
  EXPECT_EQ(make.CommandOf(Request(0x0F, 0x01, {0x02, 0x00, 0x40})), "mem.0200");
  // An archive request puts the count (0x40) ahead of the address, unlike the memory and parameter
  // requests, and the name must skip it.
  EXPECT_EQ(make.CommandOf(Request(0x0F, 0x03, {0x40, 0x00, 0x01, 0x23, 0x00})), "arch.00012300");
  EXPECT_EQ(make.CommandOf(Request(0x0C, 0x01, {0x22, 0x92, 0x40})), "params.2292");
  EXPECT_EQ(make.CommandOf(Request(0x0D, 0x11, {1, 0, 0x25, 0x06, 0x26})), "search.1");
  EXPECT_EQ(make.CommandOf(Request(0x00, 0x00, {})), "ident");
}

TEST_F(MetersimTem, Tem104ClockAndIdentification) {
  auto meter = New("tem-104");
  const Bytes a = meter->Answer({0x55, 0x01, 0xFE, 0x0F, 0x02, 0x02, 0x10, 0x0A, 0x7E});
  // Six head bytes, ten data bytes and the check byte.
  ASSERT_EQ(a.size(), 17u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 6), (Bytes{0xAA, 0x01, 0xFE, 0x0F, 0x02, 0x0A}));
  // 12:15:30 on 25 June 2026 at bytes 0, 2, 4, 7, 8, 9.
  EXPECT_EQ(a[6], 0x30);
  EXPECT_EQ(a[8], 0x15);
  EXPECT_EQ(a[10], 0x12);
  // Data begin at answer byte 6, so clock bytes 7..9 land at 13..15.
  EXPECT_EQ(Bytes(a.begin() + 13, a.begin() + 16), (Bytes{0x25, 0x06, 0x26}));
  EXPECT_EQ(a[16], tem::Check(a.data(), 16));
  const Bytes id = meter->Answer(Request(0, 0, {}));
  ASSERT_EQ(id.size(), 14u);
  EXPECT_EQ(std::string(id.begin() + 6, id.begin() + 13), "TEM-104");
  // Another address, or an address whose inverse is wrong: no answer.
  Bytes other = Request(0, 0, {});
  // 0xFD is the inverse of 2, not of 1. The check byte is made right again so that the address
  // pair is the sole error in the frame.
  other[2] = 0xFD, other.back() = tem::Check(other.data(), other.size() - 1);
  EXPECT_TRUE(meter->Answer(other).empty());
}

TEST_F(MetersimTem, Tem104RecordSearchGivesTheHourThatEnded) {
  auto meter = New("tem-104");
  const time_t eleven = ParseLocalTime("2026-06-25T11:00:00");
  // Key 12:00 of 25.06.26: the record of 11:00..12:00; key 13:00: not yet complete.
  Bytes a = meter->Answer(Request(0x0D, 0x11, {0, 0x12, 0x25, 0x06, 0x26}));
  ASSERT_EQ(a.size(), 9u);
  // The record number travels as two bytes, high byte first.
  EXPECT_EQ(a[5], 2);
  EXPECT_EQ(a[6] << 8 | a[7], static_cast<int>(Tem104Meter::RecordNumber(eleven, false)));
  a = meter->Answer(Request(0x0D, 0x11, {0, 0x13, 0x25, 0x06, 0x26}));
  EXPECT_EQ(a[6] << 8 | a[7], 0xFFFF);
  // Six hours kept: key 07:00 finds 06:00, key 06:00 nothing.
  a = meter->Answer(Request(0x0D, 0x11, {0, 0x07, 0x25, 0x06, 0x26}));
  EXPECT_NE(a[6] << 8 | a[7], 0xFFFF);
  // The six kept records start at 11:00 back to 06:00. A key names the end of its hour, so key
  // 06:00 would need the record of 05:00, one too old.
  a = meter->Answer(Request(0x0D, 0x11, {0, 0x06, 0x25, 0x06, 0x26}));
  EXPECT_EQ(a[6] << 8 | a[7], 0xFFFF);
  // Daily key 25.06: the record of 24 June, its stamp at bytes 4..7.
  a = meter->Answer(Request(0x0D, 0x11, {1, 0x00, 0x25, 0x06, 0x26}));
  const unsigned r = static_cast<unsigned>(a[6] << 8 | a[7]);
  EXPECT_EQ(r, Tem104Meter::RecordNumber(ParseLocalTime("2026-06-24T00:00:00"), true));
  // Records are 256 bytes, so the number times 256 is the archive address. Daily numbers begin at
  // 2048, which puts this address at 0x80000 or above, beyond 16 bits.
  const uint32_t address = 256 * r;
  const Bytes rec = meter->Answer(Request(0x0F, 0x03, {0x08, static_cast<uint8_t>(address >> 24),
                                                        static_cast<uint8_t>(address >> 16),
                                                        static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)}));
  ASSERT_EQ(rec.size(), 15u);
  // The read starts at record byte 0, so stamp bytes 4..7 are answer bytes 10..13; the hour of a
  // daily record is 0.
  EXPECT_EQ(Bytes(rec.begin() + 10, rec.begin() + 14), (Bytes{0x00, 0x24, 0x06, 0x26}));
}

TEST_F(MetersimTem, Tem106RingsAndWritePointers) {
  // Both flash kinds are run because the ring lengths and the start of the daily ring depend on
  // the kind.
  for (int flash : {7972, 7973}) {
    auto meter = New("tem-106", flash);
    auto* m = static_cast<Tem106Meter*>(meter.get());
    const Bytes cfg = meter->Answer(Request(0x0F, 0x01, {0x01, 0x68, 0x02}));  // flash kind at 360
    EXPECT_EQ(cfg[6] << 8 | cfg[7], flash);
    // Twelve bytes from 0x4F4 hold the hourly, daily and monthly pointers, at answer bytes 6, 10
    // and 14.
    const Bytes ptr = meter->Answer(Request(0x0F, 0x01, {0x04, 0xF4, 0x0C}));
    ASSERT_EQ(ptr.size(), 19u);
    const int32_t hourly = ptr[6] << 24 | ptr[7] << 16 | ptr[8] << 8 | ptr[9];
    EXPECT_EQ(hourly, m->HourlyPointer(clock_.Now()));
    // The monthly pointer reads all FF.
    EXPECT_EQ(Bytes(ptr.begin() + 14, ptr.begin() + 18), Bytes(4, 0xFF));
    // The newest record sits in the slot before the pointer, stamped 11:00 of 25.06.26.
    int slot = (hourly - 0x200000) / 384 - 1;
    // A pointer at slot 0 has its newest record in the last slot of the ring. At this date the
    // step does not wrap: in UTC, hour 495108 modulo 864 is slot 36, or 900 in the ring of 1728,
    // so the record is in slot 35 or 899.
    if (slot < 0) slot += m->HourlyCount();
    const uint32_t stampAt = static_cast<uint32_t>(slot) * 384 + 373;
    // The top address byte can stay 0, since even the larger hourly ring ends at 0xA2000.
    const Bytes stamp = meter->Answer(Request(0x0F, 0x03, {0x04, 0, static_cast<uint8_t>(stampAt >> 16),
                                                            static_cast<uint8_t>(stampAt >> 8), static_cast<uint8_t>(stampAt)}));
    EXPECT_EQ(Bytes(stamp.begin() + 6, stamp.begin() + 10), (Bytes{0x11, 0x25, 0x06, 0x26})) << flash;
    // The slot at the pointer has not been written.
    const uint32_t at = static_cast<uint32_t>(hourly - 0x200000) + 373;
    const Bytes none = meter->Answer(Request(0x0F, 0x03, {0x04, 0, static_cast<uint8_t>(at >> 16),
                                                           static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)}));
    // The kept hours fill the six slots before the pointer, so no kept stamp maps to this one and
    // Archive answers with FF.
    EXPECT_EQ(Bytes(none.begin() + 6, none.begin() + 10), Bytes(4, 0xFF));
    // The daily pointer lies in the daily ring.
    const int32_t daily = ptr[10] << 24 | ptr[11] << 16 | ptr[12] << 8 | ptr[13];
    // Day 20629 falls in slot 21 of either ring length, which gives flash address 0x52F80 for kind
    // 7972 and 0xA3F80 for 7973.
    EXPECT_GE(daily - 0x200000, static_cast<int32_t>(m->DailyStart()));
    EXPECT_LT(daily - 0x200000, static_cast<int32_t>(m->DailyStart() + 384u * m->DailyCount()));
  }
  // The pointer moves one record as the clock passes an hour.
  Clock later(Clock::Mode::Fixed, ParseLocalTime("2026-06-25T13:00:01"));
  MeterOptions o;
  o.clock = &later;
  Tem106Meter m(o, "tem-106");
  // HourlyPointer works from its argument, so one meter can be asked about both times. The
  // difference is one record of 384 bytes as long as the hour does not wrap the ring.
  EXPECT_EQ(m.HourlyPointer(later.Now()) - m.HourlyPointer(clock_.Now()), 384);
}

TEST_F(MetersimTem, IdentificationTextsOfTheThreeMakes) {
  const struct {
    const char* key;
    const char* text;
  } cases[] = {{"tem-106", "TEM-106"}, {"tesma-106", "TESMA06"}, {"tsm-104", "TSM-104"}};
  for (const auto& c : cases) {
    const Bytes a = New(c.key)->Answer(Request(0, 0, {}));
    // The length is the same for all makes, because the identification is brought to seven bytes
    // before it is framed.
    ASSERT_EQ(a.size(), 14u) << c.key;
    EXPECT_EQ(std::string(a.begin() + 6, a.begin() + 13), c.text);
  }
}

// Takes one good clock answer and checks that each rule spoils the byte it names while the frame
// keeps its size.
TEST_F(MetersimTem, FaultsOfTheFraming) {
  const Make& make = *FindMake("tem-104");
  auto meter = New("tem-104");
  const Bytes q = Request(0x0F, 0x02, {0x10, 0x0A});
  const Bytes good = meter->Answer(q);
  unsigned seed = 1;
  const struct {
    const char* rule;
    // The address fault also rewrites the inverse in byte 2, which is not compared here; -1 means
    // that the check byte itself is the target.
    int changedByte;  // the byte that differs, besides the check byte
  } cases[] = {{"start", 0}, {"address", 1}, {"command", 4}, {"length", 5}, {"checksum", -1}};
  for (const auto& c : cases) {
    FaultRule rule;
    std::string error;
    ASSERT_TRUE(ParseFault(c.rule, &rule, &error)) << error;
    const Bytes a = ApplyFault(rule.kind, make, *meter, q, good, 1, &seed);
    // This holds for the length fault too: its count goes from 0x0A to 0x0B, yet no byte is added.
    ASSERT_EQ(a.size(), good.size()) << c.rule;
    if (c.changedByte >= 0) {
      EXPECT_NE(a[c.changedByte], good[c.changedByte]) << c.rule;
      EXPECT_EQ(a.back(), tem::Check(a.data(), a.size() - 1)) << c.rule;  // a right check byte
    } else {
      EXPECT_NE(a.back(), tem::Check(a.data(), a.size() - 1));
    }
  }
  FaultRule slow;
  std::string error;
  ASSERT_TRUE(ParseFault("slow:cmd=arch:from=2", &slow, &error));
  EXPECT_EQ(slow.kind, FaultKind::Slow);
  // A slow answer differs in timing, not in content, so the bytes must come back unchanged.
  EXPECT_EQ(ApplyFault(FaultKind::Slow, make, *meter, q, good, 1, &seed), good);
}

}  // namespace
}  // namespace metersim
