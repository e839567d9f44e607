/*
 * Appends, spoils and renews the CRC that ends a Modbus RTU frame, low byte first.
 */
#include "standins/metersim/sim_bytes.h"

namespace metersim {

void AppendModbusCrc(Bytes& frame) {
  const uint16_t crc = ModbusCrc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

void BreakModbusCrc(Bytes& answer) {
  // A nonzero mask is sure to change the byte.
  if (!answer.empty()) answer.back() ^= 0x5A;
}

void SetModbusAddress(Bytes& answer, int address) {
  // Too short for an address and a CRC, so left alone.
  if (answer.size() < 3) return;
  answer[0] = static_cast<uint8_t>(address);
  const size_t n = answer.size() - 2;
  const uint16_t crc = ModbusCrc16(answer.data(), n);
  answer[n] = static_cast<uint8_t>(crc & 0xFF), answer[n + 1] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace metersim
