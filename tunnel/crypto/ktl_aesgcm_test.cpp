/*
 * Checks the session cipher against OpenSSL's AES-128-GCM, then its tamper rejection, its refusals
 * and its use with keys from a real key exchange. opensslSeal builds the expected ciphertext and
 * tag independently, while cipher and run drive the tunnel's object through setRawKey and crypt.
 * Each message follows the order the cipher needs: a key, setIv, the data, then writeTag or
 * checkTag, which closes it. Random inputs come from fixed seeds, so a failure repeats.
 */
#include "tunnel/crypto/ktl_aesgcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tunnel/crypto/ktl_dh.h"
#include "tunnel/crypto/test_util.h"

using ktltest::toHex;
using Bytes = std::vector<uint8_t>;

namespace {

// OpenSSL's AES-128-GCM with the tunnel's IV and additional data, 12-byte tag.
struct Sealed {
  Bytes cipher;
  Bytes tag;
};

// Byte order must match setIv: both numbers go in lowest byte first, so connId 9 gives 09 00 00
// 00. The same 12 bytes then serve as IV and as additional data.
Sealed opensslSeal(const Bytes& key, uint32_t connId, uint64_t seq, const Bytes& plain) {
  uint8_t iv[12];
  for (int i = 0; i < 4; ++i) iv[i] = uint8_t(connId >> (8 * i));
  for (int i = 0; i < 8; ++i) iv[4 + i] = uint8_t(seq >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr), 1);
  // The IV length is set after the cipher is chosen and before the IV is passed in, which is why
  // initialisation takes two calls.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv), 1);
  int len = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, iv, 12), 1);  // additional data
  Sealed s;
  s.cipher.resize(plain.size() + 16);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, s.cipher.data(), &len, plain.data(), int(plain.size())), 1);
  int fin = 0;
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, s.cipher.data() + len, &fin), 1);
  s.cipher.resize(size_t(len + fin));
  // The full 16-byte tag is fetched and cut to its first 12 bytes, the part that writeTag copies
  // out.
  s.tag.resize(16);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()), 1);
  s.tag.resize(12);
  EVP_CIPHER_CTX_free(ctx);
  return s;
}

std::unique_ptr<KTLCrypto_AESGCM> cipher(const Bytes& key, int direction) {
  auto c = std::make_unique<KTLCrypto_AESGCM>();
  EXPECT_TRUE(c->setRawKey(key.data(), direction));
  return c;
}

// Runs `data` through the cipher in pieces of the given sizes (cycled), in place or not.
Bytes run(KTLCrypto* c, const Bytes& data, const std::vector<int>& pieces, bool inPlace) {
  // The 0xEE fill makes bytes that crypt failed to write show up as a mismatch. In place, the
  // output starts as a copy of the input and src points into it.
  Bytes out = inPlace ? data : Bytes(data.size(), 0xEE);
  size_t off = 0, k = 0;
  while (off < data.size()) {
    // The last piece is clipped to what remains. The list must not be empty and needs a nonzero
    // size, or the loop could not advance.
    const int n = int(std::min<size_t>(size_t(pieces[k++ % pieces.size()]), data.size() - off));
    const uint8_t* src = inPlace ? out.data() + off : data.data() + off;
    EXPECT_EQ(c->crypt(src, n, out.data() + off, n), n);
    off += size_t(n);
  }
  return out;
}

TEST(AesGcm, SealMatchesOpenSslInAnyPieces) {
  std::mt19937 rng(38);
  const size_t sizes[] = {0, 1, 8, 15, 16, 17, 31, 33, 64, 1000, 1024, 64000};
  // The sets aim at the different paths in crypt. With {17}, the first call does one whole block
  // and leaves one byte; the second finishes that block with 15 bytes and leaves two in the next.
  const std::vector<std::vector<int>> pieceSets = {{1 << 20}, {8, 1 << 20}, {1}, {5, 16, 3}, {17}};
  int round = 0;
  for (size_t size : sizes) {
    for (const auto& pieces : pieceSets) {
      const Bytes key = ktltest::randomBytes(rng, 16);
      const Bytes plain = ktltest::randomBytes(rng, size);
      const uint32_t connId = rng();
      const uint64_t seq = (uint64_t(rng()) << 32) | rng();
      const Sealed want = opensslSeal(key, connId, seq, plain);

      auto tx = cipher(key, kKtlDirectionSend);
      tx->setIv(connId, seq);
      // The counter alternates separate and in-place buffers here, and every third round decrypts
      // in place below. Size 0 makes no crypt call, so its tag covers just the IV and the lengths.
      const Bytes got = run(tx.get(), plain, pieces, ++round % 2 == 0);
      uint8_t tag[12];
      ASSERT_EQ(tx->writeTag(tag, 12), 12);
      ASSERT_EQ(toHex(got), toHex(want.cipher)) << size << " bytes";
      ASSERT_EQ(toHex(tag, 12), toHex(want.tag)) << size << " bytes";

      // The receive direction decrypts OpenSSL's output and accepts its tag.
      auto rx = cipher(key, kKtlDirectionReceive);
      rx->setIv(connId, seq);
      const Bytes back = run(rx.get(), want.cipher, pieces, round % 3 == 0);
      ASSERT_EQ(back, plain);
      ASSERT_TRUE(rx->checkTag(want.tag.data(), 12));
    }
  }
}

// Any flipped bit in ciphertext or tag, or the wrong IV, fails the check.
TEST(AesGcm, TamperingFailsTheTag) {
  std::mt19937 rng(7);
  const Bytes key = ktltest::randomBytes(rng, 16);
  const Bytes plain = ktltest::randomBytes(rng, 50);
  const Sealed s = opensslSeal(key, 9, 100, plain);
  auto rx = cipher(key, kKtlDirectionReceive);
  // One receiver serves all the attempts, because setIv restarts the counter and the GHASH
  // accumulator whatever the previous check returned. Decryption runs on a copy, so the caller's
  // ciphertext stays intact.
  auto opens = [&](const Bytes& c, const Bytes& tag, uint32_t id, uint64_t seq) {
    rx->setIv(id, seq);
    Bytes buf = c;
    rx->crypt(buf.data(), int(buf.size()), buf.data(), int(buf.size()));
    return rx->checkTag(tag.data(), int(tag.size()));
  };
  ASSERT_TRUE(opens(s.cipher, s.tag, 9, 100));
  // A step of 7 over 96 bits touches each of the 12 tag bytes, ending at bit 91 (byte 11, bit 3).
  for (size_t bit = 0; bit < s.tag.size() * 8; bit += 7) {
    Bytes t = s.tag;
    t[bit / 8] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(opens(s.cipher, t, 9, 100)) << "tag bit " << bit;
  }
  // The 50 bytes are three whole blocks and a 2-byte tail; the last flip, bit 390, lands in byte
  // 48 and so tests the tail.
  for (size_t bit = 0; bit < s.cipher.size() * 8; bit += 13) {
    Bytes c = s.cipher;
    c[bit / 8] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(opens(c, s.tag, 9, 100)) << "ciphertext bit " << bit;
  }
  EXPECT_FALSE(opens(s.cipher, s.tag, 9, 101));
  EXPECT_FALSE(opens(s.cipher, s.tag, 10, 100));
  // An 11-byte tag is refused on its length, though all its bytes are right.
  EXPECT_FALSE(opens(s.cipher, Bytes(s.tag.begin(), s.tag.begin() + 11), 9, 100));
}

TEST(AesGcm, SizesAndMisuse) {
  const Bytes key(16, 1);
  KTLCrypto_AESGCM c;
  EXPECT_EQ(c.tagLength(), 12);
  uint8_t buf[32] = {};
  // Without a key nothing is sealed.
  c.setIv(1, 1);
  // setIv opens a message when a key is held, so without one crypt and both tag calls fail.
  EXPECT_EQ(c.crypt(buf, 4, buf, 4), -1);
  EXPECT_EQ(c.writeTag(buf, 12), -1);
  EXPECT_FALSE(c.checkTag(buf, 12));
  ASSERT_TRUE(c.setRawKey(key.data(), kKtlDirectionSend));
  // A failed rekey returns before the old key is freed, so the calls below still run with the
  // first key.
  EXPECT_FALSE(c.setRawKey(nullptr, kKtlDirectionSend));
  c.setIv(1, 1);
  EXPECT_EQ(c.crypt(buf, 8, nullptr, 0), 8);
  // A refused call leaves the message open and its stream position unchanged, so writeTag can
  // still succeed below.
  EXPECT_EQ(c.crypt(buf, 8, buf, 7), -1);
  EXPECT_EQ(c.writeTag(nullptr, 0), 12);
  EXPECT_EQ(c.writeTag(buf, 11), -1);
  EXPECT_EQ(c.writeTag(buf, 12), 12);
  // Finishing ends the message: a second tag needs a new IV.
  EXPECT_EQ(c.writeTag(buf, 12), -1);
  EXPECT_EQ(c.crypt(buf, 4, buf, 4), -1);
}

// Two key exchanges agree and the derived ciphers talk in both directions; the two
// directions use different keys.
TEST(AesGcm, KeysFromKeyExchangeWorkBothWays) {
  KTLCrypto_DH client, server;
  uint8_t cpub[128], spub[128];
  ASSERT_EQ(client.publicValue(cpub, 128), 128);
  ASSERT_EQ(server.publicValue(spub, 128), 128);
  ASSERT_TRUE(client.computeShared(spub, 128));
  ASSERT_TRUE(server.computeShared(cpub, 128));
  const Bytes hello = {1, 2, 3}, reply = {4, 5};
  // The arguments are swapped between the ends: each passes what it received first. The client's
  // sending hash and the server's receiving hash thus both take 1 2 3 4 5, while the opposite pair
  // takes 4 5 1 2 3.
  ASSERT_TRUE(client.absorbTranscript(reply.data(), 2, hello.data(), 3));
  ASSERT_TRUE(server.absorbTranscript(hello.data(), 3, reply.data(), 2));

  KTLCrypto_AESGCM ctx, crx, stx, srx;
  ASSERT_TRUE(ctx.setKey(&client, kKtlDirectionSend));
  ASSERT_TRUE(crx.setKey(&client, kKtlDirectionReceive));
  ASSERT_TRUE(stx.setKey(&server, kKtlDirectionSend));
  ASSERT_TRUE(srx.setKey(&server, kKtlDirectionReceive));
  auto passes = [](KTLCrypto& tx, KTLCrypto& rx) {
    // Forty bytes cover two whole blocks and an 8-byte tail; the zero fill after the text ends the
    // string for strcmp.
    uint8_t msg[40] = "the quick brown fox";
    uint8_t tag[12];
    tx.setIv(77, 5);
    tx.crypt(msg, 40, msg, 40);
    tx.writeTag(tag, 12);
    rx.setIv(77, 5);
    rx.crypt(msg, 40, msg, 40);
    return rx.checkTag(tag, 12) && std::strcmp(reinterpret_cast<char*>(msg), "the quick brown fox") == 0;
  };
  EXPECT_TRUE(passes(ctx, srx));
  EXPECT_TRUE(passes(stx, crx));
  EXPECT_FALSE(passes(ctx, crx)) << "both directions must not share a key";
  KTLCrypto_DH fresh;
  EXPECT_FALSE(KTLCrypto_AESGCM().setKey(&fresh, kKtlDirectionSend)) << "no shared secret yet";
  EXPECT_FALSE(KTLCrypto_AESGCM().setKey(nullptr, kKtlDirectionSend));
}

}  // namespace
