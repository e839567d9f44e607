// Test helpers of the TEM makes: memory blocks written big-endian by hand, as the meters'
// tables give them, and the meter's check byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

typedef std::vector<unsigned char> TemBytes;

inline void PutBE32(TemBytes& b, size_t at, uint32_t v) {
  b.at(at) = static_cast<unsigned char>(v >> 24), b.at(at + 1) = static_cast<unsigned char>(v >> 16);
  b.at(at + 2) = static_cast<unsigned char>(v >> 8), b.at(at + 3) = static_cast<unsigned char>(v);
}
inline void PutBE16(TemBytes& b, size_t at, unsigned v) {
  b.at(at) = static_cast<unsigned char>(v >> 8), b.at(at + 1) = static_cast<unsigned char>(v);
}
inline void PutFloatBE(TemBytes& b, size_t at, float f) {
  uint32_t w;
  memcpy(&w, &f, 4);
  PutBE32(b, at, w);
}

// 0xFF minus the sum of the bytes, modulo 256.
inline unsigned char TemCheck(const TemBytes& b) {
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  return static_cast<unsigned char>(0xFF - (sum & 0xFF));
}
