// Test support: JSON from text, and an in-memory configuration for the stores.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

#include "host/opcli/config_helper.h"

namespace alerttool::testing {

inline Json::Value json(const std::string& text) {
  Json::CharReaderBuilder rb;
  std::unique_ptr<Json::CharReader> r(rb.newCharReader());
  Json::Value v;
  std::string err;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &err))
    throw std::runtime_error("bad test JSON: " + err + " in " + text);
  return v;
}

inline std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// Installs an in-memory configuration for the test's lifetime.
class MemoryConfig {
 public:
  explicit MemoryConfig(const std::string& tree)
      : backend(std::make_shared<opcli::MemoryConfigBackend>(json(tree))) {
    opcli::set_config_backend(backend);
  }
  ~MemoryConfig() { opcli::set_config_backend(nullptr); }
  std::shared_ptr<opcli::MemoryConfigBackend> backend;
};

}  // namespace alerttool::testing
