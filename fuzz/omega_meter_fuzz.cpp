// The OMEGA-TR heat-meter driver against a meter whose every answer comes from the input
// (meter_fuzz.h): the Modbus ASCII link layer (frame search, hex decoding, both LRC rules,
// address and function, short answers) and the decoding of identity, configuration,
// current values, clock, archive pointer and pages. Answer flag bit 3 sends the bytes as
// they are (the text level); otherwise they go out framed as ":", upper-case hex, CR LF,
// with flag bit 0 copying the request's address and function into the first two bytes and
// bit 1 appending the right LRC (standard Modbus ASCII, over the bytes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "meterd/drivers/ChcdOmegatr.h"
#include "fuzz/meter_fuzz.h"

namespace {

int hex_byte(const fuzzing::Bytes& frame, size_t at) {
  if (frame.size() < at + 2) return -1;
  const char text[3] = {static_cast<char>(frame[at]), static_cast<char>(frame[at + 1]), 0};
  char* end = nullptr;
  const long v = std::strtol(text, &end, 16);
  return end == text + 2 ? static_cast<int>(v) : -1;
}

fuzzing::Bytes shape(uint8_t flags, const fuzzing::Bytes& frame, fuzzing::Bytes a) {
  if (flags & 8) return a;
  if ((flags & 1) && a.size() >= 2) {
    const int address = hex_byte(frame, 1), function = hex_byte(frame, 3);
    if (address >= 0) a[0] = static_cast<unsigned char>(address);
    if (function >= 0) a[1] = static_cast<unsigned char>(function);
  }
  if (flags & 2) {
    unsigned sum = 0;
    for (unsigned char b : a) sum += b;
    a.push_back(static_cast<unsigned char>(-sum));
  }
  fuzzing::Bytes wire{':'};
  for (unsigned char b : a) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    wire.insert(wire.end(), two, two + 2);
  }
  wire.insert(wire.end(), {'\r', '\n'});
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::meter_root("omega_meter");
  fuzzing::Answers answers(data, size, shape);
  fuzzing::poll_meter<Chcd_OMEGATR>(answers);
  return 0;
}
