// The client's protocol object and its two states, over a socket pair: what a state sends
// is flushed by the manager and decoded on the far end.
#include "services/kv_protocol/client_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

using namespace kv_protocol;

// Starts from an explicit array value, so an empty list gives [] and not null.
Json::Value list(std::initializer_list<Json::Value> items) {
  Json::Value v(Json::arrayValue);
  for (const Json::Value& i : items) v.append(i);
  return v;
}

// The getters read the public fields at the moment of the call, so a test changes a field and the
// next send carries the new data. State reports are collected in the order they arrive.
struct FakeService : ClientService {
  Json::Value get_controller_id() override { return "4711"; }
  int get_state() override { return 1; }
  Json::Value get_db_id() override { return db_id; }
  Json::Value get_info() override { return info; }
  Json::Value get_sensors() override { return sensors; }
  Json::Value get_current_values() override { return list({list({"T1", "21.5", 1})}); }
  Json::Value get_history_server(const Json::Value& last) override {
    asked_from.push_back(last);
    return rows;
  }
  void on_state_change(const std::string& s) override { states.push_back(s); }
  Json::Value db_id = "db-1";
  Json::Value info = Json::Value(Json::objectValue);
  Json::Value sensors = Json::Value(Json::objectValue);
  Json::Value rows = Json::Value(Json::arrayValue);
  std::vector<Json::Value> asked_from;
  std::vector<std::string> states;
};

class Manager : public KVConnectionManager {
 public:
  explicit Manager(ClientService& s) : service(s) {}
  // Closing has to happen in the derived destructor: the base one closes the sockets but stops no
  // protocol. Stopping a protocol still calls the service.
  ~Manager() override { close_connections(); }
  ClientService& service;

 protected:
  std::shared_ptr<Protocol> make_protocol(const std::shared_ptr<Connection>& conn,
                                          const std::string&) override {
    // Made without the HELLO request: the tests drive the states themselves.
    return std::make_shared<ClientProtocol>(conn, service, "");
  }
};

class ClientProtocolTest : public ::testing::Test {
 protected:
  // The manager takes over fds[0] and closes it; fds[1] plays the server and is closed by
  // TearDown().
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn = manager.create_connection(fds[0], "127.0.0.1");
    proto = std::static_pointer_cast<ClientProtocol>(conn->protocol);
  }
  void TearDown() override { ::close(fds[1]); }
  // What the protocol sent so far.
  std::vector<Json::Value> sent() {
    // Sending only queues bytes in the connection, so they must be flushed before the far end can
    // read them.
    manager.handle_write(fds[0]);
    char buf[65536];
    std::vector<Json::Value> out;
    for (;;) {
      // MSG_DONTWAIT ends the loop once the socket is empty; a blocking read would hang in the
      // cases that expect no message.
      ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      for (auto& m : decoder.feed(buf, static_cast<size_t>(n))) out.push_back(m);
    }
    return out;
  }
  void from_server(const Json::Value& m) {
    std::string f = encode_message(m);
    ASSERT_EQ(::write(fds[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
    // Reads and dispatches on the calling thread, so the command has been handled when this
    // returns.
    manager.handle_read(fds[0]);
  }
  // Fetched anew for each use, because a state change replaces the whole object.
  std::shared_ptr<ProtocolStateClient> state() {
    return std::dynamic_pointer_cast<ProtocolStateClient>(proto->state());
  }

  // Declared before the manager and so destroyed after it: the manager's destructor stops the
  // protocol, which reports "CLOSED" here.
  FakeService service;
  Manager manager{service};
  int fds[2];
  std::shared_ptr<Connection> conn;
  std::shared_ptr<ClientProtocol> proto;
  FrameDecoder decoder;
};

TEST_F(ClientProtocolTest, WhatEachStateSends) {
  // Sensors and rows must not be empty here, or SENSORS and HISTORY would be left out in
  // "IDENTIFIED" too.
  service.sensors["T1"] = Json::Value(Json::objectValue);
  service.rows = list({list({7, "T1", 20, 1, "norm", 2, 1000, Json::Value()})});
  struct Case {
    // A pointer to a virtual method, so the call reaches the override of the current state. It
    // bypasses the rate-limited requests, and the message is already queued when sent() runs.
    void (ProtocolStateClient::*op)();
    const char* connected;   // name of what "CONNECTED" sends, "" for nothing
    const char* identified;  // the same for "IDENTIFIED"
  } cases[] = {
      {&ProtocolStateClient::send_hello, "HELLO", ""},
      {&ProtocolStateClient::send_ping, "", "PING"},
      {&ProtocolStateClient::send_get_last_id, "", "GET_LAST_ID"},
      {&ProtocolStateClient::send_history, "", "HISTORY"},
      {&ProtocolStateClient::send_current_values, "", "CURRENT"},
      {&ProtocolStateClient::send_info, "", "INFO"},
      {&ProtocolStateClient::send_sensors, "", "SENSORS"},
  };
  for (const char* state_name : {"CONNECTED", "IDENTIFIED"}) {
    if (std::string(state_name) == "IDENTIFIED") proto->set_state("IDENTIFIED");
    ASSERT_STREQ(state()->name(), state_name);
    for (const Case& c : cases) {
      ((*state()).*c.op)();
      std::vector<Json::Value> out = sent();
      // For send_hello this is "HELLO" in the first pass and "" in the second, where nothing at
      // all may arrive.
      std::string want = std::string(state_name) == "CONNECTED" ? c.connected : c.identified;
      if (want.empty()) {
        EXPECT_TRUE(out.empty()) << state_name << " " << want;
      } else {
        ASSERT_EQ(out.size(), 1u) << state_name << " " << want;
        EXPECT_EQ(out[0][0].asString(), want);
      }
    }
  }
}

TEST_F(ClientProtocolTest, MessagesCarryTheServicesData) {
  service.sensors["T1"]["name"] = "Room";
  state()->send_hello();
  // Expects ["HELLO","4711",2,[1,{"T1":{"name":"Room"}}]]: 2 is PROTOCOL_VERSION, 1 the fake's
  // state code.
  EXPECT_EQ(sent()[0], list({"HELLO", "4711", 2, list({1, service.sensors})}));
  proto->set_state("IDENTIFIED");
  state()->send_current_values();
  Json::Value current = sent()[0];
  EXPECT_TRUE(current[1].isIntegral());
  EXPECT_EQ(current[2], service.get_current_values());
  // No rows, no HISTORY; an empty sensor map, no SENSORS; an empty info map is still sent.
  service.sensors = Json::Value(Json::objectValue);
  // All three sends come before one sent(), so a single INFO in the result shows that the other
  // two stayed silent.
  state()->send_history();
  state()->send_sensors();
  state()->send_info();
  std::vector<Json::Value> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], list({"INFO", Json::Value(Json::objectValue)}));
}

TEST_F(ClientProtocolTest, LastIdIdentifiesOnceAndSetsTheRecordId) {
  from_server(list({"UPDATE", "db-1", 5}));  // no handler before LAST_ID
  from_server(list({"GET_INFO"}));
  EXPECT_STREQ(state()->name(), "CONNECTED");
  EXPECT_TRUE(service.states.empty());
  // The dispatch throws std::invalid_argument, which handle_read() logs; the connection stays open
  // for the valid LAST_ID below.
  from_server(list({"LAST_ID", "db-1"}));  // wrong count: dropped
  EXPECT_STREQ(state()->name(), "CONNECTED");

  from_server(list({"LAST_ID", "db-1", 57}));
  EXPECT_STREQ(state()->name(), "IDENTIFIED");
  EXPECT_EQ(service.states, std::vector<std::string>{"IDENTIFIED"});
  EXPECT_EQ(proto->last_record_id(), 57);
  from_server(list({"LAST_ID", "db-1", 60}));  // no further state change
  EXPECT_EQ(service.states.size(), 1u);
  EXPECT_EQ(proto->last_record_id(), 60);
  proto->stop();
  EXPECT_EQ(service.states, (std::vector<std::string>{"IDENTIFIED", "CLOSED"}));
  // stop() reports "CLOSED" to the service but does not replace the state object.
  EXPECT_STREQ(state()->name(), "IDENTIFIED");
}

// Equal ids keep the server's record id, others give -1. The protocol object is shared by all
// rows, so the second and the last row also show that an id set by the row before is reset: 57 to
// -1 and 3 to -1.
TEST_F(ClientProtocolTest, UpdateLastIdComparesDatabaseIdsByValue) {
  struct Case {
    Json::Value local, server, record, want;
  } cases[] = {
      {"db-1", "db-1", 57, 57},
      {"db-1", "db-2", 57, -1},
      {"db-1", Json::Value(), 57, -1},
      {7, 7.0, 3, 3},      // numbers by value
      {"7", 7, 3, -1},     // a text is no number
  };
  for (const Case& c : cases) {
    service.db_id = c.local;
    proto->update_last_id(c.server, c.record);
    EXPECT_EQ(proto->last_record_id(), c.want) << c.server.toStyledString();
  }
}

}  // namespace
