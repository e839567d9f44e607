// metersim's SA-94 meter against literal frames: framing, selection, the memory's rings and
// the one-byte fault on a real line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "standins/metersim/sa94sim.h"
#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_faults.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/sim_test_pty.h"
#include "tests/support/test_pty.h"

namespace metersim {
namespace {

class MetersimSa94 : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "MSK-3", 1);
    tzset();
    clock = Clock(Clock::Mode::Fixed, ParseLocalTime("2026-06-15T12:20:00"));
  }
  std::unique_ptr<Meter> NewMeter(int firmware, int hours) {
    MeterOptions o;
    o.address = 74565;
    o.clock = &clock;
    o.version = firmware;
    o.hours = hours;
    return make.NewMeter(o);
  }
  const Make& make = *FindMake("sa-94-2m");
  Clock clock;  // set once the test's zone is in force
};

TEST_F(MetersimSa94, MeterFloats) {
  struct Case {
    float value;
    Bytes bytes;
  } cases[] = {{1.0f, {0x81, 0, 0, 0}}, {-1.0f, {0x81, 0x80, 0, 0}}, {12.5f, {0x84, 0x48, 0, 0}},
               {100.0f, {0x87, 0x48, 0, 0}}, {0.0f, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    Bytes b(4);
    sa94sim::PutMeterFloat(b.data(), c.value);
    EXPECT_EQ(b, c.bytes) << c.value;
  }
}

TEST_F(MetersimSa94, Framing) {
  struct Case {
    Bytes bytes;
    int length;
  } cases[] = {{{0x01}, 1},       {{0x8C}, 1},       {{0xA3}, 0},       {{0xA3, 0x05}, 2},
               {{0xB7, 0x54}, 0}, {{0xB7, 0x54, 0x2C}, 3}, {{0xC4, 0x46, 0x45}, 3}, {{0x45}, -1}};
  for (const Case& c : cases) EXPECT_EQ(make.FrameLength(c.bytes.data(), c.bytes.size()), c.length);
  EXPECT_EQ(make.CommandOf({0xB7, 0x7F, 0x3F}), "read.7.511");
  EXPECT_EQ(make.CommandOf({0xA0, 0x02}), "read.0.2");
}

TEST_F(MetersimSa94, AnswersOnlyWhileSelected) {
  auto meter = NewMeter(15, 48);
  EXPECT_TRUE(meter->Answer({0xA0, 0x02}).empty());
  EXPECT_TRUE(meter->Answer({0xC4, 0x46, 0x46}).empty());  // 74566
  EXPECT_EQ(meter->Answer({0xC4, 0x46, 0x45}), Bytes{0xC4});
  const Bytes firmware = meter->Answer({0xA0, 0x02});
  ASSERT_EQ(firmware.size(), 128u);
  EXPECT_EQ(std::string(firmware.begin() + 1, firmware.begin() + 10), "M461 v4.1");
  const Bytes settings = meter->Answer({0xA0, 0x00});
  EXPECT_EQ(Bytes(settings.begin() + 36, settings.begin() + 39), (Bytes{3, 4, 2}));
  EXPECT_EQ(meter->Answer({0x8B}), (Bytes{0x00, 0x15, 0x06, 0x26}));  // date
  EXPECT_EQ(meter->Answer({0x8A}), (Bytes{0x00, 0x12, 0x20, 0x00}));  // time
  EXPECT_TRUE(meter->Answer({0x01}).empty());
  EXPECT_TRUE(meter->Answer({0x8A}).empty());
}

TEST_F(MetersimSa94, RingsWrap) {
  // Firmware 3: 512 hourly records a segment; 1100 written: segment 2 holds 1024..1099.
  auto meter = NewMeter(3, 1100);
  ASSERT_EQ(meter->Answer({0xC4, 0x46, 0x45}).size(), 1u);
  const Bytes seg2 = meter->Answer({0xA2, 0x00});
  const Bytes seg3 = meter->Answer({0xA3, 0x00});
  // The newest record is of 11:00 today (the last complete hour); j 1024 is 75 hours older.
  EXPECT_EQ(Bytes(seg2.begin() + 1, seg2.begin() + 6), (Bytes{0x12, 0x06, 0x26, 0xC4, 0x08}));
  EXPECT_EQ(Bytes(seg3.begin() + 1, seg3.begin() + 6), (Bytes{0x22, 0x05, 0x26, 0xC4, 0x00}));  // 587 h back
  const Bytes partial = meter->Answer({0xA2, 19});  // j 1100..1103: not yet written
  EXPECT_EQ(partial, Bytes(128, 0xFF));
  const Bytes last = meter->Answer({0xA2, 18});  // j 1096..1099
  EXPECT_EQ(last[5], 0x08);  // hours 08 09 10 11 in BCD
  EXPECT_EQ(last[96 + 5], 0x11);
  // The error ring starts at block 2.
  EXPECT_EQ(meter->Answer({0xA6, 0x01}), Bytes(128, 0xFF));
  EXPECT_NE(meter->Answer({0xA6, 0x02}), Bytes(128, 0xFF));
}

// The error ring holds fixed events: read at later clocks, an event keeps its time (every two
// hours at half past an odd hour UTC) and its error byte; the count stays, new ones come at
// the newest end (the ring's records, j = 0 the oldest, stay where they are).
TEST_F(MetersimSa94, ErrorEventsKeepTheirTimeAndByteAtEveryClock) {
  const int64_t t0 = clock.Now();
  auto journal = [&](int64_t t) {
    clock = Clock(Clock::Mode::Fixed, t);
    auto meter = NewMeter(15, 30);
    EXPECT_EQ(meter->Answer({0xC4, 0x46, 0x45}).size(), 1u);
    const Bytes block = meter->Answer({0xA6, 0x02});
    std::map<int64_t, uint8_t> j;
    for (size_t k = 0; k < 16 && block[8 * k] != 0xFF; ++k) {
      const uint8_t* r = &block[8 * k];
      struct tm b = {};
      b.tm_mday = FromBcd(r[1]), b.tm_mon = FromBcd(r[2]) - 1, b.tm_year = FromBcd(r[3]) + 100;
      b.tm_hour = FromBcd(r[5]), b.tm_min = FromBcd(r[6]), b.tm_sec = FromBcd(r[7]), b.tm_isdst = -1;
      const int64_t when = mktime(&b);
      EXPECT_TRUE(j.empty() || when > j.rbegin()->first);
      j[when] = r[0];
    }
    return j;
  };
  const std::map<int64_t, uint8_t> first = journal(t0);
  ASSERT_EQ(first.size(), static_cast<size_t>(sa94sim::ErrorCount(30)));
  for (const auto& e : first) {
    EXPECT_EQ(e.first % 7200, 5400) << e.first;
    EXPECT_EQ(e.second, sa94sim::ErrorByteOf(e.first));
  }
  bool moved = false;
  for (int64_t later : {1800, 3600, 7200, 3 * 3600, 6 * 3600, 25 * 3600}) {
    const std::map<int64_t, uint8_t> then = journal(t0 + later);
    EXPECT_EQ(then.size(), first.size()) << later;
    moved = moved || then.rbegin()->first > first.rbegin()->first;
    for (const auto& e : then) {
      const auto was = first.find(e.first);
      if (was != first.end()) {
        EXPECT_EQ(e.second, was->second) << e.first << " +" << later;
      }
    }
  }
  EXPECT_TRUE(moved);
}

TEST_F(MetersimSa94, ExtendedReadsReachBlock511) {
  auto meter = NewMeter(15, 1100);
  ASSERT_EQ(meter->Answer({0xC4, 0x46, 0x45}).size(), 1u);
  EXPECT_NE(meter->Answer({0xB7, 0x57, 0x3F}), Bytes(128, 0xFF));  // segment 2, block 511
  EXPECT_EQ(meter->Answer({0xA2, 0x7F}), meter->Answer({0xB7, 0x51, 0x3F}));  // block 127 both ways
}

// A record holds its own values at whatever clock it is read: as the clock moves on the
// meter writes new records, and an older one is the same record at another place.
TEST_F(MetersimSa94, ARecordReadsTheSameLater) {
  auto meter = NewMeter(15, 48);  // 64-byte records, two a block; days: 7
  ASSERT_EQ(meter->Answer({0xC4, 0x46, 0x45}).size(), 1u);
  auto record = [&](int segment, int block, int k) {
    const Bytes b = meter->Answer({static_cast<uint8_t>(0xA0 | segment), static_cast<uint8_t>(block)});
    return Bytes(b.begin() + 64 * k, b.begin() + 64 * (k + 1));
  };
  const Bytes hour = record(2, 10, 0);  // hourly record 20 of 48: 27 hours before the newest
  const Bytes day = record(4, 2, 0);    // daily record 4 of 7
  const int64_t start = ParseLocalTime("2026-06-15T12:20:00");
  clock = Clock(Clock::Mode::Fixed, start + 5 * 3600);
  EXPECT_EQ(record(2, 7, 1), hour);  // now the 16th of the newest 48
  EXPECT_NE(record(2, 10, 0), hour);
  clock = Clock(Clock::Mode::Fixed, start + 2 * 86400);
  EXPECT_EQ(record(4, 1, 0), day);  // now the second of the newest 7
  EXPECT_NE(record(4, 2, 0), day);
}

TEST_F(MetersimSa94, OneByteFaultOnTheLine) {
  PtyPair pty;
  ASSERT_TRUE(SetRawLine(pty.slave_keep, 9600));
  Line line(make, pty.slave_keep, LineOptions());
  MeterOptions o;
  o.address = 74565;
  o.clock = &clock;
  line.AddMeter(74565, make.NewMeter(o));
  FaultRule rule;
  std::string why;
  ASSERT_TRUE(ParseFault("byte:cmd=read.0.2", &rule, &why)) << why;
  line.AddFault(rule);
  line.Start();
  auto exchange = [&](const Bytes& request) { return ExchangeOn(pty.master, request, 128); };
  EXPECT_EQ(exchange({0xC4, 0x46, 0x45}), Bytes{0xC4});
  EXPECT_EQ(exchange({0xA0, 0x02}).size(), 1u);
  EXPECT_EQ(exchange({0xA0, 0x02}).size(), 128u);
  line.Stop();
  EXPECT_EQ(line.Faults(), 1u);
}

}  // namespace
}  // namespace metersim
