// Helpers of the configuration manager's integration tests: running the peer programs
// (tar, md5sum, curl, in.tftpd).
#pragma once

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "sentrel/confstore_tree.h"

namespace confstore_it {

// Runs a program to its end; its exit status and everything it printed.
inline std::pair<int, std::string> run(std::vector<std::string> argv,
                                       std::map<std::string, std::string> env = {}) {
  testsupport::ChildProcess p(std::move(argv), std::move(env));
  int rc = p.wait(std::chrono::seconds(30));
  return {rc, p.output()};
}

// One JSON-RPC call with curl; the whole reply object.
inline Json::Value rpc(int port, const std::string& method, const Json::Value& params) {
  Json::Value req(Json::objectValue);
  req["jsonrpc"] = "2.0";
  req["id"] = 1;
  req["method"] = method;
  req["params"] = params;
  auto r = run({"/usr/bin/curl", "-s", "--max-time", "30", "-X", "POST", "-H", "Content-Type: application/json",
                "--data-binary", sentrel::tree_to_json(req), "http://127.0.0.1:" + std::to_string(port) + "/"});
  if (r.first != 0) throw std::runtime_error("curl failed: " + r.second);
  return sentrel::tree_from_json(r.second);
}

}  // namespace confstore_it
