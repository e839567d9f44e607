#include "tunnel/crypto/sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "tunnel/crypto/test_util.h"

using ktltest::toHex;

namespace {

std::string digestOf(const uint8_t* data, size_t len, size_t piece) {
  Sha1Context* ctx = Sha1New();
  for (size_t off = 0; off < len; off += piece) {
    const size_t n = std::min(piece, len - off);
    Sha1Update(ctx, data + off, int(n));
  }
  uint8_t out[20];
  Sha1Final(ctx, out);
  Sha1Free(ctx);
  return toHex(out, 20);
}

std::string digestOf(const std::string& s) {
  return digestOf(reinterpret_cast<const uint8_t*>(s.data()), s.size(), s.size() + 1);
}

std::string reference(const uint8_t* data, size_t len) {
  uint8_t out[20];
  SHA1(data, len, out);
  return toHex(out, 20);
}

TEST(Sha1, PublishedVectors) {
  EXPECT_EQ(digestOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(digestOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  std::string million(1000000, 'a');
  EXPECT_EQ(digestOf(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Lengths around the padding boundaries (55/56/63/64 bytes in the last block), fed in
// pieces that straddle block edges, against OpenSSL.
TEST(Sha1, PiecesAndPaddingBoundariesMatchOpenSsl) {
  std::mt19937 rng(180);
  auto data = ktltest::randomBytes(rng, 400);
  for (size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 400u}) {
    const std::string want = reference(data.data(), len);
    for (size_t piece : {1u, 63u, 64u, 65u, 1000u}) {
      EXPECT_EQ(digestOf(data.data(), len, piece), want) << "len " << len << " piece " << piece;
    }
  }
}

TEST(Sha1, FinalTwiceAndNegativeLength) {
  Sha1Context* ctx = Sha1New();
  Sha1Update(ctx, reinterpret_cast<const uint8_t*>("abc"), 3);
  Sha1Update(ctx, reinterpret_cast<const uint8_t*>("zzz"), -5);
  Sha1Update(ctx, reinterpret_cast<const uint8_t*>("zzz"), 0);
  uint8_t a[20], b[20];
  Sha1Final(ctx, a);
  Sha1Final(ctx, b);
  EXPECT_EQ(toHex(a, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(toHex(b, 20), toHex(a, 20));
  EXPECT_EQ(ctx->finished, 1);
  Sha1Reset(ctx);
  Sha1Final(ctx, a);
  EXPECT_EQ(toHex(a, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  Sha1Free(ctx);
}

TEST(Sha1, CloneIsIndependent) {
  Sha1Context* ctx = Sha1New();
  Sha1Update(ctx, reinterpret_cast<const uint8_t*>("ab"), 2);
  Sha1Context* copy = Sha1Clone(ctx);
  Sha1Update(copy, reinterpret_cast<const uint8_t*>("x"), 1);
  uint8_t out[20];
  Sha1Final(copy, out);
  EXPECT_EQ(toHex(out, 20), reference(reinterpret_cast<const uint8_t*>("abx"), 3));
  EXPECT_EQ(ctx->finished, 0);
  Sha1Update(ctx, reinterpret_cast<const uint8_t*>("c"), 1);
  Sha1Final(ctx, out);
  EXPECT_EQ(toHex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha1Free(copy);
  Sha1Free(ctx);
}

}  // namespace
