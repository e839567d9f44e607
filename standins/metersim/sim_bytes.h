// The byte writers and checks of every simulated make: big- and little-endian numbers,
// singles and BCD, the word-swapped 32-bit layout of the TV7 registers; the checks
// themselves are the daemon's (common/checksums.h: CRC-16, Modbus CRC, LRC, 8-bit
// sum), with the Modbus RTU frame helpers on top.
//
// Pure functions on the caller's bytes; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "common/checksums.h"
#include "standins/metersim/sim_make.h"

namespace metersim {

inline uint32_t FloatBits(float f) {
  uint32_t w;
  memcpy(&w, &f, sizeof w);
  return w;
}
inline uint64_t DoubleBits(double d) {
  uint64_t w;
  memcpy(&w, &d, sizeof w);
  return w;
}

// Most significant byte first.
inline void PutBe16(uint8_t* p, unsigned v) { p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v); }
inline void PutBe32(uint8_t* p, uint32_t w) { PutBe16(p, w >> 16), PutBe16(p + 2, w & 0xFFFF); }
inline void PutBeFloat(uint8_t* p, float f) { PutBe32(p, FloatBits(f)); }

// Least significant byte first.
inline void PutLe16(uint8_t* p, unsigned v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
inline void PutLe32(uint8_t* p, uint32_t w) { PutLe16(p, w & 0xFFFF), PutLe16(p + 2, w >> 16); }
inline void PutLeFloat(uint8_t* p, float f) { PutLe32(p, FloatBits(f)); }
// Appends the `size` low bytes of `v`, least significant first.
inline void AppendLe(Bytes& b, uint32_t v, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

// The low 16-bit word first, each word most significant byte first.
inline void PutWordSwapped32(uint8_t* p, uint32_t w) { PutBe16(p, w & 0xFFFF), PutBe16(p + 2, w >> 16); }

// A frame of a short head and a body. Byte by byte: gcc 12 at -O2 takes an insert of the
// body after a head of a few bytes for an overflow (-Warray-bounds).
inline Bytes HeadAndBody(std::initializer_list<uint8_t> head, const Bytes& body) {
  Bytes out;
  out.reserve(head.size() + body.size() + 2);
  for (uint8_t b : head) out.push_back(b);
  for (uint8_t b : body) out.push_back(b);
  return out;
}

inline uint8_t Bcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }
inline int FromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }
// `bytes` bytes of packed BCD digits of `v`, most significant byte first.
inline void PutBcd(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = Bcd(static_cast<int>(v % 100));
    v /= 100;
  }
}

// Modbus RTU frames (the VKT makes).
// Appends the frame's CRC, low byte first.
void AppendModbusCrc(Bytes& frame);
// Spoils the CRC of an answer.
void BreakModbusCrc(Bytes& answer);
// Puts `address` into an answer and makes its CRC right again.
void SetModbusAddress(Bytes& answer, int address);

// The Make tail of the Modbus RTU makes.
class RtuMake : public Make {
 public:
  void BreakChecksum(Bytes& answer) const override { BreakModbusCrc(answer); }
  void SetAddress(Bytes& answer, int address) const override { SetModbusAddress(answer, address); }
};

}  // namespace metersim
