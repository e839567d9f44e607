// The simulator against the ESKO protocol tables: framing, memory, archive search, faults
// and the line loop over a pseudo-terminal; the event journals of every make that keeps one.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <set>

#include "standins/metersim/esko_family.h"
#include "standins/metersim/km5.h"
#include "standins/metersim/mkts.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_faults.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/sim_test_pty.h"
#include "standins/metersim/teross.h"
#include "standins/metersim/tsrv.h"
#include "tests/support/test_pty.h"

namespace metersim {
namespace {

// Feeds hand-built requests to simulated meters whose clocks stand at a fixed instant, and
// compares the answers byte by byte. Faults are tried first as parsed rules and as edits of a good
// answer, then through a running Line on a pseudo-terminal. The journal tests at the end read the
// same meter at several later clocks and compare the events both readings share. The fixture sets
// the zone to UTC before each of its tests, because the expected dates are written as local time;
// the journal test, outside the fixture, does so itself.
class MetersimEsko : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Byte 0 stays zero, the operands fill bytes 3 to 12, and byte 13 takes the sum of the 13 before
// it. So `rest` may hold ten bytes at most.
Bytes Request(uint8_t addr, uint8_t letter, std::vector<uint8_t> rest) {
  Bytes r(14, 0);
  r[1] = addr;
  r[2] = letter;
  for (size_t i = 0; i < rest.size(); ++i) r[3 + i] = rest[i];
  r[13] = EskoSum(r.data(), 13);
  return r;
}

// The clock is passed by pointer, so a test declares it before the meter and the meter is
// destroyed first. The key must be a known one, since the result of FindMake is used unchecked.
std::unique_ptr<Meter> NewMeter(const char* key, const Clock& clock, int hours = 48, int days = 7) {
  MeterOptions o;
  o.address = 3;
  o.clock = &clock;
  o.hours = hours;
  o.days = days;
  return FindMake(key)->NewMeter(o);
}

TEST_F(MetersimEsko, FramingWantsFourteenBytesWithTheirSum) {
  const Make& make = *FindMake("esko-mtr-06");
  Bytes r = Request(1, 'R', {0, 0x10});
  // Zero means the frame is not complete yet and the reader should wait for more bytes.
  EXPECT_EQ(make.FrameLength(r.data(), 13), 0);
  EXPECT_EQ(make.FrameLength(r.data(), 14), 14);
  // One flipped bit in the sum turns a complete frame into a refused one (-1).
  r[13] ^= 1;
  EXPECT_EQ(make.FrameLength(r.data(), 14), -1);
  const uint8_t junk[] = {0x55};
  // A wrong first byte is refused at once, without waiting for 14 bytes.
  EXPECT_EQ(make.FrameLength(junk, 1), -1);
  // These texts are what the cmd= part of a fault rule is matched against, so changing their form
  // would silently stop rules from matching.
  EXPECT_EQ(make.CommandOf(Request(1, 'R', {0x02, 0x0F})), "R020F");
  EXPECT_EQ(make.CommandOf(Request(1, 'A', {3, 0})), "A3.0");
  EXPECT_EQ(make.CommandOf(Request(1, 'A', {1, 0x02, 0x25})), "A1.0225");
  EXPECT_EQ(make.CommandOf(Request(1, 'T', {'G'})), "TG");
}

TEST_F(MetersimEsko, MemoryAnswersCarryTheTablesLayout) {
  const Clock clock(Clock::Mode::Fixed, ParseLocalTime("2026-06-25T12:15:30"));
  auto meter = NewMeter("esko-tm3", clock);
  const Bytes serial = meter->Answer(Request(3, 'R', {0, 0}));
  ASSERT_EQ(serial.size(), 14u);
  // A good answer repeats the request's letter with bit 7 set; an error answer leaves the bit
  // clear.
  EXPECT_EQ(serial[2], 'R' | 0x80);
  EXPECT_EQ(std::string(serial.begin() + 5, serial.begin() + 13), "30300003");
  EXPECT_EQ(serial[13], EskoSum(serial.data(), 13));
  const Bytes model = meter->Answer(Request(3, 'R', {0, 0x10}));
  EXPECT_EQ(model[5], 96);
  EXPECT_EQ(model[7], 0x41);
  // The clock comes as packed decimal from the seconds up: 12:15:30 on 25.06.2026 reads 30 15 12,
  // then 04 for Thursday, then 25 06 26.
  const Bytes clockAnswer = meter->Answer(Request(3, 'T', {'G'}));
  EXPECT_EQ(Bytes(clockAnswer.begin() + 5, clockAnswer.begin() + 12),
            (Bytes{0x30, 0x15, 0x12, 0x04, 0x25, 0x06, 0x26}));
  // Working memory of TS2 at 0x58: status, then P1 as a big-endian single.
  const Bytes ts2 = meter->Answer(Request(3, 'G', {0x00, 0x58}));
  EXPECT_EQ(ts2[5], 0x30);
  // The TM-3E has no third system: its blocks read as zero.
  const Bytes ts3 = meter->Answer(Request(3, 'G', {0x00, 0xB8}));
  EXPECT_EQ(Bytes(ts3.begin() + 5, ts3.begin() + 13), Bytes(8, 0));
}

TEST_F(MetersimEsko, ArchiveSearchFindsTheRecordOfADateThroughItsNumberAndPage) {
  const Clock clock(Clock::Mode::Fixed, ParseLocalTime("2026-06-25T12:15:30"));
  auto meter = NewMeter("esko-mtr-06", clock, 48, 7);
  // Record number of 25.06.2026 10:00, hourly.
  const Bytes num = meter->Answer(Request(3, 'A', {3, 0, 0x26, 0x06, 0x25, 0x10}));
  // The record number and the count of later records are both 16-bit, high byte first.
  const unsigned n = num[5] << 8 | num[6];
  EXPECT_EQ(num[7] << 8 | num[8], 2u);  // 11:00 and 12:00 follow
  // Record pages start at 0x220 and a page number times 32 is its memory address, so record 0
  // would be at 0x4400. The date alone can be read there before fetching the whole page.
  const unsigned page = n + 0x220, address = page * 32;
  const Bytes date = meter->Answer(Request(3, 'L', {uint8_t(address >> 8), uint8_t(address)}));
  EXPECT_EQ(Bytes(date.begin() + 5, date.begin() + 10), (Bytes{0x26, 0x06, 0x25, 0x10, 0x00}));
  // The same page number, not the address, asks for the full record.
  const Bytes rec = meter->Answer(Request(3, 'A', {1, uint8_t(page >> 8), uint8_t(page)}));
  ASSERT_EQ(rec.size(), 261u);
  EXPECT_EQ(rec[2], 'A' | 0x80);
  // In the long answer the date starts at byte 4, one earlier than the data of a 14-byte answer.
  EXPECT_EQ(Bytes(rec.begin() + 4, rec.begin() + 9), (Bytes{0x26, 0x06, 0x25, 0x10, 0x00}));
  EXPECT_EQ(rec[260], EskoSum(rec.data(), 260));
  // The oldest records: hourly 47 hours before 12:00, daily six days before today.
  const Bytes oldest = meter->Answer(Request(3, 'A', {4, 0}));
  EXPECT_EQ(Bytes(oldest.begin() + 4, oldest.begin() + 9), (Bytes{0x26, 0x06, 0x23, 0x13, 0x00}));
  // Archive 1 is the daily one: seven records ending on the 25th begin on the 19th, with the hour
  // at zero.
  const Bytes oldestDay = meter->Answer(Request(3, 'A', {4, 1}));
  EXPECT_EQ(Bytes(oldestDay.begin() + 4, oldestDay.begin() + 9), (Bytes{0x26, 0x06, 0x19, 0x00, 0x00}));
  // A date outside the window finds a page that holds another date (or none).
  const Bytes old = meter->Answer(Request(3, 'A', {3, 0, 0x26, 0x06, 0x20, 0x10}));
  const unsigned oldPage = ((old[5] << 8 | old[6]) + 0x220) * 32;
  const Bytes oldDate = meter->Answer(Request(3, 'L', {uint8_t(oldPage >> 8), uint8_t(oldPage)}));
  // The search answer does not by itself reveal a miss; it shows only when the date on the page is
  // compared with the one asked for.
  EXPECT_NE(Bytes(oldDate.begin() + 5, oldDate.begin() + 9), (Bytes{0x26, 0x06, 0x20, 0x10}));
}

TEST_F(MetersimEsko, TotalsRiseWithTheMetersClock) {
  const Clock early(Clock::Mode::Fixed, ParseLocalTime("2026-06-25T12:00:00"));
  const Clock late(Clock::Mode::Fixed, ParseLocalTime("2026-06-25T13:00:00"));
  EXPECT_LT(EskoMeter::Integrals(0, early.Now()).IE1, EskoMeter::Integrals(0, late.Now()).IE1);
  // Current values move within the hour too: T1 is compared at 12:01:40 and 12:05:00.
  EXPECT_NE(EskoMeter::Current(0, early.Now() + 100).T1, EskoMeter::Current(0, early.Now() + 300).T1);
}

TEST(MetersimFaults, RulesParseAndPickTheirTurn) {
  // The refused texts cover an unknown kind, a turn below 1, a key without a value, an unknown key
  // and a nine-digit address. Values may contain dots, as only the colon separates parts.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"silence", true},        {"error:cmd=A3.0:from=3", true}, {"checksum:count=0:addr=2", true},
               {"hum", false},           {"silence:from=0", false},       {"short:cmd", false},
               {"garbage:when=1", false}, {"cr:cmd=64.6", true}, {"colon", true}, {"noise:from=2", true},
               {"silence:addr=12345678", true}, {"silence:addr=100000000", false}, {"late:make=km-5:ms=10", true}};
  for (const Case& c : cases) {
    FaultRule r;
    std::string error;
    EXPECT_EQ(ParseFault(c.text, &r, &error), c.ok) << c.text;
  }
  FaultRule rule;
  std::string error;
  // The command is matched as a prefix, and only matching requests take a turn. R0000 is the first
  // match, TG does not count, R0010 and R00D8 are turns two and three and get the fault, and R0050
  // comes after the two are used up.
  ASSERT_TRUE(ParseFault("silence:cmd=R00:from=2:count=2", &rule, &error));
  std::vector<FaultRule> rules = {rule};
  FaultKind kind;
  const char* commands[] = {"R0000", "TG", "R0010", "R00D8", "R0050"};
  const bool expected[] = {false, false, true, true, false};
  // The calls must run in this order on the same rules, since turns are counted from one call to
  // the next.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(PickFault(rules, commands[i], 1, &kind), expected[i]) << commands[i];
}

TEST_F(MetersimEsko, FaultsSpoilTheAnswerTheWayTheyName) {
  const Clock clock(Clock::Mode::Fixed, ParseLocalTime("2026-06-25T12:15:30"));
  const Make& make = *FindMake("esko-mtr-06");
  auto meter = NewMeter("esko-mtr-06", clock);
  const Bytes request = Request(3, 'R', {0, 0x10});
  const Bytes good = meter->Answer(request);
  unsigned seed = 1;
  // Tells whether a 14-byte answer still carries a right sum, that is, whether a fault left the
  // frame well formed.
  auto sumOk = [](const Bytes& a) { return a.size() == 14 && a[13] == EskoSum(a.data(), 13); };
  EXPECT_TRUE(ApplyFault(FaultKind::Silence, make, *meter, request, good, 3, &seed).empty());
  const Bytes garbage = ApplyFault(FaultKind::Garbage, make, *meter, request, good, 3, &seed);
  EXPECT_EQ(garbage.size(), good.size());
  EXPECT_NE(garbage, good);
  const Bytes badSum = ApplyFault(FaultKind::Checksum, make, *meter, request, good, 3, &seed);
  EXPECT_FALSE(sumOk(badSum));
  // Only the last byte may differ, so a reader that skips the sum check would accept the data.
  EXPECT_EQ(Bytes(badSum.begin(), badSum.end() - 1), Bytes(good.begin(), good.end() - 1));
  // Half of the 14 bytes are left.
  EXPECT_EQ(ApplyFault(FaultKind::Short, make, *meter, request, good, 3, &seed).size(), 7u);
  // The address goes from 3 to 4 and the sum is made anew, so nothing but an address check can
  // reject this answer.
  const Bytes other = ApplyFault(FaultKind::Address, make, *meter, request, good, 3, &seed);
  EXPECT_EQ(other[1], 4);
  EXPECT_TRUE(sumOk(other));
  const Bytes error = ApplyFault(FaultKind::Error, make, *meter, request, good, 3, &seed);
  EXPECT_EQ(error[2], 'R');
  EXPECT_TRUE(sumOk(error));
  // The error answer to a page request is as long as the page.
  EXPECT_EQ(meter->ErrorAnswer(Request(3, 'A', {1, 2, 0x25})).size(), 261u);
}

TEST_F(MetersimEsko, LineAnswersItsMetersAndAppliesFaults) {
  PtyPair pty;
  // Raw mode has to be set before any traffic; otherwise the terminal would echo or translate some
  // of the binary bytes.
  ASSERT_TRUE(SetRawLine(pty.slave_keep, 9600));
  // Despite its name this is the master end, the one the test reads and writes; the line serves
  // the other end.
  const int slave = pty.master;
  const Clock clock(Clock::Mode::Fixed, ParseLocalTime("2026-06-25T12:15:30"));
  const Make& make = *FindMake("esko-mtr-06");
  Line line(make, pty.slave_keep, LineOptions());
  MeterOptions o;
  o.address = 1;
  o.clock = &clock;
  line.AddMeter(1, make.NewMeter(o));
  FaultRule silence, error;
  std::string why;
  // With no count given the rule acts once, which is why the second TG below is answered.
  ASSERT_TRUE(ParseFault("silence:cmd=TG", &silence, &why));
  ASSERT_TRUE(ParseFault("error:cmd=R0010", &error, &why));
  line.AddFault(silence);
  line.AddFault(error);
  // The line serves in the background from here on, so its meter and faults are added first.
  line.Start();
  auto exchange = [&](const Bytes& request) { return ExchangeOn(slave, request, 261); };
  EXPECT_TRUE(exchange(Request(1, 'T', {'G'})).empty());      // silenced once
  EXPECT_EQ(exchange(Request(1, 'T', {'G'})).size(), 14u);    // then answered
  EXPECT_TRUE(exchange(Request(2, 'T', {'G'})).empty());      // nobody at address 2
  const Bytes err = exchange(Request(1, 'R', {0, 0x10}));
  ASSERT_EQ(err.size(), 14u);
  EXPECT_EQ(err[2], 'R');  // bit 7 clear: the meter's error answer
  const Bytes split = Request(1, 'R', {0, 0});
  // Five bytes, then nine: the line must keep the incomplete start until the rest arrives.
  EXPECT_EQ(write(slave, split.data(), 5), 5);  // a request in two pieces
  EXPECT_EQ(exchange(Bytes(split.begin() + 5, split.end())).size(), 14u);
  // The counters are read only after the line has stopped. Five requests were sent, but the one
  // for address 2 is not counted; the two faults are the silence and the error.
  line.Stop();
  EXPECT_EQ(line.Requests(), 4u);
  EXPECT_EQ(line.Faults(), 2u);
}

}  // namespace
}  // namespace metersim

// KM-5: the AT-T model text, the four error codes in turn, seven address digits and the
// KM5-6i's heat-system nibble, the full measured and flow pages.
TEST(MetersimKm5, ModelTextErrorsAddressesAndPages) {
  metersim::MeterOptions o;
  o.model = 3;
  o.modelText = "ATT";
  metersim::Km5Meter att(o);
  const metersim::Bytes version = att.Answer(metersim::km5::Request(10234567, 0, 9, {}));
  ASSERT_EQ(version.size(), 17u);
  EXPECT_EQ(std::string(version.begin() + 11, version.begin() + 14), "ATT");
  const metersim::Bytes request = metersim::km5::Request(10234567, 0, 8, {});
  EXPECT_EQ(metersim::km5::AddressOf(request), 10234567);
  // The meter itself remembers its place in the cycle of four codes, so the fifth call returns to
  // 0xEF. An earlier error from this meter would shift the sequence.
  for (uint8_t code : {0xEF, 0xF0, 0xF1, 0xFB, 0xEF}) {
    const metersim::Bytes e = att.ErrorAnswer(request);
    ASSERT_EQ(e.size(), 7u);
    EXPECT_EQ(e[4], code);
    EXPECT_TRUE(metersim::xorsum::ChecksHold(e.data(), e.size()));
  }
  // An answer is five bytes of head, the data and two check bytes, which makes 71 here. The
  // seven-byte error answer is the same frame without data.
  EXPECT_EQ(att.Answer(metersim::km5::Request(5, 0, 123, {0})).size(), 5u + 64 + 2);
  EXPECT_EQ(att.Answer(metersim::km5::Request(5, 0, 95, {0})).size(), 5u + 36 + 2);
  o.model = 7;
  metersim::Km5Meter six(o);
  // The selector counts systems from 0 and leaves the address readable as before. System 2 is
  // answered, while 3 gets silence and not an error answer.
  const metersim::Bytes third = metersim::km5::Request(10234567, 2, 8, {});
  EXPECT_EQ(metersim::km5::SelectorOf(third), 2);
  EXPECT_EQ(metersim::km5::AddressOf(third), 10234567);
  EXPECT_FALSE(six.Answer(third).empty());
  EXPECT_TRUE(six.Answer(metersim::km5::Request(10234567, 3, 8, {})).empty());
}

// Every simulated event journal holds fixed events: read at later meter clocks, an event
// comes back at its time with its code; events lie on their grid (two hours at half past an
// odd hour UTC, the TSRV-024M's every hour at half past), the count stays, new ones come at
// the newest end.
namespace metersim {
namespace {

using Journal = std::map<int64_t, int>;  // event time -> code (bit 7 included)

// Reads the records from the meter object, not through frames. Model 7 is used because three
// systems are compared.
Journal Km5Journal(const Clock& clock, int system) {
  MeterOptions o;
  o.clock = &clock;
  o.hours = 30;
  o.model = 7;
  Journal j;
  for (const Km5Meter::Record& r : Km5Meter(o).Records(Km5Meter::kErrors, system)) j[r.time] = r.code;
  return j;
}

// Keyed by time, so two events at the same instant would merge and show up as a smaller count.
Journal TerossJournal(const Clock& clock, int system) {
  MeterOptions o;
  o.clock = &clock;
  o.hours = 30;
  Journal j;
  for (const TerossMeter::Event& e : TerossMeter(o, 3).Events(system)) j[e.time] = e.code;
  return j;
}

// The MKTS events read through their frames: 0x35 kind 0, index 3 (the newest) and back;
// systems count from 1 there.
Journal MktsJournal(const Clock& clock, int system) {
  MeterOptions o;
  o.clock = &clock;
  o.hours = 30;
  MktsMeter m(o);
  Journal j;
  for (int age = 0; age < m.EventCount(); ++age) {
    // Walks the ring backwards from the newest slot. Adding the capacity before the remainder
    // keeps the index from going negative once the age passes the newest index.
    const int index = (MktsMeter::kNewestIndex - age + MktsMeter::kEventCapacity) % MktsMeter::kEventCapacity;
    Bytes q(16, 0);
    // Address 7, two blocks, function 0x35 and the sub-code. The CRC stays zero because Answer
    // does not check it; that is the work of FrameLength.
    q[0] = 7, q[4] = 2, q[5] = 0x35, q[6] = 0x60;
    q[7] = static_cast<uint8_t>(system + 1), q[8] = 0, q[9] = static_cast<uint8_t>(index), q[10] = 0;
    const Bytes a = m.Answer(q);
    EXPECT_GE(a.size(), 20u);
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // the loop leaves by itself before reading past a short answer.
    if (a.size() < 20) break;
    // Seven bytes of head come before the data, so offset 7 of the record is byte 14 here.
    const uint32_t p = static_cast<uint32_t>(a[14]) << 24 | a[15] << 16 | a[16] << 8 | a[17];
    struct tm b = {};
    // Undoes MktsPacked: six bits of years since 2000, four of month, five each of day and hour,
    // six each of minute and second.
    b.tm_year = static_cast<int>(p >> 26) + 100, b.tm_mon = static_cast<int>(p >> 22 & 15) - 1;
    b.tm_mday = static_cast<int>(p >> 17 & 31), b.tm_hour = static_cast<int>(p >> 12 & 31);
    b.tm_min = static_cast<int>(p >> 6 & 63), b.tm_sec = static_cast<int>(p & 63);
    // The packed time is local; timegm gives the right instant only because the test runs in UTC.
    j[timegm(&b)] = a[18] << 8 | a[19];  // code and state
  }
  return j;
}

// The TSRV-024M's journal of a system through its 0x41 requests: positions 10 .. 13.
Journal TsrvJournal(const Clock& clock, int system) {
  MeterOptions o;
  o.address = 7;
  o.clock = &clock;
  Tsrv024Meter m(o);
  Journal j;
  for (int position = 10; position <= 13; ++position) {
    // Byte 3 picks the system's journal, starting from 12, and byte 8 the position in it.
    const Bytes q = {7, 0x41, 0, static_cast<uint8_t>(12 + system), 0, 0, 0, 0, static_cast<uint8_t>(position), 0, 0};
    const Bytes a = m.Answer(q);
    EXPECT_GE(a.size(), 9u);
    if (a.size() < 9) break;
    const uint32_t seconds = static_cast<uint32_t>(a[3]) << 24 | a[4] << 16 | a[5] << 8 | a[6];
    j[seconds] = a[7] << 8 | a[8];
  }
  return j;
}

// Reads each system's journal at a base time and again at later clocks, and checks that shared
// events agree.
void ExpectFixedJournal(const char* name, Journal (*read)(const Clock&, int), int systems, int64_t step) {
  const int64_t t0 = ParseLocalTime("2026-06-25T20:15:30");
  for (int s = 0; s < systems; ++s) {
    const Journal first = read(Clock(Clock::Mode::Fixed, t0), s);
    // An empty journal has no newest event to compare, so the helper stops here.
    ASSERT_FALSE(first.empty()) << name;
    std::set<int> codes;
    for (const auto& e : first) {
      // Half past an odd hour is 5400 seconds into a two-hour step: 19:30 is 70200 seconds into
      // the day, and less 5400 that is nine whole steps.
      EXPECT_EQ((e.first - (step == 7200 ? 5400 : 1800)) % step, 0) << name << " " << e.first;
      codes.insert(e.second);
    }
    // With a single code throughout, the comparison of codes below would prove nothing.
    EXPECT_GT(codes.size(), 1u) << name;
    bool moved = false;
    for (int64_t later : {1800, 3600, 7200, 3 * 3600, 6 * 3600, 25 * 3600}) {
      const Journal then = read(Clock(Clock::Mode::Fixed, t0 + later), s);
      EXPECT_EQ(then.size(), first.size()) << name << " +" << later;
      EXPECT_GE(then.rbegin()->first, first.rbegin()->first) << name << " +" << later;
      // Collected over all the offsets, because the short ones need not reach the next event of a
      // two-hour grid.
      moved = moved || then.rbegin()->first > first.rbegin()->first;
      for (const auto& e : then) {
        const auto was = first.find(e.first);
        // Events newer than the first reading have no counterpart and are skipped.
        if (was != first.end()) {
          EXPECT_EQ(e.second, was->second) << name << " system " << s << " event " << e.first << " +" << later;
        }
      }
    }
    EXPECT_TRUE(moved) << name;
  }
}

TEST(MetersimJournals, AnEventKeepsItsTimeAndCodeAtEveryClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  ExpectFixedJournal("km-5", Km5Journal, 3, 7200);
  ExpectFixedJournal("teleross-tm", TerossJournal, 2, 7200);
  ExpectFixedJournal("mkts", MktsJournal, 2, 7200);
  ExpectFixedJournal("tsrv-024m", TsrvJournal, 2, 3600);
}

}  // namespace
}  // namespace metersim
