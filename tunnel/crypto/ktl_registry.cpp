/*
 * Turns the table of supported algorithms into offer and selection blocks, and turns received
 * blocks back into objects. One side lists the table with writeOffer, the other scans that list in
 * negotiateAlgorithms and answers with one name per category, and the parse functions read the
 * answer through walkSelection. Received names are resolved by match to a table index, and the
 * table's full name, not the received bytes, then goes to the factory functions. A new algorithm
 * therefore needs both a table row and a branch in its factory. The table is constant, so calls
 * share no changing state.
 */
#include "tunnel/crypto/ktl_registry.h"

#include <cstring>

#include "tunnel/crypto/ktl_aesgcm.h"
#include "tunnel/crypto/ktl_rsa.h"

namespace {

// The category doubles as the position in a block: the loops below pass their counter straight to
// match, so categories must be numbered from 0 without gaps.
struct Algorithm {
  const char* name;
  int category;
};

// Preference order within each category; categories in block order.
const Algorithm kAlgorithms[] = {
    {"aes-gcm", kKtlCategoryCipher},
    {"rsa", kKtlCategoryHostAuth},
};
constexpr int kCategories = 2;

// The result is 0 to 65535 and never negative, so callers need only an upper bound check; the
// bytes 7, 0 give 7.
inline int readU16(const uint8_t* p) { return p[0] | p[1] << 8; }
inline void writeU16(uint8_t* p, int v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Index in kAlgorithms of the first supported name of `category` that begins with the
// `len` received bytes, or -1. An empty name matches nothing.
int match(int category, const uint8_t* name, int len) {
  // Comparing zero bytes would succeed against every name.
  if (len <= 0) return -1;
  for (size_t i = 0; i < sizeof kAlgorithms / sizeof kAlgorithms[0]; ++i) {
    const Algorithm& a = kAlgorithms[i];
    if (a.category != category) continue;
    // The length test comes first so that memcmp stays inside a.name: "aes" (3 of 7) matches
    // "aes-gcm", while an 11-byte name is rejected unread.
    if (size_t(len) <= std::strlen(a.name) && std::memcmp(a.name, name, size_t(len)) == 0) return int(i);
  }
  return -1;
}

std::unique_ptr<KTLCrypto> newCipher(const char* name) {
  if (std::strcmp(name, "aes-gcm") == 0) return std::make_unique<KTLCrypto_AESGCM>();
  return nullptr;
}

std::unique_ptr<KTLCryptoHostAuth> newHostAuth(const char* name) {
  if (std::strcmp(name, "rsa") == 0) return std::make_unique<KTLCrypto_RSA>();
  return nullptr;
}

// Walks the selection block up to and including entry `upto`; returns the algorithm index
// named by that entry (-1 when malformed or unsupported) and the end of the walk in *end.
// Entries before `upto` are checked too when `checkAll` is set.
int walkSelection(const uint8_t* block, int length, int upto, bool checkAll, int* end) {
  // On every failure *end is left untouched.
  if (block == nullptr || length < 0) return -1;
  int pos = 0;
  int found = -1;
  for (int c = 0; c <= upto; ++c) {
    // pos never passes length, since each entry is checked before it is stepped over; subtracting
    // instead of adding also rules out overflow.
    if (length - pos < 2) return -1;
    const int len = readU16(block + pos);
    pos += 2;
    if (len > length - pos) return -1;
    if (c == upto || checkAll) {
      found = match(c, block + pos, len);
      if (found < 0) return -1;
    }
    pos += len;
  }
  *end = pos;
  return found;
}

}  // namespace

int writeOffer(uint8_t* buffer, int capacity) {
  // Two passes: this one adds up the size, and the second writes the same entries, so both must
  // change together. Today it is (2+7+2) + (2+3+2) = 18.
  int size = 0;
  for (int c = 0; c < kCategories; ++c) {
    for (const Algorithm& a : kAlgorithms)
      if (a.category == c) size += 2 + int(std::strlen(a.name));
    size += 2;
  }
  if (buffer == nullptr) return size;
  if (capacity < size) return -1;
  int pos = 0;
  for (int c = 0; c < kCategories; ++c) {
    for (const Algorithm& a : kAlgorithms) {
      if (a.category != c) continue;
      const int len = int(std::strlen(a.name));
      writeU16(buffer + pos, len);
      std::memcpy(buffer + pos + 2, a.name, size_t(len));
      pos += 2 + len;
    }
    writeU16(buffer + pos, 0);
    pos += 2;
  }
  return size;
}

int negotiateAlgorithms(const uint8_t* offer, int* offerLength, uint8_t* buffer, int capacity) {
  if (offer == nullptr || offerLength == nullptr || *offerLength < 0) return -1;
  const int total = *offerLength;
  // These point into the offer itself, so the chosen names are copied out exactly as received,
  // including shortened ones.
  const uint8_t* chosen[kCategories] = {};
  int chosenLen[kCategories] = {};
  int pos = 0;
  for (int c = 0; c < kCategories; ++c) {
    // Covers the first length field of the category; the check at the end of the inner loop covers
    // the following ones.
    if (total - pos < 2) return -1;
    for (;;) {
      const int len = readU16(offer + pos);
      pos += 2;
      if (len == 0) break;
      if (len > total - pos) return -1;
      // Once a name is chosen the scan still continues, because the category's terminator must be
      // found and the bytes counted.
      if (chosen[c] == nullptr && match(c, offer + pos, len) >= 0) {
        chosen[c] = offer + pos;
        chosenLen[c] = len;
      }
      pos += len;
      if (total - pos < 2) return -1;
    }
    if (chosen[c] == nullptr) return -1;
  }
  int size = 0;
  for (int c = 0; c < kCategories; ++c) size += 2 + chosenLen[c];
  *offerLength = pos;
  // The consumed count is already stored here, even for a size query or a short buffer. Passing it
  // back in makes a second call parse the same bytes again.
  if (buffer == nullptr) return size;
  if (capacity < size) return -1;
  int out = 0;
  for (int c = 0; c < kCategories; ++c) {
    writeU16(buffer + out, chosenLen[c]);
    std::memcpy(buffer + out + 2, chosen[c], size_t(chosenLen[c]));
    out += 2 + chosenLen[c];
  }
  return size;
}

int parseSelection(const uint8_t* block, int length) {
  int end = 0;
  // Bytes after the last entry are ignored; the return value tells the caller where they start.
  if (walkSelection(block, length, kCategories - 1, true, &end) < 0) return -1;
  return end;
}

std::unique_ptr<KTLCrypto> parseSelectionCipher(const uint8_t* block, int length) {
  int end = 0;
  const int i = walkSelection(block, length, kKtlCategoryCipher, false, &end);
  return i < 0 ? nullptr : newCipher(kAlgorithms[i].name);
}

std::unique_ptr<KTLCryptoHostAuth> parseSelectionHostAuth(const uint8_t* block, int length) {
  int end = 0;
  // The cipher entry before this one is only bounds-checked, so an unsupported cipher does not
  // prevent a result.
  const int i = walkSelection(block, length, kKtlCategoryHostAuth, false, &end);
  return i < 0 ? nullptr : newHostAuth(kAlgorithms[i].name);
}

std::unique_ptr<KTLCryptoHostAuth> createHostAuth(const char* name) {
  if (name == nullptr) return nullptr;
  // Compares whole names, unlike match, so a shortened name is refused here.
  for (const Algorithm& a : kAlgorithms)
    if (a.category == kKtlCategoryHostAuth && std::strcmp(a.name, name) == 0) return newHostAuth(a.name);
  return nullptr;
}
