// The Modbus connector's reader of the vendor function's confirmation (framed by its byte
// count, CRC, slave and function checked), on a real pseudo-terminal: the input is what
// the meter answers to the request {5, 0x41, 0x10, 0x20}. When the first byte is odd the
// harness puts the right CRC at the place the frame's byte count gives, so the checks
// after the CRC are reached too; the rest of the input is the answer.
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
    const size_t total = (answer[1] & 0x80) ? 5 : 3 + size_t{answer[2]} + 2;
    if (total <= answer.size()) {
      const unsigned short crc = CModbusConnectorItself::Crc16(answer.data(), static_cast<int>(total - 2));
      answer[total - 2] = static_cast<unsigned char>(crc & 0xFF);
      answer[total - 1] = static_cast<unsigned char>(crc >> 8);
    }
  }
  if (!answer.empty() && write(line->pty.master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
    std::abort();
  // Exactly the buffer a driver gives: the largest RTU frame.
  std::unique_ptr<unsigned char[]> req(new unsigned char[MODBUS_RTU_MAX_ADU_LENGTH]);
  const unsigned char request[] = {5, 0x41, 0x10, 0x20};
  std::memcpy(req.get(), request, sizeof request);
  const int got = line->connector->SendRawRequest(5, req.get(), sizeof request, false);
  if (got > MODBUS_RTU_MAX_ADU_LENGTH) std::abort();
  if (got > 0 && (req[0] != 5 || req[1] != 0x41)) std::abort();
  line->drain();
  line->connector->Flushes();
  return 0;
}
