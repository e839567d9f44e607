// The Modbus connector's readers of confirmations, on a real pseudo-terminal: the vendor
// function's (framed by its byte count, CRC, slave and function checked) and the checks of
// the standard functions' answers (slave, function, exception, byte count, registers).
// Bits 1..3 of the first byte choose the request: the vendor request {5, 0x41, 0x10, 0x20},
// a read of 2 holding or input registers, the slave id into 8 bytes, a write of one or two
// registers, a write-and-read. When the first byte is odd the harness puts the right CRC
// at the place the answer's function and byte count give, so the checks after the CRC
// are reached too; the rest of the input is the answer.
#include <modbus/modbus.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "meterd/daemon/CModBusConnectorItself.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/test_pty.h"

namespace {

struct Line {
  Line() : root(fuzzing::temp_root("modbus")) {  // the LED files go there
    if (pty.master < 0) std::abort();
    connector = std::make_unique<CModbusConnectorItself>(
        std::map<std::string, std::string>{{"name", pty.slave_path}, {"speed", "9600"}});
    connector->SetTimeOut(1);
  }
  // Reads whatever the connector sent, so the line never fills up.
  void drain() {
    unsigned char buf[512];
    struct pollfd p = {pty.master, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && read(pty.master, buf, sizeof buf) > 0) {
    }
  }
  std::string root;
  PtyPair pty;
  std::unique_ptr<CModbusConnectorItself> connector;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Line* line = new Line();
  if (size < 1 || size > 300) return 0;
  std::vector<unsigned char> answer(data + 1, data + size);
  if ((data[0] & 1) && answer.size() >= 3) {
    const bool echo = answer[1] == 0x06 || answer[1] == 0x10;
    const size_t total = (answer[1] & 0x80) ? 5 : echo ? 8 : 3 + size_t{answer[2]} + 2;
    if (total <= answer.size()) {
      const unsigned short crc = CModbusConnectorItself::Crc16(answer.data(), static_cast<int>(total - 2));
      answer[total - 2] = static_cast<unsigned char>(crc & 0xFF);
      answer[total - 1] = static_cast<unsigned char>(crc >> 8);
    }
  }
  if (!answer.empty() && write(line->pty.master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
    std::abort();
  // Buffers of exactly the size asked for, so that a write past them is caught.
  CModbusConnectorItself& c = *line->connector;
  std::unique_ptr<unsigned short[]> regs(new unsigned short[2]);
  unsigned short src[2] = {1, 2};
  switch ((data[0] >> 1) & 7) {
    case 1:
    case 2: {
      const int got = (data[0] & 2) ? c.ReadRegisters(5, 0x10, 2, regs.get(), false)
                                    : c.ReadInputRegisters(5, 0x10, 2, regs.get(), false);
      if (got != -1 && got != 2) std::abort();
      break;
    }
    case 3: {
      std::unique_ptr<unsigned char[]> id(new unsigned char[8]);
      if (c.ReportSlaveID(5, 8, id.get(), false) > 255) std::abort();
      break;
    }
    case 4:
      if (c.WriteRegister(5, 0x10, 7, false) > 1) std::abort();
      break;
    case 5: {
      const int got = c.WriteRegisters(5, 0x10, 2, src, false);
      if (got != -1 && got != 2) std::abort();
      break;
    }
    case 6: {
      const int got = c.WriteReadRegisters(5, 0x20, 2, src, 0x10, 2, regs.get(), false);
      if (got != -1 && got != 2) std::abort();
      break;
    }
    default: {
      // Exactly the buffer a driver gives: the largest RTU frame.
      std::unique_ptr<unsigned char[]> req(new unsigned char[MODBUS_RTU_MAX_ADU_LENGTH]);
      const unsigned char request[] = {5, 0x41, 0x10, 0x20};
      std::memcpy(req.get(), request, sizeof request);
      const int got = c.SendRawRequest(5, req.get(), sizeof request, false);
      if (got > MODBUS_RTU_MAX_ADU_LENGTH) std::abort();
      if (got > 0 && (req[0] != 5 || req[1] != 0x41)) std::abort();
    }
  }
  line->drain();
  line->connector->Flushes();
  return 0;
}
