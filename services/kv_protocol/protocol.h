// The framing of the central-server protocol and the bases of its protocol objects.
//
// On the wire every message, both ways, is one netstring "<length>:<payload>," whose
// payload is one compact JSON array (UTF-8), the message name first, its arguments after.
// encode_message() builds a frame; FrameDecoder takes the bytes of a stream in any pieces
// and hands out complete messages. A declared length above kMaxFrame, a missing ',' or ':',
// a payload that is no JSON array with a text first: the stream is malformed (FrameError).
//
// Protocol / ProtocolState: one protocol object per connection, whose current state object
// serves the peer's commands (dispatch) and sends messages (send_message). The state is
// replaced whole (an atomically swapped shared pointer), so a send in progress keeps the
// state it started with.
//
// KVConnectionManager: the set of open connections of one endpoint. It owns each socket
// handed to create_connection(), makes the connection's protocol object (make_protocol()),
// reads, decodes and dispatches on handle_read(), writes pending bytes on handle_write(),
// closes on handle_close(). End of stream, a socket error or a malformed frame closes the
// connection at once through the virtual handle_close(). The set is locked: get_sockets()
// and get_connection() may be called from any thread; reading, writing and closing happen
// on the owner's (one) thread. send_message() may be called from any thread; with more than
// kMaxPending bytes unsent it throws and queues nothing.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/logging.h"

namespace kv_protocol {

constexpr std::size_t kMaxFrame = 65536;
constexpr std::size_t kMaxPending = 1024 * 1024;

class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compact JSON, UTF-8 kept as it is, in a netstring.
std::string encode_message(const Json::Value& message);

class FrameDecoder {
 public:
  // Appends bytes; returns the messages completed by them. Throws FrameError; after a
  // failure the decoder must not be used again.
  std::vector<Json::Value> feed(const char* data, std::size_t size);

 private:
  std::string buf_;
};

class Protocol;
class KVConnectionManager;

class Connection {
 public:
  Connection(KVConnectionManager* manager, int sock) : manager(manager), sock(sock) {}
  KVConnectionManager* const manager;
  const int sock;
  std::shared_ptr<Protocol> protocol;

  // Queues one message; throws when the connection is closed or too much is unsent.
  void send_message(const Json::Value& message);

 private:
  friend class KVConnectionManager;
  std::mutex out_mu_;
  std::string out_;
  bool closed_ = false;
  FrameDecoder decoder_;
};

class ProtocolState {
 public:
  explicit ProtocolState(Protocol& protocol);
  virtual ~ProtocolState() = default;
  virtual const char* name() const = 0;

  // A peer command: false when this state has no handler of that name. A handler that
  // takes another number of arguments throws std::invalid_argument.
  virtual bool dispatch(const std::string& command, const Json::Value& args);

  void send_message(const Json::Value& message);
  void set_state(const std::string& alias);

  Protocol& protocol;
  host::log::Logger& logger;

 protected:
  struct Command {
    unsigned argc;
    std::function<void(const Json::Value& args)> fn;
  };
  std::map<std::string, Command> commands_;
};

class Protocol : public std::enable_shared_from_this<Protocol> {
 public:
  explicit Protocol(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}
  virtual ~Protocol() = default;

  std::shared_ptr<ProtocolState> state() const;
  // Makes a new object of the state named `alias` the current state.
  virtual void set_state(const std::string& alias);
  // The state object for a name; throws std::invalid_argument for an unknown one.
  virtual std::shared_ptr<ProtocolState> make_state(const std::string& alias) = 0;
  // Called once, on the manager's thread, when the connection closes.
  virtual void stop() {}

  std::shared_ptr<Connection> connection() const { return connection_.lock(); }
  void send_message(const Json::Value& message);

 protected:
  void set_state_object(std::shared_ptr<ProtocolState> state);

 private:
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<ProtocolState> state_;  // atomic_load / atomic_store only
};

class KVConnectionManager {
 public:
  KVConnectionManager();
  virtual ~KVConnectionManager();
  KVConnectionManager(const KVConnectionManager&) = delete;
  KVConnectionManager& operator=(const KVConnectionManager&) = delete;

  std::vector<int> get_sockets() const;
  // The connection of a listed socket; null for one no longer listed.
  std::shared_ptr<Connection> get_connection(int sock) const;
  // Takes over the socket (made non-blocking here) and builds its protocol object.
  std::shared_ptr<Connection> create_connection(int sock, const std::string& host);
  void handle_read(int sock);
  void handle_write(int sock);
  virtual void handle_close(int sock);
  void close_broken_connections();
  void close_connections();

 protected:
  virtual std::shared_ptr<Protocol> make_protocol(const std::shared_ptr<Connection>& conn,
                                                  const std::string& host) = 0;
  host::log::Logger& logger;

 private:
  // Removes the connection from the set, closes its socket, stops its protocol.
  void close_one(int sock);
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Connection>> connections_;
  std::vector<int> order_;  // sockets in the order they were opened
  std::vector<int> broken_;
};

}  // namespace kv_protocol
