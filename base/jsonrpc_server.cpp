/*
 * Answers JSON-RPC 2.0 calls that arrive as HTTP POST bodies on the loopback address. start()
 * builds the HTTP server, sets its limits and handlers, binds, then starts the workers and a
 * listening thread; stop() takes these down in the opposite direction. A request passes from the
 * POST handler to handle_body(), which parses it and splits a batch, to handle_one(), which checks
 * the envelope, and to call(), which runs the registered method and turns its exceptions into
 * error objects. Methods read their arguments through Params, whose getters throw InvalidParams.
 * The method table is filled before start() and not changed after it, so workers read it without a
 * lock, while mu_ guards the start and stop state.
 */
#include "base/jsonrpc_server.h"

#include "base/http_connections.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "base/small_thread.h"

#include <httplib.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cxxabi.h>
#include <deque>
#include <system_error>
#include <typeinfo>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a compiled library without ThreadSanitizer instrumentation: the
// atomic operations of its inlined standard library code are invisible to TSan, which then
// reports the string compares of its header maps on worker threads as races. Only reports
// raised by memory functions called from that library are dropped.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace host {
namespace {

constexpr char kHost[] = "127.0.0.1";
// Every JSON-RPC path is short; longer ones are refused before httplib's std::regex route
// matching, which recurses once per character and would overrun a small worker stack.
constexpr std::size_t kMaxPathBytes = 256;

// The demangler allocates its result with malloc, hence the free(), which accepts the null of a
// failed call too. The mangled name is the fallback: "St12out_of_range" becomes
// "std::out_of_range", and this text reaches clients in "data".
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  return name;
}

// A null `data` leaves the member out, but a null `id` is still written, as JSON-RPC wants for a
// request whose id could not be read.
Json::Value error_reply(int code, const std::string& message, const Json::Value& id,
                        const Json::Value& data = Json::Value()) {
  Json::Value reply(Json::objectValue);
  reply["jsonrpc"] = "2.0";
  reply["error"]["code"] = code;
  reply["error"]["message"] = message;
  if (!data.isNull()) reply["error"]["data"] = data;
  reply["id"] = id;
  return reply;
}

std::string to_text(const Json::Value& v) { return jsontext::write(v); }

// NaN, Infinity, -Infinity included: what Python clients send.
bool parse(const std::string& body, Json::Value* out) { return jsontext::read(body, out); }

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    std::size_t n;
    // Narrowing the second byte alone is enough to exclude the forbidden ranges of three- and
    // four-byte forms; later bytes may be anything from 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // E0 80 AF would be an overlong form of "/" (U+002F); code points that need three bytes
      // start at E0 A0 80 (U+0800).
      if (c == 0xE0) lo = 0xA0;
      // ED A0 80 would be U+D800, the first surrogate; ED 9F BF (U+D7FF) is the last code point
      // before them.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      // F0 90 80 80 is U+10000, the first code point that needs four bytes.
      if (c == 0xF0) lo = 0x90;
      // F4 8F BF BF is U+10FFFF, the last code point; F4 90 would go past it.
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached by a lone continuation byte (80 to BF), by C0 and C1, which could only begin
      // overlong forms, and by F5 to FF.
      return false;
    }
    // The lead byte and its n followers need n + 1 bytes. In "ab" E2 82 the lead E2 has n = 2 but
    // two bytes are left, so the text is refused before p[1] and p[2] are read.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

// Every text of a parsed request, member names included (depth bounded by the parser).
bool valid_utf8_tree(const Json::Value& v) {
  if (v.isString()) return valid_utf8(v.asString());
  if (v.isObject()) {
    // Member names are checked as well, since they can come back to the client, for example in the
    // "unexpected argument" message.
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!valid_utf8(it.name()) || !valid_utf8_tree(*it)) return false;
  } else if (v.isArray()) {
    for (const Json::Value& e : v)
      if (!valid_utf8_tree(e)) return false;
  }
  return true;
}

// Returns null for a member that is absent, as opposed to one that is present with the value null;
// that difference separates a notification from a call with a null id. jsoncpp's find() raises an
// error on lists and scalars, so callers check isObject() first.
const Json::Value* member(const Json::Value& object, const char* key) {
  return object.find(key, key + std::strlen(key));
}

bool valid_id(const Json::Value& id) {
  return id.isNull() || id.isString() || id.isNumeric();
}

}  // namespace

// ---- Params -------------------------------------------------------------------------

Params::Params(Json::Value params) : params_(std::move(params)) {}

// A list is looked up by position alone and a map by name alone; with no params nothing is found.
// The pointer leads into params_ and is valid as long as this Params is.
const Json::Value* Params::find(std::size_t index, const std::string& name) const {
  if (params_.isArray()) {
    // The bound is checked before the cast, so narrowing to jsoncpp's index type loses nothing.
    return index < params_.size() ? &params_[Json::ArrayIndex(index)] : nullptr;
  }
  if (params_.isObject()) return params_.find(name.data(), name.data() + name.size());
  return nullptr;
}

bool Params::has(std::size_t index, const std::string& name) const {
  return find(index, name) != nullptr;
}

// Too few arguments pass here; the getter that needs the missing one throws. With names {"a",
// "b"}, [1, 2, 3] fails as 3 > 2, and {"a": 1, "c": 2} fails on "c".
void Params::accept_only(std::initializer_list<const char*> names) const {
  if (params_.isArray() && params_.size() > names.size()) {
    throw InvalidParams("takes at most " + std::to_string(names.size()) + " arguments (" +
                        std::to_string(params_.size()) + " given)");
  }
  if (params_.isObject()) {
    for (const std::string& member : params_.getMemberNames()) {
      bool known = std::any_of(names.begin(), names.end(),
                               [&](const char* n) { return member == n; });
      if (!known) throw InvalidParams("unexpected argument '" + member + "'");
    }
  }
}

const Json::Value& Params::arg(std::size_t index, const std::string& name) const {
  const Json::Value* v = find(index, name);
  if (!v) throw InvalidParams("missing argument '" + name + "'");
  return *v;
}

// Returns a copy, because `def` may be a temporary of the caller. An argument given as null counts
// as given and is returned as null, not replaced by the default.
Json::Value Params::arg(std::size_t index, const std::string& name, const Json::Value& def) const {
  const Json::Value* v = find(index, name);
  return v ? *v : def;
}

namespace {
// Declared noreturn: past a failed type check no getter goes on to convert the value.
[[noreturn]] void wrong_type(const std::string& name, const char* kind) {
  throw InvalidParams("argument '" + name + "' must be " + kind);
}
}  // namespace

std::string Params::arg_string(std::size_t index, const std::string& name) const {
  const Json::Value& v = arg(index, name);
  if (!v.isString()) wrong_type(name, "a text");
  return v.asString();
}

// The default stands in for a missing argument only; one of the wrong type still throws. The other
// getters with a default work the same way.
std::string Params::arg_string(std::size_t index, const std::string& name,
                               const std::string& def) const {
  return has(index, name) ? arg_string(index, name) : def;
}

std::int64_t Params::arg_int(std::size_t index, const std::string& name) const {
  const Json::Value& v = arg(index, name);
  // jsoncpp's isInt64() also accepts a real without a fraction that fits the range, so 5.0 is read
  // as 5 while 2.5 is refused, as is an integer above the signed 64-bit maximum.
  if (v.isBool() || !v.isInt64()) wrong_type(name, "an integer");
  return v.asInt64();
}

std::int64_t Params::arg_int(std::size_t index, const std::string& name, std::int64_t def) const {
  return has(index, name) ? arg_int(index, name) : def;
}

double Params::arg_double(std::size_t index, const std::string& name) const {
  const Json::Value& v = arg(index, name);
  // Integers are accepted and converted, so 5 gives 5.0; beyond 2^53 the conversion may round.
  if (!v.isNumeric()) wrong_type(name, "a number");
  return v.asDouble();
}

bool Params::arg_bool(std::size_t index, const std::string& name) const {
  const Json::Value& v = arg(index, name);
  if (!v.isBool()) wrong_type(name, "true or false");
  return v.asBool();
}

bool Params::arg_bool(std::size_t index, const std::string& name, bool def) const {
  return has(index, name) ? arg_bool(index, name) : def;
}

// The reference points into this Params, which call() makes as a temporary for one method call. A
// method that keeps the list longer must copy it.
const Json::Value& Params::arg_array(std::size_t index, const std::string& name) const {
  const Json::Value& v = arg(index, name);
  if (!v.isArray()) wrong_type(name, "a list");
  return v;
}

const Json::Value& Params::arg_object(std::size_t index, const std::string& name) const {
  const Json::Value& v = arg(index, name);
  if (!v.isObject()) wrong_type(name, "a map");
  return v;
}

// ---- JsonRpcServer --------------------------------------------------------------------

struct JsonRpcServer::Impl {
  Impl(const ConnectionLimits& limits) : http(limits, kWorkerThreads, kThreadStackBytes) {}
  ParkingHttpServer http;
  // Null until start() has bound the port. The thread uses the other members, so it must be joined
  // before Impl is destroyed.
  std::unique_ptr<SmallThread> listener;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Set when the listening thread is through, whether after stop() or on a failure,
  // which lets start() tell a server that failed from one not yet running.
  bool listen_done = false;
};

JsonRpcServer::JsonRpcServer(int port, ErrorLog error_log, ConnectionLimits limits)
    : error_log_(std::move(error_log)), limits_(limits), port_(port) {
  if (port < 0 || port > 65535) throw std::invalid_argument("bad port " + std::to_string(port));
}

JsonRpcServer::~JsonRpcServer() { stop(); }

void JsonRpcServer::add_method(const std::string& name, Method method) {
  // Taken for the check and the insert together, so a method cannot slip in while start() is under
  // way.
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) throw std::logic_error("add_method('" + name + "') after start()");
  if (!method) throw std::logic_error("method '" + name + "' is empty");
  if (!methods_.emplace(name, std::move(method)).second)
    throw std::logic_error("method '" + name + "' registered twice");
}

int JsonRpcServer::port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

// Called from worker threads and the listening thread without a lock, so `error_log` may run
// several times at once and has to do its own locking.
void JsonRpcServer::report(const std::string& line) const {
  if (!error_log_) return;
  try {
    error_log_(line);
  } catch (...) {
    // A failing log sink must not take the server down.
  }
}

void JsonRpcServer::start() {
  // Held through the whole start, so a concurrent start(), stop() or port() waits and then sees
  // the finished state.
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) throw std::logic_error("JSON-RPC server started twice");
  auto impl = std::make_unique<Impl>(limits_);
  ParkingHttpServer& http = impl->http;
  http.set_payload_max_length(kMaxRequestBytes);
  // httplib's default adds SO_REUSEPORT, which would let a second server (of any process of
  // the same user) bind the same port and take a share of the calls.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    // SO_REUSEADDR lets a restarted server bind while connections of the previous one linger in
    // TIME_WAIT; on Linux it does not let two sockets listen on one port.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") {
      res.status = 405;
      res.set_header("Allow", "POST");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.size() > kMaxPathBytes) {
      res.status = 414;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The pattern matches any path that passed the length check. The handler keeps `this`, so the
  // workers must have ended before the server is destroyed; the destructor sees to that through
  // stop().
  http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      std::string reply = handle_body(req.body);
      // An empty reply means there were only notifications.
      if (reply.empty()) {
        res.status = 204;
      } else {
        res.status = 200;
        res.set_content(reply, "application/json");
      }
    } catch (const std::exception& e) {
      // Exceptions of methods are already turned into replies in call(); what arrives here comes
      // from the handling around them, such as a failed allocation while a reply is written.
      res.status = 500;
      report(std::string("JSON-RPC request failed: ") + e.what());
    } catch (...) {
      res.status = 500;
      report("JSON-RPC request failed");
    }
  });

  // Both ways of binding are reduced to one number: the bound port, or -1 for failure. The socket
  // options above must be set by now, as they are applied to the socket when it is bound.
  int bound = port_ == 0 ? http.bind_to_any_port(kHost) : (http.bind_to_port(kHost, port_) ? port_ : -1);
  if (bound <= 0) {
    throw std::runtime_error(std::string("cannot bind ") + kHost + ":" + std::to_string(port_) +
                             " for the JSON-RPC server");
  }

  http.start_connections();
  // Moving the unique_ptr into impl_ later does not move the Impl itself, so this pointer stays
  // valid for the thread.
  Impl* raw = impl.get();
  raw->listener = std::make_unique<SmallThread>([this, raw] {
    try {
      if (!raw->http.listen_after_bind()) report("JSON-RPC server stopped listening on an error");
    } catch (const std::exception& e) {
      report(std::string("JSON-RPC server failed: ") + e.what());
    } catch (...) {
      report("JSON-RPC server failed");
    }
    // Reached after an exception as well; otherwise start() would wait forever for a server that
    // failed before it was running.
    std::lock_guard<std::mutex> done(raw->mu);
    raw->listen_done = true;
    raw->cv.notify_all();
  }, kThreadStackBytes);
  // httplib's stop() only acts on a server that is already running: wait for that, so a
  // stop() right after start() cannot be lost.
  {
    std::unique_lock<std::mutex> wait(raw->mu);
    // httplib does not signal cv when it begins running, so this polls every millisecond; the
    // notification only shortens the wait when the thread ends early.
    while (!raw->listen_done && !raw->http.is_running())
      raw->cv.wait_for(wait, std::chrono::milliseconds(1));
    if (raw->listen_done) {
      wait.unlock();
      // Joined before the throw, which destroys the Impl and with it the mutex and the condition
      // variable that the thread uses.
      raw->listener->join();
      throw std::runtime_error("JSON-RPC server on port " + std::to_string(bound) + " failed to start");
    }
  }
  // State is published only once everything has worked. After a failed start() the port is still
  // the configured one and stop() has nothing to do.
  impl_ = std::move(impl);
  port_ = bound;
  started_ = true;
}

void JsonRpcServer::stop() {
  std::lock_guard<std::mutex> serial(stop_mu_);  // a second stop() returns only when all is down
  std::unique_ptr<Impl> impl;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // started_ stays true after a stop, so a stopped server cannot be started again.
    if (!started_ || stopped_) return;
    stopped_ = true;
    // Taken out so that mu_ is free during the waits below: a method in flight may call port(),
    // which needs mu_, and would otherwise block the stop that waits for it.
    impl = std::move(impl_);
  }
  // The order matters: stop() makes the listening thread return, the join ensures no further
  // socket is handed in, and only then are the connections closed. The Impl is destroyed on
  // return, when its threads have ended.
  impl->http.stop();
  impl->listener->join();
  impl->http.close_all();  // requests in flight finish first
}

std::string JsonRpcServer::handle_body(const std::string& body) const {
  Json::Value request;
  if (!parse(body, &request)) return to_text(error_reply(jsonrpc::kParseError, "Parse error", Json::Value()));
  // jsoncpp takes any bytes into a text, and its writer would then change them.
  if (!valid_utf8_tree(request))
    return to_text(error_reply(jsonrpc::kParseError, "Parse error: a text is not valid UTF-8", Json::Value()));
  const std::string too_large =
      "Reply too large: over " + std::to_string(kMaxReplyBytes) + " bytes";
  if (!request.isArray()) {
    Json::Value reply = handle_one(request);
    if (reply.isNull()) return std::string();
    // The size is known only after writing, so the method has already run when its result is
    // replaced by the error; the id is kept so the client can match it.
    std::string text = to_text(reply);
    if (text.size() > kMaxReplyBytes)
      text = to_text(error_reply(jsonrpc::kReplyTooLarge, too_large, reply["id"]));
    return text;
  }
  // An empty batch gets a single error object, not a list.
  if (request.empty())
    return to_text(error_reply(jsonrpc::kInvalidRequest, "Invalid Request", Json::Value()));
  if (request.size() > kMaxBatchCalls) {
    return to_text(error_reply(jsonrpc::kInvalidRequest,
                               "Invalid Request: a batch holds at most " +
                                   std::to_string(kMaxBatchCalls) + " calls",
                               Json::Value()));
  }
  std::string replies;
  bool full = false;
  for (const Json::Value& one : request) {
    std::string text;
    if (!full) {
      Json::Value reply = handle_one(one);
      // A notification has run by now but adds no entry to the batch reply.
      if (reply.isNull()) continue;
      text = to_text(reply);
      // The 2 covers the "[" or "," before this entry and the closing "]". With results of 1 MiB,
      // each entry is 1,048,612 bytes: three take 3,145,839 with their separators, and a fourth
      // would make 4,194,453, over the 4,194,304 allowed.
      if (replies.size() + text.size() + 2 > kMaxReplyBytes) {
        // Never reset, so even a later call with a tiny result is skipped and the calls that ran
        // are an unbroken run from the start of the batch.
        full = true;
        text = to_text(error_reply(jsonrpc::kReplyTooLarge, too_large + "; the result of this call is dropped",
                                   reply["id"]));
      }
    } else {
      // Not run: only a request with a valid id gets a reply saying so.
      const Json::Value* id = one.isObject() ? member(one, "id") : nullptr;
      if (!id || !valid_id(*id)) continue;
      text = to_text(error_reply(jsonrpc::kReplyTooLarge, too_large + "; this call was not run", *id));
    }
    replies += replies.empty() ? "[" : ",";
    replies += text;
  }
  // Without any entry the result is empty, which becomes HTTP 204, rather than "[]".
  return replies.empty() ? std::string() : replies + "]";
}

// One request object; a null result means no reply (a notification).
Json::Value JsonRpcServer::handle_one(const Json::Value& request) const {
  if (!request.isObject()) return error_reply(jsonrpc::kInvalidRequest, "Invalid Request", Json::Value());
  // The id is examined before the other members, so that the errors below can carry it.
  const Json::Value* id = member(request, "id");
  if (id && !valid_id(*id))
    return error_reply(jsonrpc::kInvalidRequest, "Invalid Request: bad id", Json::Value());
  Json::Value reply_id = id ? *id : Json::Value();
  const Json::Value* version = member(request, "jsonrpc");
  // A malformed envelope is answered even without an id, with a null one: {"method": "add"} is an
  // invalid request, not a notification.
  if (!version || !version->isString() || version->asString() != "2.0")
    return error_reply(jsonrpc::kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", reply_id);
  const Json::Value* method = member(request, "method");
  if (!method || !method->isString())
    return error_reply(jsonrpc::kInvalidRequest, "Invalid Request: no method", reply_id);
  const Json::Value* params = member(request, "params");
  if (params && !params->isArray() && !params->isObject())
    return error_reply(jsonrpc::kInvalidRequest, "Invalid Request: params must be a list or a map", reply_id);
  Json::Value reply = call(method->asString(), params ? *params : Json::Value(), reply_id);
  // The reply is dropped only after the call, so a notification runs its method and a failure in
  // it is still reported to the error log.
  return id ? reply : Json::Value();
}

Json::Value JsonRpcServer::call(const std::string& name, const Json::Value& params,
                                const Json::Value& id) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return error_reply(jsonrpc::kMethodNotFound, "Method not found: " + name, id);
  try {
    Json::Value reply(Json::objectValue);
    reply["jsonrpc"] = "2.0";
    // The Params temporary lives until the method has returned, so references from its getters
    // hold during the method but not after it.
    reply["result"] = it->second(Params(params));
    reply["id"] = id;
    return reply;
  } catch (const JsonRpcError& e) {
    // Must come before the std::exception handler, which would also match and lose the chosen code
    // and data. InvalidParams lands here too; such errors are replies, so they are not logged.
    return error_reply(e.code(), e.what(), id, e.data());
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic class gives the type actually thrown, such as
    // std::out_of_range, not std::exception.
    std::string type = type_name(typeid(e));
    report("JSON-RPC method " + name + " failed: " + type + ": " + e.what());
    Json::Value data(Json::objectValue);
    data["type"] = type;
    data["message"] = e.what();
    return error_reply(jsonrpc::kInternalError, type + ": " + e.what(), id, data);
  } catch (...) {
    report("JSON-RPC method " + name + " failed with an unknown exception");
    return error_reply(jsonrpc::kInternalError, "unknown exception", id);
  }
}

}  // namespace host
