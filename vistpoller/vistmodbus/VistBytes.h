// The number and text conversions of the VIST-Modbus replies: big-endian integers at a
// pointer into a reply, the decimal scaling of the meter's values, and the meter's
// Windows-1251 texts as UTF-8. Pure functions, any thread; callers keep reads inside
// their buffer.
#pragma once

#include <cstdint>
#include <string>

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline int16_t be16s(const uint8_t* p) { return static_cast<int16_t>(be16(p)); }
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline int32_t be32s(const uint8_t* p) { return static_cast<int32_t>(be32(p)); }
inline uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

// `value` divided by 10, `n` times in a row.
inline double scaleDown(double value, uint16_t n) {
  for (unsigned i = 0; i < n; ++i) value /= 10;
  return value;
}

// The Cyrillic letters of Windows-1251 (А..я, Ё, ё) as UTF-8; every other byte is copied.
// Reads up to the first zero byte or `length` bytes, whichever comes first.
std::string cp1251ToUtf8(const uint8_t* text, size_t length);
