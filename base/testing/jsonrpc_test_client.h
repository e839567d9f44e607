// Test support only: a small JSON-RPC client over loopback HTTP for the server's tests.
#pragma once

#include <json/json.h>

#include <string>
#include <sys/types.h>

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

// POSTs `body` with the curl program (an HTTP client independent of the server's library),
// as `content_type`, and returns what curl printed: the reply body followed by
// "\n<HTTP status>".
std::string curl_post(int port, const std::string& body,
                      const std::string& content_type = "application/json");

// One HTTP/1.1 connection to 127.0.0.1:port over a plain socket, for the cases a client
// library hides: several requests on one connection, requests sent a byte at a time,
// connections that never send anything. Not thread-safe; one per thread.
class RawConnection {
 public:
  // Connects at once; connected() tells whether that worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection is broken.
  bool send(const std::string& bytes);
  // Reads one reply (status line, headers, a body of Content-Length bytes) within
  // `timeout_ms`; status 0 when none came whole (closed, reset or time-out).
  HttpReply read_reply(int timeout_ms = 10000);
  // True when the server has closed the connection (reads end of stream without waiting)
  // or its last reply said "Connection: close".
  bool closed_by_peer();
  // A POST request of `body` to "/".
  static std::string request(const std::string& body, bool keep_alive = true);

 private:
  int fd_ = -1;
  bool closing_ = false;  // the last reply said "Connection: close"
  std::string buffer_;  // bytes read past the last reply
};

}  // namespace host::testing
