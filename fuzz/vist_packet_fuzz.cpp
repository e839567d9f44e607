// A VIST binary packet through every decoder of the driver: current values (integrators of
// both software versions, moments), device specials, a virtual device's specification and
// configuration, the archive header and an archive record read with that header. Each reads
// the packet exactly as received (so a read past it shows) and as it lies in the engine's
// cleared 300-byte buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vistpoller/vist/VistArchiveDecode.h"
#include "vistpoller/vist/VistCurrentDecode.h"

namespace {

void decodeAll(const VistBytes& packet) {
  double slots[kVistValueSlots] = {};
  decodeCurrentValues(kVistIntegrators, packet, 101, slots);
  decodeCurrentValues(kVistIntegrators, packet, 102, slots);
  const VistCurrentValues m = decodeCurrentValues(kVistMoments, packet, 102, slots);
  if ((m.result & ~m.mask) != 0) std::abort();  // suppression only clears bits
  const VistSpecials s = decodeSpecials(packet);
  if (s.firmware.size() > 63 || s.model.size() > 127) std::abort();
  const VistVirtDevSpec spec = decodeVirtDevSpec(packet, packet.at(6) & 1);
  if (spec.name.size() > 40 || spec.formula.size() > 127) std::abort();
  decodeVirtDevConfig(packet);
  const VistArchiveHeader h = decodeArchiveHeader(packet);
  const VistArchiveRecord r = decodeArchiveRecord(packet, h);
  if (!r.checksumOk && !r.values.empty()) std::abort();
  if (r.checksumOk && (r.time[1] != 0 || r.time[2] != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 299) size = 299;
  decodeAll(VistBytes(data, size));
  uint8_t buffer[300];
  memset(buffer, 0, sizeof buffer);
  memcpy(buffer, data, size);
  decodeAll(VistBytes(buffer, sizeof buffer));
  return 0;
}
