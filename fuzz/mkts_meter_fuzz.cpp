// The MKTS driver polled through all its reads (set-up, current, integral and system values,
// timestamps, an hourly window with events and a daily one) against a meter whose every
// answer comes from the input (meter_fuzz.h's run of answers), through the real link and
// its reply checks. Answer flag bit 0 copies the request's address and function (with bit
// 7) into the answer, bit 1 makes byte 4 the answer's block count, bit 2 puts the right
// CRC-16/KERMIT at the end of the blocks byte 4 announces, so that the decoding behind the
// checks is reached too.
#include <cstddef>
#include <cstdint>

#include "fuzz/meter_fuzz.h"
#include "meterd/drivers/ChcdMKTS.h"
#include "common/checksums.h"
#include "meterd/testing/test_cycle_port.h"

namespace {

fuzzing::Bytes shape(uint8_t flags, const fuzzing::Bytes& frame, fuzzing::Bytes a) {
  if ((flags & 1) && a.size() >= 6 && frame.size() >= 6) {
    std::copy(frame.begin(), frame.begin() + 4, a.begin());
    a[5] = static_cast<unsigned char>(frame[5] | 0x80);
  }
  if ((flags & 2) && a.size() >= 5) a[4] = static_cast<unsigned char>(a.size() / 8);
  if ((flags & 4) && a.size() >= 5) {
    const size_t end = 8u * a[4];
    if (end >= 2 && end <= a.size()) {
      const uint16_t crc = Crc16Reflected(a.data(), end - 2, kKermitPolynomial, 0);
      a[end - 2] = static_cast<unsigned char>(crc & 0xFF);
      a[end - 1] = static_cast<unsigned char>(crc >> 8);
    }
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::meter_root("mkts_meter");
  fuzzing::Answers answers(data, size, shape);
  FakeLinkClock clock;
  CyclePort port([&](const fuzzing::Bytes& frame) {
    const fuzzing::Bytes a = answers.next(frame);
    return a.empty() ? std::vector<fuzzing::Bytes>() : std::vector<fuzzing::Bytes>{a};
  });
  CJSONRPCConnector rpc("m", 0);
  ChcdMKTS driver;
  driver.m_pJSONRPCConnector = &rpc;
  driver.save_init_params({{"serial", "5"}});
  driver.SaveConnector(&port);
  driver.Link()->SetClock(&clock);
  fuzzing::poll_steps(driver);
  return 0;
}
