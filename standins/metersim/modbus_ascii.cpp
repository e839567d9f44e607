/*
 * Turns message bytes into checked hex text and back. Encode appends the check that LrcOf
 * computes, and Decode recomputes it over what Unhex returns, so both ends must use the same rule.
 * FrameLength and AddressOf work on the raw characters and leave the checksum untested.
 */
#include "standins/metersim/modbus_ascii.h"

namespace metersim {
namespace ascii {

std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

int Digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading :: picks the global function; without it this one would call itself forever.
uint8_t Lrc(const uint8_t* p, size_t n) { return ::Lrc(p, n); }

uint8_t LrcOf(const Bytes& body, LrcRule rule) {
  if (rule == LrcRule::OverBytes) return Lrc(body.data(), body.size());
  // For the single byte 0x01 the text "01" sums to 0x30 + 0x31 = 0x61, giving 0x9F, where
  // OverBytes gives 0xFF.
  const std::string hex = Hex(body);
  return Lrc(reinterpret_cast<const uint8_t*>(hex.data()), hex.size());
}

bool Unhex(const Bytes& frame, Bytes* out) {
  if (frame.size() < 5 || frame[0] != ':') return false;
  size_t end = frame.size();
  while (end > 1 && (frame[end - 1] == '\n' || frame[end - 1] == '\r' || frame[end - 1] == 0)) --end;
  // An even digit count also keeps frame[i + 1] below `end` in the loop.
  if ((end - 1) % 2) return false;
  out->clear();
  for (size_t i = 1; i < end; i += 2) {
    const int hi = Digit(frame[i]), lo = Digit(frame[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out->size() >= 3;
}

bool Decode(const Bytes& frame, LrcRule rule, Bytes* out) {
  if (!Unhex(frame, out)) return false;
  const uint8_t lrc = out->back();
  out->pop_back();
  return LrcOf(*out, rule) == lrc;
}

void AsciiMake::SetAddress(Bytes& answer, int address) const {
  Bytes a;
  if (!Unhex(answer, &a)) return;
  a.pop_back();
  a[0] = static_cast<uint8_t>(address);
  answer = Encode(a, m_rule);
}

Bytes Encode(const Bytes& body, LrcRule rule) {
  const std::string text = ":" + Hex(body) + Hex({LrcOf(body, rule)}) + "\r\n";
  return Bytes(text.begin(), text.end());
}

int FrameLength(const uint8_t* buf, size_t len) {
  if (len == 0) return 0;
  if (buf[0] != ':') {
    // A negative result is the number of bytes to drop, so the ":" found becomes the next start.
    size_t i = 1;
    while (i < len && buf[i] != ':') ++i;
    return -static_cast<int>(i);
  }
  for (size_t i = 1; i < len; ++i) {
    if (buf[i] == ':') return -static_cast<int>(i);  // a broken frame: start again
    if (buf[i] == '\n') return static_cast<int>(i + 1);
    if (i > 600) return -static_cast<int>(i);
  }
  return 0;
}

int AddressOf(const Bytes& request) {
  if (request.size() < 3) return -1;
  const int hi = Digit(request[1]), lo = Digit(request[2]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

void BreakChecksum(Bytes& frame) {
  if (frame.size() >= 4) {
    uint8_t& c = frame[frame.size() - 3];
    // The new digit always differs and is still valid hex, so Unhex accepts the frame and only the
    // LRC comparison fails.
    c = c == '0' ? '1' : '0';
  }
}

}  // namespace ascii
}  // namespace metersim
