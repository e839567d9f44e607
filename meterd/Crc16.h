// The reflected CRC-16 checks of the meter links, table-driven (entry i is the CRC of the
// single byte i; one step is crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)), initial value
// and polynomial as parameters, no final XOR:
//  - Kermit(): polynomial 0x1021 (0x8408 reflected), initial 0; "123456789" gives 0x2189.
//    The MKTS frame check.
//  - Arc(): polynomial 0x8005 (0xA001 reflected), initial 0; "123456789" gives 0xBB3D.
//    The LAPB frame check of the ELTEKO meters.
// Header-only so that metersim builds its frames with the same tables; the tables are
// built on first use (thread-safe static) and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc16 {

class Reflected {
 public:
  Reflected(uint16_t reflectedPoly, uint16_t init) : m_init(init) {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i);
      for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ reflectedPoly) : c >> 1;
      m_table[i] = c;
    }
  }
  // The CRC after `len` more bytes.
  uint16_t Add(uint16_t crc, const unsigned char* data, size_t len) const {
    for (size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>(m_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
    return crc;
  }
  uint16_t Of(const unsigned char* data, size_t len) const { return Add(m_init, data, len); }
  uint16_t Entry(int i) const { return m_table[i & 0xFF]; }

 private:
  uint16_t m_init;
  uint16_t m_table[256];
};

inline const Reflected& Kermit() {
  static const Reflected table(0x8408, 0);
  return table;
}
inline const Reflected& Arc() {
  static const Reflected table(0xA001, 0);
  return table;
}

}  // namespace crc16
