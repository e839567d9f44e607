// The VIST-Modbus reply parsers of vistpoller, each on a reply data area as the driver
// hands it over (cleared, kReplyDataSize bytes): the first input byte picks the parser and
// the heat system, the next bytes set the archive flags, mask and dates the parsers rely
// on; the rest is the reply. Items, logs and archive lines go to a private root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "vistpoller/MeterTime.h"
#include "vistpoller/vistmodbus/HCD_VISTmodbus.h"
#include "vistpoller/vistmodbus/VistRegisterBlocks.h"

namespace {

HCD_VISTmodbus& driver() {
  static HCD_VISTmodbus* d = [] {
    setenv("TZ", "UTC", 1);
    fuzzing::temp_root("vistmodbus_parsers");
    return new HCD_VISTmodbus("f");
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  HCD_VISTmodbus& d = driver();
  const uint8_t pick = data[0];
  d.currentSubsystem = (pick >> 4) % 3;
  const uint8_t flags = data[1];
  d.archiveHasTime = flags & 1, d.archiveHasEnergy = flags & 2;
  for (int i = 0; i < 3; ++i) d.archiveHasVolume[i] = flags & (4 << i), d.archiveHasMass[i] = flags & (32 << i);
  uint32_t mask;
  memcpy(&mask, data + 2, 4);
  d.arch_header_data.mask = mask;
  d.archiveRecordLength = archiveRecordLengthOf(mask);
  tmFromBytes(data + 6, &d.requestDate);
  d.headerDate = d.requestDate;
  if (flags & 0x80) d.headerDate.tm_hour += 1;
  for (int s = 0; s < 3; ++s) d.last_request_date[s] = d.last_request_date_header[s] = 0;
  for (int i = 0; i < 4; ++i) d.pointsGP[i] = static_cast<uint16_t>(data[i] % 12);

  static uint8_t reply[kReplyDataSize];
  memset(reply, 0, sizeof reply);
  const size_t n = size - 12 > sizeof reply ? sizeof reply : size - 12;
  memcpy(reply, data + 12, n);
  // The archive parsers hand their lines to the download's walks.
  if (pick % 8 >= 6) d.beginWalk(pick % 8 == 6 ? "header" : "hourly", d.currentSubsystem + 1, 3600, 0);
  switch (pick % 8) {
    case 0: parseMainConfig(d, 0, reply, vistSpecBlocks[0]); break;
    case 1: parseSystemSpecs(d, 0, reply, vistSpecBlocks[1]); break;
    case 2: parseArchiveSpecs(d, 0, reply, vistSpecBlocks[2]); break;
    case 3: parseDateTime(d, 0, reply, vistDataBlocks[0]); break;
    case 4: parse16BitArray(d, 0, reply, vistDataBlocks[1 + (pick >> 3) % 2 * 4]); break;
    case 5: parse32BitArray(d, 0, reply, vistDataBlocks[3 + (pick >> 3) % 7]); break;
    case 6: parseArchiveHeader(d, 0, reply, vistArchiveHeaderBlock); break;
    default: parseArchiveRecord(d, 0, reply, vistArchiveRecordBlock); break;
  }
  d.endWalk();
  if (d.subsystemCount > 3) std::abort();
  d.currentValues.clear();
  d.currentIntValues.clear();
  return 0;
}
