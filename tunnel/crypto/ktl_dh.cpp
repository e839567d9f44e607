/*
 * Runs a Diffie-Hellman exchange modulo a 1024-bit prime and hashes the result into keys. The
 * calls go in order: publicValue, computeShared, absorbTranscript, deriveKey. After computeShared
 * the secret lives on in two SHA-1 states, a_ and b_, which take the same transcript in opposite
 * orders, one for each direction.
 */
#include "tunnel/crypto/ktl_dh.h"

#include <cstring>

#include "tunnel/crypto/bignum.h"
#include "tunnel/crypto/random_source.h"
#include "tunnel/crypto/wipe.h"

// RFC 2409 section 6.2, least significant word first.
const uint32_t kKtlDhPrime[32] = {
    0xFFFFFFFFu, 0xFFFFFFFFu, 0xECE65381u, 0x49286651u, 0x7C4B1FE6u, 0xAE9F2411u,
    0x5A899FA5u, 0xEE386BFBu, 0xF406B7EDu, 0x0BFF5CB6u, 0xA637ED6Bu, 0xF44C42E9u,
    0x625E7EC6u, 0xE485B576u, 0x6D51C245u, 0x4FE1356Du, 0xF25F1437u, 0x302B0A6Du,
    0xCD3A431Bu, 0xEF9519B3u, 0x8E3404DDu, 0x514A0879u, 0x3B139B22u, 0x020BBEA6u,
    0x8A67CC74u, 0x29024E08u, 0x80DC1CD1u, 0xC4C6628Bu, 0x2168C234u, 0xC90FDAA2u,
    0xFFFFFFFFu, 0xFFFFFFFFu};

namespace {

constexpr int kWords = 32;

// Words and bytes both run from least significant up, so the prime's word 0xECE65381 would be
// written 81 53 E6 EC. Both ends must use this order, on the wire and for the hashed secret.
void wordsToBytes(const uint32_t* w, uint8_t* out) {
  for (int i = 0; i < kWords; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(w[i] >> (8 * b));
}

void bytesToWords(const uint8_t* in, uint32_t* w) {
  for (int i = 0; i < kWords; ++i)
    w[i] = uint32_t(in[4 * i]) | uint32_t(in[4 * i + 1]) << 8 | uint32_t(in[4 * i + 2]) << 16 |
           uint32_t(in[4 * i + 3]) << 24;
}

}  // namespace

KTLCrypto_DH::~KTLCrypto_DH() {
  ktlWipe(x_, sizeof x_);
  if (a_ != nullptr) Sha1Free(a_);
  if (b_ != nullptr) Sha1Free(b_);
}

int KTLCrypto_DH::publicValue(uint8_t* dst, int capacity) {
  if (dst == nullptr) return kKtlDhValueBytes;
  if (capacity < kKtlDhValueBytes) return -1;
  uint32_t half[kWords];
  std::memcpy(half, kKtlDhPrime, sizeof half);
  BnShiftRight(half, kWords, 1);  // (p - 1) / 2
  uint8_t raw[kKtlDhValueBytes];
  haveX_ = false;
  // Draws are repeated until 0 < x < (p - 1) / 2, which keeps x uniform where a modulo would skew
  // it. A draw with its top bit set is always too large, so about two draws are needed on average.
  for (;;) {
    if (readRandom(raw, kKtlDhValueBytes) != kKtlDhValueBytes) {
      ktlWipe(raw, sizeof raw);
      ktlWipe(x_, sizeof x_);
      return -1;
    }
    bytesToWords(raw, x_);
    if (!BnIsZero(x_, kWords) && BnCompare(x_, half, kWords) < 0) break;
  }
  ktlWipe(raw, sizeof raw);
  uint32_t y[kWords];
  if (!BnPowerOfTwoMod(kKtlDhPrime, kWords, x_, kWords, y)) return -1;
  wordsToBytes(y, dst);
  haveX_ = true;
  return kKtlDhValueBytes;
}

bool KTLCrypto_DH::computeShared(const uint8_t* peer, int length) {
  if (!haveX_ || peer == nullptr || length < kKtlDhValueBytes) return false;
  uint32_t y[kWords];
  bytesToWords(peer, y);
  // Only 2..p-2 is a proper public value: 0, 1 and p-1 would pin the shared secret to
  // a value the attacker knows, and anything >= p is not a residue.
  uint32_t limit[kWords];
  std::memcpy(limit, kKtlDhPrime, sizeof limit);
  limit[0] -= 1;  // p - 1 (p is odd, no borrow)
  uint32_t two[kWords] = {2};
  if (BnCompare(y, two, kWords) < 0 || BnCompare(y, limit, kWords) >= 0) return false;

  uint32_t k[kWords];
  if (!BnModExpSecret(y, kKtlDhPrime, kWords, x_, kWords, k)) return false;
  // The private value is used up by a successful exponentiation, so another exchange needs a new
  // publicValue call. A rejected peer value returns earlier and leaves it usable.
  ktlWipe(x_, sizeof x_);
  haveX_ = false;
  uint8_t kb[kKtlDhValueBytes];
  wordsToBytes(k, kb);
  ktlWipe(k, sizeof k);
  if (a_ != nullptr) Sha1Free(a_);
  if (b_ != nullptr) Sha1Free(b_);
  a_ = Sha1New();
  b_ = Sha1New();
  // With either state missing, absorbTranscript and deriveKey both refuse to work.
  if (a_ == nullptr || b_ == nullptr) {
    ktlWipe(kb, sizeof kb);
    return false;
  }
  Sha1Update(a_, kb, kKtlDhValueBytes);
  Sha1Update(b_, kb, kKtlDhValueBytes);
  ktlWipe(kb, sizeof kb);
  return true;
}

bool KTLCrypto_DH::absorbTranscript(const uint8_t* received, int receivedLength,
                                    const uint8_t* own, int ownLength) {
  if (a_ == nullptr || b_ == nullptr) return false;
  Sha1Update(a_, received, receivedLength);
  Sha1Update(a_, own, ownLength);
  Sha1Update(b_, own, ownLength);
  Sha1Update(b_, received, receivedLength);
  return true;
}

bool KTLCrypto_DH::deriveKey(int direction, const char* label, uint8_t* dst, int length) {
  if (a_ == nullptr || b_ == nullptr || label == nullptr || dst == nullptr || length < 0 ||
      length > 20)
    return false;
  // Sending hashes our messages first and receiving hashes the peer's first, so one end's send key
  // equals the other's receive key. Finalising a clone keeps the stored state ready for further
  // labels.
  Sha1Context* c = Sha1Clone(direction == kKtlDirectionSend ? b_ : a_);
  if (c == nullptr) return false;
  Sha1Update(c, reinterpret_cast<const uint8_t*>(label), int(std::strlen(label)));
  uint8_t digest[20];
  Sha1Final(c, digest);
  Sha1Free(c);
  // The key is a prefix of the digest; the session cipher takes 16 of the 20 bytes.
  std::memcpy(dst, digest, size_t(length));
  ktlWipe(digest, sizeof digest);
  return true;
}
