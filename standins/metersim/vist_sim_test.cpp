// The "vis-t" make against the VIST text protocol's tables: request framing, the called meter
// serving until "END", text answers, packet lengths and sums, archive positioning, faults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_make.h"

namespace metersim {
namespace {

Bytes R(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string T(const Bytes& b) { return std::string(b.begin(), b.end()); }

uint8_t Sum(const Bytes& b, size_t from, size_t to) {
  uint8_t s = 0;
  for (size_t i = from; i < to; ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}

// Fixture with one meter at address 5 and a clock standing still at 12:15:30, so the newest of its
// four hourly records closes 12:00 and the oldest 9:00.
class MetersimVist : public ::testing::Test {
 protected:
  void SetUp() override {
    // Packets carry local time, so the hours asserted in the tests hold only with the zone pinned
    // to UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    make = FindMake("vis-t");
    ASSERT_NE(make, nullptr);
    clock = Clock(Clock::Mode::Fixed, 1782389730);  // 2026-06-25 12:15:30
    MeterOptions o;
    o.address = 5;
    o.clock = &clock;
    o.hours = 4;
    meter = make->NewMeter(o);
  }
  // A whole packet: "HPT", byte 3 = bytes after it, byte 4 = sum of bytes 5 to the end.
  static void ExpectPacket(const Bytes& p, uint8_t type) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GT(p.size(), 6u);
    EXPECT_EQ(T(Bytes(p.begin(), p.begin() + 3)), "HPT");
    // The 4 stands for "HPT" and the length byte itself, which the length does not count.
    EXPECT_EQ(p[3] + 4u, p.size());
    EXPECT_EQ(p[4], Sum(p, 5, p.size()));
    EXPECT_EQ(p[5], type);
  }
  const Make* make = nullptr;
  // The meter keeps a pointer to this clock, so it is declared first and destroyed after the
  // meter.
  Clock clock;
  std::unique_ptr<Meter> meter;
};

// The called address is state of the make, not of the meter, so the order of the AddressOf calls
// matters.
TEST_F(MetersimVist, RequestsEndAtTheCarriageReturnAndGoToTheCalledMeter) {
  const std::string two = "VER\rVDC\r";
  EXPECT_EQ(make->FrameLength(reinterpret_cast<const uint8_t*>(two.data()), two.size()), 4);
  EXPECT_EQ(make->FrameLength(reinterpret_cast<const uint8_t*>("VE"), 2), 0);
  EXPECT_EQ(make->AddressOf(R("CALL 6\r")), 6);
  EXPECT_EQ(make->AddressOf(R("VER\r")), 6);
  // "END" itself still goes to meter 6; the address is cleared only for the request after it.
  EXPECT_EQ(make->AddressOf(R("END\r")), 6);
  EXPECT_EQ(make->AddressOf(R("VER\r")), -1);  // no meter called
  EXPECT_EQ(make->CommandOf(R("/ARC/DLD SET 3\r")), "/ARC/DLD SET 3");
}

TEST_F(MetersimVist, TextAnswersNameTheMeterAndItsVirtualDevice) {
  EXPECT_EQ(T(meter->Answer(R("CALL 5\r"))), "HL0[5:0]{NAME=VIST}>");
  EXPECT_EQ(T(meter->Answer(R("VDN 1\r"))), "HL0[5:1]{NAME=VD1}>");
  // A refused selection leaves the old one in place, hence 5:1 in this and the following answers.
  EXPECT_EQ(T(meter->Answer(R("VDN 2\r"))), "HL0[5:1]{E:PARAM}>");  // two virtual devices
  EXPECT_EQ(T(meter->Answer(R("VER\r"))), "HL0[5:1]{VER=102}>");
  EXPECT_EQ(T(meter->Answer(R("VDC\r"))), "HL0[5:1]{VDC=2}>");
  EXPECT_EQ(T(meter->Answer(R("XYZ\r"))), "HL0[5:1]{E:CMD}>");
  EXPECT_TRUE(meter->Answer(R("END\r")).empty());
}

TEST_F(MetersimVist, PacketsCarryLengthSumAndType) {
  ExpectPacket(meter->Answer(R("/SYS SPC 0\r")), 30);
  const Bytes spec = meter->Answer(R("/SYS SPC 1\r"));
  ExpectPacket(spec, 31);
  // Six bytes come before the payload: "HPT", length, sum and type.
  EXPECT_EQ(spec.size(), 6u + 151u);
  ExpectPacket(meter->Answer(R("/SYS CFG 1\r")), 33);
  const Bytes tg = meter->Answer(R("/MON TG\r"));
  ExpectPacket(tg, 12);
  EXPECT_EQ(tg[6], 12);  // the meter time first: 12:15:30
  // The time fills bytes 6 to 11, which moves the byte order flag to 12.
  EXPECT_EQ(tg[12], 0x80);  // odd address: little-endian
  ExpectPacket(meter->Answer(R("/MON C\r")), 11);
  const Bytes h = meter->Answer(R("/ARC/DLD H\r"));
  ExpectPacket(h, 20);
  EXPECT_EQ(h.size(), 68u);
  EXPECT_EQ(h[7], Sum(h, 8, h.size()));
  EXPECT_EQ(h[16], 4);  // record count, little-endian
  EXPECT_EQ(h[22], 12);  // the newest record closes 12:00
}

TEST_F(MetersimVist, ArchivePositioningCountsBackFromTheNewest) {
  EXPECT_EQ(T(meter->Answer(R("/ARC/DLD OLD\r"))), "HL0[5:0]{OK}>");
  const Bytes oldest = meter->Answer(R("/ARC/DLD =\r"));
  ExpectPacket(oldest, 21);
  EXPECT_EQ(oldest[12], Sum(oldest, 13, oldest.size()));
  EXPECT_EQ(oldest[6], 9);  // four records: 9:00 to 12:00
  // SET 2 only positions: "+" then brings record 2 (11:00), "-" record 3 (10:00), and the next "+"
  // record 2 again.
  meter->Answer(R("/ARC/DLD SET 2\r"));
  EXPECT_EQ(meter->Answer(R("/ARC/DLD +\r"))[6], 11);
  EXPECT_EQ(meter->Answer(R("/ARC/DLD -\r"))[6], 10);
  EXPECT_EQ(meter->Answer(R("/ARC/DLD +\r"))[6], 11);  // the same record again
  EXPECT_EQ(meter->Answer(R("/ARC/DLD +\r"))[6], 12);
  // The next index has dropped to 0 here and is raised to 1.
  EXPECT_EQ(meter->Answer(R("/ARC/DLD +\r"))[6], 12);  // past the newest: the newest again
}

TEST_F(MetersimVist, FaultsSpoilWhatTheyName) {
  Bytes p = meter->Answer(R("/MON C\r"));
  make->BreakChecksum(p);
  EXPECT_NE(p[4], Sum(p, 5, p.size()));
  Bytes text = R("HL0[5:1]{NAME=VD1}>");
  // The address argument is ignored; the virtual device goes from 1 to 2.
  make->SetAddress(text, 0);
  EXPECT_EQ(T(text), "HL0[5:2]{NAME=VD1}>");
  Bytes rec = meter->Answer(R("/ARC/DLD =\r"));
  make->BreakData(rec);
  EXPECT_EQ(rec[4], Sum(rec, 5, rec.size()));
  EXPECT_NE(rec[12], Sum(rec, 13, rec.size()));
  // BreakCommand takes the address for its text from the make, so a meter must be called first.
  make->AddressOf(R("CALL 5\r"));
  Bytes binary = meter->Answer(R("/MON C\r"));
  make->BreakCommand(binary);
  EXPECT_EQ(T(binary), "HL0[5:0]{OK}>");
  make->AddressOf(R("END\r"));
  // The error text uses the meter's own address, so the "END" before it changes nothing.
  EXPECT_EQ(T(meter->ErrorAnswer(R("VER\r"))), "HL0[5:0]{E:PARAM}>");
}

}  // namespace
}  // namespace metersim
