// The controller's side of the central-server protocol: one ClientProtocol per connection,
// in state "CONNECTED" (sends HELLO, waits for LAST_ID) and then "IDENTIFIED" (sends the
// data messages, serves LAST_ID, UPDATE, GET_INFO, GET_SENSORS, PONG).
//
// Messages sent: ["HELLO", id, 2, [state code, sensors]], ["PING"], ["GET_LAST_ID"],
// ["HISTORY", db id, rows] (only with rows), ["CURRENT", whole seconds, values],
// ["INFO", info], ["SENSORS", sensors] (only when not empty).
//
// The seven send operations are rate-limited requests (send_command.h; spacing 1, 1, 10,
// 5, 5, 5, 5 s), executed on the connection's send buffer thread with the state current
// then; data come from the ClientService at that moment. Commands are handled on the
// connection thread. The protocol and its states catch nothing: failures pass to the send
// buffer or to the dispatch of the framing.
//
// ClientService is what the protocol asks of its owner (the server-connection service);
// it must outlive every protocol object whose buffer may still run.
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "services/kv_protocol/protocol.h"
#include "services/kv_protocol/send_command.h"

namespace kv_protocol {

class ClientService {
 public:
  virtual ~ClientService() = default;
  virtual Json::Value get_controller_id() = 0;
  virtual int get_state() = 0;
  virtual Json::Value get_db_id() = 0;
  virtual Json::Value get_info() = 0;
  virtual Json::Value get_sensors() = 0;
  virtual Json::Value get_current_values() = 0;
  virtual Json::Value get_history_server(const Json::Value& last_record_id) = 0;
  virtual void on_state_change(const std::string& new_state) = 0;
};

class ClientProtocol : public Protocol {
 public:
  static constexpr int PROTOCOL_VERSION = 2;
  static constexpr const char* INIT_STATE = "CONNECTED";

  // Starts the send buffer, enters "CONNECTED". Use create(), which also requests HELLO.
  ClientProtocol(std::weak_ptr<Connection> connection, ClientService& service, std::string ip);
  static std::shared_ptr<ClientProtocol> create(std::weak_ptr<Connection> connection,
                                                ClientService& service, std::string ip = "");
  ~ClientProtocol() override;

  ClientService& get_service() { return service_; }
  Json::Value get_id() { return service_.get_controller_id(); }
  int get_state() { return service_.get_state(); }
  Json::Value get_db_id() { return service_.get_db_id(); }
  Json::Value get_info() { return service_.get_info(); }
  Json::Value get_sensors() { return service_.get_sensors(); }
  Json::Value get_current_values() { return service_.get_current_values(); }
  Json::Value get_history_server() { return service_.get_history_server(last_record_id()); }
  int get_version() const { return PROTOCOL_VERSION; }

  Json::Value last_record_id() const;
  void update_last_id(const Json::Value& db_id, const Json::Value& record_id);
  void on_state_change(const std::string& new_state) { service_.on_state_change(new_state); }

  void set_state(const std::string& alias) override;
  std::shared_ptr<ProtocolState> make_state(const std::string& alias) override;
  // Stops the send buffer (joined) and reports "CLOSED"; the state stays.
  void stop() override;

  // Rate-limited requests.
  void send_ping();
  void send_hello();
  void send_history();
  void send_current_values();
  void send_get_last_id();
  void send_info();
  void send_sensors();

  // The process-wide commands (tests look at them).
  struct Commands {
    SendCommand ping{1, "send_ping"};
    SendCommand hello{1, "send_hello"};
    SendCommand history{10, "send_history"};
    SendCommand current_values{5, "send_current_values"};
    SendCommand get_last_id{5, "send_get_last_id"};
    SendCommand info{5, "send_info"};
    SendCommand sensors{5, "send_sensors"};
  };
  static Commands& commands();

  SendCommandBuffer& send_buffer() { return send_buffer_; }

 private:
  ClientService& service_;
  const std::string ip_;
  mutable std::mutex last_mu_;
  Json::Value last_record_id_ = -1;
  SendCommandBuffer send_buffer_;
};

// The state base: every send does nothing, no command handler.
class ProtocolStateClient : public ProtocolState {
 public:
  explicit ProtocolStateClient(ClientProtocol& p) : ProtocolState(p), client(p) {}
  virtual void send_ping() {}
  virtual void send_hello() {}
  virtual void send_history() {}
  virtual void send_current_values() {}
  virtual void send_get_last_id() {}
  virtual void send_info() {}
  virtual void send_sensors() {}

 protected:
  ClientProtocol& client;
};

class ProtocolStateClientConnected : public ProtocolStateClient {
 public:
  explicit ProtocolStateClientConnected(ClientProtocol& p);
  const char* name() const override { return "CONNECTED"; }
  void send_hello() override;
  void cmd_LAST_ID(const Json::Value& db_id, const Json::Value& record_id);
};

class ProtocolStateClientIdentified : public ProtocolStateClient {
 public:
  explicit ProtocolStateClientIdentified(ClientProtocol& p);
  const char* name() const override { return "IDENTIFIED"; }
  void send_ping() override;
  void send_get_last_id() override;
  void send_history() override;
  void send_current_values() override;
  void send_info() override;
  void send_sensors() override;
  void cmd_LAST_ID(const Json::Value& db_id, const Json::Value& record_id);
  void cmd_UPDATE(const Json::Value& db_id, const Json::Value& record_id);
  void cmd_GET_INFO();
  void cmd_GET_SENSORS();
  void cmd_PONG();
};

}  // namespace kv_protocol
