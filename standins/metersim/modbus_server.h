// The standard Modbus RTU functions of metersim's Modbus makes, answered by libmodbus's
// own server side (modbus_reply on a register mapping), so that the frames of functions
// 3, 4, 6 and 16 are libmodbus's and not ours. A make fills the mapping before the reply
// and reads what a write left in it afterwards; its own functions (17 with chosen bytes,
// vendor functions) it frames itself with AppendModbusCrc.
#pragma once

#include <modbus/modbus.h>

#include "standins/metersim/sim_bytes.h"

namespace metersim {

class ModbusServer {
 public:
  // A mapping of `registers` holding and as many input registers, all 0.
  explicit ModbusServer(int registers);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  uint16_t* Holding() { return m_map->tab_registers; }
  uint16_t* Input() { return m_map->tab_input_registers; }
  int Registers() const { return m_registers; }
  // libmodbus's answer to `request` (a whole frame with CRC); empty when it gives none.
  Bytes Reply(const Bytes& request);

 private:
  modbus_t* m_ctx = nullptr;
  modbus_mapping_t* m_map = nullptr;
  int m_pipe[2] = {-1, -1};
  int m_registers;
};

// The length of the standard request (3, 4, 6, 16, 17) that starts `buf`, as Make's
// FrameLength gives it; `vendor` gives the length of other functions (0: more bytes,
// < 0: not a request). A request with a wrong CRC cannot start here (-1).
int ModbusRequestLength(const uint8_t* buf, size_t len, int (*vendor)(const uint8_t*, size_t));
// "03.0100" (function and first register) for 3, 4, 6 and 16; "11" and others by function.
std::string ModbusCommandName(const Bytes& request);
// An exception answer (function | 0x80, `code`) with CRC.
Bytes ModbusException(int address, const Bytes& request, uint8_t code);
// The 16-bit value of the request bytes at `i` (high byte first).
inline int Word(const Bytes& b, size_t i) { return b[i] << 8 | b[i + 1]; }

}  // namespace metersim
