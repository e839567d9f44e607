// Client: the thread that keeps the controller's one TCP connection to the central server.
//
// It connects to conf's host and port (non-blocking, bounded by select_timeout), hands the
// socket to its KVConnectionManagerClient (whose protocol objects are ClientProtocol),
// waits on the socket with select (at most select_timeout), reads, writes and closes through
// the manager, pauses polling_delay after every pass, and connects again after every loss:
// connection_error_delay after a failed attempt and after every close through handle_close.
// conf keys: enabled (true), host, port (required), polling_delay (0.2), select_timeout (30),
// connection_error_delay (30, read at every use). `enabled` false: the thread ends at once.
//
// stop() sets the flag and wakes every pause and wait; the thread then closes its
// connection and ends. The owner joins it (join(), or the destructor). get_protocol() may be
// called from any thread.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "services/kv_protocol/client_protocol.h"
#include "services/kv_protocol/protocol.h"
#include "base/small_thread.h"

namespace kv_protocol {

// A pause that stop() ends at once.
class StopWait {
 public:
  // False when stopped.
  bool sleep(double seconds);
  void stop();
  bool stopped() const { return stopped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

class KVConnectionManagerClient : public KVConnectionManager {
 public:
  KVConnectionManagerClient(ClientService& service, Json::Value conf, StopWait& pause);
  ~KVConnectionManagerClient() override;
  void handle_close(int sock) override;
  ClientService& service;
  const Json::Value conf;

 protected:
  std::shared_ptr<Protocol> make_protocol(const std::shared_ptr<Connection>& conn,
                                          const std::string& host) override;

 private:
  StopWait& pause_;
};

class Client {
 public:
  Client(ClientService& service, Json::Value conf);
  ~Client();  // stops and joins
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void start();
  void stop();
  void join();
  std::shared_ptr<ClientProtocol> get_protocol() const;

 private:
  void run();
  double conf_number(const char* key, double def) const;

  host::log::Logger& logger_;
  const Json::Value conf_;
  StopWait pause_;
  int wake_[2] = {-1, -1};
  KVConnectionManagerClient manager_;
  host::SmallThread thread_;
};

// The "connection_error_delay" of a conf map, 30 when absent; throws when not a number.
double connection_error_delay(const Json::Value& conf);

}  // namespace kv_protocol
