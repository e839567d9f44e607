// The Teleross-TM / Metrolog-TM and KM-5 heat-meter drivers against a meter whose every
// answer comes from the input (meter_fuzz.h): the links' answer checks (sizes, echo
// probe, XOR and sum, the KM-5 command byte) and the decoding of identity, configuration,
// current values, clock, archive states, searches, records, blocks and events. The first
// byte picks the make (bit 0: KM-5) and, for KM-5, "gvs" system types (bit 1). Answer flag
// bit 0 copies the request's address and command into the answer's first five bytes, bit 1
// closes it with the right XOR and sum bytes.
#include <cstddef>
#include <cstdint>

#include "meterd/drivers/ChcdKM5.h"
#include "meterd/drivers/ChcdTeross.h"
#include "common/xorsum_frame.h"
#include "fuzz/meter_fuzz.h"

namespace {

struct Teleross : ChcdTeross {
  Teleross() : ChcdTeross("teleross-tm") {}
};

fuzzing::Bytes shape(uint8_t flags, const fuzzing::Bytes& frame, fuzzing::Bytes a) {
  if ((flags & 1) && a.size() >= 5 && frame.size() >= 5) std::copy(frame.begin(), frame.begin() + 5, a.begin());
  if ((flags & 2) && a.size() >= 3) {
    const int n = static_cast<int>(a.size());
    a[n - 2] = xorsum::Xor(a.data(), n - 2);
    a[n - 1] = xorsum::Sum(a.data(), n - 2);
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::meter_root("xorsum_meter");
  if (size < 1) return 0;
  fuzzing::Answers answers(data + 1, size - 1, shape);
  if (data[0] & 1)
    fuzzing::poll_meter<meterd_km5::ChcdKM5>(answers, {{"serial", "5"}, {"systems", (data[0] & 2) ? "gvs;ot;" : ""}});
  else
    fuzzing::poll_meter<Teleross>(answers, {{"true_serial", "1"}});
  return 0;
}
