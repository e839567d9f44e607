// LAPB frame search and de-stuffing on received bytes, frame after frame the way the ELTEKO
// link walks a read (parseFrame from the advanced position), and the stuffing round trip of
// the input as a body.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "meterd/drivers/lapb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 6000) return 0;
  const int length = static_cast<int>(size);
  LAPB::checkFrame(data, length);
  std::vector<unsigned char> body(size + 1);
  int position = 0, rc = 0;
  while (rc >= 0 && position < length) {
    bool sequence = false;
    const int before = position;
    rc = LAPB::parseFrame(body.data(), data + position, length - position, &sequence, &position);
    if (rc > length || position < before || position > length) __builtin_trap();
    if (rc >= 0 && position == before) __builtin_trap();  // a found frame always moves on
  }
  if (size <= 251) {
    LAPB lapb(0);
    std::vector<unsigned char> frame(static_cast<size_t>(LAPB::countFrameLen(static_cast<unsigned char>(size))));
    const int n = lapb.makeRequest(data, static_cast<unsigned char>(size), frame.data());
    if (n > static_cast<int>(frame.size())) __builtin_trap();
    bool sequence;
    int at = 0;
    std::vector<unsigned char> back(frame.size());
    if (LAPB::parseFrame(back.data(), frame.data(), n, &sequence, &at) != static_cast<int>(size) + 4) __builtin_trap();
  }
  return 0;
}
