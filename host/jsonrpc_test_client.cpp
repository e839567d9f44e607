#include "jsonrpc_test_client.h"

#include <httplib.h>

#include <memory>
#include <stdexcept>

namespace host::testing {

HttpReply post(int port, const std::string& body, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  auto res = client.Post(path.c_str(), body, "application/json");
  if (!res) return {};
  return {res->status, res->body};
}

Json::Value parse_json(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value out;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors))
    throw std::runtime_error("not JSON: " + text);
  return out;
}

Json::Value jsonrpc_call(int port, const std::string& method, const Json::Value& params) {
  Json::Value request(Json::objectValue);
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  if (!params.isNull()) request["params"] = params;
  request["id"] = 1;
  Json::StreamWriterBuilder writer;
  HttpReply reply = post(port, Json::writeString(writer, request));
  if (reply.status != 200) throw std::runtime_error("HTTP status " + std::to_string(reply.status));
  return parse_json(reply.body);
}

}  // namespace host::testing
