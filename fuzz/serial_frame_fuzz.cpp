// The meter daemon's raw serial reader, ReadBufferCycle, with its end-of-frame rule of
// 8-byte-block frames (protocol type 1), on a real pseudo-terminal. The first byte picks
// the protocol type (bit 0) and the length the driver asks for (the rest of the byte,
// times 2, plus 1), the rest is what the meter sends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "meterd/daemon/CRSConnector.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/test_pty.h"

namespace {

struct Line {
  Line() : root(fuzzing::temp_root("serial")) {  // the LED files go there
    if (pty.master < 0) std::abort();
    connector = std::make_unique<CRSConnector>(
        std::map<std::string, std::string>{{"name", pty.slave_path}, {"speed", "9600"}}, 100);
  }
  std::string root;
  PtyPair pty;
  std::unique_ptr<CRSConnector> connector;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Line* line = new Line();
  if (size < 1 || size > 600) return 0;
  line->connector->setProtoType(data[0] & 1);
  const unsigned short want = static_cast<unsigned short>((data[0] >> 1) * 2 + 1);
  if (size > 1 && write(line->pty.master, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  // Exactly the buffer the driver asks to fill.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[want]);
  const int got = line->connector->ReadBufferCycle(buf.get(), want, false, 1);
  if (got > static_cast<int>(want) || got == 0 || got < -1) std::abort();
  if (got > 0 && std::memcmp(buf.get(), data + 1, static_cast<size_t>(got)) != 0) std::abort();
  line->connector->Flushes();
  return 0;
}
