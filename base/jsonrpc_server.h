// JSON-RPC 2.0 over HTTP on the loopback address, the server of the configuration and
// sensor managers' operations.
//
// The owner (ConfigStore, SensorHub) creates the server with its port, registers its
// operations with add_method() and calls start() as the last step of its own construction,
// so no call can reach a half-built owner. The owner holds the server as its last member
// (destroyed first) or calls stop() first thing in its destructor, so no call runs into a
// half-destroyed owner either.
//
// The owner's side, in short:
//   ConfigStore::ConfigStore(...) : rpc_(syspaths::port("CONFSTORE", 4664)) {
//     ... every other construction step ...
//     rpc_.add_method("read_config", [this](const host::Params& p) { ... });
//     rpc_.start();  // last
//   }
//
// Protocol: POST on any path; the body is one request object or a batch array. Replies are
// {"jsonrpc":"2.0","result":...,"id":...} or an error object: -32700 parse error, -32600
// invalid request, -32601 method not found, -32602 invalid params (thrown by the Params
// helpers or as InvalidParams by a method), -32603 any other exception of a method, with
// the exception's type and text in "data". Notifications (no "id") get no reply; a request
// made of notifications only is answered with HTTP 204 and no body. Bodies over
// kMaxRequestBytes are refused with HTTP 413, heads over 16 KiB with 431, transfer codings
// other than chunked with 501, other HTTP methods with 405, paths over 256 bytes with 414;
// JSON nested deeper than jsontext::kMaxDepth levels, and a text (a value or a member
// name) that is not valid UTF-8, are parse errors, so no method sees either. A batch of
// more than kMaxBatchCalls is an invalid request and runs nothing. A reply is at most
// kMaxReplyBytes: a single call whose reply is larger gets a -32000 error in its place;
// in a batch, the call that would pass the limit and every call after it get such an
// error instead of a result (the calls after it are not run), so the client learns
// which calls ran.
//
// Binds 127.0.0.1 only, and alone: a port that another socket holds makes start() fail
// rather than share the port.
//
// Connections: idle connections and requests still arriving hold no worker thread; see
// http_connections.h and the limits of connection_limits.h.
//
// Threads: requests run on the server's worker threads (kWorkerThreads, small stacks), so
// methods may run concurrently with each other and with the owner's other threads. The
// server catches every exception of a method and of its own. stop() closes the listening
// socket, closes the connections that wait, lets requests in flight finish and joins
// every thread.
#pragma once

#include <json/json.h>

#include "base/connection_limits.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace host {

// A failure with a JSON-RPC error code, thrown by a method to choose the code itself.
class JsonRpcError : public std::runtime_error {
 public:
  JsonRpcError(int code, const std::string& message, Json::Value data = Json::Value())
      : std::runtime_error(message), code_(code), data_(std::move(data)) {}
  int code() const { return code_; }
  const Json::Value& data() const { return data_; }

 private:
  int code_;
  Json::Value data_;
};

namespace jsonrpc {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// A reply over JsonRpcServer::kMaxReplyBytes (from the range of server errors).
constexpr int kReplyTooLarge = -32000;
}  // namespace jsonrpc

class InvalidParams : public JsonRpcError {
 public:
  explicit InvalidParams(const std::string& message)
      : JsonRpcError(jsonrpc::kInvalidParams, message) {}
};

// The arguments of one call: by position (a "params" array), by name (a "params" object)
// or none. Each argument is addressed by both its position and its name, as a caller may
// use either; the getters throw InvalidParams for a missing or ill-typed argument.
class Params {
 public:
  explicit Params(Json::Value params);

  const Json::Value& raw() const { return params_; }
  bool has(std::size_t index, const std::string& name) const;

  // Throws InvalidParams when more arguments were given by position than `names` holds,
  // or an argument name is not one of `names` (a call with arguments the method lacks).
  void accept_only(std::initializer_list<const char*> names) const;

  const Json::Value& arg(std::size_t index, const std::string& name) const;
  Json::Value arg(std::size_t index, const std::string& name, const Json::Value& def) const;

  std::string arg_string(std::size_t index, const std::string& name) const;
  std::string arg_string(std::size_t index, const std::string& name, const std::string& def) const;
  std::int64_t arg_int(std::size_t index, const std::string& name) const;
  std::int64_t arg_int(std::size_t index, const std::string& name, std::int64_t def) const;
  double arg_double(std::size_t index, const std::string& name) const;
  bool arg_bool(std::size_t index, const std::string& name) const;
  bool arg_bool(std::size_t index, const std::string& name, bool def) const;
  const Json::Value& arg_array(std::size_t index, const std::string& name) const;
  const Json::Value& arg_object(std::size_t index, const std::string& name) const;

 private:
  const Json::Value* find(std::size_t index, const std::string& name) const;
  Json::Value params_;
};

class JsonRpcServer {
 public:
  using Method = std::function<Json::Value(const Params&)>;
  using ErrorLog = std::function<void(const std::string&)>;

  static constexpr std::size_t kMaxRequestBytes = 1 << 20;
  static constexpr std::size_t kMaxBatchCalls = 100;
  static constexpr std::size_t kMaxReplyBytes = 4 << 20;
  static constexpr std::size_t kWorkerThreads = 4;
  static constexpr std::size_t kThreadStackBytes = 512 * 1024;

  // `port` 0 picks a free port (see port()). `error_log`, when given, receives one line for
  // each method failure and each failure of the server itself; it runs on server threads.
  explicit JsonRpcServer(int port, ErrorLog error_log = nullptr, ConnectionLimits limits = {});
  ~JsonRpcServer();
  JsonRpcServer(const JsonRpcServer&) = delete;
  JsonRpcServer& operator=(const JsonRpcServer&) = delete;

  // Before start() only; throws std::logic_error afterwards or for a name given twice.
  void add_method(const std::string& name, Method method);

  // Binds 127.0.0.1 and starts serving. Throws std::runtime_error when the port cannot be
  // bound (for example when it is in use) and std::logic_error when called twice.
  void start();

  // Stops serving and joins the server's threads; requests in flight finish first.
  // Idempotent; not to be called from a method (it would wait for itself).
  void stop();

  // The bound port once start() has returned; the configured one before.
  int port() const;

  // The whole handling of one HTTP request body: the reply body out, empty for no reply
  // (HTTP 204). Called by the server's workers; also callable without HTTP (the fuzz
  // target does). Safe on any thread once start() has run.
  std::string handle_body(const std::string& body) const;

 private:
  struct Impl;
  Json::Value handle_one(const Json::Value& request) const;
  Json::Value call(const std::string& method, const Json::Value& params, const Json::Value& id) const;
  void report(const std::string& line) const;

  std::map<std::string, Method> methods_;  // fixed once start() ran: read without a lock
  ErrorLog error_log_;
  ConnectionLimits limits_;
  std::unique_ptr<Impl> impl_;
  std::mutex stop_mu_;
  mutable std::mutex mu_;  // guards state below
  int port_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace host
