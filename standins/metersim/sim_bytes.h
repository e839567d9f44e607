// Writers of the numbers the simulated meters put into their answers, most significant
// byte first (Be) or least significant first (Le), at a given offset of an answer.
#pragma once

#include <cstring>

#include "standins/metersim/sim_make.h"

namespace metersim {

inline uint32_t FloatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
inline void Be16(Bytes& b, size_t at, uint16_t v) { b[at] = v >> 8, b[at + 1] = v & 0xFF; }
inline void Be32(Bytes& b, size_t at, uint32_t v) { Be16(b, at, v >> 16), Be16(b, at + 2, v & 0xFFFF); }
inline void BeF(Bytes& b, size_t at, float f) { Be32(b, at, FloatBits(f)); }
inline void Le16(Bytes& b, size_t at, uint16_t v) { b[at] = v & 0xFF, b[at + 1] = v >> 8; }
inline void Le32(Bytes& b, size_t at, uint32_t v) { Le16(b, at, v & 0xFFFF), Le16(b, at + 2, v >> 16); }
inline void LeF(Bytes& b, size_t at, float f) { Le32(b, at, FloatBits(f)); }

}  // namespace metersim
