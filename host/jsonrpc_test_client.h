// Test support only: a small JSON-RPC client over loopback HTTP for the server's tests.
#pragma once

#include <json/json.h>

#include <string>

namespace host::testing {

struct HttpReply {
  int status = 0;  // 0 when no HTTP reply came (connection refused, reset)
  std::string body;
};

// POSTs `body` to 127.0.0.1:port at `path`.
HttpReply post(int port, const std::string& body, const std::string& path = "/");

// Sends one request with id 1 and returns the whole parsed reply object; throws
// std::runtime_error when no reply or no JSON comes back.
Json::Value jsonrpc_call(int port, const std::string& method, const Json::Value& params);

Json::Value parse_json(const std::string& text);

// POSTs `body` with the curl program (an HTTP client independent of the server's library)
// and returns what curl printed: the reply body followed by "\n<HTTP status>".
std::string curl_post(int port, const std::string& body);

}  // namespace host::testing
