#include "tunnel/crypto/ktl_aesgcm.h"

#include <cstring>

#include "tunnel/crypto/wipe.h"

const char kKtlCipherKeyLabel[] = "ktl aes key";
static_assert(sizeof kKtlCipherKeyLabel == 12, "the key label has 11 characters");

namespace {

constexpr int kTagLength = 12;

inline uint64_t load64be(const uint8_t* p) {
  return uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40 |
         uint64_t(p[3]) << 32 | uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 |
         uint64_t(p[6]) << 8 | uint64_t(p[7]);
}

inline void store64be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

}  // namespace

KTLCrypto_AESGCM::KTLCrypto_AESGCM() {
  std::memset(counter_, 0, sizeof counter_);
  std::memset(accumulator_, 0, sizeof accumulator_);
  std::memset(keystream_, 0, sizeof keystream_);
  std::memset(input_, 0, sizeof input_);
  std::memset(table_, 0, sizeof table_);
  std::memset(j0_, 0, sizeof j0_);
}

KTLCrypto_AESGCM::~KTLCrypto_AESGCM() {
  ktlWipe(counter_, sizeof counter_);
  ktlWipe(j0_, sizeof j0_);
  ktlWipe(keystream_, sizeof keystream_);
  ktlWipe(accumulator_, sizeof accumulator_);
  ktlWipe(table_, sizeof table_);
  AesFreeKey(key_);
}

int KTLCrypto_AESGCM::tagLength() { return kTagLength; }

bool KTLCrypto_AESGCM::setKey(KTLCryptoKEX* kex, int direction) {
  if (kex == nullptr) return false;
  uint8_t key[16];
  if (!kex->deriveKey(direction, kKtlCipherKeyLabel, key, sizeof key)) return false;
  const bool ok = setRawKey(key, direction);
  ktlWipe(key, sizeof key);
  return ok;
}

bool KTLCrypto_AESGCM::setRawKey(const uint8_t* key, int direction) {
  AesKey* k = AesCreateKey(key, 16);
  if (k == nullptr) return false;
  AesFreeKey(key_);
  key_ = k;
  direction_ = direction == kKtlDirectionSend ? 1 : 0;
  open_ = false;
  uint8_t h[16] = {};
  AesEncryptBlock(key_, h, h);
  // table_[j][v] = v * H * x^(4j): walk H through x^0..x^127, adding x^(4j+k) into the
  // entries whose nibble has bit (8 >> k) set (the nibble's top bit is the lowest power).
  uint64_t hi = load64be(h), lo = load64be(h + 8);
  ktlWipe(h, sizeof h);
  std::memset(table_, 0, sizeof table_);
  for (int j = 0; j < 32; ++j) {
    for (int bit = 8; bit > 0; bit >>= 1) {
      for (int v = bit; v < 16; ++v) {
        if (v & bit) {
          table_[j][v][0] ^= hi;
          table_[j][v][1] ^= lo;
        }
      }
      // Multiply by x: one bit right in GCM order, reducing by x^128 = x^7 + x^2 + x + 1.
      const uint64_t carry = lo & 1;
      lo = (lo >> 1) | (hi << 63);
      hi = (hi >> 1) ^ (carry ? 0xE100000000000000ull : 0);
    }
  }
  hi = lo = 0;
  return true;
}

void KTLCrypto_AESGCM::ghashBlock(const uint8_t* block) {
  uint8_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = accumulator_[i] ^ block[i];
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 16; ++i) {
    const uint64_t* a = table_[2 * i][x[i] >> 4];
    const uint64_t* b = table_[2 * i + 1][x[i] & 15];
    hi ^= a[0] ^ b[0];
    lo ^= a[1] ^ b[1];
  }
  store64be(accumulator_, hi);
  store64be(accumulator_ + 8, lo);
}

void KTLCrypto_AESGCM::setIv(uint32_t connectionId, uint64_t sequence) {
  for (int i = 0; i < 4; ++i) counter_[i] = uint8_t(connectionId >> (8 * i));
  for (int i = 0; i < 8; ++i) counter_[4 + i] = uint8_t(sequence >> (8 * i));
  // The additional data is the IV itself, zero-padded to one block.
  uint8_t aad[16] = {};
  std::memcpy(aad, counter_, 12);
  std::memset(accumulator_, 0, sizeof accumulator_);
  ghashBlock(aad);
  counter_[12] = counter_[13] = counter_[14] = 0;
  counter_[15] = 1;
  std::memcpy(j0_, counter_, sizeof j0_);
  partial_ = 0;
  total_ = 0;
  open_ = key_ != nullptr;
}

void KTLCrypto_AESGCM::nextKeystream() {
  for (int i = 15; i >= 12; --i)
    if (++counter_[i] != 0) break;
  AesEncryptBlock(key_, counter_, keystream_);
}

int KTLCrypto_AESGCM::crypt(const uint8_t* src, int length, uint8_t* dst, int capacity) {
  if (length < 0) return -1;
  if (dst == nullptr) return length;
  if (capacity < length || !open_ || (src == nullptr && length > 0)) return -1;
  // GHASH takes the ciphertext: the output when encrypting, the input when decrypting.
  const bool hashOutput = direction_ == 1;
  int done = 0;
  // Finish a partly used keystream block first.
  while (partial_ != 0 && done < length) {
    const uint8_t in = src[done];
    const uint8_t out = uint8_t(in ^ keystream_[partial_]);
    input_[partial_] = hashOutput ? out : in;
    dst[done] = out;
    ++done;
    if (++partial_ == 16) {
      ghashBlock(input_);
      partial_ = 0;
    }
  }
  // Whole blocks.
  while (length - done >= 16) {
    nextKeystream();
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) {
      const uint8_t in = src[done + i];
      const uint8_t out = uint8_t(in ^ keystream_[i]);
      block[i] = hashOutput ? out : in;
      dst[done + i] = out;
    }
    ghashBlock(block);
    done += 16;
  }
  // The tail starts a new keystream block.
  if (done < length) {
    nextKeystream();
    while (done < length) {
      const uint8_t in = src[done];
      const uint8_t out = uint8_t(in ^ keystream_[partial_]);
      input_[partial_++] = hashOutput ? out : in;
      dst[done++] = out;
    }
  }
  total_ += uint32_t(length);
  return length;
}

void KTLCrypto_AESGCM::finish(uint8_t* tag) {
  if (partial_ != 0) {
    std::memset(input_ + partial_, 0, 16 - partial_);
    ghashBlock(input_);
    partial_ = 0;
  }
  uint8_t lengths[16];
  store64be(lengths, 96);
  store64be(lengths + 8, uint64_t(total_) * 8);
  ghashBlock(lengths);
  AesEncryptBlock(key_, j0_, tag);
  for (int i = 0; i < 16; ++i) tag[i] ^= accumulator_[i];
  open_ = false;
}

int KTLCrypto_AESGCM::writeTag(uint8_t* dst, int capacity) {
  if (dst == nullptr) return kTagLength;
  if (capacity < kTagLength || !open_) return -1;
  uint8_t tag[16];
  finish(tag);
  std::memcpy(dst, tag, kTagLength);
  return kTagLength;
}

bool KTLCrypto_AESGCM::checkTag(const uint8_t* data, int length) {
  if (data == nullptr || length < kTagLength || !open_) return false;
  uint8_t tag[16];
  finish(tag);
  uint8_t diff = 0;  // constant time: no early exit on the first differing byte
  for (int i = 0; i < kTagLength; ++i) diff |= uint8_t(tag[i] ^ data[i]);
  ktlWipe(tag, sizeof tag);
  return diff == 0;
}
