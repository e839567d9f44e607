/*
 * Draws 16 random bytes from one process-wide generator, stamps the version and variant bits, and
 * prints them as a UUID.
 */
#include "sensors/uuid4.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace sensors {

std::string new_uuid4() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  uint8_t b[16];
  {
    // Each draw changes the shared generator, so threads take turns; the formatting uses only
    // locals and needs no lock.
    std::lock_guard<std::mutex> g(mu);
    for (int i = 0; i < 16; i += 8) {
      uint64_t r = gen();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
  }
  // Only the high half changes: 0xab becomes 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace sensors
