/*
 * Gets libmodbus to build answers without a serial line: Reply passes the request to modbus_reply,
 * which writes its frame into a pipe, and reads that frame back from the other end. Beside it,
 * ModbusRequestLength finds a CRC-checked request in a buffer, and ModbusException frames an error
 * answer without the library.
 */
#include "standins/metersim/modbus_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "standins/metersim/sim_bytes.h"

namespace metersim {

ModbusServer::ModbusServer(int registers) : m_registers(registers) {
  // The context is never connected: its socket is the write end of a pipe, so that
  // modbus_reply's frame can be taken back from the read end and sent by the line loop.
  m_ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  m_map = modbus_mapping_new(0, 0, registers, registers);
  // Non-blocking, so a read from an empty pipe returns at once instead of hanging the caller.
  if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) == 0 && m_ctx) modbus_set_socket(m_ctx, m_pipe[1]);
}

ModbusServer::~ModbusServer() {
  if (m_ctx) modbus_free(m_ctx);
  if (m_map) modbus_mapping_free(m_map);
  // modbus_free leaves the socket open, so both pipe ends are closed here.
  for (int fd : m_pipe)
    if (fd >= 0) close(fd);
}

Bytes ModbusServer::Reply(const Bytes& request) {
  Bytes out;
  if (!m_ctx || !m_map || m_pipe[0] < 0) return out;
  if (modbus_reply(m_ctx, request.data(), static_cast<int>(request.size()), m_map) <= 0) return out;
  uint8_t buf[MODBUS_RTU_MAX_ADU_LENGTH];
  const ssize_t n = read(m_pipe[0], buf, sizeof buf);
  if (n > 0) out.assign(buf, buf + n);
  return out;
}

int ModbusRequestLength(const uint8_t* buf, size_t len, int (*vendor)(const uint8_t*, size_t)) {
  if (len < 2) return 0;
  int n;
  switch (buf[1]) {
    case 0x03: case 0x04: case 0x06: n = 8; break;
    case 0x10:
      if (len < 7) return 0;
      // Nine fixed bytes, CRC included, plus the data: writing two registers has buf[6] = 4 and
      // takes 13 bytes.
      n = 9 + buf[6];
      break;
    case 0x11: n = 4; break;
    default:
      n = vendor ? vendor(buf, len) : -1;
      if (n <= 0) return n;
  }
  // The CRC is checked only once the whole request has arrived; until then 0 asks for more.
  if (len < static_cast<size_t>(n)) return 0;
  const uint16_t crc = ModbusCrc16(buf, static_cast<size_t>(n - 2));
  if (buf[n - 2] != (crc & 0xFF) || buf[n - 1] != (crc >> 8)) return -1;  // noise: resynchronise
  return n;
}

std::string ModbusCommandName(const Bytes& request) {
  char name[32];
  switch (request[1]) {
    case 0x03: case 0x04: case 0x06: case 0x10:
      snprintf(name, sizeof name, "%02X.%04X", request[1], Word(request, 2));
      break;
    default:
      snprintf(name, sizeof name, "%02X", request[1]);
  }
  return name;
}

Bytes ModbusException(int address, const Bytes& request, uint8_t code) {
  Bytes out = {static_cast<uint8_t>(address), static_cast<uint8_t>(request[1] | 0x80), code};
  AppendModbusCrc(out);
  return out;
}

}  // namespace metersim
