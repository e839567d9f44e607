// The parsers of the VIST-Modbus replies, each with byte vectors of the meter's layouts.
#include "vistpoller/vistmodbus/VistRegisterBlocks.h"

#include <cstring>
#include <vector>

#include "common/shown_text.h"
#include "vistpoller/MeterTime.h"
#include "vistpoller/vistmodbus/VistBytes.h"
#include "vistpoller/vistmodbus/test_vistmodbus_root.h"

namespace {

// A cleared reply data area, as runBatch hands it over.
struct Data {
  // Sized for a whole reply's data area, so a parser may read any offset of its block; what a test
  // does not set reads as zero.
  uint8_t b[kReplyDataSize];
  Data() { memset(b, 0, sizeof b); }
  // High byte first, as Modbus sends registers. Only the low 16 bits of v are kept, and an odd
  // offset is fine because the bytes are stored one by one.
  void be16(int at, unsigned v) { b[at] = static_cast<uint8_t>(v >> 8), b[at + 1] = static_cast<uint8_t>(v); }
  void be32(int at, uint32_t v) { be16(at, v >> 16), be16(at + 2, v & 0xFFFF); }
  // The zero byte is not copied: the cleared buffer supplies it. A text that fills its field up to
  // the next one therefore has no end mark, which the tests of cut texts rely on.
  void text(int at, const char* t) { memcpy(b + at, t, strlen(t)); }
};

// Looks the row up by kind, so the tests do not depend on the table's order. An unknown kind
// yields the first row instead of failing here, so a mistyped letter shows only in the later
// checks.
const VistRegisterBlock& dataRow(char kind) {
  for (const VistRegisterBlock& r : vistDataBlocks)
    if (r.kind == kind) return r;
  return vistDataBlocks[0];
}

class Parsers : public VistModbusRoot {};

TEST(VistBytes, Conversions) {
  // Two capital and small letters of the main Cyrillic range, then the pair 0xA8 and 0xB8, which
  // lie outside it and need their own mapping. The zero ends the text, so 0x42 must not appear in
  // the result.
  const uint8_t text[] = {0xC0, 0xE0, 0xA8, 0xB8, 0x41, 0x00, 0x42};
  EXPECT_EQ(cp1251ToUtf8(text, sizeof text), "\xD0\x90\xD0\xB0\xD0\x81\xD1\x91\x41");
  // No zero byte here: the length of 2 alone must stop the conversion before 0x80.
  const uint8_t unended[] = {0xFF, 0x7F, 0x80};
  EXPECT_EQ(cp1251ToUtf8(unended, 2), "\xD1\x8F\x7F");
  EXPECT_NEAR(scaleDown(123456, 3), 123.456, 1e-9);
  EXPECT_EQ(scaleDown(5, 0), 5);
  const uint8_t be[] = {0xFC, 0x18, 0x00, 0xFA, 0x01, 0x02, 0x03, 0x04};
  // 0xFC18 is 64536 unsigned, and 64536 - 65536 = -1000. The 32-bit reading below takes its sign
  // from the same top bit.
  EXPECT_EQ(be16s(be), -1000);
  EXPECT_EQ(be32(be + 4), 0x01020304u);
  EXPECT_EQ(be32s(be), static_cast<int32_t>(0xFC1800FAu));
  EXPECT_EQ(be64(be), 0xFC1800FA01020304ull);
}

TEST(MeterTime, SixBytes) {
  // The conversion to Unix time goes through the local zone, and this test has no fixture to set
  // it, so UTC is fixed here.
  setenv("TZ", "UTC", 1);
  tzset();
  // Hour, minute, second, day, month, two-digit year: 12:15:30 on 25 June 2026. Month 6 becomes
  // tm_mon 5 and year 26 becomes tm_year 126, as struct tm counts months from 0 and years from
  // 1900.
  const uint8_t b[] = {12, 15, 30, 25, 6, 26};
  struct tm t;
  memset(&t, 0, sizeof t);
  // A value set beforehand, to show that the function fills fields one by one and does not clear
  // the structure.
  t.tm_wday = 5;
  tmFromBytes(b, &t);
  EXPECT_EQ(t.tm_hour, 12);
  EXPECT_EQ(t.tm_mon, 5);
  EXPECT_EQ(t.tm_year, 126);
  // -1 makes mktime find out itself whether daylight saving time applies; 0 would shift summer
  // times by an hour in zones that have it.
  EXPECT_EQ(t.tm_isdst, -1);
  EXPECT_EQ(t.tm_wday, 5);  // left as it was
  EXPECT_EQ(timeFromBytes(b), 1782389730);
}

TEST(VistModbusStatus, Map) {
  struct Case {
    // The mapping is not a plain shift: status bit 12 gives 0x400000 but bit 13 gives the lower
    // 0x100000, and bits 25 and 30 share 0x4000. The bits of 0x38FF0000 give nothing, and the case
    // with all bits set checks the union.
    uint32_t status, bits;
  } cases[] = {
      {0, 0},           {1u << 0, 0x2},        {1u << 7, 0x100},       {1u << 8, 0x20000},   {1u << 11, 0x200000},
      {1u << 12, 0x400000}, {1u << 13, 0x100000}, {1u << 15, 0x1000000}, {1u << 24, 0x200},    {1u << 25, 0x4000},
      {1u << 26, 0x800}, {1u << 30, 0x4000},   {1u << 31, 0x8000},     {0x38FF0000u, 0},     {0xFFFFFFFFu, 0x1FECBFE},
  };
  for (const Case& c : cases) EXPECT_EQ(vistModbusStatusToErrorBits(c.status), c.bits) << std::hex << c.status;
}

TEST(VistArchive, RecordLength) {
  // The length is one checksum byte plus the width of each field whose mask bit is set. Mask 0
  // leaves just the checksum, 1; mask 0x4001 adds one byte for bit 0 and four for bit 14, giving
  // 6.
  EXPECT_EQ(archiveRecordLengthOf(0x7FFFFF), 54);
  EXPECT_EQ(archiveRecordLengthOf(0), 1);
  EXPECT_EQ(archiveRecordLengthOf(0x00004001), 6);
  EXPECT_EQ(archiveRecordLengthOf(0xFF800000), 1);  // bits above 22 have no field
}

TEST(VistArchive, StartIndexAndWrap) {
  // The header's hour. The record at index next belongs to it, and each step back in the ring is
  // one hour earlier.
  const int64_t H = 1782388800;
  struct Case {
    const char* name;
    uint16_t recs, next, max;
    // Time of the newest staged record, 0 if there is none. The start is an hour after it, or recs
    // hours before the header when nothing is staged.
    int64_t last;
    // Indexes run from 1 to max. The start index is next minus the hours between start and header:
    // 49 - 3 = 46 for "three behind". In "wraps", 2 - 3 = -1, and adding 1000 gives 999. A start
    // past the header moves forward instead: 49 + 2 = 51.
    int index;
    int64_t start;
  } cases[] = {
      {"up to date", 48, 49, 1000, H - 3600, 49, H},
      {"three behind", 48, 49, 1000, H - 4 * 3600, 46, H - 3 * 3600},
      {"nothing staged, ring not full", 48, 49, 1000, 0, 1, H - 48 * 3600},
      {"nothing staged, ring full", 1000, 501, 1000, 0, 501, H - 1000 * 3600},
      {"wraps", 1000, 2, 1000, H - 4 * 3600, 999, H - 3 * 3600},
      {"staged ahead of the meter", 48, 49, 1000, H + 3600, 51, H + 2 * 3600},
  };
  for (const Case& c : cases) {
    VistArchiveHeaderData h;
    h.recs_count = c.recs, h.next_rec_index = c.next, h.max_records = c.max;
    const VistArchiveStart s = vistArchiveStart(h, H, c.last);
    EXPECT_EQ(s.index, c.index) << c.name;
    EXPECT_EQ(s.timestamp, c.start) << c.name;
  }
}

TEST_F(Parsers, MainConfig) {
  HCD_VISTmodbus& d = make();
  // Zero-based, while the item folders count from 1, so this heat system's items land in folder 2.
  d.currentSubsystem = 1;
  Data x;
  x.text(4, "2.05");
  x.text(25, "AB-100");
  x.text(46, "00123456");
  // DN1 to DN3 must come from bytes 143, 145 and 147, which hold 50 to 52. The other table gets 10
  // to 12, so reading the wrong one would show at once.
  for (int i = 0; i < 3; ++i) x.be16(105 + 12 + 2 * i, 10 + i), x.be16(131 + 12 + 2 * i, 50 + i);
  x.b[197] = 1;
  parseMainConfig(d, 0, x.b, vistSpecBlocks[0]);
  EXPECT_EQ(d.subsystemCount, 1);
  EXPECT_EQ(item(2, "Firmware"), "2.05\n");
  EXPECT_EQ(item(2, "SerialNumber"), "00123456\n");
  // The first two characters of the name are replaced by "VIST-TC", so "AB-100" becomes
  // "VIST-TC-100". The model belongs to the whole meter and goes to folder 1 whichever heat system
  // is current.
  EXPECT_EQ(item(1, "MeterModel"), "VIST-TC-100\n");
  EXPECT_FALSE(hasItem(2, "MeterModel"));
  EXPECT_EQ(item(2, "DN1"), "50\n");
  EXPECT_EQ(item(2, "DN3"), "52\n");
  EXPECT_EQ(item(2, "_DriverStatus"), "1\n");

  // Texts without their zero byte are cut to their fields; a count above 3 reads 3.
  Data y;
  // Fills three adjoining fields of 21 bytes, at 4, 25 and 46, with no zero between them. The
  // model then keeps 21 - 2 = 19 of its characters.
  memset(y.b + 4, 'x', 63);
  y.b[197] = 7;
  parseMainConfig(d, 0, y.b, vistSpecBlocks[0]);
  EXPECT_EQ(d.subsystemCount, 3);
  EXPECT_EQ(item(2, "Firmware"), std::string(21, 'x') + "\n");
  EXPECT_EQ(item(1, "MeterModel"), "VIST-TC" + std::string(19, 'x') + "\n");
}

// The meter's texts (firmware, name, serial number, system name) reach the item files and
// the log on one line each, controls and stray bytes escaped.
TEST_F(Parsers, MeterTextsAreShownEscaped) {
  const struct {
    const char* sent;
    // Bytes 0x9B and 0x85 are expected as escapes, not as the punctuation they stand for in
    // CP1251, since a terminal may take them for control codes.
    std::string shown;
  } cases[] = {
      {"../\n\x1b[31mEVIL", "../\\n\\x1b[31mEVIL"},
      {"2.0\r\x7f\x01\t", "2.0\\r\\x7f\\x01\\t"},
      {"\x9b[2J\x85", "\\x9b[2J\\x85"},
  };
  for (const auto& c : cases) {
    HCD_VISTmodbus& d = make();
    Data x;
    x.text(4, c.sent);
    x.text(25, c.sent);
    x.text(46, c.sent);
    x.b[197] = 1;
    parseMainConfig(d, 0, x.b, vistSpecBlocks[0]);
    Data y;
    y.text(0, c.sent);
    parseSystemSpecs(d, 0, y.b, vistSpecBlocks[1]);
    EXPECT_EQ(item(1, "Firmware"), c.shown + "\n");
    EXPECT_EQ(item(1, "SerialNumber"), c.shown + "\n");
    EXPECT_EQ(item(1, "_HMsystem"), c.shown + "\n");
    // The two leading bytes are dropped before escaping. In the other order, cutting "\x9b" after
    // it was escaped would leave a broken "9b" behind.
    EXPECT_EQ(item(1, "MeterModel"), "VIST-TC" + showntext::shown(std::string(c.sent).substr(2)) + "\n");
    const std::string log = read_file(d.log->path());
    for (const char* head : {"PO_ver: ", "Name: ", "Serial_num: ", "System name: "})
      EXPECT_NE(log.find(head + c.shown + "\n"), std::string::npos) << head << log;
    // Searches the whole log, so a raw escape byte in any other line would fail too.
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  }
}

TEST_F(Parsers, SystemSpecsFormulas) {
  struct Case {
    int fQ;
    // Bit 25 is needed for a weighted value of 1 but is not enough: the rows with g1 = 1 or fQ = 1
    // have it set and still expect 0.
    uint32_t params;
    // Zero-based numbers; the formula prints them plus one, so g1 = 1 reads G2 and t2 = 1 reads
    // T2.
    int g1, t1, t2;
    const char* formula;  // nullptr: no items
    const char* weighted;
  } cases[] = {
      {0, 1u << 25, 0, 0, 1, "Q = G1 * ( T1 - T2 )", "1"},
      {0, 0, 0, 0, 1, "Q = G1 * ( T1 - T2 )", "0"},
      {0, 1u << 25, 1, 0, 1, "Q = G2 * ( T1 - T2 )", "0"},
      {1, 1u << 25, 0, 0, 1, "Q = G1 * ( T1 - T3) - G2 * ( T2 - T4 )", "0"},
      {2, 0, 0, 0, 1, "Q = G1 * ( T1 - T3) + G2 * ( T2 - T4 )", "0"},
      {3, 0, 0, 0, 1, "Q = G1 * T1 - G2 * T2 - G3 * T3", "0"},
      {4, 0, 0, 0, 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // A new driver still writes into the same temporary root. The items of the case before are
    // removed, or the row with fQ 4, which writes none, would find those of fQ 3.
    HCD_VISTmodbus& d = make();
    ::unlink((dir.path() + "/tmp/m/1/tc_items/_Formula").c_str());
    ::unlink((dir.path() + "/tmp/m/1/tc_items/_WeightedValue").c_str());
    Data x;
    x.be32(12, c.params);
    x.b[119] = static_cast<uint8_t>(c.fQ);
    x.b[120] = static_cast<uint8_t>(c.g1), x.b[121] = static_cast<uint8_t>(c.t1), x.b[122] = static_cast<uint8_t>(c.t2);
    x.b[123] = 1, x.b[124] = 2, x.b[131] = 2, x.b[132] = 3;
    parseSystemSpecs(d, 0, x.b, vistSpecBlocks[1]);
    if (c.formula) {
      EXPECT_EQ(item(1, "_Formula"), std::string(c.formula) + "\n") << c.fQ;
      EXPECT_EQ(item(1, "_WeightedValue"), std::string(c.weighted) + "\n") << c.fQ;
    } else {
      EXPECT_FALSE(hasItem(1, "_Formula"));
      EXPECT_FALSE(hasItem(1, "_WeightedValue"));
    }
  }
}

TEST_F(Parsers, SystemSpecsLimitsNameAndErrors) {
  HCD_VISTmodbus& d = make();
  Data x;
  const uint8_t name[] = {0xD1, 0xE8, 0xF1, 0xF2, 0xE5, 0xEC, 0xE0, ' ', '1'};
  memcpy(x.b, name, sizeof name);
  // Each limit entry is 33 bytes long and holds a divisor at 3, the maximum at 5 and its decimal
  // exponent at 9. 1250000 / 10^4 = 125.0, and 125.0 / 25 = 5.0 is the minimum.
  x.be16(16 + 3, 25), x.be32(16 + 5, 1250000), x.b[16 + 9] = 4;  // 125.0, minimum 5.0
  // With divisor 0 the minimum cannot be computed, so M2max appears without M2min and three values
  // are expected in all.
  x.be16(49 + 3, 0), x.be32(49 + 5, 7), x.b[49 + 9] = 0;         // no divisor
  // The status word goes out twice: mapped as ER, where bit 25 gives 0x4000 and bit 0 gives 0x2,
  // and unchanged as EG.
  x.be32(147, (1u << 25) | 1u);
  parseSystemSpecs(d, 0, x.b, vistSpecBlocks[1]);
  EXPECT_EQ(d.systemName, "Система 1");
  EXPECT_EQ(item(1, "_HMsystem"), "Система 1\n");
  // An assertion, because the lines below index the vector and would read past its end if it were
  // shorter.
  ASSERT_EQ(d.currentValues.size(), 3u);
  EXPECT_EQ(d.currentValues[0].first, "M1max");
  EXPECT_DOUBLE_EQ(d.currentValues[0].second, 125.0);
  EXPECT_EQ(d.currentValues[1].first, "M1min");
  EXPECT_DOUBLE_EQ(d.currentValues[1].second, 5.0);
  EXPECT_EQ(d.currentValues[2].first, "M2max");
  const std::vector<std::pair<std::string, int32_t>> ints = {{"ER", 0x4002}, {"EG", 0x02000001}, {"SC", 0}};
  EXPECT_EQ(d.currentIntValues, ints);
  // An 80-byte name without its zero byte is cut at 80.
  Data y;
  memset(y.b, 'n', 200);
  parseSystemSpecs(d, 0, y.b, vistSpecBlocks[1]);
  EXPECT_EQ(d.systemName, std::string(80, 'n'));
}

TEST_F(Parsers, ArchiveSpecsWordPerHeatSystem) {
  HCD_VISTmodbus& d = make();
  Data x;
  // The mask is 0x4043: bit 0 is time, bit 14 energy, bit 1 the first volume and bit 6 the third
  // mass. The first mass is bit 4, which is clear.
  x.be32(2, 0x4001 | 0x2 | 0x40);
  parseArchiveSpecs(d, 0, x.b, vistSpecBlocks[2]);
  EXPECT_TRUE(d.archiveHasTime);
  EXPECT_TRUE(d.archiveHasEnergy);
  EXPECT_TRUE(d.archiveHasVolume[0]);
  EXPECT_FALSE(d.archiveHasVolume[1]);
  EXPECT_TRUE(d.archiveHasMass[2]);
  EXPECT_FALSE(d.archiveHasMass[0]);
  // Heat system 1's specification starts in the middle of its first register.
  d.currentSubsystem = 1;
  Data y;
  // Big-endian 0x00000010 at bytes 3 to 6. Read from byte 2, as for heat system 0, the word would
  // be 0 and the mass flag would be missed.
  y.b[3] = 0x00, y.b[4] = 0x00, y.b[5] = 0x00, y.b[6] = 0x10;
  parseArchiveSpecs(d, 0, y.b, vistSpecBlocks[2]);
  // It was true after the first call, so the parser must also clear flags, not just set them;
  // otherwise one heat system would inherit the fields of another.
  EXPECT_FALSE(d.archiveHasTime);
  EXPECT_TRUE(d.archiveHasMass[0]);
}

TEST_F(Parsers, DateTime) {
  HCD_VISTmodbus& d = make();
  Data x;
  const uint8_t b[] = {12, 15, 30, 25, 6, 26};
  memcpy(x.b, b, 6);
  parseDateTime(d, 0, x.b, vistDataBlocks[0]);
  EXPECT_EQ(d.MDateTime, 1782389730);
  ASSERT_EQ(d.currentIntValues.size(), 1u);
  EXPECT_EQ(d.currentIntValues[0].first, "MDateTime");
  EXPECT_EQ(item(1, "_DriverStatus"), "2\n");
}

TEST_F(Parsers, SixteenBitArrays) {
  HCD_VISTmodbus& d = make();
  Data t;
  // Temperatures are in hundredths and unsigned: 7000 gives 70.0, and 0xFFFF gives 655.35, not a
  // negative number.
  t.be16(0, 7000), t.be16(2, 4050), t.be16(4, 0), t.be16(6, 0xFFFF);
  parse16BitArray(d, 0, t.b, dataRow('T'));
  Data p;  // three registers: the fourth value is the cleared buffer's 0
  p.be16(0, 60), p.be16(2, 61), p.be16(4, 62);
  parse16BitArray(d, 0, p.b, dataRow('P'));
  Data g;
  g.be16(0, 2), g.be16(2, 3), g.be16(4, 4), g.be16(6, 5);
  // Kinds '0' and 't' add nothing to currentValues; the size check below would fail if they did.
  parse16BitArray(d, 0, g.b, dataRow('0'));
  parse16BitArray(d, 0, g.b, dataRow('t'));
  const std::vector<std::pair<std::string, double>> want = {{"T1", 70.0}, {"T2", 40.5}, {"T3", 0.0}, {"T4", 655.35},
                                                            {"P1", 6.0},  {"P2", 6.1},  {"P3", 6.2}, {"P4", 0.0}};
  ASSERT_EQ(d.currentValues.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.currentValues[i].first, want[i].first);
    EXPECT_NEAR(d.currentValues[i].second, want[i].second, 1e-9) << want[i].first;
  }
  EXPECT_EQ(d.pointsGP[0], 2);
  EXPECT_EQ(d.pointsGP[3], 5);
}

TEST_F(Parsers, ThirtyTwoBitArrays) {
  HCD_VISTmodbus& d = make();
  // Decimal places per pipe: 1234 with 2 gives 12.34, 7 with 0 stays 7, and 1500 with 3 gives 1.5.
  d.pointsGP[0] = 2, d.pointsGP[1] = 0, d.pointsGP[2] = 3;
  // Only this mass is in the archive specification, so kind 'M' yields M2 alone from the three
  // values, while 'Q' yields all three.
  d.archiveHasMass[1] = true;
  Data q;
  q.be32(0, 0x000004D2), q.be32(4, 7), q.be32(8, 1500);
  parse32BitArray(d, 0, q.b, dataRow('Q'));
  parse32BitArray(d, 0, q.b, dataRow('M'));
  Data v;
  // Seconds are turned into whole hours by truncation: 7199 / 3600 gives 1 and 7200 gives 2. The
  // largest value gives 1193046, which shows that the word is read as unsigned.
  v.be32(0, 7199), v.be32(4, 7200), v.be32(8, 0xFFFFFFFFu);
  parse32BitArray(d, 0, v.b, dataRow('V'));
  parse32BitArray(d, 0, v.b, dataRow('G'));
  Data e;
  // Only the first value is used: 99999 must not produce an item.
  e.be32(0, 2399), e.be32(4, 99999);
  parse32BitArray(d, 0, e.b, dataRow('E'));
  const std::vector<std::pair<std::string, double>> want = {
      {"Q1", 12.34}, {"Q2", 7},   {"Q3", 1.5},        {"M2", 7},  {"IQ1", 1},   {"IQ2", 2},
      {"IQ3", 1193046}, {"IM1", 1}, {"IM2", 2}, {"IM3", 1193046}, {"IE1", 1}};
  ASSERT_EQ(d.currentValues.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.currentValues[i].first, want[i].first);
    EXPECT_NEAR(d.currentValues[i].second, want[i].second, 1e-9) << want[i].first;
  }
}

// A header record: file response length, reference type, then the 96 record bytes.
Data header(uint32_t mask, uint16_t recs, uint16_t next, uint16_t max, const uint8_t when[6]) {
  Data x;
  // 97 counts the reference type byte plus the 96 record bytes. The record therefore starts at
  // byte 2, and the offsets below are relative to that.
  x.b[0] = 97, x.b[1] = 6;
  uint8_t* r = x.b + 2;
  auto be32 = [&](int at, uint32_t v) { x.be32(2 + at, v); };
  be32(6, mask);
  x.be16(2 + 10, recs), x.be16(2 + 12, next), x.be16(2 + 14, max);
  memcpy(r + 16, when, 6);
  be32(22, 123456), be32(26, 2), be32(30, 3);
  be32(34, 654321), be32(38, 5), be32(42, 6);
  be32(46, 12345);
  // One 64-bit number in two halves: 2^32 = 4294967296, which exponent 4 turns into 429496.7296.
  // Reading only the low half would give 0.
  be32(50, 0x1), be32(54, 0);  // 2^32 before scaling
  // Decimal exponents: byte 58 scales the first volume and the first mass, 123456 to 123.456, and
  // byte 61 scales the energy.
  r[58] = 3, r[59] = 0, r[60] = 0, r[61] = 4;
  return x;
}

const uint8_t kHeaderTime[6] = {12, 0, 0, 25, 6, 26};  // 2026-06-25 12:00 UTC
// The same instant as kHeaderTime in Unix seconds; change both together, since the record tests
// count back from it in steps of 3600.
const int64_t kHeaderUnix = 1782388800;

TEST_F(Parsers, ArchiveHeader) {
  HCD_VISTmodbus& d = make();
  // Set by hand here, where parseArchiveSpecs would set them from the meter's reply. These flags
  // decide which totals are written.
  d.archiveHasTime = d.archiveHasEnergy = true;
  d.archiveHasVolume[0] = d.archiveHasMass[0] = true;
  Data x = header(0x4001, 48, 48, 1000, kHeaderTime);
  // Within the download's walk of the headers, as get_archive runs the parser.
  d.beginWalk("header", 1, 3600, 0);
  parseArchiveHeader(d, 0, x.b, vistArchiveHeaderBlock);
  EXPECT_TRUE(d.recordsPending);
  EXPECT_TRUE(d.recordValid);
  EXPECT_EQ(d.arch_header_data.mask, 0x4001u);
  EXPECT_EQ(d.arch_header_data.recs_count, 48);
  // The reply holds 48: the parser adds one, as the ring indexes used later start at 1.
  EXPECT_EQ(d.arch_header_data.next_rec_index, 49);
  EXPECT_EQ(d.arch_header_data.max_records, 1000);
  EXPECT_EQ(d.last_request_date_header[0], kHeaderUnix);
  EXPECT_EQ(item(1, "IT1"), "123.450000\n");
  const std::string t = std::to_string(kHeaderUnix);
  EXPECT_EQ(archive(1, "tmp_archives", "A4"), t + ",192,123.450000\n");
  EXPECT_EQ(archive(1, "tmp_archives", "A1"), t + ",192,429496.729600\n");
  EXPECT_EQ(archive(1, "tmp_archives", "A6"), t + ",192,123.456000\n");
  EXPECT_EQ(archive(1, "tmp_archives", "A12"), t + ",192,654.321000\n");
  EXPECT_EQ(archive(1, "tmp_archives", "A8"), "");
  // The parser only stages values in tmp_archives; the final folder stays untouched.
  EXPECT_EQ(archive(1, "tc_archives", "A4"), "");

  // The same header again, in the next download: every file holds it, nothing is written;
  // whether records are wanted is the walk of the records' to tell.
  d.beginWalk("header", 1, 3600, 0);
  parseArchiveHeader(d, 0, x.b, vistArchiveHeaderBlock);
  d.endWalk();
  EXPECT_TRUE(d.recordsPending);
  EXPECT_FALSE(d.headerNotStored);
  // Still a single line: a repeated header must not append a second one for the same time.
  EXPECT_EQ(archive(1, "tmp_archives", "A4"), t + ",192,123.450000\n");
  EXPECT_EQ(archive(1, "tmp_archives", "A1"), t + ",192,429496.729600\n");
  EXPECT_TRUE(d.pendingDoubles.empty());
}

// A record of mask bits 0, 7, 8 and 14 for the driver's requestDate.
Data record(uint8_t work, uint16_t t1, uint16_t t2, int32_t energy, int checksumDelta = 0) {
  Data x;
  x.b[0] = 11, x.b[1] = 6;
  uint8_t* f = x.b + 3;
  f[0] = work;
  f[1] = static_cast<uint8_t>(t1 >> 8), f[2] = static_cast<uint8_t>(t1);
  f[3] = static_cast<uint8_t>(t2 >> 8), f[4] = static_cast<uint8_t>(t2);
  // Shifting an unsigned copy gives the two's complement bytes of a negative energy: -2500 is sent
  // as FF FF F6 3C.
  const uint32_t e = static_cast<uint32_t>(energy);
  f[5] = static_cast<uint8_t>(e >> 24), f[6] = static_cast<uint8_t>(e >> 16), f[7] = static_cast<uint8_t>(e >> 8);
  f[8] = static_cast<uint8_t>(e);
  uint8_t sum = 0;
  // The checksum is the sum of the field bytes modulo 256, without the length and type bytes. A
  // nonzero checksumDelta spoils it on purpose.
  for (int i = 0; i < 9; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  x.b[2] = static_cast<uint8_t>(sum + checksumDelta);
  return x;
}

class ArchiveRecords : public Parsers {
 protected:
  HCD_VISTmodbus& ready() {
    HCD_VISTmodbus& d = make();
    tmFromBytes(kHeaderTime, &d.headerDate);
    // Bits 0, 7, 8 and 14, matching what record() builds: 1 + 1 + 2 + 2 + 4 = 10 bytes with the
    // checksum. Change the mask and the builder together.
    d.arch_header_data.mask = 0x4181;
    d.archiveRecordLength = archiveRecordLengthOf(d.arch_header_data.mask);
    d.archiveExponents[3] = 3;
    // Within the download's walk of the records, as get_archive runs the parser.
    d.beginWalk("hourly", 1, 3600, 0);
    return d;
  }
  // A record carries no time of its own; the parser takes it from requestDate, so this must be
  // called before parsing.
  void at(HCD_VISTmodbus& d, int64_t t) {
    time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, &d.requestDate);
  }
};

TEST_F(ArchiveRecords, DecodedAndWrittenAtTheRequestTime) {
  HCD_VISTmodbus& d = ready();
  ASSERT_EQ(d.archiveRecordLength, 10);
  at(d, kHeaderUnix - 7200);
  // Work time 100 is 1.00 in hundredths. The temperatures are signed tenths: 0xFC18 is -1000, so
  // -100.0, and 0x00FA is 25.0. The field bytes add up to 1442, so the checksum is 1442 - 5 * 256
  // = 162.
  Data x = record(100, 0xFC18, 0x00FA, -2500);
  parseArchiveRecord(d, 0, x.b, vistArchiveRecordBlock);
  EXPECT_TRUE(d.recordValid);
  EXPECT_TRUE(d.recordsPending);
  EXPECT_EQ(d.last_request_date[0], kHeaderUnix - 7200);
  const std::string t = std::to_string(kHeaderUnix - 7200);
  EXPECT_EQ(archive(1, "tmp_archives", "A3"), t + ",192,1.000000\n");
  // The out-of-place -100.0 is still written, but with 0 where the other values have 192.
  EXPECT_EQ(archive(1, "tmp_archives", "A20"), t + ",0,-100.000000\n");
  EXPECT_EQ(archive(1, "tmp_archives", "A21"), t + ",192,25.000000\n");
  EXPECT_EQ(archive(1, "tmp_archives", "A2"), t + ",192,-2.500000\n");
  EXPECT_TRUE(d.pendingDoubles.empty() && d.pendingQualified.empty());
}

TEST_F(ArchiveRecords, BadChecksumWritesNothing) {
  HCD_VISTmodbus& d = ready();
  at(d, kHeaderUnix - 7200);
  Data x = record(100, 1, 2, 3, 1);
  parseArchiveRecord(d, 0, x.b, vistArchiveRecordBlock);
  EXPECT_FALSE(d.recordValid);
  EXPECT_EQ(archive(1, "tmp_archives", "A3"), "");
  // The time of the last record must not advance on a bad one, or that hour would count as
  // fetched.
  EXPECT_EQ(d.last_request_date[0], 0);
}

TEST_F(ArchiveRecords, TheHeaderHourIsNotStored) {
  HCD_VISTmodbus& d = ready();
  // Set beforehand so that the check below shows the parser clearing it: a record that reaches the
  // header's hour ends the fetching, though it is valid in itself.
  d.recordsPending = true;
  at(d, kHeaderUnix);
  Data x = record(100, 1, 2, 3);
  parseArchiveRecord(d, 0, x.b, vistArchiveRecordBlock);
  EXPECT_TRUE(d.recordValid);
  EXPECT_FALSE(d.recordsPending);
  EXPECT_EQ(archive(1, "tmp_archives", "A3"), "");
}

TEST_F(ArchiveRecords, SmallestMaskGivesTimeAndEnergy) {
  HCD_VISTmodbus& d = ready();
  d.arch_header_data.mask = 0x00004001;
  // The length follows from the mask, so it must be recomputed; ready() left it at 10 for the
  // larger mask.
  d.archiveRecordLength = archiveRecordLengthOf(d.arch_header_data.mask);
  ASSERT_EQ(d.archiveRecordLength, 6);
  at(d, kHeaderUnix - 3600);
  Data x;
  // With no temperature bits in the mask, the energy follows the work byte directly: 0x3039 is
  // 12345, and exponent 3 from ready() makes it 12.345.
  const uint8_t f[] = {50, 0x00, 0x00, 0x30, 0x39};  // 0.5 h, 12345 e-3
  memcpy(x.b + 3, f, 5);
  x.b[2] = static_cast<uint8_t>(50 + 0x30 + 0x39);
  parseArchiveRecord(d, 0, x.b, vistArchiveRecordBlock);
  const std::string t = std::to_string(kHeaderUnix - 3600);
  EXPECT_EQ(archive(1, "tmp_archives", "A3"), t + ",192,0.500000\n");
  EXPECT_EQ(archive(1, "tmp_archives", "A2"), t + ",192,12.345000\n");
}

}  // namespace
