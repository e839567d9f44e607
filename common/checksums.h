// The frame and record checks of the meters, shared by the drivers and by metersim.
//
//  - Crc16: CRC-16 computed high bit first, no reflection, no final XOR, with the
//    polynomial and the initial value as parameters: the VKT-9 archive-page check is
//    (0x1021, 0xFFFF) (CRC-16/CCITT-FALSE, 0x29B1 for "123456789"), the OMEGA-TR page
//    check (0x1021, 0x0000) (CRC-16/XMODEM, 0x31C3).
//  - Crc16Reflected: CRC-16 computed low bit first, no final XOR, with the reflected
//    polynomial and the initial value (or the CRC so far) as parameters: the MKTS frame
//    check is (kKermitPolynomial, 0) (CRC-16/KERMIT, 0x2189 for "123456789"), the LAPB
//    frame check of the ELTEKO meters (kArcPolynomial, 0) (CRC-16/ARC, 0xBB3D).
//  - ModbusCrc16: the Modbus RTU frame check (reflected 0x8005, that is 0xA001, start
//    0xFFFF, no final XOR; sent low byte first), 0x4B37 for "123456789".
//  - Lrc: the Modbus ASCII check, the two's complement of the 8-bit sum.
//  - Sum8: the 8-bit sum the ESKO makes append (the Teleross-TM and KM-5 frames close
//    with Xor8 and Sum8).
//
// Plain functions of their bytes: any thread, no failure.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t Crc16(const unsigned char* data, size_t len, uint16_t polynomial, uint16_t initial) {
  uint16_t crc = initial;
  for (size_t i = 0; i < len; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ polynomial) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

constexpr uint16_t kKermitPolynomial = 0x8408;  // 0x1021 reflected
constexpr uint16_t kArcPolynomial = 0xA001;     // 0x8005 reflected

inline uint16_t Crc16Reflected(const unsigned char* data, size_t len, uint16_t polynomial, uint16_t initial) {
  uint16_t crc = initial;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ polynomial) : crc >> 1;
  }
  return crc;
}

inline uint16_t ModbusCrc16(const unsigned char* data, size_t len) { return Crc16Reflected(data, len, kArcPolynomial, 0xFFFF); }

inline uint8_t Sum8(const unsigned char* data, size_t len) {
  unsigned sum = 0;
  for (size_t i = 0; i < len; ++i) sum += data[i];
  return static_cast<uint8_t>(sum);
}

inline uint8_t Xor8(const unsigned char* data, size_t len) {
  uint8_t x = 0;
  for (size_t i = 0; i < len; ++i) x ^= data[i];
  return x;
}

inline uint8_t Lrc(const unsigned char* data, size_t len) { return static_cast<uint8_t>(0x100 - Sum8(data, len)); }
