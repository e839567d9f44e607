// The ESKO heat-meter drivers (MTR-06 and TM-3E) against a meter whose every answer comes
// from the input: the link layer (length, command letter, sum), the cursor over the
// answer and the decoding of identity, configuration, current values, clock and archive
// records. The first byte picks the make; then each answer is [flags][u16 length][bytes],
// given in turn to the frames the driver writes (none left: the meter is silent). Flag
// bit 0 makes byte 2 the right answer letter and bit 1 puts the right sum last, so the
// decoding behind those checks is reached too.
//
// A driver may fail only with the daemon's two link failures (CDisconnectException,
// CWrongPacketException); anything else escapes and counts as a crash.
#include <cstddef>
#include <cstdint>

#include "meterd/drivers/ChcdMTR06.h"
#include "meterd/drivers/ChcdTM3E.h"
#include "fuzz/meter_fuzz.h"

namespace {

// Flag bit 0 makes byte 2 the right answer letter, bit 1 puts the right sum last.
fuzzing::Bytes shape(uint8_t flags, const fuzzing::Bytes& frame, fuzzing::Bytes a) {
  if ((flags & 1) && a.size() >= 3 && frame.size() >= 3) a[2] = static_cast<unsigned char>(frame[2] | 0x80);
  if ((flags & 2) && !a.empty()) {
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < a.size(); ++i) sum += a[i];
    a.back() = static_cast<unsigned char>(sum);
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::meter_root("esko_meter");
  if (size < 1) return 0;
  fuzzing::Answers answers(data + 1, size - 1, shape);
  if (data[0] & 1)
    fuzzing::poll_meter<Chcd_TM3E>(answers);
  else
    fuzzing::poll_meter<Chcd_MTR06>(answers);
  return 0;
}
