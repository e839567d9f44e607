// One JSON-RPC 2.0 call to a loopback service of the monitor (the configuration manager on
// CTL_PORT_CONFSTORE, the sensor manager on CTL_PORT_SENSORHUB), as the operator tools make
// them. Blocking, bounded by the HTTP client's time-outs; any thread.
#pragma once

#include <json/value.h>

#include <stdexcept>
#include <string>

namespace opcli {

// The service did not answer, answered no JSON-RPC reply, or answered an error (its
// message is in the text).
class RpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the call's "result".
Json::Value rpc_call(int port, const std::string& method, const Json::Value& params);

}  // namespace opcli
