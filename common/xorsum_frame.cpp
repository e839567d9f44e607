/*
 * Builds requests and checks answers with the same two helpers. Neither check byte enters the
 * other: both cover just the bytes before the pair.
 */
#include "common/xorsum_frame.h"

#include <cstring>

#include "common/checksums.h"

namespace xorsum {

// A negative length must stop here: cast to size_t it would become a huge count.
unsigned char Xor(const unsigned char* bytes, int len) { return len > 0 ? Xor8(bytes, static_cast<size_t>(len)) : 0; }

unsigned char Sum(const unsigned char* bytes, int len) { return len > 0 ? Sum8(bytes, static_cast<size_t>(len)) : 0; }

void BuildRequest(const unsigned char (&address)[4], unsigned char command, const unsigned char* data, int dataLen,
                  unsigned char (&frame)[kRequestSize]) {
  memset(frame, 0, sizeof frame);
  memcpy(frame, address, 4);
  frame[4] = command;
  if (dataLen > kRequestData) dataLen = kRequestData;
  if (data && dataLen > 0) memcpy(frame + 5, data, static_cast<size_t>(dataLen));
  frame[14] = Xor(frame, 14);
  frame[15] = Sum(frame, 14);
}

bool ChecksHold(const unsigned char* frame, int len) {
  // Three bytes leave one to cover. Example: 5, 3 must be followed by 6 (5 XOR 3) and 8.
  if (len < 3) return false;
  return frame[len - 2] == Xor(frame, len - 2) && frame[len - 1] == Sum(frame, len - 2);
}

}  // namespace xorsum
