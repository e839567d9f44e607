// The VKT-9 and VKT-7 heat-meter drivers against a meter whose every answer comes from the
// input (meter_fuzz.h): the Modbus RTU link layers (head, counted rest, address, function,
// exception answers, CRC) and the decoding of identity, settings, current blocks, clock,
// archive descriptors and pages. The first byte picks the make (bit 0: VKT-7). Answer flag
// bit 0 copies the request's address and function into the answer, bit 2 makes byte 2
// the count of the bytes between it and the CRC, bit 1 puts the right CRC last.
#include <cstddef>
#include <cstdint>

#include "meterd/drivers/ChcdVKT7.h"
#include "meterd/drivers/ChcdVKT9.h"
#include "common/checksums.h"
#include "fuzz/meter_fuzz.h"

namespace {

// `head`: where the address sits in the request frame (VKT-7 frames start with FF FF).
fuzzing::Bytes shape(size_t head, uint8_t flags, const fuzzing::Bytes& frame, fuzzing::Bytes a) {
  if ((flags & 1) && a.size() >= 2 && frame.size() >= head + 2) {
    a[0] = frame[head];
    a[1] = frame[head + 1];
  }
  if ((flags & 4) && a.size() >= 5) a[2] = static_cast<unsigned char>(a.size() - 5);
  if ((flags & 2) && a.size() >= 2) {
    const uint16_t crc = ModbusCrc16(a.data(), static_cast<int>(a.size() - 2));
    a[a.size() - 2] = static_cast<unsigned char>(crc & 0xFF);
    a[a.size() - 1] = static_cast<unsigned char>(crc >> 8);
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::meter_root("vkt_meter");
  if (size < 1) return 0;
  const size_t head = (data[0] & 1) ? 2 : 0;
  fuzzing::Answers answers(data + 1, size - 1, [head](uint8_t flags, const fuzzing::Bytes& frame, fuzzing::Bytes a) {
    return shape(head, flags, frame, std::move(a));
  });
  if (data[0] & 1)
    fuzzing::poll_meter<Chcd_VKT7>(answers);
  else
    fuzzing::poll_meter<Chcd_VKT9>(answers);
  return 0;
}
