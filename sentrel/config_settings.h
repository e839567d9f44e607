// The host's settings of the configuration manager: the configuration paths whose local
// values survive when a tree from another storage replaces the local one (a fall-back at
// start, or a tree taken over from a USB drive or a TFTP server): the controller's own
// identity and its connections.
#pragma once

#include <json/value.h>

#include <vector>

namespace host {
namespace config_settings {

inline std::vector<std::vector<Json::Value>> NOT_UPDATABLE() {
  return {
      {Json::Value("info")},
      {Json::Value("server")},
      {Json::Value("tftp"), Json::Value("server")},
  };
}

}  // namespace config_settings
}  // namespace host
