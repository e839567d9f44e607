// Byte and text routines of the VIST meters: fields read in either byte order from a reply
// buffer that may be shorter than what a packet promises (bytes past its end read as 0,
// never past the buffer), the meter's time bytes, its Windows-1251 texts, and the map of
// its status word onto the common error-bit word.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A received reply: `size` bytes at `data`. Reads past the end give 0.
class VistBytes {
 public:
  VistBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t at(size_t i) const { return i < size_ ? data_[i] : 0; }
  // An unsigned field of `width` (1, 2, 4 or 8) bytes at `i`: big-endian when `bigEndian`.
  uint64_t field(size_t i, int width, bool bigEndian) const;
  int64_t signedField(size_t i, int width, bool bigEndian) const;
  // 8-bit sum of the bytes from `from` up to (not including) `to`; none when to <= from.
  uint8_t sum(size_t from, size_t to) const;
  // The NUL-ended text at `i` (at most `limit` bytes, and never past the buffer).
  std::string text(size_t i, size_t limit) const;
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// The local unix time of hour, minute, second and day, month, year - 2000; summer time as the
// system's conversion decides.
int64_t mktimeFromBytes(const uint8_t* timeBytes, const uint8_t* dateBytes);
// "%02d:%02d:%02d" of three bytes.
std::string timeBytesToString(const uint8_t* bytes);

// Windows-1251 Cyrillic letters (and Ё, ё) become UTF-8; other bytes are copied.
std::string cp1251ToUtf8(const std::string& text);
// At most `maxBytes` bytes of UTF-8 text, cut before a character that would not fit whole.
std::string cutUtf8(const std::string& text, size_t maxBytes);

// The meter's status word as the common error-bit word; bits 30 and 31 count only with
// `extended` (the archive's status).
uint32_t vistStatusToErrorBits(uint32_t status, bool extended);
