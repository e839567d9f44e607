// Json::Rpc::Proxy: calls methods of a JSON-RPC 2.0 server and hands back their results.
//
// call(method, params) sends one request with positional parameters and returns the
// reply's "result" (null included). It throws CallError when no usable reply comes (the
// server not answering, a reply that is not JSON, not JSON-RPC 2.0 or not for this
// request) and Fault when the server answers with an error object. Nothing is retried.
//
// HttpProxy speaks it over HTTP POST through HttpClient (with its connect and total
// time-outs). A proxy has no lock: one thread at a time.
#pragma once

#include <json/json.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace Json {
namespace Rpc {

class HttpClient;

class CallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's error object: its "code" and "message".
class Fault : public CallError {
 public:
  Fault(int code, const std::string& message)
      : CallError("JSON-RPC fault " + std::to_string(code) + ": " + message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Proxy {
 public:
  virtual ~Proxy() = default;
  // `params`: a JSON array of positional parameters (null sends none).
  virtual Json::Value call(const std::string& method, const Json::Value& params = Json::Value()) = 0;
};

class HttpProxy : public Proxy {
 public:
  // `url`: for example "http://127.0.0.1:4664/".
  explicit HttpProxy(const std::string& url);
  ~HttpProxy() override;
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  Json::Value call(const std::string& method, const Json::Value& params = Json::Value()) override;
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::unique_ptr<HttpClient> client_;
  Json::Int64 next_id_ = 1;
};

}  // namespace Rpc
}  // namespace Json
