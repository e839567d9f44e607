/*
 * Checks the AES block function against published vectors and against OpenSSL, and checks that
 * unusable keys are refused. Hex helpers turn vectors into bytes and results back into text, so a
 * mismatch prints readably.
 */
#include "tunnel/crypto/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tunnel/crypto/test_util.h"

using ktltest::hex;
using ktltest::toHex;

namespace {

// One vector, with key and blocks as hex text; rounds is the count the expanded key must report.
struct KnownAnswer {
  const char* key;
  const char* plain;
  const char* cipher;
  uint32_t rounds;
};

// FIPS 197 appendix C examples and the appendix B cipher example.
const KnownAnswer kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089", 14},
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32", 10},
};

TEST(Aes, KnownAnswersSeparateAndInPlace) {
  for (const auto& v : kVectors) {
    auto key = hex(v.key);
    auto plain = hex(v.plain);
    AesKey* k = AesCreateKey(key.data(), int(key.size()));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->rounds, v.rounds);
    EXPECT_EQ(k->blockWords, 4u);
    uint8_t out[16];
    AesEncryptBlock(k, plain.data(), out);
    EXPECT_EQ(toHex(out, 16), v.cipher) << v.key;
    // Runs after the separate-buffer check because it overwrites plain with the ciphertext.
    AesEncryptBlock(k, plain.data(), plain.data());
    EXPECT_EQ(toHex(plain), v.cipher) << "in place, " << v.key;
    AesFreeKey(k);
  }
}

TEST(Aes, RefusesBadKeys) {
  // 33 bytes, so the longest length tried still lies inside the array. Length 20 is a whole number
  // of words but no AES key size, and -16 covers negative values.
  uint8_t key[33] = {};
  for (int len : {0, 15, 20, 33, -16}) EXPECT_EQ(AesCreateKey(key, len), nullptr) << len;
  EXPECT_EQ(AesCreateKey(nullptr, 16), nullptr);
  AesFreeKey(nullptr);  // does nothing
}

// Random keys and blocks of all three sizes against OpenSSL's AES-ECB.
TEST(Aes, MatchesOpenSslOnRandomInput) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(197);
  const EVP_CIPHER* ciphers[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
  for (int round = 0; round < 300; ++round) {
    // Cycles through 16, 24 and 32 bytes in step with the index into ciphers, giving 100 rounds
    // for each size.
    const int size = 16 + 8 * (round % 3);
    auto key = ktltest::randomBytes(rng, size_t(size));
    auto block = ktltest::randomBytes(rng, 16);
    AesKey* k = AesCreateKey(key.data(), size);
    ASSERT_NE(k, nullptr);
    uint8_t ours[16];
    AesEncryptBlock(k, block.data(), ours);
    AesFreeKey(k);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, ciphers[round % 3], nullptr, key.data(), nullptr), 1);
    // ECB on one whole block is the bare cipher, so with padding off the update call alone yields
    // the 16 bytes to compare.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    uint8_t theirs[16];
    int len = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs, &len, block.data(), 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(toHex(ours, 16), toHex(theirs, 16)) << "key " << toHex(key);
  }
}

}  // namespace
