/*
 * Checks the key exchange against OpenSSL's big-number arithmetic and SHA-1, which serve as an
 * independent reference. The fixture replaces the random source with a scripted queue, so a test
 * decides which private exponent publicValue draws and can count the draws. A full exchange then
 * runs in a fixed order: publicValue, computeShared, absorbTranscript, deriveKey. The queue and
 * the draw counter are globals shared by the tests, so the fixture resets them before each of its
 * tests. The last test works without the fixture and reads from the real random source.
 */
#include "tunnel/crypto/ktl_dh.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "tunnel/crypto/random_source.h"
#include "tunnel/crypto/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Scripted random source: hands out queued buffers; an empty queue fails.
std::deque<Bytes> g_script;
int g_draws = 0;
int scripted(uint8_t* buffer, int length) {
  ++g_draws;
  if (g_script.empty()) return -1;
  Bytes b = g_script.front();
  g_script.pop_front();
  // The exponent has to be requested as one 128-byte read; a request of another size uses up the
  // buffer and counts as a failure.
  if (int(b.size()) != length) return -1;
  std::memcpy(buffer, b.data(), b.size());
  return length;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn le(const Bytes& b) { return Bn(BN_lebin2bn(b.data(), int(b.size()), nullptr)); }
// Pads with zeros at the most significant end, so a small number such as 2 still fills 128 bytes;
// a number that does not fit fails the expectation.
Bytes le128(const BIGNUM* b) {
  Bytes out(128);
  EXPECT_EQ(BN_bn2lebinpad(b, out.data(), 128), 128);
  return out;
}
Bn prime() {
  Bytes p(128);
  // Word i lands in bytes 4i to 4i+3, low byte first, which gives the same byte order as the
  // public values.
  for (int i = 0; i < 32; ++i)
    for (int k = 0; k < 4; ++k) p[size_t(4 * i + k)] = uint8_t(kKtlDhPrime[i] >> (8 * k));
  return le(p);
}

class Dh : public ::testing::Test {
 protected:
  void SetUp() override {
    // A buffer left over from an earlier test would otherwise be the first one drawn.
    g_script.clear();
    g_draws = 0;
    setRandomSourceForTesting(scripted);
  }
  // Unhooks the script so that a later test outside the fixture, such as FillsWholeBuffers, does
  // not draw from it.
  void TearDown() override { setRandomSourceForTesting(nullptr); }
  // Gives `dh` a known private value (random, top byte `top`) and returns it.
  Bytes knownPrivate(KTLCrypto_DH& dh, std::mt19937& rng, uint8_t top) {
    Bytes x = ktltest::randomBytes(rng, 128);
    // The top byte must keep x below (p-1)/2, which begins with 0x7f. The queue holds just this
    // one buffer, so a rejected draw would find it empty and publicValue would fail.
    x[127] = top;
    g_script = {x};
    uint8_t pub[128];
    EXPECT_EQ(dh.publicValue(pub, 128), 128);
    return x;
  }
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx{BN_CTX_new(), BN_CTX_free};
};

TEST_F(Dh, PrimeIsTheOakleyGroup) {
  Bn p = prime();
  // BN_bn2hex allocates the string. The check below is an EXPECT, so the string is freed even when
  // the comparison fails.
  char* hex = BN_bn2hex(p.get());
  EXPECT_STREQ(hex,
               "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
               "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
               "F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
               "FFFFFFFFFFFFFFFF");
  OPENSSL_free(hex);
}

// Draws outside 1..(p-1)/2 - 1 are discarded; the public value is 2^x mod p, least
// significant byte first.
TEST_F(Dh, PublicValueRedrawsAndMatchesOpenSsl) {
  std::mt19937 rng(2409);
  Bytes x = ktltest::randomBytes(rng, 128);
  x[127] &= 0x3f;  // below (p-1)/2
  // The first draw is 2^1024 - 1, which is too large, and the second is 0, which is too small;
  // only the third is accepted, hence the three draws expected below.
  g_script = {Bytes(128, 0xff), Bytes(128, 0), x};
  KTLCrypto_DH dh;
  EXPECT_EQ(dh.publicValue(nullptr, 0), 128);
  uint8_t pub[128];
  EXPECT_EQ(dh.publicValue(pub, 127), -1);
  EXPECT_EQ(g_draws, 0) << "a size query or a short buffer draws nothing";
  ASSERT_EQ(dh.publicValue(pub, 128), 128);
  EXPECT_EQ(g_draws, 3);
  Bn two(BN_new()), want(BN_new());
  BN_set_word(two.get(), 2);
  // The temporaries from le() and prime() live until the end of the full expression, so their raw
  // pointers stay valid for the whole call.
  BN_mod_exp(want.get(), two.get(), le(x).get(), prime().get(), ctx.get());
  EXPECT_EQ(Bytes(pub, pub + 128), le128(want.get()));

  // x = 1 gives the number 2: the byte 0x02 and 127 zero bytes.
  Bytes one(128, 0);
  // This is the lowest exponent accepted. The object already held x from the first call, so a
  // result of 2 also shows that each successful publicValue call draws afresh.
  one[0] = 1;
  g_script = {one};
  ASSERT_EQ(dh.publicValue(pub, 128), 128);
  Bytes two128(128, 0);
  two128[0] = 2;
  EXPECT_EQ(Bytes(pub, pub + 128), two128);
}

TEST_F(Dh, RandomFailureFailsTheExchange) {
  KTLCrypto_DH dh;
  uint8_t pub[128];
  // SetUp left the queue empty, so the very first draw fails.
  EXPECT_EQ(dh.publicValue(pub, 128), -1);
  Bytes peer(128, 0);
  // 5 is within 2..p-2, so the refusal below cannot come from the range check.
  peer[0] = 5;
  EXPECT_FALSE(dh.computeShared(peer.data(), 128)) << "no private value was drawn";
  uint8_t key[16];
  EXPECT_FALSE(dh.deriveKey(kKtlDirectionSend, "label", key, 16));
  EXPECT_FALSE(dh.absorbTranscript(peer.data(), 1, peer.data(), 1));
}

// Shared secret and both derived keys against OpenSSL's arithmetic and SHA-1.
TEST_F(Dh, KeyDerivationMatchesDefinition) {
  std::mt19937 rng(1);
  KTLCrypto_DH dh;
  const Bytes x = knownPrivate(dh, rng, 0x12);
  Bytes peer = ktltest::randomBytes(rng, 130);  // bytes after the first 128 are ignored
  // A top byte of 0x33 keeps the value below p, whose top byte is 0xff.
  peer[127] = 0x33;
  ASSERT_TRUE(dh.computeShared(peer.data(), 130));
  const Bytes received = {'r', 'e', 'p', 'l', 'y'}, own = {'h', 'e', 'l', 'l', 'o', '!'};
  ASSERT_TRUE(dh.absorbTranscript(received.data(), 5, own.data(), 6));

  Bn k(BN_new());
  BN_mod_exp(k.get(), le(Bytes(peer.begin(), peer.begin() + 128)).get(), le(x).get(),
             prime().get(), ctx.get());
  const Bytes kb = le128(k.get());
  auto sha = [&](const Bytes& a, const Bytes& b) {
    // Recomputes the definition in one pass: the 128-byte secret, both transcript parts in the
    // order given, then the label's 11 characters without the terminating zero.
    Bytes all = kb;
    all.insert(all.end(), a.begin(), a.end());
    all.insert(all.end(), b.begin(), b.end());
    const char* label = "ktl aes key";
    all.insert(all.end(), label, label + 11);
    uint8_t d[20];
    SHA1(all.data(), all.size(), d);
    return Bytes(d, d + 20);
  };
  // One byte more than a SHA-1 digest, so the refused request for 21 bytes at the end still names
  // a real buffer.
  uint8_t out[21];
  ASSERT_TRUE(dh.deriveKey(kKtlDirectionSend, "ktl aes key", out, 20));
  EXPECT_EQ(Bytes(out, out + 20), sha(own, received));
  ASSERT_TRUE(dh.deriveKey(kKtlDirectionReceive, "ktl aes key", out, 16));
  // Kept in a variable because both iterators below must come from the same vector; a 16-byte key
  // is the digest's first 16 bytes.
  const Bytes receiveKey = sha(received, own);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(receiveKey.begin(), receiveKey.begin() + 16));
  // Deriving again gives the same key: the kept states are not finished.
  ASSERT_TRUE(dh.deriveKey(kKtlDirectionSend, "ktl aes key", out, 20));
  EXPECT_EQ(Bytes(out, out + 20), sha(own, received));
  EXPECT_FALSE(dh.deriveKey(kKtlDirectionSend, "ktl aes key", out, 21));
}

// Only 2..p-2 is accepted as the peer's value.
TEST_F(Dh, PeerValueRange) {
  Bn p = prime();
  struct Case {
    const char* what;
    int offset;  // value = p + offset, or the small number itself when fromPrime is false
    bool fromPrime;
    bool accepted;
  } cases[] = {
      {"zero", 0, false, false},   {"one", 1, false, false},  {"two", 2, false, true},
      {"p - 2", -2, true, true},   {"p - 1", -1, true, false}, {"p", 0, true, false},
      {"p + 1", 1, true, false},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    // A new object with its own private value for each case keeps one peer value's outcome from
    // affecting the next.
    KTLCrypto_DH dh;
    knownPrivate(dh, rng, 0x01);
    Bn v(BN_new());
    if (c.fromPrime) {
      BN_copy(v.get(), p.get());
      // The word functions take unsigned amounts, so the sign of the offset selects subtraction or
      // addition.
      if (c.offset < 0) BN_sub_word(v.get(), static_cast<BN_ULONG>(-c.offset)); else BN_add_word(v.get(), static_cast<BN_ULONG>(c.offset));
    } else {
      BN_set_word(v.get(), static_cast<BN_ULONG>(c.offset));
    }
    Bytes peer(128, 0);
    // Even p + 1 fits in 128 bytes, because p is more than one below 2^1024 - 1.
    if (BN_num_bytes(v.get()) <= 128) peer = le128(v.get());
    EXPECT_EQ(dh.computeShared(peer.data(), 128), c.accepted) << c.what;
  }
  Bytes all(128, 0xff);
  KTLCrypto_DH dh;
  g_script = {Bytes(128, 0x01)};
  uint8_t pub[128];
  ASSERT_EQ(dh.publicValue(pub, 128), 128);
  EXPECT_FALSE(dh.computeShared(all.data(), 128)) << "2^1024 - 1 is above p";
  Bytes ok(128, 0);
  // 7 lies within 2..p-2, so the value itself gives no reason for a refusal.
  ok[0] = 7;
  EXPECT_FALSE(dh.computeShared(ok.data(), 127)) << "short value";
}

TEST(RandomSource, FillsWholeBuffers) {
  std::vector<uint8_t> a(4000, 0), b(4000, 0);
  ASSERT_EQ(readRandom(a.data(), 4000), 4000);
  ASSERT_EQ(readRandom(b.data(), 4000), 4000);
  // Two equal buffers of 4000 random bytes are too unlikely to occur by chance, as are 64 zero
  // bytes at the end.
  EXPECT_NE(a, b);
  // The last bytes were written too (no half-filled buffer).
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](uint8_t v) { return v == 0; }));
  // Zero bytes is a valid request that returns 0; a negative length is an error.
  EXPECT_EQ(readRandom(a.data(), 0), 0);
  EXPECT_EQ(readRandom(a.data(), -1), -1);
}

}  // namespace
