// The Modbus RTU frame check shared by metersim's VKT makes.
#include "standins/metersim/vkt_family.h"

namespace metersim {

uint16_t ModbusCrc(const uint8_t* data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    // Bits go least significant first, so the register shifts right and uses the reflected
    // polynomial 0xA001.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

void AppendModbusCrc(Bytes& frame) {
  const uint16_t crc = ModbusCrc(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

void BreakModbusCrc(Bytes& answer) {
  // XOR with a nonzero value always changes the byte, here the CRC's high one.
  if (!answer.empty()) answer.back() ^= 0x5A;
}

void SetModbusAddress(Bytes& answer, int address) {
  if (answer.size() < 3) return;
  answer[0] = static_cast<uint8_t>(address);
  const size_t n = answer.size() - 2;
  // Computed after the new address is in place, over everything except the two old CRC bytes.
  const uint16_t crc = ModbusCrc(answer.data(), n);
  answer[n] = static_cast<uint8_t>(crc & 0xFF), answer[n + 1] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace metersim
