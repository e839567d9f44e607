/*
 * Builds a request, sends its text through HttpClient and narrows the reply down in steps:
 * received, parsed as an object, matched to the request, free of an error, holding a result. The
 * first step that fails throws, so later ones can rely on it.
 */
#include "jsonrpc/jsonrpc_proxy.h"

#include <memory>

#include "common/json_read.h"
#include "common/json_text.h"
#include "jsonrpc/jsonrpc_httpclient.h"

namespace Json {
namespace Rpc {

HttpProxy::HttpProxy(const std::string& url) : url_(url), client_(std::make_unique<HttpClient>(url)) {}

// Defined here because unique_ptr needs the complete HttpClient type to delete it, and the header
// only declares that class.
HttpProxy::~HttpProxy() = default;

Json::Value HttpProxy::call(const std::string& method, const Json::Value& params) {
  Json::Value request(Json::objectValue);
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  if (!params.isNull()) request["params"] = params;
  // A failed call uses up its id too, so a late reply to it cannot match the next call.
  const Json::Int64 id = next_id_++;
  request["id"] = id;
  const int rc = client_->Send(jsontext::write(request));
  if (rc != 0) throw CallError(method + ": no reply from " + url_ + " (transfer error " + std::to_string(rc) + ")");
  std::string text;
  if (client_->Recv(text) < 0) throw CallError(method + ": no reply from " + url_);

  Json::Value reply;
  if (!jsontext::read(text, &reply) || !reply.isObject())
    throw CallError(method + ": reply is not a JSON object");
  if (reply["jsonrpc"] != "2.0" || !reply["id"].isIntegral() || reply["id"].asInt64() != id)
    throw CallError(method + ": reply is not the JSON-RPC 2.0 reply to this request");
  const Json::Value& error = reply["error"];
  if (!error.isNull()) {
    // An error that is not an object, such as "text", gives code 0 and its own JSON text as the
    // message.
    const int code = error.isObject() && error["code"].isInt() ? error["code"].asInt() : 0;
    const std::string message = error.isObject() && error["message"].isString()
                                    ? error["message"].asString()
                                    : jsontext::write(error);
    throw Fault(code, message);
  }
  // Tested by presence, because a null result is valid.
  if (!reply.isMember("result")) throw CallError(method + ": reply holds neither result nor error");
  return reply["result"];
}

}  // namespace Rpc
}  // namespace Json
