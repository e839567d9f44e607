// vistpoller's "get_config" reply: the text checked as the answer to request id 1000 and
// turned into a driver's settings and a single-bus record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vistpoller/ConfigFetch.h"

namespace {
class Driver : public HCDBaseDriver {
 public:
  std::string getDriverType() override { return "FUZZ"; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value result;
  if (!readConfigReply(text, 1000, &result)) return 0;
  const MeterSettings settings = settingsFromResult(result);
  Driver driver;
  applySettings(settings, driver);
  BusConfig record;
  fillBusConfig("m", settings, record);
  // Every code stays inside its table, whatever the reply held.
  if (driver.tc_baud < 0 || driver.tc_baud > 7 || record.speed < 1 || record.speed > 7) std::abort();
  if (driver.tc_parity < 1 || driver.tc_parity > 2 || record.parity != driver.tc_parity) std::abort();
  if (driver.subsystem_count < 0 || driver.subsystem_count > 6 || record.subsystemCount != driver.subsystem_count)
    std::abort();
  return 0;
}
