// The JSON-RPC client's handling of a reply, as the meter daemon receives its settings:
// the reply body in pieces through libcurl's write callback (joined, cut at the first
// NUL), taken from the client's list, and checked as the reply to request id 1. The
// first byte chooses how the body is cut into pieces.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meterd/daemon/CJSONRPCConnector.h"
#include "jsonrpc/jsonrpc_httpclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Json::Rpc::HttpClient* client = new Json::Rpc::HttpClient("http://127.0.0.1:9/");
  if (size < 1) return 0;
  const size_t pieces = 1 + data[0] % 4;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;

  client->BeginReply();
  size_t at = 0;
  for (size_t i = 0; i < pieces; ++i) {
    const size_t n = i + 1 == pieces ? length - at : (length - at) / 2;
    Json::Rpc::HttpClient::StaticRecv(const_cast<uint8_t*>(body + at), 1, static_cast<unsigned>(n), client);
    at += n;
  }
  client->EndReply(true);
  std::string text;
  if (client->Recv(text) < 0) std::abort();  // a whole transfer always leaves one entry
  const void* nul = std::memchr(body, 0, length);
  const size_t expected = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - body) : length;
  if (text.size() != expected || std::memcmp(text.data(), body, expected) != 0) std::abort();

  Json::Value reply;
  if (CJSONRPCConnector::ParseReply(text, Json::Value(1), &reply)) {
    if (!reply.isObject() || reply["id"] != Json::Value(1)) std::abort();
  }
  return 0;
}
