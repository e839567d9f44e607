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
  std::memset(keystream_, 0, sizeof keystream_);
  std::memset(input_, 0, sizeof input_);
  std::memset(table_, 0, sizeof table_);
  std::memset(j0_, 0, sizeof j0_);
}

KTLCrypto_AESGCM::~KTLCrypto_AESGCM() {
  ktlWipe(counter_, sizeof counter_);
  ktlWipe(j0_, sizeof j0_);
  ktlWipe(keystream_, sizeof keystream_);
  ktlWipe(&accHi_, sizeof accHi_);
  ktlWipe(&accLo_, sizeof accLo_);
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
  ghashWords(load64be(block), load64be(block + 8));
}

// accumulator = (accumulator ^ block) * H: one table entry per nibble, no reduction.
void KTLCrypto_AESGCM::ghashWords(uint64_t hi, uint64_t lo) {
  hi ^= accHi_;
  lo ^= accLo_;
  uint64_t zh = 0, zl = 0;
  // Nibble j of the block sits at bit 60 - 4j of its 64-bit half.
  for (int j = 0; j < 16; ++j) {
    const uint64_t* a = table_[j][(hi >> (60 - 4 * j)) & 15];
    const uint64_t* b = table_[16 + j][(lo >> (60 - 4 * j)) & 15];
    zh ^= a[0] ^ b[0];
    zl ^= a[1] ^ b[1];
  }
  accHi_ = zh;
  accLo_ = zl;
}

void KTLCrypto_AESGCM::setIv(uint32_t connectionId, uint64_t sequence) {
  for (int i = 0; i < 4; ++i) counter_[i] = uint8_t(connectionId >> (8 * i));
  for (int i = 0; i < 8; ++i) counter_[4 + i] = uint8_t(sequence >> (8 * i));
  // The additional data is the IV itself, zero-padded to one block.
  uint8_t aad[16] = {};
  std::memcpy(aad, counter_, 12);
  accHi_ = accLo_ = 0;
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
    const uint64_t inHi = load64be(src + done), inLo = load64be(src + done + 8);
    const uint64_t outHi = inHi ^ load64be(keystream_), outLo = inLo ^ load64be(keystream_ + 8);
    store64be(dst + done, outHi);
    store64be(dst + done + 8, outLo);
    if (hashOutput) ghashWords(outHi, outLo); else ghashWords(inHi, inLo);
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
  uint8_t acc[16];
  store64be(acc, accHi_);
  store64be(acc + 8, accLo_);
  for (int i = 0; i < 16; ++i) tag[i] ^= acc[i];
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
