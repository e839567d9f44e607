// The meter daemon's settings from the configuration service: the "get_config" reply text
// checked as the reply to request id 1 and turned into the port settings and the driver
// settings of the meter (and the folders of the heating systems it names, made under a
// temporary root).
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "meterd/daemon/CJSONRPCConnector.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kRoot = fuzzing::temp_root("meter_config");
  (void)kRoot;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value root;
  if (!CJSONRPCConnector::ParseReply(text, Json::Value(1), &root)) return 0;
  CJSONRPCConnector connector("m1", 0);
  const auto settings = connector.SettingsFromReply(root);
  if (settings.size() != 1 || settings.front().drivers.size() != 1) std::abort();
  // Every driver gets a polling period, from the reply or by make.
  if (settings.front().drivers.front().count("period_current") != 1) std::abort();
  return 0;
}
