// AES-128-GCM session cipher (NIST SP 800-38D) with a 96-bit IV and a 12-byte tag.
//
// IV = connection id (u32 LE) + sequence (u64 LE); the additional authenticated data is
// the same 12 bytes. The key comes from the key exchange with the label kKtlCipherKeyLabel,
// the same in both roles and both directions. GHASH uses an 8 KB table of multiples of
// the hash subkey (32 nibble positions x 16 values), so a block costs 32 lookups and XORs.
// One object per direction; the send object encrypts, the receive object decrypts.
// Contract in ktl_crypto.h. Not thread-safe; main thread only.
#pragma once

#include <cstdint>

#include "tunnel/crypto/aes.h"
#include "tunnel/crypto/ktl_crypto.h"

// The 11-character key-derivation label of the session cipher (fed without its NUL).
// Both ends of a tunnel must use this exact text.
extern const char kKtlCipherKeyLabel[];

class KTLCrypto_AESGCM : public KTLCrypto {
 public:
  KTLCrypto_AESGCM();
  ~KTLCrypto_AESGCM() override;
  KTLCrypto_AESGCM(const KTLCrypto_AESGCM&) = delete;
  KTLCrypto_AESGCM& operator=(const KTLCrypto_AESGCM&) = delete;

  int tagLength() override;
  bool setKey(KTLCryptoKEX* kex, int direction) override;
  void setIv(uint32_t connectionId, uint64_t sequence) override;
  int crypt(const uint8_t* src, int length, uint8_t* dst, int capacity) override;
  int writeTag(uint8_t* dst, int capacity) override;
  bool checkTag(const uint8_t* data, int length) override;

  // Keys the cipher from 16 raw key bytes (setKey's second half); used by setKey and by
  // tests and benchmarks that compare against a reference GCM. False for a null key.
  bool setRawKey(const uint8_t* key, int direction);

 private:
  void finish(uint8_t* tag);
  void ghashBlock(const uint8_t* block);
  void ghashWords(uint64_t hi, uint64_t lo);
  void nextKeystream();

  uint8_t counter_[16];
  uint64_t accHi_ = 0, accLo_ = 0;  // GHASH accumulator, bytes 0-7 and 8-15 big-endian
  uint8_t keystream_[16];
  uint8_t input_[16];
  uint32_t partial_ = 0;
  uint32_t total_ = 0;
  uint64_t table_[32][16][2];  // [nibble position][nibble value] -> v * H * x^(4j), as two big-endian halves
  AesKey* key_ = nullptr;
  uint32_t direction_ = 0;
  uint8_t j0_[16];
  bool open_ = false;  // a message was started by setIv and not finished yet
};
