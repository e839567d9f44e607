// Pinned frames of the VIST text protocol: literal bytes and what the decoders must make of
// them, independent of the simulator.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "vistpoller/vist/VistArchiveDecode.h"
#include "vistpoller/vist/VistBytes.h"
#include "vistpoller/vist/VistCurrentDecode.h"
#include "vistpoller/vist/VistReplyCheck.h"
#include "vistpoller/vist/VistSteps.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A packet with its length and transport sum made right; `payload` from byte 6.
Bytes packet(uint8_t type, const Bytes& payload) {
  // The length counts the checksum, the type and the payload, hence the 2: a payload of 5 bytes
  // gives length 7 and a packet of 11 bytes.
  Bytes p = {'H', 'P', 'T', static_cast<uint8_t>(payload.size() + 2), 0, type};
  p.insert(p.end(), payload.begin(), payload.end());
  uint8_t s = 0;
  // The sum starts at the type byte, so it covers neither the header nor its own place at byte 4.
  for (size_t i = 5; i < p.size(); ++i) s = static_cast<uint8_t>(s + p[i]);
  p[4] = s;
  return p;
}

// The packet as it lies in a cleared 300-byte reply buffer.
Bytes inBuffer(const Bytes& p) {
  // The zeros stand in for fields that a test leaves out of its packet. The copy has no bound of
  // its own, so a packet must not exceed 300 bytes.
  Bytes b(300, 0);
  memcpy(b.data(), p.data(), p.size());
  return b;
}

// Expected times are literal unix seconds, while mktime works in the local zone. Tests that
// compare such times need this fixture, or their results would depend on the machine they run on.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// A reply passes only when enough fields were converted, it ends in "}>" and its body is not an
// error. The cases break these conditions one by one; trailing CR and LF, for instance, fail
// although all three fields were read.
TEST(VistTextReply, ConversionsClosingAndErrorBodiesDecide) {
  struct Case {
    const char* reply;
    const char* format;
    // With 0 here a reply that converts no field can still pass, as the "XL0" case shows, but an
    // empty reply gives -1 fields and fails.
    int minFields;
    bool ok;
    int fields;
  } cases[] = {
      {"HL0[5:0]{VER=102}>", "HL0[%d:%d]{VER=%d}>", 3, true, 3},
      {"HL0[5:0]{VER=102}>\r\n", "HL0[%d:%d]{VER=%d}>", 3, false, 3},  // the last two bytes must be "}>"
      {"HL0[5:0]{E:PARAM}>", "HL0[%d:%d]{OK}>", 2, false, 2},
      {"HL0[5:0]{E:CMD}>", "HL0[%d:%d]{NAME=%s}>", 2, false, 2},
      {"HL0[5:0]{E:NPAR}>", "HL0[%d:%d]{OK}>", 0, false, 2},
      {"HL0[5:0]{E:PWD}>", "HL0[%d:%d]{OK}>", 0, false, 2},
      {"HL0[5:0]{DONE}>", "HL0[%d:%d]{OK}>", 2, true, 2},  // literal text after the last field is not compared
      {"HL0[5:1]{NAME=X}>", "HL0[%d:%d]{NAME=%s}>", 3, true, 3},
      {"HL0[5:0]{VER=}>", "HL0[%d:%d]{VER=%d}>", 2, true, 2},  // valueIndex 2 would deliver nothing
      {"HL0[5:0]{VER=}>", "HL0[%d:%d]{VER=%d}>", 3, false, 2},
      {"XL0[5:0]{OK}>", "HL0[%d:%d]{OK}>", 0, true, 0},
      {"", "HL0[%d:%d]{OK}>", 0, false, -1},
  };
  for (const Case& c : cases) {
    const Bytes r = B(c.reply);
    const TextReplyCheck t = checkTextReply(r.data(), r.size(), c.format, c.minFields);
    EXPECT_EQ(t.ok, c.ok) << c.reply;
    EXPECT_EQ(t.fields, c.fields) << c.reply;
  }
  const Bytes ver = B("HL0[5:0]{VER=102}>");
  // The value after the bracketed pair is delivered as intValue, and the second number of the pair
  // as `second`.
  EXPECT_EQ(checkTextReply(ver.data(), ver.size(), "HL0[%d:%d]{VER=%d}>", 3).intValue, 102);
  const Bytes vdn = B("HL0[5:1]{NAME=X}>");
  EXPECT_EQ(checkTextReply(vdn.data(), vdn.size(), "HL0[%d:%d]{NAME=%s}>", 3).second, 1);
}

// The reply is 296 bytes long: 14 before the name, 280 of name and 2 closing bytes. It passes only
// if the conversion of %s does not cut the name and lose the closing.
TEST(VistTextReply, ANameLongerThanAnyBufferIsHeldWhole) {
  const Bytes r = B("HL0[5:0]{NAME=" + std::string(280, 'N') + "}>");
  EXPECT_TRUE(checkTextReply(r.data(), r.size(), "HL0[%d:%d]{NAME=%s}>", 3).ok);
}

TEST(VistBinaryPacket, MagicSumAndTypeAreChecked) {
  const Bytes good = packet(10, {0x80, 1, 0, 0, 0});
  uint8_t computed = 0;
  EXPECT_TRUE(acceptBinaryPacket(good.data(), good.size(), 10, &computed));
  // Every refused packet differs from the good one in a single point, so each check is shown to
  // work alone.
  Bytes offByOne = good;
  offByOne[4] = static_cast<uint8_t>(offByOne[4] + 1);
  EXPECT_FALSE(acceptBinaryPacket(offByOne.data(), offByOne.size(), 10, &computed));
  // The computed sum comes from the content, not from byte 4: the packet carries 0x8C, but 0x0A +
  // 0x80 + 0x01 gives 0x8B, the sum of the good packet.
  EXPECT_EQ(computed, good[4]);
  EXPECT_FALSE(acceptBinaryPacket(good.data(), good.size(), 11, &computed));
  Bytes magic = good;
  magic[0] = 'X';
  EXPECT_FALSE(acceptBinaryPacket(magic.data(), magic.size(), 10, &computed));
  // "HPT", length 8, sum 0x2A of 0x0A 0x80 0x01 0x00 0x00 0x00 0x9F: literal bytes.
  const Bytes pinned = {'H', 'P', 'T', 0x08, 0x2A, 0x0A, 0x80, 0x01, 0x00, 0x00, 0x00, 0x9F};
  // This frame does not go through packet(), so an error shared by that helper and the checker
  // would show here. The bytes add up to 0x12A, of which the low byte 0x2A is kept.
  EXPECT_TRUE(acceptBinaryPacket(pinned.data(), pinned.size(), 10, &computed));
}

TEST(VistCurrentValues, MomentsInBothByteOrdersWithAbsentSlots) {
  // enumer 0x80: little-endian; mask 1; 1000 with exponent 1.
  const Bytes le = inBuffer(packet(11, {0x80, 0x01, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x01, 0, 0, 0, 0}));
  // enumer 0x00: big-endian mask and value.
  const Bytes be = inBuffer(packet(11, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0xE8, 0x01, 0, 0, 0, 0}));
  for (const Bytes* p : {&le, &be}) {
    double slots[kVistValueSlots];
    // The priming value tells a slot that was marked absent from one that was never touched.
    for (double& s : slots) s = 7.0;
    const VistCurrentValues v = decodeCurrentValues(kVistMoments, VistBytes(p->data(), p->size()), 102, slots);
    EXPECT_EQ(v.mask, 1u);
    EXPECT_EQ(v.result, 1u);
    EXPECT_DOUBLE_EQ(slots[0], 100.0);
    // Slots 1 to 13 are marked although only one value is present, because the five bytes consumed
    // stay below the bound of 9 and the loops run to their end.
    for (int i = 1; i <= 13; ++i) EXPECT_DOUBLE_EQ(slots[i], kVistAbsentValue) << i;
    // Moments have no slot 14, so the priming value must survive.
    EXPECT_EQ(slots[14], 7.0);
  }
  double slots[kVistValueSlots] = {};
  EXPECT_FALSE(decodeCurrentValues(kVistMoments, VistBytes(le.data(), le.size()), 102, slots).swap);
  EXPECT_TRUE(decodeCurrentValues(kVistMoments, VistBytes(be.data(), be.size()), 102, slots).swap);
}

TEST(VistCurrentValues, PressureInFaultIsNotPublished) {
  // Mask: P1 to P3 (bits 10-12), each 1 byte; status byte 1 = 0x20 (P2 channel in fault).
  const Bytes p = inBuffer(packet(11, {0x80, 0x00, 0x1C, 0x00, 0x00, 60, 1, 45, 1, 30, 1,
                                       0x00, 0x20, 0x00, 0x00}));
  double slots[kVistValueSlots] = {};
  const VistCurrentValues v = decodeCurrentValues(kVistMoments, VistBytes(p.data(), p.size()), 102, slots);
  EXPECT_EQ(v.mask, 0x1C00u);
  // Only bit 11 goes: 0x1C00 less 0x0800 is 0x1400. P2 is still decoded to 4.5 below, so a caller
  // has to go by the result mask and not by the slot.
  EXPECT_EQ(v.result, 0x1400u);
  EXPECT_EQ(v.status, 0x2000u);
  EXPECT_DOUBLE_EQ(slots[10], 6.0);
  EXPECT_DOUBLE_EQ(slots[11], 4.5);
}

// The decoder goes by the software version, not by the packet type. The same mask and value are
// therefore sent once behind six time bytes for version 102 and once without them for 101, and
// both must give 7200.
TEST_F(UtcZone, IntegratorsCarryTheMeterTimeFromVersion102) {
  // Time 12:15:30 25.06.26, little-endian, IT = 2 (exponent 0) -> 7200 s.
  const Bytes with = inBuffer(packet(12, {12, 15, 30, 25, 6, 26, 0x80, 0x01, 0, 0, 0, 2, 0, 0, 0, 0}));
  double slots[kVistValueSlots] = {};
  const VistCurrentValues v = decodeCurrentValues(kVistIntegrators, VistBytes(with.data(), with.size()), 102, slots);
  EXPECT_TRUE(v.hasTime);
  EXPECT_EQ(v.meterTime, 1782389730);
  EXPECT_DOUBLE_EQ(slots[0], 7200.0);
  EXPECT_DOUBLE_EQ(slots[7], kVistAbsentValue);
  const Bytes without = inBuffer(packet(10, {0x80, 0x01, 0, 0, 0, 2, 0, 0, 0, 0}));
  const VistCurrentValues w =
      decodeCurrentValues(kVistIntegrators, VistBytes(without.data(), without.size()), 101, slots);
  EXPECT_FALSE(w.hasTime);
  EXPECT_DOUBLE_EQ(slots[0], 7200.0);
}

TEST(VistCurrentValues, AShortPacketReadsOnlyInsideItsBuffer) {
  // Mask all ones, nothing after it: every value reads the buffer's zeros or stops.
  const Bytes p = packet(11, {0x80, 0xFF, 0xFF, 0xFF, 0xFF});
  double slots[kVistValueSlots] = {};
  // The packet is passed at its bare 11 bytes, without the zeroed buffer, so bounds checking alone
  // supplies the zeros. Nothing is asserted: a stray read would show as a crash or under a memory
  // checker. Length 7 gives the moments a bound of 0, so only slot 13 is taken.
  decodeCurrentValues(kVistMoments, VistBytes(p.data(), p.size()), 102, slots);
  decodeCurrentValues(kVistIntegrators, VistBytes(p.data(), p.size()), 102, slots);
}

// Builds a specification packet in which only the formula type, the mass bit and the exponent of
// channel 1 vary. Offsets into `s` are payload offsets, the same as those the decoder adds to its
// payload start.
Bytes specification(uint8_t fQ, bool mass, uint8_t exponent) {
  Bytes s(151, 0);
  // The literal is split because a hex escape takes in all hex digits that follow; unsplit, the
  // "1" would become part of \xD1.
  memcpy(s.data(), "\xD2\xD1" "1", 3);  // "ТС1"
  // Byte 12 is the top byte of the big-endian type word, so 0x02 here sets 0x02000000, the mass
  // bit.
  if (mass) s[12] = 0x02;
  // Channel 1: maximum 12345, minimum -50.
  const uint8_t max[4] = {0x00, 0x00, 0x30, 0x39}, min[4] = {0xFF, 0xFF, 0xFF, 0xCE};
  memcpy(&s[16 + 5], max, 4);
  memcpy(&s[16 + 19], min, 4);
  s[16 + 9] = exponent;
  s[119] = fQ;
  // Indexes are stored from 0 and shown from 1, in the order iG1, iT1, iT2, iG2, iT3: these give
  // G1, H1, H2, G2 and H3.
  const uint8_t idx[5] = {0, 0, 1, 1, 2};
  memcpy(&s[120], idx, 5);
  // Bytes 131 and 132 complete the longer formulas: 2 appears as G3 in type 3, and 3 as H4 in
  // types 1 and 2.
  s[131] = 2;
  s[132] = 3;
  return inBuffer(packet(31, s));
}

// The first two cases differ only in the mass bit, which alone decides the weight. Formula texts
// are compared exactly, including the missing space before some closing brackets.
TEST(VistSpecification, FormulasWeightAndLimits) {
  struct Case {
    uint8_t fQ;
    bool mass;
    bool hasFormula;
    const char* formula;
    int weighted;
  } cases[] = {
      {0, true, true, "Q = G1 * ( H1 - H2 )", 1},
      {0, false, true, "Q = G1 * ( H1 - H2 )", 0},
      {1, true, true, "Q = G1 * ( H1 - H3) - G2 * ( H2 - H4 )", 0},
      {2, false, true, "Q = G1 * ( H1 - H3) + G2 * ( H2 - H4 )", 0},
      {3, false, true, "Q = G1 * H1 - G2 * H2 - G3 * H3", 0},
      {4, true, false, "", 0},
  };
  for (const Case& c : cases) {
    const Bytes p = specification(c.fQ, c.mass, 2);
    const VistVirtDevSpec s = decodeVirtDevSpec(VistBytes(p.data(), p.size()), false);
    EXPECT_EQ(s.hasFormula, c.hasFormula) << int(c.fQ);
    EXPECT_EQ(s.formula, c.formula) << int(c.fQ);
    EXPECT_EQ(s.weighted, c.weighted) << int(c.fQ);
    EXPECT_EQ(s.name, "\xD0\xA2\xD0\xA1" "1");
    EXPECT_TRUE(s.limitKnown[0]);
    EXPECT_DOUBLE_EQ(s.maximum[0], 123.45);
    EXPECT_DOUBLE_EQ(s.minimum[0], -0.5);
  }
  // Exponent 7 is the first one refused, so this pins the upper edge of the accepted range.
  const Bytes p = specification(0, false, 7);
  EXPECT_FALSE(decodeVirtDevSpec(VistBytes(p.data(), p.size()), false).limitKnown[0]);
}

TEST(VistSpecification, LongNamesAndModelsAreCutToTheirFields) {
  Bytes s(151, 0xE0);  // 'а' in Windows-1251, no NUL in the name field
  const Bytes p = inBuffer(packet(31, s));
  const VistVirtDevSpec v = decodeVirtDevSpec(VistBytes(p.data(), p.size()), false);
  EXPECT_EQ(v.name.size(), 40u);  // 20 bytes, two each in UTF-8
  // The whole text is 308 bytes, too long for the one-byte length field, so only 250 are sent. The
  // firmware takes 102 and its NUL, leaving 147 letters of the model, which the cleared buffer
  // ends.
  std::string specials = "FW" + std::string(100, '1') + '\0' + std::string(200, '\xC0') + '\0' + "123" + '\0';
  const Bytes q = inBuffer(packet(30, Bytes(specials.begin(), specials.end()).size() > 250
                                         ? Bytes(specials.begin(), specials.begin() + 250)
                                         : Bytes(specials.begin(), specials.end())));
  const VistSpecials sp = decodeSpecials(VistBytes(q.data(), q.size()));
  EXPECT_EQ(sp.firmware.size(), 63u);
  EXPECT_LE(sp.model.size(), 127u);
  // The 147 letters become 294 bytes. Cutting at 127 would split a two-byte letter, so the text
  // ends at 126.
  EXPECT_EQ(sp.model.size() % 2, 0u);  // never half a character
}

TEST(VistSpecials, ThreeTextsInARow) {
  const std::string t = std::string("1.02") + '\0' + "\xC2\xC8\xD1\xD2" + '\0' + "100005" + '\0';
  const Bytes p = inBuffer(packet(30, Bytes(t.begin(), t.end())));
  const VistSpecials s = decodeSpecials(VistBytes(p.data(), p.size()));
  EXPECT_EQ(s.firmware, "1.02");
  EXPECT_EQ(s.model, "\xD0\x92\xD0\x98\xD0\xA1\xD0\xA2");  // "ВИСТ"
  EXPECT_EQ(s.serial, 100005);
  // Twelve bytes precede the three diameters. They are big-endian with a sign: 00 32 is 50, 00 28
  // is 40 and FF FF is -1.
  const Bytes c = inBuffer(packet(33, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x32, 0x00, 0x28, 0xFF, 0xFF}));
  const VistVirtDevConfig cfg = decodeVirtDevConfig(VistBytes(c.data(), c.size()));
  EXPECT_EQ(cfg.dn[0], 50);
  EXPECT_EQ(cfg.dn[1], 40);
  EXPECT_EQ(cfg.dn[2], -1);
}

TEST(VistBytesText, Cp1251ToUtf8) {
  // The input holds both ends of each letter range, the two letters outside them and one plain
  // byte. The "a" is a separate literal because it would otherwise extend the hex escape before
  // it.
  EXPECT_EQ(cp1251ToUtf8("\xC0\xEF\xF0\xFF\xA8\xB8" "a"), "\xD0\x90\xD0\xBF\xD1\x80\xD1\x8F\xD0\x81\xD1\x91" "a");
}

// Bits 11 and 13 have cases of their own because their error bits are out of sequence, which the
// case for the whole byte cannot show. With the extended flag, 0xC0000001 gains 0x8000 and 0x10000
// on top of 0x2.
TEST(VistStatusBits, BothMapsWithAndWithoutTheExtendedFlag) {
  struct Case {
    uint32_t status;
    bool extended;
    uint32_t errors;
  } cases[] = {
      {0xC0000001u, false, 0x2},     {0xC0000001u, true, 0x18002}, {1u << 29, true, 0},
      {0x00FF0000u, true, 0},        {0x000000FFu, false, 0x1FE},  {0x0000FF00u, false, 0x1FE0000},
      {0x1F000000u, false, 0x3E00},  {1u << 13, false, 0x100000},  {1u << 11, false, 0x200000},
  };
  for (const Case& c : cases) EXPECT_EQ(vistStatusToErrorBits(c.status, c.extended), c.errors) << std::hex << c.status;
}

// Builds the 68-byte header packet in either byte order with the same values, so one set of
// expectations serves both. Single bytes such as the time and the exponents do not depend on the
// order.
Bytes archiveHeader(bool littleEndian) {
  Bytes h(68, 0);
  memcpy(h.data(), "HPT", 3);
  h[3] = 64;
  h[5] = 20;
  h[10] = littleEndian ? 0x80 : 0x00;
  // Mask: bits 0, 1, 14 and the record's 7 and 11.
  const uint32_t mask = 0x4883;
  const uint32_t values[] = {mask};
  (void)values;
  // Writes the lowest byte first for little-endian and the highest first otherwise: 1000 in two
  // bytes becomes E8 03 or 03 E8.
  auto put = [&](size_t at, uint64_t v, int size) {
    for (int i = 0; i < size; ++i)
      h[at + static_cast<size_t>(i)] =
          static_cast<uint8_t>(v >> (littleEndian ? 8 * i : 8 * (size - 1 - i)));
  };
  put(12, mask, 4);
  put(16, 1000, 2);
  put(18, 1001, 2);
  put(20, 1080, 2);
  const uint8_t t[6] = {13, 0, 0, 25, 6, 26};
  memcpy(&h[22], t, 6);
  put(28, 123456, 4);      // bit 1 total
  put(52, 250, 4);         // operating time
  put(56, static_cast<uint64_t>(-9876543), 8);  // energy
  h[64] = 2, h[67] = 3;
  // The inner sum at byte 7 has to be stored first, because the outer sum at byte 4 runs from byte
  // 5 and includes it.
  uint8_t s = 0;
  for (size_t i = 8; i < h.size(); ++i) s = static_cast<uint8_t>(s + h[i]);
  h[7] = s;
  s = 0;
  for (size_t i = 5; i < h.size(); ++i) s = static_cast<uint8_t>(s + h[i]);
  h[4] = s;
  return inBuffer(h);
}

TEST_F(UtcZone, ArchiveHeaderInBothByteOrders) {
  for (bool le : {true, false}) {
    const Bytes p = archiveHeader(le);
    const VistArchiveHeader h = decodeArchiveHeader(VistBytes(p.data(), p.size()));
    EXPECT_TRUE(h.checksumOk);
    EXPECT_EQ(h.swap, !le);
    EXPECT_EQ(h.mask, 0x4883u);
    EXPECT_EQ(h.recNum, 1000);
    EXPECT_EQ(h.recNew, 1001);
    EXPECT_EQ(h.recMax, 1080);
    EXPECT_EQ(archiveTime(h.time), 1782392400);
    // Five mask bits are set but three totals are expected: bits 7 and 11 concern the records
    // only.
    ASSERT_EQ(h.values.size(), 3u);
    EXPECT_STREQ(h.values[0].code, "A6");
    EXPECT_DOUBLE_EQ(h.values[0].value, 1234.56);
    // Energy is expected ahead of operating time, although it lies behind it in the packet; the
    // order of queueing is not the order of the bytes.
    EXPECT_STREQ(h.values[1].code, "A1");
    EXPECT_DOUBLE_EQ(h.values[1].value, -9876.543);
    EXPECT_STREQ(h.values[2].code, "A4");
    EXPECT_DOUBLE_EQ(h.values[2].value, 2.5);
  }
  Bytes bad = archiveHeader(true);
  // Flipping the lowest bit changes the byte by one, so neither sum can still match.
  bad[30] ^= 1;
  EXPECT_FALSE(decodeArchiveHeader(VistBytes(bad.data(), bad.size())).checksumOk);
}

// Builds an hourly record with a 13-byte head in front of the fields. The inner sum at byte 12
// covers only the fields and is set before the outer one, which runs from byte 5 and so takes in
// the time bytes and the inner sum.
Bytes archiveRecord(const Bytes& fields, uint8_t hour, uint8_t minute, uint8_t second) {
  Bytes r = {'H', 'P', 'T', 0, 0, 21, hour, minute, second, 25, 6, 26, 0};
  r.insert(r.end(), fields.begin(), fields.end());
  r[3] = static_cast<uint8_t>(r.size() - 4);
  uint8_t s = 0;
  for (size_t i = 13; i < r.size(); ++i) s = static_cast<uint8_t>(s + r[i]);
  r[12] = s;
  s = 0;
  for (size_t i = 5; i < r.size(); ++i) s = static_cast<uint8_t>(s + r[i]);
  r[4] = s;
  return inBuffer(r);
}

// Covers widths, scaling, quality and queue of the fields in one record. The header is filled by
// hand with just what a record needs: byte order, mask and exponents.
TEST_F(UtcZone, ArchiveRecordFieldsQualitiesAndTheFullHour) {
  VistArchiveHeader h;
  h.swap = true;  // big-endian
  // The order of the terms is free, but the field bytes below must follow ascending bit numbers,
  // with bit 19 ahead of bit 20.
  h.mask = (1u << 0) | (1u << 7) | (1u << 8) | (1u << 10) | (1u << 11) | (1u << 14) | (1u << 15) | (1u << 20) |
           (1u << 19);
  h.exponents[3] = 3;
  const Bytes r = archiveRecord({100,                     // A3 1.00
                                 0x13, 0x88,              // A20 500.0 -> quality 0
                                 0x13, 0x87,              // A21 499.9 -> 192
                                 0xAA, 0xAA,              // temperature 4, skipped
                                 0,                       // A17 0.0 -> quality 0
                                 0xFF, 0xFF, 0xFF, 0xFE,  // A2 -0.002
                                 0xC0, 0x00, 0x00, 0x01,  // A28 0x18002
                                 50,                      // A23 0.5
                                 1, 2, 3},                // bit 20, skipped
                                14, 37, 12);
  const VistArchiveRecord rec = decodeArchiveRecord(VistBytes(r.data(), r.size()), h);
  ASSERT_TRUE(rec.checksumOk);
  // The record was sent with 14:37:12; minute and second are dropped, which leaves 14:00:00.
  EXPECT_EQ(archiveTime(rec.time), 1782396000);  // 14:00:00 of that day
  struct Want {
    const char* code;
    double value;
    int quality;
    // Pressure and flow limits are not involved in the expected numbers: 0x1388 is 5000 and gives
    // 500.0 with quality 0, while 0x1387 is 4999 and gives 499.9 with quality 192.
    VistArchiveQueue queue;
  } want[] = {{"A3", 1.0, 192, kQueueDouble},       {"A20", 500.0, 0, kQueueQualified},
              {"A21", 499.9, 192, kQueueQualified}, {"A17", 0.0, 0, kQueueQualified},
              {"A2", -0.002, 192, kQueueDouble},    {"A28", 0x18002, 192, kQueueInt},
              {"A23", 0.5, 192, kQueueDouble}};
  // Nine mask bits yield seven values. The two skipped fields must still be stepped over at their
  // full width: a wrong step at bit 10 would shift every field from A17 on.
  ASSERT_EQ(rec.values.size(), sizeof want / sizeof want[0]);
  for (size_t i = 0; i < rec.values.size(); ++i) {
    EXPECT_STREQ(rec.values[i].code, want[i].code);
    EXPECT_DOUBLE_EQ(rec.values[i].value, want[i].value) << want[i].code;
    EXPECT_EQ(rec.values[i].quality, want[i].quality) << want[i].code;
    EXPECT_EQ(rec.values[i].queue, want[i].queue) << want[i].code;
  }
}

// Complements the big-endian record with a little-endian one. The exponents stay 0, so 10 00 00 00
// comes out as 16 unscaled.
TEST(VistArchiveRecord, MaskSizesAndChecksum) {
  VistArchiveHeader h;
  h.swap = false;
  h.mask = 0x00004001;  // "A3" one byte, "A2" four
  const Bytes r = archiveRecord({7, 0x10, 0x00, 0x00, 0x00}, 1, 0, 0);
  const VistArchiveRecord rec = decodeArchiveRecord(VistBytes(r.data(), r.size()), h);
  ASSERT_TRUE(rec.checksumOk);
  ASSERT_EQ(rec.values.size(), 2u);
  EXPECT_DOUBLE_EQ(rec.values[1].value, 16.0);
  Bytes bad = r;
  // Byte 13 is the first field byte, so the change falls within both sums.
  bad[13] ^= 1;
  EXPECT_FALSE(decodeArchiveRecord(VistBytes(bad.data(), bad.size()), h).checksumOk);
}

// While the stored time lies in range, the index is the record count less the hours since the
// oldest record, plus 2: 1000 - 3 + 2 is 999, and 1000 - 998 + 2 is 4. With nothing stored, or at
// 999 hours, the count itself is expected.
TEST(VistArchivePosition, StartIndex) {
  const int64_t oldest = 1782392400;
  EXPECT_EQ(archiveStartIndex(oldest + 3 * 3600, oldest, 1000), 999);
  EXPECT_EQ(archiveStartIndex(0, oldest, 1000), 1000);          // nothing stored
  EXPECT_EQ(archiveStartIndex(oldest, oldest, 1000), 1002);     // the oldest itself
  EXPECT_EQ(archiveStartIndex(oldest + 998 * 3600, oldest, 1000), 4);
  EXPECT_EQ(archiveStartIndex(oldest + 999 * 3600, oldest, 1000), 1000);  // beyond the count
}

// Pins entries that must match the meter's protocol exactly, including the carriage return that
// ends a request. In the tables checked here for a packet type, the binary reply belongs to the
// third step.
TEST(VistSteps, TablesAsTheMeterExpectsThem) {
  EXPECT_EQ(reqArchiveHeader.count, 4);
  EXPECT_STREQ(reqArchiveHeader.steps[2].requestFormat, "/ARC/DLD H\r");
  EXPECT_EQ(reqArchiveHeader.steps[2].packetType, 20);
  EXPECT_EQ(reqArchiveSetPosData.steps[2].argCode, kArgRecCount);
  EXPECT_EQ(reqVirtDevCfg.steps[2].packetType, 33);
  EXPECT_EQ(reqMomentTG.steps[2].packetType, 12);
  EXPECT_STREQ(reqReturnText.steps[0].requestFormat, ".\r");
  // The code's index is its mask bit, in agreement with the record test above, where bit 19 yields
  // A23.
  EXPECT_STREQ(kArchiveRecordCodes[19], "A23");
}

}  // namespace
