// The MKTS record decoders on raw record bytes: an hourly and a daily archive record (163
// bytes, shorter input filled with 0) and an event record (its first 15 bytes), with the
// quality rule of the channel statuses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>

#include "fuzz/meter_fuzz.h"
#include "meterd/drivers/ChcdMKTS.h"
#include "meterd/testing/test_cycle_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::meter_root("mkts_record");
  static ChcdMKTS* driver = [] {
    // The archive maps are set up by the first init, which needs an answer to its probe.
    static CyclePort port([](const fuzzing::Bytes&) { return std::vector<fuzzing::Bytes>(); });
    static FakeLinkClock clock;
    auto* d = new ChcdMKTS();
    d->SaveConnector(&port);
    d->Link()->SetClock(&clock);
    try {
      d->init();
    } catch (const CDisconnectException&) {
    }
    return d;
  }();
  unsigned char record[163] = {};
  memcpy(record, data, size < sizeof record ? size : sizeof record);
  std::list<OneParameterFromHCD> out;
  driver->parseArchData(record, 1 + (size % 4), JPT_HOURLY_ARCH, &out);
  driver->parseArchData(record, 1, JPT_DAILY_ARCH, &out);
  ChcdMKTS::parseEventData(record, 2, &out);
  for (const auto& v : out)
    if (v.value.empty()) __builtin_trap();
  return 0;
}
