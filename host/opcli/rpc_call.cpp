/*
 * Makes one blocking JSON-RPC request per function call and turns each failure it detects into an
 * RpcError.
 */
#include "host/opcli/rpc_call.h"

#include <json/json.h>

#include <memory>

#include "common/json_read.h"
#include "common/json_text.h"
#include "jsonrpc/jsonrpc_httpclient.h"

namespace opcli {

Json::Value rpc_call(int port, const std::string& method, const Json::Value& params) {
  Json::Value request(Json::objectValue);
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = method;
  request["params"] = params;
  jsontext::Options utf8;
  utf8.emit_utf8 = true;

  Json::Rpc::HttpClient client("127.0.0.1", static_cast<unsigned short>(port));
  if (client.Send(jsontext::write(request, utf8)) != 0)
    throw RpcError("no answer from 127.0.0.1:" + std::to_string(port) + " to " + method);
  std::string body;
  if (client.Recv(body) < 0) throw RpcError("empty answer to " + method);

  Json::Value reply;
  if (!jsontext::read(body, &reply) || !reply.isObject())
    throw RpcError("unreadable answer to " + method);
  // The member's presence decides, so an error of null fails the call as well.
  if (reply.isMember("error")) {
    const Json::Value& e = reply["error"];
    throw RpcError(method + " failed: " +
                   (e.isObject() && e["message"].isString() ? e["message"].asString()
                                                            : std::string("error")));
  }
  // Testing for the member lets a null result through as valid; a missing id reads as null and so
  // does not match 1.
  if (!reply.isMember("result") || reply["id"] != request["id"])
    throw RpcError("answer to " + method + " without its result");
  return reply["result"];
}

}  // namespace opcli
