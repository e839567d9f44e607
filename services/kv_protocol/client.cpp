/*
 * Keeps a connection to the configured server alive from a single thread. Client::run() connects,
 * hands the socket to the manager, and then repeats select, read, write and close passes until
 * stopped. Pauses go through the shared StopWait and select also watches a pipe, so stop() has to
 * act on both. A failure inside a pass leads to a new attempt, while a bad configuration value
 * read before the loop ends the thread.
 */
#include "services/kv_protocol/client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/pyvalue.h"

namespace kv_protocol {

// The flag is tested before waiting, so a stop() that came earlier ends the call at once. It is
// never cleared: a stopped Client stays stopped.
bool StopWait::sleep(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // Zero, negative, NaN and infinite times skip the wait and only report the flag; the last two
  // have no valid conversion to clock ticks.
  if (seconds > 0 && std::isfinite(seconds))
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopped_.load(); });
  return !stopped_;
}

void StopWait::stop() {
  {
    // Without the mutex the flag could change between a sleeper's test and its block; the notify
    // would be lost and the sleep would run its full time.
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// Only an absent key gives the default; a key present with null goes to py_float().
double connection_error_delay(const Json::Value& conf) {
  if (!conf.isObject() || !conf.isMember("connection_error_delay")) return 30;
  return host::py_float(conf["connection_error_delay"]);
}

// ---------------------------------------------------------------------------------------

KVConnectionManagerClient::KVConnectionManagerClient(ClientService& service, Json::Value conf,
                                                     StopWait& pause)
    : service(service), conf(std::move(conf)), pause_(pause) {}

// Closes here and not in the base destructor, where virtual calls would no longer reach this
// class's overrides.
KVConnectionManagerClient::~KVConnectionManagerClient() { close_connections(); }

// The pause blocks the calling thread. With the defaults, a close in run() costs 30 s here plus
// the 0.2 s polling_delay before the next attempt.
void KVConnectionManagerClient::handle_close(int sock) {
  KVConnectionManager::handle_close(sock);
  pause_.sleep(connection_error_delay(conf));
}

// The protocol keeps only a weak pointer to the connection, which itself owns the protocol; a
// strong one would make a cycle.
std::shared_ptr<Protocol> KVConnectionManagerClient::make_protocol(
    const std::shared_ptr<Connection>& conn, const std::string& host) {
  return ClientProtocol::create(conn, service, host);
}

// ---------------------------------------------------------------------------------------

Client::Client(ClientService& service, Json::Value conf)
    : logger_(host::log::get_logger(LOGGER_NAME)),
      conf_(conf.isObject() ? std::move(conf) : Json::Value(Json::objectValue)),
      manager_(service, conf_, pause_) {
  logger_.debug("client start");
  // Both ends are non-blocking: run() can drain the pipe until it is empty, and stop() cannot hang
  // on a full one.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

// The thread selects on wake_[0], so it must have ended before the pipe is closed; otherwise the
// descriptor number could be reused under it.
Client::~Client() {
  stop();
  join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Client::start() {
  thread_ = host::SmallThread([this] { run(); });
}

// Sets the flag before writing the byte. In the other order the loop could drain the byte, still
// see no stop and enter another full select.
void Client::stop() {
  pause_.stop();
  char b = 1;
  // The write fails when the pipe is full, but then it is already readable, which is all the waits
  // need.
  ssize_t r = ::write(wake_[1], &b, 1);
  (void)r;
}

void Client::join() { thread_.join(); }

// Gives null without a connection. The second test is needed because the thread may close the
// socket between the two calls.
std::shared_ptr<ClientProtocol> Client::get_protocol() const {
  std::vector<int> socks = manager_.get_sockets();
  if (socks.empty()) return nullptr;
  std::shared_ptr<Connection> conn = manager_.get_connection(socks.front());
  if (!conn) return nullptr;
  return std::static_pointer_cast<ClientProtocol>(conn->protocol);
}

double Client::conf_number(const char* key, double def) const {
  if (!conf_.isMember(key)) return def;
  return host::py_float(conf_[key]);
}

namespace {

// Frees the address list on every way out of the connect block, exceptions included.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

// Waits until `fd` is ready for `write` (else read) or the wake pipe is; false on time-out.
bool wait_ready(int fd, bool write, int wake, double seconds, bool& woken) {
  fd_set rs, ws;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  FD_SET(wake, &rs);
  FD_SET(fd, write ? &ws : &rs);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(seconds);
  // Splits the time into whole seconds and microseconds: 2.5 gives 2 and 500000.
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  int n = ::select(std::max(fd, wake) + 1, &rs, &ws, nullptr, &tv);
  if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("select: ") + std::strerror(errno));
  woken = FD_ISSET(wake, &rs);
  // The wake pipe takes precedence: if both are ready, the caller sees a stop and not a finished
  // connect.
  return n > 0 && !woken;
}

}  // namespace

void Client::run() {
  try {
    logger_.debug("run");
    if (!host::py_truth(conf_.get("enabled", true))) {
      logger_.debug("server protocol disabled");
      return;
    }
    if (!conf_.isMember("host") || !conf_["host"].isString())
      throw std::invalid_argument("no host in the server configuration");
    if (!conf_.isMember("port")) throw std::invalid_argument("no port in the server configuration");
    const std::string host = conf_["host"].asString();
    const std::int64_t port = host::py_int(conf_["port"]);
    if (port < 1 || port > 65535) throw std::invalid_argument("port out of range");
    // Read once before the loop, so a value that is not a number ends the thread instead of
    // failing on every pass.
    const double polling_delay = conf_number("polling_delay", 0.2);
    const double select_timeout = conf_number("select_timeout", 30);
    const std::string where = "('" + host + "', " + std::to_string(port) + ")";

    while (!pause_.stopped()) {
      try {
        // Connecting only when no socket is held is what keeps the connection single.
        if (manager_.get_sockets().empty()) {
          int fd = -1;
          try {
            logger_.debug("try to connect to " + where);
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            AddrInfo ai;
            int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai.list);
            if (rc != 0) throw std::runtime_error(gai_strerror(rc));
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
            if (::connect(fd, ai.list->ai_addr, ai.list->ai_addrlen) != 0) {
              // A non-blocking connect normally reports EINPROGRESS; the socket turns writable
              // when the attempt ends, whether it succeeded or failed, and SO_ERROR then tells
              // which.
              if (errno != EINPROGRESS)
                throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
              bool woken = false;
              if (!wait_ready(fd, true, wake_[0], select_timeout, woken))
                throw std::runtime_error(woken ? "stopped" : "connect: timed out");
              int err = 0;
              socklen_t len = sizeof err;
              ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
              if (err != 0) throw std::runtime_error(std::string("connect: ") + std::strerror(err));
            }
            logger_.debug("connected " + where);
          } catch (const std::exception& e) {
            // Until create_connection() the descriptor belongs to this function; -1 means that the
            // failure came before socket().
            if (fd >= 0) ::close(fd);
            logger_.log_exception(host::log::WARNING, std::string("protocol connect error: ") + e.what());
            // If the delay itself is not a number, this throws into the handler of the pass, which
            // logs and pauses 5 s instead.
            pause_.sleep(connection_error_delay(conf_));
            continue;
          }
          manager_.create_connection(fd, host);
        }

        // A copy of the list, so that handlers may close sockets while the loops below walk it.
        std::vector<int> socks = manager_.get_sockets();
        fd_set rs, ws, xs;
        FD_ZERO(&rs);
        FD_ZERO(&ws);
        FD_ZERO(&xs);
        int maxfd = wake_[0];
        FD_SET(wake_[0], &rs);
        for (int s : socks) {
          FD_SET(s, &rs);
          // A connected socket is writable unless its send buffer is full, so select usually
          // returns at once and polling_delay sets the pace, about five passes a second by
          // default.
          FD_SET(s, &ws);
          FD_SET(s, &xs);
          maxfd = std::max(maxfd, s);
        }
        // Filled anew on each pass, because select may change it on Linux.
        timeval tv;
        tv.tv_sec = static_cast<time_t>(select_timeout);
        tv.tv_usec = static_cast<suseconds_t>((select_timeout - static_cast<double>(tv.tv_sec)) * 1e6);
        int n = ::select(maxfd + 1, &rs, &ws, &xs, &tv);
        if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("select: ") + std::strerror(errno));
        if (n > 0) {
          if (FD_ISSET(wake_[0], &rs)) {
            char buf[16];
            // Empties the pipe, which would otherwise stay readable; the loop itself ends by the
            // flag, not by the byte.
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
          }
          for (int s : socks)
            if (FD_ISSET(s, &rs)) manager_.handle_read(s);
          for (int s : socks)
            if (FD_ISSET(s, &ws)) manager_.handle_write(s);
          // A read or write handler may already have closed this socket; the lookup avoids a
          // second close and its second pause.
          for (int s : socks)
            if (FD_ISSET(s, &xs) && manager_.get_connection(s)) manager_.handle_close(s);
        }
        manager_.close_broken_connections();
      } catch (...) {
        logger_.exception("client run exception");
        pause_.sleep(5);
        // Drops the connection so that the next pass starts with a fresh connect. An exception
        // from here leaves the loop and ends the thread.
        manager_.close_connections();
      }
      pause_.sleep(polling_delay);
    }
  } catch (...) {
    logger_.exception("client error");
  }
  // Reached after a stop and after an error alike; its own try keeps a failing close from leaving
  // the thread function.
  try {
    manager_.close_connections();
  } catch (...) {
    logger_.exception("close_connections error");
  }
  logger_.debug("client stopped");
}

}  // namespace kv_protocol
