// The limits of the loopback JSON-RPC servers' connection handling (see
// http_connections.h for how each is applied). Tests shorten the times.
#pragma once

#include <chrono>
#include <cstddef>

namespace host {

struct ConnectionLimits {
  // A whole request (request line, headers, body) must arrive within this time of its
  // first byte: a client that trickles bytes is cut off then.
  static constexpr std::chrono::milliseconds kRequestArrival{5000};
  // An open connection that sends no byte of a request is closed after this time.
  static constexpr std::chrono::milliseconds kKeepAliveIdle{5000};
  // A connection is closed after this many requests (the last reply says so).
  static constexpr std::size_t kKeepAliveRequests = 100;
  // At most this many connections are held open; a new one closes the one idle longest.
  static constexpr std::size_t kMaxConnections = 256;
  // A reply must be taken by the client within this time.
  static constexpr std::chrono::milliseconds kReplyWrite{5000};

  std::chrono::milliseconds request_arrival = kRequestArrival;
  std::chrono::milliseconds keep_alive_idle = kKeepAliveIdle;
  std::size_t keep_alive_requests = kKeepAliveRequests;
  std::size_t max_connections = kMaxConnections;
  std::chrono::milliseconds reply_write = kReplyWrite;
};

}  // namespace host
