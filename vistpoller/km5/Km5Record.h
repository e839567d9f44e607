// The command record of the KM-5 link: the 105 bytes through which every KM-5 query sends
// its 16-byte request and receives its reply, with the check of a reply and the readers
// of reply data.
//
//   bytes 0..3    meter address (packed BCD, lowest digit pair first)
//   byte  4       command code
//   bytes 5..13   request data d0..d8
//   bytes 14, 15  XOR and sum (mod 256) of bytes 0..13
//   byte  16      received length of the last exchange, 0..72
//   bytes 17..32  the frame as sent (copy of bytes 0..15)
//   bytes 33..104 the reply: address echo (4), command echo, data, XOR, sum
//
// Reply data byte dN is reply byte 5 + N. Readers never go past the received data: a value
// whose bytes were not all received is reported missing. Pure functions, any thread.
#pragma once

#include <cstdint>

namespace km5 {

const int kRecordSize = 105;
const int kFrameSize = 16;
const int kReplyCapacity = 72;
const int kLengthAt = 16;
const int kFrameAt = 17;
const int kReplyAt = 33;
const int kReplyHead = 5;  // address echo and command echo before d0

// The four codes a meter answers with instead of the command echo when it refuses.
const uint8_t kErrorCodes[] = {0xEF, 0xF0, 0xF1, 0xFB};

struct CommandRecord {
  uint8_t bytes[kRecordSize];

  uint8_t command() const { return bytes[4]; }
  uint8_t* data() { return bytes + 5; }
  uint8_t* frame() { return bytes + kFrameAt; }
  const uint8_t* frame() const { return bytes + kFrameAt; }
  const uint8_t* reply() const { return bytes + kReplyAt; }
  int replyLength() const { return bytes[kLengthAt]; }
};

enum class ReplyCheck { Ok, Short, Xor, Sum, Command };

// Zeroes the whole record.
void clearRecord(CommandRecord& r);
// Sets the command and the request data (at most nine bytes; the rest 0).
void setCommand(CommandRecord& r, uint8_t command, const uint8_t* data = nullptr, int dataLength = 0);
// Copies bytes 0..15 to the frame field.
void copyFrame(CommandRecord& r);
// The two check bytes over bytes 0..13, into bytes 14 and 15 (the frame copy follows with
// copyFrame).
void makeControlSum(CommandRecord& r);
// Stores a received reply of `length` bytes (more than the capacity are cut) at the front
// of the reply area; the rest of the area keeps what it held.
void storeReply(CommandRecord& r, const uint8_t* bytes, int length);

// The reply check: at least 3 bytes, the XOR, then the sum, then the command echo.
ReplyCheck checkReply(const CommandRecord& r);
// Reply byte 4 is one of the error codes (with at least 5 bytes received).
bool isErrorReply(const CommandRecord& r);

// Reply data bytes received: the reply minus its head and its two check bytes (0 when
// shorter).
int dataLength(const CommandRecord& r);
// True when reply data bytes dFirst .. dFirst + count - 1 were all received.
bool hasData(const CommandRecord& r, int first, int count);
// Reply data byte dN (0 when not received).
uint8_t dataByte(const CommandRecord& r, int n);
// The four bytes dN..dN+3 as a little-endian single-precision number; false when they
// were not all received.
bool dataFloat(const CommandRecord& r, int n, float* out);
// dN..dN+1 as a little-endian 16-bit number; -1 when not received.
int dataU16(const CommandRecord& r, int n);

// The first four bytes as one 32-bit little-endian word.
uint32_t readWord(const uint8_t* bytes);
float floatOfWord(uint32_t word);
// Packed BCD both ways (a nibble above 9 reads as its value).
int fromBcd(uint8_t b);
uint8_t toBcd(int v);

}  // namespace km5
