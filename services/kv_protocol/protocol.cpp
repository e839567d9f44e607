/*
 * Turns JSON messages into length-prefixed frames and back, and moves them between non-blocking
 * sockets and the protocol states. Received bytes pass from handle_read() through the connection's
 * decoder to the current state's dispatch(); outgoing messages wait in out_ until handle_write()
 * runs. The manager's mu_ guards the connection set and the broken list, a connection's out_mu_
 * its unsent bytes and closed flag; where both are held, out_mu_ is taken first. A read error
 * closes the connection at once, while a write error only notes the socket for
 * close_broken_connections().
 */
#include "services/kv_protocol/protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>

#include "common/json_read.h"
#include "common/json_text.h"

namespace kv_protocol {

namespace {

Json::Value parse_payload(const std::string& text) {
  Json::Value v;
  std::string errors;
  if (!jsontext::read(text, &v, &errors)) throw FrameError("frame is no JSON: " + errors);
  // The order matters: v[0] may be read only once v is known to be a non-empty array.
  // handle_read() relies on this check when it takes m[0] as the name.
  if (!v.isArray() || v.empty() || !v[0].isString())
    throw FrameError("frame is no list with a name first");
  return v;
}

}  // namespace

std::string encode_message(const Json::Value& message) {
  jsontext::Options utf8;
  utf8.emit_utf8 = true;
  std::string payload = jsontext::write(message, utf8);
  // The length counts bytes, not characters, so "ä" adds 2. ["PING"] becomes 8:["PING"], on the
  // wire.
  return std::to_string(payload.size()) + ":" + payload + ",";
}

std::vector<Json::Value> FrameDecoder::feed(const char* data, std::size_t size) {
  buf_.append(data, size);
  std::vector<Json::Value> out;
  std::size_t pos = 0;
  for (;;) {
    // The length: decimal digits, then ':'.
    std::size_t i = pos;
    std::size_t length = 0;
    while (i < buf_.size() && buf_[i] >= '0' && buf_[i] <= '9') {
      length = length * 10 + static_cast<std::size_t>(buf_[i] - '0');
      // Checked after each digit, so length cannot overflow and an oversized frame fails before
      // its payload is buffered: "65537" throws at its fifth digit.
      if (length > kMaxFrame) throw FrameError("frame longer than " + std::to_string(kMaxFrame));
      ++i;
    }
    // pos still marks the start of the frame, so its digits are read again when the next bytes
    // arrive.
    if (i == buf_.size()) break;  // more digits may follow
    if (i == pos || buf_[i] != ':') throw FrameError("frame without a length");
    // For 8:["PING"], at pos 0 the ':' is at i = 1, and end = 1 + 1 + 8 = 10 is the index of the
    // ','.
    std::size_t end = i + 1 + length;  // the ','
    if (end >= buf_.size()) break;
    if (buf_[end] != ',') throw FrameError("frame not ended by ','");
    out.push_back(parse_payload(buf_.substr(i + 1, length)));
    pos = end + 1;
  }
  // Drops the decoded frames and keeps an incomplete one for the next call.
  buf_.erase(0, pos);
  return out;
}

// ---------------------------------------------------------------------------------------

void Connection::send_message(const Json::Value& message) {
  std::string frame = encode_message(message);
  std::lock_guard<std::mutex> lock(out_mu_);
  // close_one() sets the flag under the same lock, so nothing is queued after it.
  if (closed_) throw std::runtime_error("connection closed");
  if (out_.size() + frame.size() > kMaxPending)
    throw std::runtime_error("more than " + std::to_string(kMaxPending) + " bytes unsent");
  out_ += frame;
}

ProtocolState::ProtocolState(Protocol& p)
    : protocol(p), logger(host::log::get_logger("kv_protocol.protocol")) {}

bool ProtocolState::dispatch(const std::string& command, const Json::Value& args) {
  auto it = commands_.find(command);
  if (it == commands_.end()) return false;
  // Checked before the handler runs, so a handler may index its arguments up to argc.
  if (args.size() != it->second.argc)
    throw std::invalid_argument(command + " takes " + std::to_string(it->second.argc) +
                                " arguments, not " + std::to_string(args.size()));
  it->second.fn(args);
  return true;
}

void ProtocolState::send_message(const Json::Value& message) { protocol.send_message(message); }

void ProtocolState::set_state(const std::string& alias) { protocol.set_state(alias); }

std::shared_ptr<ProtocolState> Protocol::state() const { return std::atomic_load(&state_); }

void Protocol::set_state_object(std::shared_ptr<ProtocolState> state) {
  std::atomic_store(&state_, std::move(state));
}

// make_state() throws for an unknown name before the swap, which leaves the current state in
// place.
void Protocol::set_state(const std::string& alias) { set_state_object(make_state(alias)); }

void Protocol::send_message(const Json::Value& message) {
  // The protocol holds its connection weakly because the connection owns the protocol; two shared
  // pointers would keep both alive forever.
  std::shared_ptr<Connection> conn = connection();
  if (!conn) throw std::runtime_error("connection closed");
  conn->send_message(message);
}

// ---------------------------------------------------------------------------------------

KVConnectionManager::KVConnectionManager() : logger(host::log::get_logger("kv_protocol.protocol")) {}

KVConnectionManager::~KVConnectionManager() {
  // Derived objects must have closed their connections (close_connections()); what is left
  // is closed without stopping protocols whose derived parts are gone.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : connections_) ::close(c.first);
}

std::vector<int> KVConnectionManager::get_sockets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_;
}

std::shared_ptr<Connection> KVConnectionManager::get_connection(int sock) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = connections_.find(sock);
  return it == connections_.end() ? nullptr : it->second;
}

std::shared_ptr<Connection> KVConnectionManager::create_connection(int sock,
                                                                   const std::string& host) {
  int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags >= 0) ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  auto conn = std::make_shared<Connection>(this, sock);
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections_[sock] = conn;
    order_.push_back(sock);
  }
  try {
    conn->protocol = make_protocol(conn, host);
  } catch (...) {
    // The connection is already listed, so it is removed and its socket closed here. Its protocol
    // is still null, so no stop() is called.
    close_one(sock);
    throw;
  }
  return conn;
}

void KVConnectionManager::handle_read(int sock) {
  std::shared_ptr<Connection> conn = get_connection(sock);
  if (!conn) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      if (n == 0)
        logger.debug("connection closed by the peer");
      else
        logger.warning(std::string("read error: ") + std::strerror(errno));
      handle_close(sock);
      return;
    }
    std::vector<Json::Value> messages;
    try {
      messages = conn->decoder_.feed(buf, static_cast<std::size_t>(n));
    } catch (const FrameError& e) {
      logger.warning(std::string("malformed frame: ") + e.what());
      handle_close(sock);
      return;
    }
    for (const Json::Value& m : messages) {
      std::string name = m[0].asString();
      Json::Value args(Json::arrayValue);
      for (Json::ArrayIndex i = 1; i < m.size(); ++i) args.append(m[i]);
      // Looked up again for each message, since a handler may replace the state: an UPDATE read
      // together with a LAST_ID goes to the state that LAST_ID has set.
      std::shared_ptr<Protocol> p = conn->protocol;
      std::shared_ptr<ProtocolState> state = p ? p->state() : nullptr;
      try {
        if (!state || !state->dispatch(name, args))
          logger.warning("unhandled command " + name + " in state " +
                         (state ? state->name() : "none"));
      } catch (const std::invalid_argument& e) {
        logger.warning(std::string("dropped: ") + e.what());
      }
    }
    // A short read is taken to mean that the socket is drained; a full buffer of 4096 bytes leads
    // to another recv().
    if (static_cast<std::size_t>(n) < sizeof buf) return;
  }
}

void KVConnectionManager::handle_write(int sock) {
  std::shared_ptr<Connection> conn = get_connection(sock);
  if (!conn) return;
  std::lock_guard<std::mutex> lock(conn->out_mu_);
  while (!conn->out_.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(sock, conn->out_.data(), conn->out_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      logger.warning(std::string("write error: ") + std::strerror(errno));
      // Takes mu_ while out_mu_ is held, so no code may lock them the other way round. Closing
      // here would deadlock, as close_one() needs out_mu_.
      std::lock_guard<std::mutex> g(mu_);
      broken_.push_back(sock);
      return;
    }
    // send() may accept only a part; the rest stays first in line.
    conn->out_.erase(0, static_cast<std::size_t>(n));
  }
}

void KVConnectionManager::handle_close(int sock) { close_one(sock); }

void KVConnectionManager::close_broken_connections() {
  std::vector<int> broken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapped out under the lock and closed without it, because handle_close() locks mu_ itself.
    broken.swap(broken_);
  }
  for (int s : broken)
    if (get_connection(s)) handle_close(s);
}

void KVConnectionManager::close_connections() {
  for (int s : get_sockets()) close_one(s);
  std::lock_guard<std::mutex> lock(mu_);
  // Socket numbers are reused by the system, so a leftover entry could close a later connection.
  broken_.clear();
}

void KVConnectionManager::close_one(int sock) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = connections_.find(sock);
    // A repeated close ends here, so the socket is closed and the protocol stopped only once.
    if (it == connections_.end()) return;
    conn = it->second;
    connections_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), sock), order_.end());
  }
  {
    std::lock_guard<std::mutex> lock(conn->out_mu_);
    conn->closed_ = true;
  }
  ::close(sock);
  // Called with no lock held: stop() may wait for a sending thread that itself needs out_mu_.
  if (conn->protocol) conn->protocol->stop();
}

}  // namespace kv_protocol
