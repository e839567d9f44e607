// Helpers of the drivers' pinned frames: answers and requests written out byte by byte as
// the meters' documentation gives them, so that a reading which a driver and metersim
// might share cannot pass. Checksums in pinned frames are literals too.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace pinned {

typedef std::vector<unsigned char> Bytes;

// "01 03 0A" -> {0x01, 0x03, 0x0A}; blanks are ignored.
inline Bytes Hex(const char* text) {
  Bytes b;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    b.push_back(static_cast<unsigned char>(strtol(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return b;
}

// The bytes of a text, as a meter sends an ASCII text.
inline Bytes Text(const char* text) { return Bytes(text, text + std::string(text).size()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline Bytes Zeros(size_t n) { return Bytes(n, 0); }

}  // namespace pinned
