#include "base/http_connections.h"

#include "base/small_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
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
  std::string in;           // bytes received and not yet used by a request
  bool started = false;     // a byte of the next request has come
  bool draining = false;    // refused: what comes is dropped until the client closes
  Clock::time_point deadline;       // end of the idle time, or of the request's arrival
  Clock::time_point last_activity;
  std::size_t served = 0;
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

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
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

// The worker threads, with small stacks; shutdown() runs the jobs already queued first.
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t stack_bytes) {
    try {
      for (std::size_t i = 0; i < threads; ++i)
        threads_.push_back(std::make_unique<SmallThread>([this] { work(); }, stack_bytes));
    } catch (...) {
      shutdown();
      throw;
    }
  }
  ~WorkerPool() { shutdown(); }

  void enqueue(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t->join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A job closes its own connection on every path; nothing may end the worker.
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<SmallThread>> threads_;
};

// httplib hands each accepted socket to its task queue: here it is parked at once.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

struct ParkingHttpServer::Park {
  Park(ParkingHttpServer& s, const ConnectionLimits& l, std::size_t w, std::size_t stack)
      : server(s), limits(l), workers(w), stack_bytes(stack) {}

  ParkingHttpServer& server;
  const ConnectionLimits limits;
  const std::size_t workers;
  const std::size_t stack_bytes;

  int wake_fd = -1;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<SmallThread> thread;

  std::mutex mu;  // guards incoming, stopping
  std::vector<ConnPtr> incoming;
  bool stopping = false;
  bool closed = false;  // close_all() has run

  std::vector<ConnPtr> parked;  // the parking thread's own

  void wake() {
    std::uint64_t one = 1;
    ssize_t rc = ::write(wake_fd, &one, sizeof one);
    (void)rc;  // a full counter wakes the thread all the same
  }

  // Any thread: hands a connection to the parking thread, or closes it when stopping.
  void park(ConnPtr c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!stopping) {
        incoming.push_back(std::move(c));
        c = nullptr;
      }
    }
    if (c) {
      close_socket(c->fd);
      return;
    }
    wake();
  }

  bool stopping_now() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }

  void dispatch(ConnPtr c) {
    pool->enqueue([this, c] { serve(c); });
  }

  // Makes room for one more: closes a refused one first, else the connection idle
  // longest (one that is sending a request only when none is idle).
  void make_room() {
    // Lower ranks go first: refused, idle, then sending a request; the oldest of a rank.
    auto rank = [](const Conn& c) { return c.draining ? 0 : c.started ? 2 : 1; };
    while (parked.size() >= limits.max_connections && !parked.empty()) {
      auto victim = std::min_element(parked.begin(), parked.end(), [&](const ConnPtr& a, const ConnPtr& b) {
        if (rank(*a) != rank(*b)) return rank(*a) < rank(*b);
        return a->last_activity < b->last_activity;
      });
      close_socket((*victim)->fd);
      parked.erase(victim);
    }
  }

  // Moves a connection on once its request has arrived: to a worker, or closed after a
  // refusal. True when it left the parking thread.
  bool advance(ConnPtr& c) {
    bool send_continue = false;
    const Arrival a = inspect(c->in, server.payload_max_length_, &send_continue);
    if (send_continue && !send_now(c->fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      close_socket(c->fd);
      return true;
    }
    if (a == Arrival::kPartial) return false;
    if (a == Arrival::kWhole) {
      dispatch(std::move(c));
      return true;
    }
    send_now(c->fd, refusal(a));
    ::shutdown(c->fd, SHUT_WR);
    c->draining = true;
    c->in.clear();
    c->deadline = Clock::now() + kRefusalLinger;
    return false;
  }

  // Reads what a parked connection has; false when it is to be closed.
  bool receive(Conn& c, Clock::time_point now) {
    char buf[kRecvChunk];
    // A few chunks a turn, so one fast sender cannot keep the thread from the others.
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

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<ConnPtr> arrived;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) break;
        arrived.swap(incoming);
      }
      for (ConnPtr& c : arrived) {
        if (c->started && advance(c)) continue;
        make_room();
        parked.push_back(std::move(c));
      }

      Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(60);
      fds.assign(1, pollfd{wake_fd, POLLIN, 0});
      for (const ConnPtr& c : parked) {
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        next = std::min(next, c->deadline);
      }
      int rc = ::poll(fds.data(), fds.size(), ms_until(next, now));
      if (rc < 0 && errno != EINTR) continue;
      if (fds[0].revents) {
        std::uint64_t count;
        ssize_t r = ::read(wake_fd, &count, sizeof count);
        (void)r;
      }

      now = Clock::now();
      std::vector<ConnPtr> keep;
      keep.reserve(parked.size());
      for (std::size_t i = 0; i < parked.size(); ++i) {
        ConnPtr& c = parked[i];
        if (fds[i + 1].revents) {
          if (!receive(*c, now)) {
            close_socket(c->fd);
            continue;
          }
          if (!c->draining && advance(c)) continue;
        }
        if (now >= c->deadline) {
          close_socket(c->fd);  // idle too long, or a request that did not arrive in time
          continue;
        }
        keep.push_back(std::move(c));
      }
      parked.swap(keep);
    }
    for (ConnPtr& c : parked) close_socket(c->fd);
    parked.clear();
  }

  // A worker: one whole request, then the connection goes back to the parking thread
  // (which also looks at the bytes of a next request already received).
  void serve(const ConnPtr& c) {
    ConnStream stream(*c, limits.reply_write);
    const bool last = stopping_now() || c->served + 1 >= limits.keep_alive_requests;
    bool connection_closed = false;
    bool ok = false;
    try {
      ok = server.process_request(stream, last, connection_closed, nullptr);
    } catch (...) {
      ok = false;
    }
    const bool sent = stream.flush();
    stream.consume();
    ++c->served;
    // After an HTTP error the rest of a refused request may still be unread.
    if (!ok || !sent || connection_closed || last || stream.status() >= 400) {
      close_socket(c->fd);
      return;
    }
    const Clock::time_point now = Clock::now();
    c->started = !c->in.empty();
    c->deadline = now + (c->started ? limits.request_arrival : limits.keep_alive_idle);
    c->last_activity = now;
    park(c);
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
  p.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p.wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  p.pool = std::make_unique<WorkerPool>(p.workers, p.stack_bytes);
  p.thread = std::make_unique<SmallThread>([&p] { p.run(); }, p.stack_bytes);
}

void ParkingHttpServer::close_all() {
  Park& p = *park_;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.closed) return;
    p.closed = true;
    p.stopping = true;
    for (ConnPtr& c : p.incoming) close_socket(c->fd);
    p.incoming.clear();
  }
  if (p.thread) {
    p.wake();
    p.thread->join();
  }
  if (p.pool) p.pool->shutdown();  // requests in flight finish; their connections close
  {
    // A worker may have parked its connection just before the stop.
    std::lock_guard<std::mutex> lock(p.mu);
    for (ConnPtr& c : p.incoming) close_socket(c->fd);
    p.incoming.clear();
  }
  if (p.wake_fd >= 0) ::close(p.wake_fd);
  p.wake_fd = -1;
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
  park_->park(std::move(c));
  return true;
}

}  // namespace host
