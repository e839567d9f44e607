// The connection handling of the loopback JSON-RPC servers: an httplib server whose
// connections never hold a worker thread while they are idle or while a request is still
// arriving.
//
// httplib on its own gives each connection a worker from accept to close, so a few idle
// or slowly trickling clients stop every other caller. Here every open connection sits in
// one epoll set, armed for one readiness at a time (EPOLLONESHOT), and `workers` worker
// threads wait on that set. The worker that gets a connection's readiness reads what has
// come and gathers the request's bytes: the request line, the headers and the body (by
// Content-Length or chunked). It answers "Expect: 100-continue" itself, gives a request
// without a body length "Content-Length: 0" (it has none; httplib would read until the
// connection ends) and refuses, then closes, a request whose head passes 16 KiB (431),
// whose body passes the server's payload limit (413) or whose transfer coding is not
// chunked (501). A request that has arrived whole is served by that same worker: httplib
// parses and routes it from those bytes, and the reply goes out in one write. Then the
// worker arms the connection again for its next request and waits for the next
// readiness of any connection. So a worker is held only while bytes are there to read or
// a request runs, never by an idle or trickling client, and a request on a kept-alive
// connection is read, served and answered on one thread, with no hand-over between threads.
//
// Limits (connection_limits.h): a whole request must arrive within `request_arrival` of
// its first byte, an idle connection is closed after `keep_alive_idle`, a connection
// after `keep_alive_requests` requests or after a reply with an HTTP error status, and at
// most `max_connections` are held open (a new one then closes the one idle for longest;
// those being served count but are never closed for it). A reply must leave within
// `reply_write`.
//
// Threads: httplib's listening thread hands accepted sockets in; the workers (small
// stacks) and one keeper thread, which closes connections at their deadlines, are owned
// here. After httplib's stop() and the end of its listening thread, the owner calls
// close_all(), which closes every idle connection, lets requests in flight finish (their
// connections close then) and joins the threads.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>

#include "base/connection_limits.h"

namespace host {

class ParkingHttpServer : public httplib::Server {
 public:
  ParkingHttpServer(const ConnectionLimits& limits, std::size_t workers, std::size_t stack_bytes);
  ~ParkingHttpServer() override;

  // After bind: lets the kernel queue this many connections not yet accepted (httplib
  // listens with 5, and a burst of more new connections would wait a second for the
  // retried handshake); then starts the parking thread and the workers. Before
  // listen_after_bind().
  static constexpr int kListenBacklog = 128;
  void start_connections();
  // Once httplib's listening thread has ended: closes what is parked, finishes the
  // requests in flight and joins the threads. Idempotent.
  void close_all();

 private:
  // Called by httplib for each accepted socket, on its listening thread.
  bool process_and_close_socket(socket_t sock) override;

  struct Park;
  friend struct Park;
  std::unique_ptr<Park> park_;
};

}  // namespace host
