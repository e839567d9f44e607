// The byte-order converter: the vectors on this host, and the storage a host of the other
// byte order assembles, read back as that host would.
#include "meterd/drivers/CChangeType.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

// What a host of `order` reads from 4 bytes of storage as an unsigned 32-bit number.
uint32_t HostRead32(int order, const unsigned char* s) {
  // Widening each byte before the shift matters: a byte of 0x80 or more shifted by 24 as a plain
  // int would reach the sign bit.
  return order == 4321 ? (uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3])
                       : (uint32_t{s[3]} << 24 | uint32_t{s[2]} << 16 | uint32_t{s[1]} << 8 | s[0]);
}
// The bytes are promoted to int for the shift, so the result is cast back: FF FE under order 4321
// gives 65534.
uint16_t HostRead16(int order, const unsigned char* s) {
  return static_cast<uint16_t>(order == 4321 ? (s[0] << 8 | s[1]) : (s[1] << 8 | s[0]));
}

// Probes with a 16-bit 0x0102 instead of the constructor's 32-bit 1, so the two findings are
// independent. A host that keeps 0x02 at the lowest address must report 1234.
TEST(CChangeType, FindsThisHostsOrder) {
  const uint16_t probe = 0x0102;
  unsigned char first;
  memcpy(&first, &probe, 1);
  EXPECT_EQ(CChangeType<unsigned int>().Order(), first == 0x02 ? 1234 : 4321);
}

// The same bytes go through signed and unsigned types on purpose: FF FE is -2 as short but 65534
// as unsigned short. FF FF FF FF must be -1 as long even where long has 64 bits, which fails if
// the sign is not extended.
TEST(CChangeType, Vectors) {
  const unsigned char b0102[] = {0x00, 0x00, 0x01, 0x02};
  const unsigned char one[] = {0x3F, 0x80, 0x00, 0x00};
  const unsigned char fffe[] = {0xFF, 0xFE};
  const unsigned char ffff[] = {0xFF, 0xFF, 0xFF, 0xFF};
  const unsigned char min32[] = {0x80, 0x00, 0x00, 0x00};
  EXPECT_EQ(CChangeType<unsigned int>().Convert(b0102), 258u);
  EXPECT_EQ(CChangeType<float>().Convert(one), 1.0f);
  EXPECT_EQ(CChangeType<short>().Convert(fffe), -2);
  EXPECT_EQ(CChangeType<unsigned short>().Convert(fffe), 65534);
  EXPECT_EQ(CChangeType<long>().Convert(ffff), -1L);
  EXPECT_EQ(CChangeType<long>().Convert(min32), -2147483648L);
  EXPECT_EQ(CChangeType<unsigned int>().Convert(ffff), 4294967295u);
}

// A NaN never compares equal, even to itself, so the bit pattern is compared instead of the value.
TEST(CChangeType, QuietNaNComesBackUnchanged) {
  const unsigned char nan[] = {0x7F, 0xC0, 0x00, 0x00};
  const float f = CChangeType<float>().Convert(nan);
  EXPECT_TRUE(std::isnan(f));
  uint32_t bits;
  memcpy(&bits, &f, 4);
  EXPECT_EQ(bits, 0x7FC00000u);
}

TEST(CChangeType, LongTakesFourBytesWhateverItsHostWidth) {
  // The bytes after the fourth are the next field's and must not be read.
  const unsigned char b[] = {0x00, 0x00, 0x00, 0x05, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(CChangeType<long>::kWidth, 4);
  EXPECT_EQ(CChangeType<long>().Convert(b), 5L);
  EXPECT_EQ(CChangeType<short>::kWidth, 2);
}

// Assemble is checked without Convert, since Convert reads storage in the real host's order. For
// 00 00 01 02, order 1234 stores 02 01 00 00 and order 4321 stores the bytes as they came; both
// read back as 258.
TEST(CChangeType, BothHostOrdersPutTheFirstByteOnTop) {
  const unsigned char b0102[] = {0x00, 0x00, 0x01, 0x02};
  const unsigned char fffe[] = {0xFF, 0xFE};
  for (int order : {1234, 4321}) {
    unsigned char s[4];
    CChangeType<unsigned int>(order).Assemble(b0102, s);
    EXPECT_EQ(HostRead32(order, s), 258u) << order;
    CChangeType<unsigned short>(order).Assemble(fffe, s);
    EXPECT_EQ(HostRead16(order, s), 65534) << order;
    const unsigned char one[] = {0x3F, 0x80, 0x00, 0x00};
    CChangeType<float>(order).Assemble(one, s);
    EXPECT_EQ(HostRead32(order, s), 0x3F800000u) << order;
  }
  // The order the constructor finds reads right through Convert; the other one would not.
  const CChangeType<unsigned int> host;
  const int other = host.Order() == 1234 ? 4321 : 1234;
  EXPECT_EQ(host.Convert(b0102), 258u);
  // The mismatch gives the same wrong number on either kind of host, because storage and reading
  // are reversed relative to each other both times.
  EXPECT_EQ(CChangeType<unsigned int>(other).Convert(b0102), 0x02010000u);
}

TEST(CChangeType, SharedInstanceConvertsOnManyThreadsAtOnce) {
  static const CChangeType<unsigned int> shared;
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &wrong] {
      for (uint32_t i = 0; i < 20000; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the values spread over all four bytes and a
        // mix-up between threads would show.
        const uint32_t v = i * 2654435761u + static_cast<uint32_t>(t);
        const unsigned char b[] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                   static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        // Each thread counts in its own element, so the counters need no lock; they are read after
        // the joins.
        if (shared.Convert(b) != v) ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The first register is the high half: 1 * 65536 + 2 = 65538, and 0x3F80 followed by 0 forms
// 0x3F800000, which is 1.0.
TEST(ModbusRegisters, FieldsOverRegisters) {
  EXPECT_EQ(RegisterPair32(0x0001, 0x0002), 65538u);
  EXPECT_EQ(RegisterPairFloat(0x3F80, 0x0000), 1.0f);
  EXPECT_EQ(RegisterLowByte(0xAB12), 0x12);
}

}  // namespace
