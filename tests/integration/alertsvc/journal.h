// The action journal of a monitor run under a test root, one parsed line per action.
#pragma once

#include <json/value.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/testing/jsonrpc_test_client.h"

namespace alerttest {

inline std::vector<Json::Value> journal(const std::string& root) {
  std::ifstream in(root + "/tmp/actions.jsonl");
  std::vector<Json::Value> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(host::testing::parse_json(line));
  return out;
}

}  // namespace alerttest
