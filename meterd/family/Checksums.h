// CRC-16/MODBUS, the frame check of the VKT-9 and VKT-7 link layers: reflected CRC-16,
// polynomial 0x8005 (0xA001 reflected), initial value 0xFFFF, no final XOR; sent low byte
// first. Its value for "123456789" is 0x4B37.
#pragma once

#include <cstdint>

inline uint16_t ModbusCrc16(const unsigned char* data, int len) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}
