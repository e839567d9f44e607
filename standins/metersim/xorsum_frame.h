// The framing of the Teleross-TM / Metrolog-TM and KM-5 meters, as the simulator sees it:
// 16-byte requests (four address bytes, command, nine data bytes, XOR and sum of bytes
// 0 to 13) and answers closed by the XOR and the sum (modulo 256) of all bytes before.
// The address encodings are the makes' own (teleross-tm.cpp, km5.h); the checks are the
// daemon's (sim_bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_make.h"

namespace metersim {
namespace xorsum {

const size_t kRequestSize = 16;

inline uint8_t Xor(const uint8_t* p, size_t n) { return Xor8(p, n); }
inline uint8_t Sum(const uint8_t* p, size_t n) { return Sum8(p, n); }

// Appends the two check bytes over everything in `frame`.
inline void Close(Bytes& frame) {
  const uint8_t x = Xor(frame.data(), frame.size()), s = Sum(frame.data(), frame.size());
  frame.push_back(x);
  frame.push_back(s);
}

// Recomputes the two check bytes of a closed frame.
inline void Reclose(Bytes& frame) {
  if (frame.size() < 2) return;
  frame.resize(frame.size() - 2);
  Close(frame);
}

inline bool ChecksHold(const uint8_t* p, size_t n) {
  return n >= 3 && p[n - 2] == Xor(p, n - 2) && p[n - 1] == Sum(p, n - 2);
}

// The request framing of both makes: 16 bytes whose checks hold; anything else is
// dropped a byte at a time until a request lines up.
inline int RequestLength(const uint8_t* buf, size_t len) {
  if (len < kRequestSize) return 0;
  return ChecksHold(buf, kRequestSize) ? static_cast<int>(kRequestSize) : -1;
}

// Little-endian writers of answer fields.
inline void PutFloat(Bytes& b, size_t at, float f) { PutLeFloat(&b[at], f); }
inline void Put16(Bytes& b, size_t at, unsigned v) { PutLe16(&b[at], v); }

inline void BreakSum(Bytes& answer) {
  if (!answer.empty()) answer.back() ^= 0x5A;
}
inline void BreakXor(Bytes& answer) {
  if (answer.size() >= 2) answer[answer.size() - 2] ^= 0x5A;
}

}  // namespace xorsum
}  // namespace metersim
