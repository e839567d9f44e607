/*
 * Builds requests and takes replies apart inside one byte record, and keeps no state outside it. A
 * query goes through setCommand, makeControlSum and then copyFrame, because the frame must be
 * copied again once its check bytes exist. The answer goes through storeReply and checkReply. The
 * readers test only the stored length, so checkReply has to pass before their values mean
 * anything.
 */
#include "vistpoller/km5/Km5Record.h"

#include <cstring>

#include "common/xorsum_frame.h"

namespace km5 {

void clearRecord(CommandRecord& r) { std::memset(r.bytes, 0, sizeof r.bytes); }

void setCommand(CommandRecord& r, uint8_t command, const uint8_t* data, int dataLength) {
  r.bytes[4] = command;
  // Clears all nine bytes first, so a shorter request does not send data of the one before.
  std::memset(r.bytes + 5, 0, 9);
  if (data && dataLength > 0) std::memcpy(r.bytes + 5, data, static_cast<size_t>(dataLength > 9 ? 9 : dataLength));
}

void copyFrame(CommandRecord& r) { std::memcpy(r.bytes + kFrameAt, r.bytes, kFrameSize); }

void makeControlSum(CommandRecord& r) {
  copyFrame(r);
  r.bytes[14] = xorsum::Xor(r.frame(), 14);
  r.bytes[15] = xorsum::Sum(r.frame(), 14);
}

void storeReply(CommandRecord& r, const uint8_t* bytes, int length) {
  if (length < 0) length = 0;
  if (length > kReplyCapacity) length = kReplyCapacity;
  if (bytes && length > 0) std::memcpy(r.bytes + kReplyAt, bytes, static_cast<size_t>(length));
  // Readers rely on this length, since bytes of a longer earlier reply may still follow.
  r.bytes[kLengthAt] = static_cast<uint8_t>(length);
}

ReplyCheck checkReply(const CommandRecord& r) {
  const int n = r.replyLength();
  if (n < 3) return ReplyCheck::Short;
  const uint8_t* p = r.reply();
  if (p[n - 2] != xorsum::Xor(p, n - 2)) return ReplyCheck::Xor;
  if (p[n - 1] != xorsum::Sum(p, n - 2)) return ReplyCheck::Sum;
  // A 3- or 4-byte reply has no command echo; the zeroed area never holds a command 0
  // that was not received.
  if (n < kReplyHead || p[4] != r.command()) return ReplyCheck::Command;
  return ReplyCheck::Ok;
}

bool isErrorReply(const CommandRecord& r) {
  if (r.replyLength() < kReplyHead) return false;
  for (uint8_t code : kErrorCodes)
    if (r.reply()[4] == code) return true;
  return false;
}

int dataLength(const CommandRecord& r) {
  const int n = r.replyLength() - kReplyHead - 2;
  return n > 0 ? n : 0;
}

bool hasData(const CommandRecord& r, int first, int count) {
  // A 12-byte reply has 12 - 5 - 2 = 5 data bytes: a float at d1 fits, one at d2 does not.
  return first >= 0 && count >= 0 && first + count <= dataLength(r);
}

uint8_t dataByte(const CommandRecord& r, int n) { return hasData(r, n, 1) ? r.reply()[kReplyHead + n] : 0; }

bool dataFloat(const CommandRecord& r, int n, float* out) {
  if (!hasData(r, n, 4)) return false;
  *out = floatOfWord(readWord(r.reply() + kReplyHead + n));
  return true;
}

int dataU16(const CommandRecord& r, int n) {
  if (!hasData(r, n, 2)) return -1;
  const uint8_t* p = r.reply() + kReplyHead + n;
  return p[0] | p[1] << 8;
}

uint32_t readWord(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

float floatOfWord(uint32_t word) {
  float f;
  std::memcpy(&f, &word, sizeof f);
  return f;
}

int fromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// Only the last two digits are kept: 124 gives 0x24.
uint8_t toBcd(int v) { return static_cast<uint8_t>((v / 10 % 10) << 4 | (v % 10)); }

}  // namespace km5
