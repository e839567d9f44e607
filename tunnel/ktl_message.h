// The KTL message format shared by both ends of a tunnel session.
//
// Every message starts with a 16-byte little-endian header: connection id (u32),
// sequence (u32), length (u16: payload + 8), type (u8), flags (u8, always 0), time (u32:
// ms since the sender's session start). Sealed messages keep the first 8 bytes in clear,
// encrypt the next `length` bytes and append a 12-byte tag. Over TCP each message is
// preceded by a 2-byte big-endian byte count. Integers here are fixed-width; helpers
// read and write little-endian without alignment assumptions.
#pragma once

#include <cstdint>

enum KtlMessageType : uint8_t {
  KTL_HELLO = 1,
  KTL_HELLO_REPLY = 2,
  KTL_AUTH_REQUEST = 3,
  KTL_AUTH_SIGNATURE = 4,
  KTL_AUTH_OK = 5,
  KTL_DISCONNECT = 6,
  KTL_KEEPALIVE = 10,
  KTL_DATA = 20,
};

enum KtlDisconnectReason : uint16_t {
  KTL_REASON_TIMEOUT = 1,
  KTL_REASON_KEY_EXCHANGE = 3,
  KTL_REASON_SHUTDOWN = 4,
  KTL_REASON_HOST_AUTH = 5,
  KTL_REASON_ALGORITHMS = 6,
  KTL_REASON_BAD_HELLO_REPLY = 7,
  KTL_REASON_REPLACED = 8,
  KTL_REASON_NONE = 0xFFFF,
};

constexpr int kKtlHeaderSize = 16;
constexpr int kKtlTagSize = 12;
constexpr int kKtlMaxMessage = 64500;   // largest datagram or stream frame read
constexpr uint32_t kKtlMaxData = 64000; // largest KTL_DATA data
constexpr int kKtlAuthRequestPayload = 2008;
constexpr uint16_t kKtlDefaultPort = 1717;

inline uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
