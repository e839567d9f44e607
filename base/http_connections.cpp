#include "base/http_connections.h"

#include "base/small_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// httplib refuses a request line or a header block over 8 KiB each: past this much
// without the end of the headers the request goes to a worker, for httplib to refuse.
constexpr std::size_t kMaxHeadBytes = 16 * 1024 + 4;
constexpr std::size_t kRecvChunk = 16 * 1024;
// After a refusal the parking thread reads and drops what the client still sends, for at
// most this long, before it closes: closing with unread bytes would reset the connection,
// and the client could lose the refusal.
constexpr std::chrono::milliseconds kRefusalLinger{2000};

struct Conn {
  explicit Conn(int f) : fd(f) {}
  int fd;
  std::uint64_t key = 0;    // its key in the epoll set, never reused
  bool busy = false;        // a worker has it (guarded by the server's lock)
  std::string in;           // bytes received and not yet used by a request
  bool started = false;     // a byte of the next request has come
  bool draining = false;    // refused: what comes is dropped until the client closes
  Clock::time_point deadline;       // end of the idle time, or of the request's arrival
  Clock::time_point last_activity;
  std::size_t served = 0;
  // The two ends' addresses, asked of the kernel once: httplib wants them for each request.
  bool addresses_known = false;
  std::string peer_ip, local_ip;
  int peer_port = 0, local_port = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

void close_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

int ms_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms_until(deadline, Clock::now()));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

std::string trim(const std::string& s) {
  const char* ws = " \t";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

enum class Arrival {
  kPartial,      // more bytes to come
  kWhole,        // a whole request: for a worker
  kTooLarge,     // refused here: 413
  kHeadTooLong,  // refused here: 431
  kUnsupported,  // a transfer coding other than chunked, refused here: 501
};

bool iequals(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Where a chunked body that starts at `pos` ends (just past its last CRLF), 0 while it is
// incomplete; `*too_large` when its data pass `max_body`.
std::size_t chunked_end(const std::string& in, std::size_t pos, std::size_t max_body, bool* too_large) {
  std::size_t total = 0;
  for (;;) {
    const std::size_t line_end = in.find("\r\n", pos);
    if (line_end == std::string::npos) return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long size = std::strtoull(in.c_str() + pos, &end, 16);
    if (end == in.c_str() + pos || errno == ERANGE || size > max_body - total) {
      *too_large = true;  // an unreadable size is refused like an oversized one
      return 0;
    }
    if (size == 0) {  // the last chunk, then trailer lines up to an empty one
      if (in.compare(line_end + 2, 2, "\r\n") == 0) return line_end + 4;
      const std::size_t trailer_end = in.find("\r\n\r\n", line_end + 2);
      return trailer_end == std::string::npos ? 0 : trailer_end + 4;
    }
    total += static_cast<std::size_t>(size);
    pos = line_end + 2 + static_cast<std::size_t>(size) + 2;
    if (in.size() < pos) return 0;
  }
}

// Looks at the request at the start of `in` (bytes of a following one may come after it).
// Readies a whole request for httplib, changing its head in three cases: a request without a
// body length gets "Content-Length: 0" (it has no body; httplib would read until the
// connection ends), "Expect: 100-continue" is taken out and `*send_continue` set, for
// the parking thread to answer it (so the worker never waits for the body), and every
// "Content-Type" is taken out: every body is a JSON-RPC request whatever type the client
// gave it, and httplib would otherwise refuse a form-encoded body over 8 KiB ("curl -d")
// and take a multipart one apart.
Arrival inspect(std::string& in, std::size_t max_body, bool* send_continue) {
  std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return in.size() > kMaxHeadBytes ? Arrival::kHeadTooLong : Arrival::kPartial;
  if (head_end > kMaxHeadBytes) return Arrival::kHeadTooLong;
  bool has_length = false, chunked = false;
  std::size_t content_length = 0;
  std::vector<std::pair<std::size_t, std::size_t>> drop;  // header lines taken out
  bool expect = false;
  for (std::size_t pos = in.find("\r\n"); pos < head_end;) {
    const std::size_t next = in.find("\r\n", pos + 2);
    const std::string line = in.substr(pos + 2, next - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string name = trim(line.substr(0, colon));
      const std::string value = trim(line.substr(colon + 1));
      if (iequals(name, "Transfer-Encoding")) {
        if (!iequals(value, "chunked")) return Arrival::kUnsupported;
        chunked = true;
      } else if (iequals(name, "Content-Length")) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno == ERANGE || n > max_body) return Arrival::kTooLarge;
        has_length = true;
        content_length = static_cast<std::size_t>(n);
      } else if (iequals(name, "Expect") && iequals(value, "100-continue")) {
        drop.emplace_back(pos + 2, next + 2);
        expect = true;
      } else if (iequals(name, "Content-Type")) {
        drop.emplace_back(pos + 2, next + 2);
      }
    }
    pos = next;
  }
  for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
    in.erase(it->first, it->second - it->first);
    head_end -= it->second - it->first;
  }
  if (expect) *send_continue = true;
  if (!has_length && !chunked) {
    in.insert(head_end + 2, "Content-Length: 0\r\n");
    return Arrival::kWhole;
  }
  const std::size_t body = head_end + 4;
  if (chunked) {
    bool too_large = false;
    const std::size_t end = chunked_end(in, body, max_body, &too_large);
    if (too_large) return Arrival::kTooLarge;
    if (end) return Arrival::kWhole;
    // Chunk sizes and extensions are framing, not data: bounded too.
    return in.size() - body > 2 * max_body + kMaxHeadBytes ? Arrival::kTooLarge : Arrival::kPartial;
  }
  return in.size() >= body + content_length ? Arrival::kWhole : Arrival::kPartial;
}

// A refusal sent by the parking thread itself (the connection is closed after it).
const char* refusal(Arrival a) {
  switch (a) {
    case Arrival::kTooLarge: return "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Arrival::kHeadTooLong:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Arrival::kUnsupported: return "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    default: return nullptr;
  }
}

// Sends a short text without waiting; false when it did not all go.
bool send_now(int fd, const char* text) {
  const std::size_t len = std::strlen(text);
  return ::send(fd, text, len, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(len);
}

// httplib's view of a connection: reads come from the bytes the parking thread gathered
// (and, for a request handed over early, from the socket until the request's deadline);
// writes are gathered and sent in one piece, so no part of a reply waits for the client's
// delayed acknowledgement of another.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& conn, std::chrono::milliseconds write_time) : conn_(conn), write_time_(write_time) {}

  bool is_readable() const override {
    return pos_ < conn_.in.size() || wait_fd(conn_.fd, POLLIN, conn_.deadline);
  }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (!flush()) return -1;  // an interim "100 Continue" goes out before the body is read
    if (pos_ >= conn_.in.size()) {
      if (!wait_fd(conn_.fd, POLLIN, conn_.deadline)) return -1;
      char buf[4096];
      ssize_t n;
      do {
        n = ::recv(conn_.fd, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n == 0 ? 0 : -1;
      conn_.in.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t n = std::min(size, conn_.in.size() - pos_);
    std::memcpy(ptr, conn_.in.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (std::strncmp(ptr, "HTTP/1.", std::min<std::size_t>(size, 7)) == 0 && size > 12)
      status_ = std::atoi(ptr + 9);
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    learn_addresses();
    ip = conn_.peer_ip;
    port = conn_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    learn_addresses();
    ip = conn_.local_ip;
    port = conn_.local_port;
  }
  socket_t socket() const override { return conn_.fd; }

  // Sends what was written; false when the client does not take it in time.
  bool flush() {
    const Clock::time_point deadline = Clock::now() + write_time_;
    std::size_t done = 0;
    while (done < out_.size()) {
      ssize_t n = ::send(conn_.fd, out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_fd(conn_.fd, POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
    out_.clear();
    return true;
  }
  // Drops the bytes the request used, keeping those of a following one.
  void consume() {
    conn_.in.erase(0, pos_);
    pos_ = 0;
  }
  // The status of the last reply line written (0 before any).
  int status() const { return status_; }

 private:
  void learn_addresses() const {
    if (conn_.addresses_known) return;
    address(true, conn_.peer_ip, conn_.peer_port);
    address(false, conn_.local_ip, conn_.local_port);
    conn_.addresses_known = true;
  }
  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int rc = peer ? ::getpeername(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    char text[INET_ADDRSTRLEN] = "";
    if (rc == 0 && addr.sin_family == AF_INET) {
      ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
      port = ntohs(addr.sin_port);
    } else {
      port = 0;
    }
    ip = text;
  }

  Conn& conn_;
  std::chrono::milliseconds write_time_;
  std::size_t pos_ = 0;
  std::string out_;
  int status_ = 0;
};

// httplib hands each accepted socket to its task queue: here it is parked at once.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The epoll key of the stop signal; connections count from 1.
constexpr std::uint64_t kStopKey = 0;

}  // namespace

// Every open connection is in `conns` and, while no worker has it, armed once in the
// epoll set. The worker that takes its readiness reads, serves what has arrived whole and
// arms it again, all on its own thread: a request costs no hand-over between threads.
// Connections are found by a key that is never reused, so a readiness taken just before
// the connection was closed (time-out, room for a new one, stop) finds nothing.
struct ParkingHttpServer::Park {
  Park(ParkingHttpServer& s, const ConnectionLimits& l, std::size_t w, std::size_t stack)
      : server(s), limits(l), workers(w), stack_bytes(stack) {}

  ParkingHttpServer& server;
  const ConnectionLimits limits;
  const std::size_t workers;
  const std::size_t stack_bytes;

  int epoll_fd = -1;
  int stop_fd = -1;  // an eventfd in the epoll set, written once to stop the workers
  std::vector<std::unique_ptr<SmallThread>> threads;  // the workers
  std::unique_ptr<SmallThread> keeper;                // closes what outlives its time

  // Guards what follows, and every connection's `busy`; a connection's other fields
  // belong to the worker that has it busy, and to holders of `mu` while it is not.
  // epoll_ctl and close of a connection's socket happen under it too, so no call can
  // reach a socket number that a new connection took over.
  std::mutex mu;
  std::condition_variable keeper_cv;
  std::unordered_map<std::uint64_t, ConnPtr> conns;
  std::uint64_t next_key = kStopKey + 1;
  Clock::time_point keeper_wake = Clock::time_point::max();
  bool stopping = false;
  bool closed = false;  // close_all() has run

  // Under mu.
  void close_locked(const ConnPtr& c) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    close_socket(c->fd);
    conns.erase(c->key);
  }

  // Under mu: the keeper must look again by `deadline`.
  void watch_deadline_locked(Clock::time_point deadline) {
    if (deadline < keeper_wake) {
      keeper_wake = deadline;
      keeper_cv.notify_one();
    }
  }

  // Under mu: arms a connection for its next readiness; false when it could not be.
  bool arm_locked(Conn& c, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = c.key;
    return ::epoll_ctl(epoll_fd, op, c.fd, &ev) == 0;
  }

  // Makes room for one more, under mu: closes a refused one first, else the connection
  // idle longest (one that is sending a request only when none is idle). Connections a
  // worker has cannot be closed: they count, but are never chosen.
  void make_room_locked() {
    // Lower ranks go first: refused, idle, then sending a request; the oldest of a rank.
    auto rank = [](const Conn& c) { return c.draining ? 0 : c.started ? 2 : 1; };
    while (conns.size() >= limits.max_connections) {
      const Conn* victim = nullptr;
      for (const auto& entry : conns) {
        const Conn& c = *entry.second;
        if (c.busy) continue;
        if (!victim || rank(c) < rank(*victim) ||
            (rank(c) == rank(*victim) && c.last_activity < victim->last_activity))
          victim = &c;
      }
      if (!victim) return;
      close_locked(conns.at(victim->key));
    }
  }

  // The listening thread: a new connection joins the set, or is closed when stopping.
  void add(ConnPtr c) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) {
      close_socket(c->fd);
      return;
    }
    make_room_locked();
    c->key = next_key++;
    if (!arm_locked(*c, EPOLL_CTL_ADD)) {
      close_socket(c->fd);
      return;
    }
    conns.emplace(c->key, c);
    watch_deadline_locked(c->deadline);
  }

  // A worker takes the connection whose readiness it got; null when it is gone.
  ConnPtr take(std::uint64_t key) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = conns.find(key);
    if (it == conns.end() || it->second->busy) return nullptr;
    it->second->busy = true;
    return it->second;
  }

  // A worker is done with a connection for now: it waits for its next bytes, or is closed
  // when stopping.
  void release(const ConnPtr& c) {
    std::lock_guard<std::mutex> lock(mu);
    c->busy = false;
    if (stopping || !arm_locked(*c, EPOLL_CTL_MOD)) {
      close_locked(c);
      return;
    }
    watch_deadline_locked(c->deadline);
  }

  void drop(const ConnPtr& c) {
    std::lock_guard<std::mutex> lock(mu);
    close_locked(c);
  }

  bool stopping_now() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  // Closes, at its deadline, a connection idle too long, a request that did not arrive in
  // time, and a refused one whose client goes on sending.
  void keep_time() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      std::vector<ConnPtr> expired;
      for (const auto& entry : conns) {
        const Conn& c = *entry.second;
        if (c.busy) continue;  // its worker sets a new deadline when it lets it go
        if (c.deadline <= now)
          expired.push_back(entry.second);
        else
          next = std::min(next, c.deadline);
      }
      for (const ConnPtr& c : expired) close_locked(c);
      keeper_wake = next;
      if (next == Clock::time_point::max())
        keeper_cv.wait(lock);
      else
        keeper_cv.wait_until(lock, next);
    }
  }

  // Reads what a connection has; false when it is to be closed.
  bool receive(Conn& c, Clock::time_point now) {
    char buf[kRecvChunk];
    // A few chunks a turn, so one fast sender cannot hold a worker for long.
    for (int chunks = 0; chunks < 8; ++chunks) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (!c.started) {
          c.started = true;
          c.deadline = now + limits.request_arrival;
        }
        c.last_activity = now;
        if (c.draining) continue;
        c.in.append(buf, static_cast<std::size_t>(n));
        // Enough for the largest request allowed; the rest waits in the socket.
        if (static_cast<std::size_t>(n) < sizeof buf || c.in.size() > kMaxHeadBytes + server.payload_max_length_)
          return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  // One whole request at the start of c.in; false when the connection is to be closed.
  bool serve(Conn& c) {
    ConnStream stream(c, limits.reply_write);
    const bool last = stopping_now() || c.served + 1 >= limits.keep_alive_requests;
    bool connection_closed = false;
    bool ok = false;
    try {
      ok = server.process_request(stream, last, connection_closed, nullptr);
    } catch (...) {
      ok = false;
    }
    const bool sent = stream.flush();
    stream.consume();
    ++c.served;
    // After an HTTP error the rest of a refused request may still be unread.
    if (!ok || !sent || connection_closed || last || stream.status() >= 400) return false;
    const Clock::time_point now = Clock::now();
    c.started = !c.in.empty();
    c.deadline = now + (c.started ? limits.request_arrival : limits.keep_alive_idle);
    c.last_activity = now;
    return true;
  }

  // A connection with bytes to read: serves every request that has arrived whole (a
  // client may send the next before the reply), answers "100 Continue", refuses what
  // cannot be served; false when the connection is to be closed.
  bool advance(Conn& c) {
    if (!receive(c, Clock::now())) return false;
    if (c.draining) return true;
    while (c.started) {
      bool send_continue = false;
      const Arrival a = inspect(c.in, server.payload_max_length_, &send_continue);
      if (send_continue && !send_now(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
      if (a == Arrival::kPartial) return true;
      if (a == Arrival::kWhole) {
        if (!serve(c)) return false;
        continue;
      }
      send_now(c.fd, refusal(a));
      ::shutdown(c.fd, SHUT_WR);
      c.draining = true;
      c.in.clear();
      c.deadline = Clock::now() + kRefusalLinger;
      return true;
    }
    return true;
  }

  void work() {
    for (;;) {
      epoll_event ev{};
      const int n = ::epoll_wait(epoll_fd, &ev, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // the set itself is broken: nothing can be served
      if (n == 0) continue;
      if (ev.data.u64 == kStopKey) {
        wake_next_worker();
        return;
      }
      ConnPtr c = take(ev.data.u64);
      if (!c) continue;
      bool keep = false;
      try {
        keep = advance(*c);
      } catch (...) {
        keep = false;  // the connection is closed on every path; nothing may end the worker
      }
      if (keep)
        release(c);
      else
        drop(c);
    }
  }

  // Each worker that sees the stop signal passes it on, so every one of them ends.
  void wake_next_worker() {
    std::uint64_t one = 1;
    ssize_t rc = ::write(stop_fd, &one, sizeof one);
    (void)rc;  // a full counter wakes a worker all the same
  }
};

ParkingHttpServer::ParkingHttpServer(const ConnectionLimits& limits, std::size_t workers,
                                     std::size_t stack_bytes)
    : park_(std::make_unique<Park>(*this, limits, workers, stack_bytes)) {
  new_task_queue = [] { return new InlineQueue(); };
}

ParkingHttpServer::~ParkingHttpServer() { close_all(); }

void ParkingHttpServer::start_connections() {
  // Listening again on a listening socket only changes its backlog.
  if (::listen(svr_sock_, kListenBacklog) != 0)
    throw std::system_error(errno, std::generic_category(), "listen");
  Park& p = *park_;
  p.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (p.epoll_fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  p.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p.stop_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered and never read: stays set once written
  ev.data.u64 = kStopKey;
  if (::epoll_ctl(p.epoll_fd, EPOLL_CTL_ADD, p.stop_fd, &ev) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  try {
    p.keeper = std::make_unique<SmallThread>([&p] { p.keep_time(); }, p.stack_bytes);
    for (std::size_t i = 0; i < p.workers; ++i)
      p.threads.push_back(std::make_unique<SmallThread>([&p] { p.work(); }, p.stack_bytes));
  } catch (...) {
    close_all();
    throw;
  }
}

void ParkingHttpServer::close_all() {
  Park& p = *park_;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.closed) return;
    p.closed = true;
    p.stopping = true;
    // Those a worker has are closed when it lets them go, after the request in flight.
    std::vector<ConnPtr> idle;
    for (const auto& entry : p.conns)
      if (!entry.second->busy) idle.push_back(entry.second);
    for (const ConnPtr& c : idle) p.close_locked(c);
    p.keeper_cv.notify_all();
  }
  if (p.stop_fd >= 0) p.wake_next_worker();
  for (auto& t : p.threads) t->join();
  p.threads.clear();
  if (p.keeper) p.keeper->join();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    for (const auto& entry : p.conns) close_socket(entry.second->fd);
    p.conns.clear();
  }
  if (p.stop_fd >= 0) ::close(p.stop_fd);
  if (p.epoll_fd >= 0) ::close(p.epoll_fd);
  p.stop_fd = p.epoll_fd = -1;
}

bool ParkingHttpServer::process_and_close_socket(socket_t sock) {
  int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    close_socket(sock);
    return false;
  }
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  auto c = std::make_shared<Conn>(sock);
  c->last_activity = Clock::now();
  c->deadline = c->last_activity + park_->limits.keep_alive_idle;
  park_->add(std::move(c));
  return true;
}

}  // namespace host
