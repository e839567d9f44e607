// Modbus ASCII framing of the simulated OMEGA-TR and TV7 meters.
//
// A frame is ":", two upper-case hex digits per byte (the LRC byte last), CR, LF. The two
// makes differ only in what the LRC sums: the OMEGA-TR sums the hex characters of the
// frame, the TV7 the bytes (the standard rule); `LrcRule` names which. The LRC is the
// two's complement of the sum's low byte.
//
// Used by the makes' Meter and Make classes on the line's thread; pure functions, no
// state. Decoding never throws: text that is not a frame gives false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "standins/metersim/sim_bytes.h"
#include "standins/metersim/sim_make.h"

namespace metersim {
namespace ascii {

enum class LrcRule { OverChars, OverBytes };

// Two upper-case hex digits per byte.
std::string Hex(const Bytes& b);
// The value of an upper-case hex digit, -1 for any other character.
int Digit(uint8_t c);
// Two's complement of the sum of `n` bytes.
uint8_t Lrc(const uint8_t* p, size_t n);
// The LRC of `body` under `rule`.
uint8_t LrcOf(const Bytes& body, LrcRule rule);

// The bytes of a frame's hex text, from after ":" to before CR LF (trailing CR, LF and
// NUL dropped), the LRC byte included and not checked. False when the text is no frame
// (no ":", an odd digit count, a character that is no hex digit, fewer than 3 bytes).
bool Unhex(const Bytes& frame, Bytes* out);
// Unhex, then the LRC checked under `rule` and removed; false when it does not match.
bool Decode(const Bytes& frame, LrcRule rule, Bytes* out);
// The frame of `body` with its LRC under `rule`.
Bytes Encode(const Bytes& body, LrcRule rule);

// Make::FrameLength for both makes: a frame runs from ":" to LF; bytes before a ":" and a
// frame broken by a second ":" or longer than 600 characters are dropped.
int FrameLength(const uint8_t* buf, size_t len);
// The address of a request: its first two hex digits; -1 when they are none.
int AddressOf(const Bytes& request);
// Moves the low digit of the LRC of an encoded frame to another digit.
void BreakChecksum(Bytes& frame);

// The Make tail both makes share: framing, address, checksum and address faults.
class AsciiMake : public Make {
 public:
  explicit AsciiMake(LrcRule rule) : m_rule(rule) {}
  int FrameLength(const uint8_t* buf, size_t len) const override { return ascii::FrameLength(buf, len); }
  int AddressOf(const Bytes& request) const override { return ascii::AddressOf(request); }
  void BreakChecksum(Bytes& answer) const override { ascii::BreakChecksum(answer); }
  // The answer under another address, its LRC made right again.
  void SetAddress(Bytes& answer, int address) const override;

 private:
  const LrcRule m_rule;
};

}  // namespace ascii
}  // namespace metersim
