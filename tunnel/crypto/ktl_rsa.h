// RSA host authentication with PKCS#1 v1.5 SHA-1 signatures (RFC 8017).
//
// Keys are read from DER: importPrivateKey takes a PKCS#1 RSAPrivateKey (what
// `openssl genrsa -traditional` writes, base64-decoded), importPublicKey a
// SubjectPublicKeyInfo. Lengths in DER are short form or 0x81/0x82; anything else, a
// negative INTEGER, or an item that does not fit fails the import, which leaves the
// object without a key. An even modulus or prime is refused at import.
// The signature travels as the RSA integer written as k bytes, least significant byte
// first (k = modulus bytes); padding and DigestInfo are standard, so reversing the bytes
// gives a signature `openssl pkeyutl -verify` accepts.
// Private operations use the CRT when the key has its five CRT values, whichever prime
// is larger, and the secret-exponent routines of bignum.h. A signature is blinded: the
// private power is taken of m*r^e for a fresh random r (random_source.h) and multiplied
// by r^-1 (found by Fermat in each prime, or as r^(e*d-2) without the CRT values), then
// checked with the public exponent before it is given out; a failing random source, or
// three blinding values that all fail the check, make signHash fail (-1). A private key
// therefore needs its public exponent. Key material is zeroed when replaced or destroyed.
// A modulus under 46 bytes cannot hold the encoding with its 8 padding bytes: such a key
// imports but neither signs (-1) nor verifies (false). A signature whose integer is not
// below the modulus is refused.
// Contract in ktl_crypto.h. Not thread-safe; main thread only (or before it starts).
#pragma once

#include <cstdint>
#include <vector>

#include "tunnel/crypto/ktl_crypto.h"
#include "tunnel/crypto/sha1.h"

class KTLCrypto_RSA : public KTLCryptoHostAuth {
 public:
  KTLCrypto_RSA();
  ~KTLCrypto_RSA() override;
  KTLCrypto_RSA(const KTLCrypto_RSA&) = delete;
  KTLCrypto_RSA& operator=(const KTLCrypto_RSA&) = delete;

  bool importPublicKey(const uint8_t* der, int length) override;
  bool importPrivateKey(const uint8_t* der, int length) override;
  void hashReset() override;
  void hashUpdate(const uint8_t* data, int length) override;
  int signHash(uint8_t* dst, int capacity) override;
  bool verifyHash(const uint8_t* signature, int length) override;

  // Bits of the modulus; 0 without a key.
  int modulusBits() const { return bits_; }

 private:
  void clearKey();
  bool hasCrt() const;
  // out = in^d mod n (n words each).
  bool privatePower(const uint32_t* in, uint32_t* out);
  // out = in^-1 mod n for an in coprime to n (a wrong result otherwise).
  bool inverse(const uint32_t* in, uint32_t* out);

  std::vector<uint32_t> n_, e_, d_, p_, q_, dp_, dq_, qinv_;
  int bits_ = 0;
  Sha1Context* sha_ = nullptr;
};
