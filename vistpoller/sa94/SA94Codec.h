// The SA-94 meter's number and date encodings, and the rule that fills a zero energy from
// the previous one. Pure functions without failure paths; any thread.
//
// The meter sends multi-byte integers most significant byte first, dates and times as
// packed BCD (one byte per two digits), and real values as its own 4-byte float:
//   b0: exponent E (IEEE single exponent E - 2; 0 for E < 2), b1 bit 7: sign,
//   b1 bits 6..0, b2, b3: fraction bits 22..0 (leading 1 implied).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sa94 {

// The meter float of b[0..3]; 81 00 00 00 is 1.0, 01 80 00 00 is -0.0.
float floatFromMeter(const uint8_t* b);
// (b >> 4) * 10 + (b & 0x0F), digits not checked (0xFF gives 165).
uint8_t bcdToByte(uint8_t b);
// The unsigned 16-bit big-endian value of b[0..1].
float floatFromBE16(const uint8_t* b);
// Copies the first `length` bytes of `source` that are not spaces to the front of
// `destination`, in order; writes nothing else (hand in a zeroed destination).
void stripSpaces(const uint8_t* source, uint8_t* destination, size_t length);
// A zero current value (-0.0 too) takes the previous one; any other becomes the previous.
void fillFromPrevious(double& current, double& previous);

// The same helpers under the names the driver's link and archive code uses.
inline float decodeMeterFloat(const uint8_t* b) { return floatFromMeter(b); }
inline uint8_t fromBcd(uint8_t b) { return bcdToByte(b); }
inline float decodeUInt16(const uint8_t* b) { return floatFromBE16(b); }
inline void carryPrevEnergy(double& value, double& previous) { fillFromPrevious(value, previous); }

}  // namespace sa94
