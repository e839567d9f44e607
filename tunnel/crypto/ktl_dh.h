// Diffie-Hellman key exchange over the 1024-bit MODP group of RFC 2409 (Second Oakley
// Group, generator 2) with SHA-1 key derivation.
//
// Public values travel as 128 bytes, least significant byte first. A peer's value
// outside 2..p-2 is refused (it would force the shared secret into a tiny set). The
// private exponent is drawn from the random source until it lies in 1..(p-1)/2 - 1; a
// random-source failure makes publicValue fail (-1).
// Key derivation: direction send = SHA-1(K, own part, peer part, label), direction
// receive = SHA-1(K, peer part, own part, label), where K is the shared secret as 128
// bytes least significant first and the parts are what absorbTranscript was given; so
// one side's sending key is the other side's receiving key.
// Both exponentiations with the private exponent (2^x and y^x) take the same steps for
// every x (bignum.h).
// Contract in ktl_crypto.h. Not thread-safe; main thread only.
#pragma once

#include <cstdint>

#include "tunnel/crypto/ktl_crypto.h"
#include "tunnel/crypto/sha1.h"

// Bytes of a public value and of the shared secret.
constexpr int kKtlDhValueBytes = 128;

// The group prime, 32 words least significant first.
extern const uint32_t kKtlDhPrime[32];

class KTLCrypto_DH : public KTLCryptoKEX {
 public:
  KTLCrypto_DH() = default;
  ~KTLCrypto_DH() override;
  KTLCrypto_DH(const KTLCrypto_DH&) = delete;
  KTLCrypto_DH& operator=(const KTLCrypto_DH&) = delete;

  int publicValue(uint8_t* dst, int capacity) override;
  bool computeShared(const uint8_t* peer, int length) override;
  bool absorbTranscript(const uint8_t* received, int receivedLength, const uint8_t* own,
                        int ownLength) override;
  bool deriveKey(int direction, const char* label, uint8_t* dst, int length) override;

 private:
  uint32_t x_[32] = {};      // private exponent
  bool haveX_ = false;
  Sha1Context* a_ = nullptr;  // K, received, own: receive direction
  Sha1Context* b_ = nullptr;  // K, own, received: send direction
};
