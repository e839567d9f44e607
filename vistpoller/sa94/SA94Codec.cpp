/*
 * Converts raw meter reply bytes to host values using only the memory passed in, so callers must
 * supply four bytes for a meter float and two for a 16-bit value.
 */
#include "vistpoller/sa94/SA94Codec.h"

#include <cstring>

namespace sa94 {

float floatFromMeter(const uint8_t* b) {
  // 0x81 gives 129 - 2 = 127, the IEEE bias, hence 2^0. Without the clamp, 0 or 1 would wrap and
  // spill into the sign bit.
  const uint32_t exponent = b[0] >= 2 ? static_cast<uint32_t>(b[0] - 2) : 0u;
  const uint32_t bits = (static_cast<uint32_t>(b[1] & 0x80) << 24) | (exponent << 23) |
                        (static_cast<uint32_t>(b[1] & 0x7F) << 16) | (static_cast<uint32_t>(b[2]) << 8) |
                        static_cast<uint32_t>(b[3]);
  float value;
  // Copying the bits avoids the undefined behaviour of a pointer cast between types.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint8_t bcdToByte(uint8_t b) { return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F)); }

float floatFromBE16(const uint8_t* b) {
  return static_cast<float>((static_cast<unsigned>(b[0]) << 8) | static_cast<unsigned>(b[1]));
}

void stripSpaces(const uint8_t* source, uint8_t* destination, size_t length) {
  size_t out = 0;
  // `out` never passes `i`, so both pointers may name the same buffer.
  for (size_t i = 0; i < length; ++i)
    if (source[i] != 0x20) destination[out++] = source[i];
}

void fillFromPrevious(double& current, double& previous) {
  // Zeros leave `previous` alone, so 1002, 0, 0 becomes 1002 three times.
  if (current == 0.0)
    current = previous;
  else
    previous = current;
}

}  // namespace sa94
