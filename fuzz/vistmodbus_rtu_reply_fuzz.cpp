// vistpoller's Modbus RTU reply parser over bytes as they arrive: the first input byte
// picks the function (3, 4 or 20) and the reply buffer's size, the second the size of the
// pieces the bytes come in; the rest is the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vistpoller/vistmodbus/ModbusRtu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const size_t piece = 1 + data[1] % 64;
  const uint8_t* raw = data + 2;
  const int received = static_cast<int>(size - 2 > 300 ? 300 : size - 2);
  const int capacity = (pick & 0x80) ? 512 : 1 + (pick >> 2) % 64;
  std::vector<uint8_t> reply(static_cast<size_t>(capacity), 0);
  RtuReplyParser p;
  switch (pick % 3) {
    case 0: initRtuReplyParser3(&p, reply.data(), capacity, 1); break;
    case 1: initRtuReplyParser4(&p, reply.data(), capacity, 1); break;
    default: initRtuReplyParser20(&p, reply.data(), capacity, 1); break;
  }
  int ended = 0;
  for (int n = 0; n < received && !ended;) {
    n = static_cast<int>(n + piece > static_cast<size_t>(received) ? received : n + piece);
    ended = parseRtuReply(raw, n, &p);
    if (p.frameLength < 0 || p.frameLength > capacity || p.consumed > n) std::abort();
  }
  if (p.valid) {
    // An accepted frame: function, even byte count, the data, and a right CRC.
    if (!ended || p.frameLength < 4 || p.frameLength % 2 != 0 || reply[1] + 2 != p.frameLength) std::abort();
    if ((reply[0] & 0x7F) != p.function || (reply[0] & 0x80)) std::abort();
  }
  return 0;
}
