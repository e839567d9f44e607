/*
 * Builds and sends the client's messages and answers those of the server. A public send_ method
 * only queues an action in the shared Commands; when the action runs, the state current at that
 * moment fetches the data through the client and sends it. Incoming commands go through the table
 * of the current state: CONNECTED accepts LAST_ID alone, which leads to IDENTIFIED, where the
 * server's position is stored and history is requested.
 */
#include "services/kv_protocol/client_protocol.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "base/pyvalue.h"

namespace kv_protocol {

namespace {
// A message or part of one, in order; items given as temporaries move in (a HISTORY
// carries up to 1200 rows, which were copied twice on their way into the list).
template <class... Items>
Json::Value list(Items&&... items) {
  // The comma fold runs left to right, which fixes the order of the items; a nested call gives a
  // nested array.
  Json::Value v(Json::arrayValue);
  (v.append(Json::Value(std::forward<Items>(items))), ...);
  return v;
}
}  // namespace

// One set serves all protocol objects of the process, so each request also passes its own
// send_buffer_.
ClientProtocol::Commands& ClientProtocol::commands() {
  // Never destroyed: pending actions may hold protocol objects until the process ends.
  static Commands* c = new Commands();
  return *c;
}

ClientProtocol::ClientProtocol(std::weak_ptr<Connection> connection, ClientService& service,
                               std::string ip)
    : Protocol(std::move(connection)), service_(service), ip_(std::move(ip)) {
  send_buffer_.start();
  // Does not go through set_state(), so no on_state_change() call is made from this constructor.
  set_state_object(make_state(INIT_STATE));
}

// HELLO needs shared_from_this(), which throws while no shared_ptr owns the object, so it cannot
// be sent from the constructor. Build protocols through here.
std::shared_ptr<ClientProtocol> ClientProtocol::create(std::weak_ptr<Connection> connection,
                                                       ClientService& service, std::string ip) {
  auto p = std::make_shared<ClientProtocol>(std::move(connection), service, std::move(ip));
  p->send_hello();
  return p;
}

// stop() may have run before, so send_buffer_ can get this pair of calls twice.
ClientProtocol::~ClientProtocol() {
  send_buffer_.stop();
  send_buffer_.join();
}

Json::Value ClientProtocol::last_record_id() const {
  std::lock_guard<std::mutex> lock(last_mu_);
  return last_record_id_;
}

// A record id has meaning only within its own database. With local id "A", ("A", 120) stores 120,
// while ("B", 120) stores -1. The local id is fetched before locking, so last_mu_ is not held
// during that call.
void ClientProtocol::update_last_id(const Json::Value& db_id, const Json::Value& record_id) {
  Json::Value local = get_db_id();
  Json::Value next = host::py_equal(db_id, local) ? record_id : Json::Value(-1);
  std::lock_guard<std::mutex> lock(last_mu_);
  last_record_id_ = next;
}

// The switch comes first, so on_state_change() already finds the new state in place.
void ClientProtocol::set_state(const std::string& alias) {
  Protocol::set_state(alias);
  on_state_change(alias);
}

// "CLOSED" has no state object: stop() only reports that name, and asking for it here would throw.
std::shared_ptr<ProtocolState> ClientProtocol::make_state(const std::string& alias) {
  if (alias == "CONNECTED") return std::make_shared<ProtocolStateClientConnected>(*this);
  if (alias == "IDENTIFIED") return std::make_shared<ProtocolStateClientIdentified>(*this);
  throw std::invalid_argument("no state " + alias);
}

// CLOSED is reported only after the send buffer has been stopped and joined.
void ClientProtocol::stop() {
  send_buffer_.stop();
  send_buffer_.join();
  on_state_change("CLOSED");
}

namespace {
// The body of a request: the send operation of the state current at execution.
template <void (ProtocolStateClient::*Op)()>
std::function<void()> body(std::shared_ptr<ClientProtocol> p) {
  // The captured pointer keeps the protocol alive while the action is pending. The state is looked
  // up on execution and held during the send, so a switch meanwhile cannot destroy it; with no
  // client state the action does nothing.
  return [p] {
    auto state = std::dynamic_pointer_cast<ProtocolStateClient>(p->state());
    if (state) ((*state).*Op)();
  };
}
std::shared_ptr<ClientProtocol> self(ClientProtocol* p) {
  return std::static_pointer_cast<ClientProtocol>(p->shared_from_this());
}
}  // namespace

// Like its siblings below, this returns before the message is built, so the message carries the
// data of the time of sending, not of the request.
void ClientProtocol::send_ping() {
  commands().ping.request(body<&ProtocolStateClient::send_ping>(self(this)), send_buffer_);
}
void ClientProtocol::send_hello() {
  commands().hello.request(body<&ProtocolStateClient::send_hello>(self(this)), send_buffer_);
}
void ClientProtocol::send_history() {
  commands().history.request(body<&ProtocolStateClient::send_history>(self(this)), send_buffer_);
}
void ClientProtocol::send_current_values() {
  commands().current_values.request(body<&ProtocolStateClient::send_current_values>(self(this)),
                                    send_buffer_);
}
void ClientProtocol::send_get_last_id() {
  commands().get_last_id.request(body<&ProtocolStateClient::send_get_last_id>(self(this)),
                                 send_buffer_);
}
void ClientProtocol::send_info() {
  commands().info.request(body<&ProtocolStateClient::send_info>(self(this)), send_buffer_);
}
void ClientProtocol::send_sensors() {
  commands().sensors.request(body<&ProtocolStateClient::send_sensors>(self(this)), send_buffer_);
}

// ---------------------------------------------------------------------------------------

ProtocolStateClientConnected::ProtocolStateClientConnected(ClientProtocol& p)
    : ProtocolStateClient(p) {
  // The number is the count of arguments that the handler reads from the array.
  commands_["LAST_ID"] = {2, [this](const Json::Value& a) { cmd_LAST_ID(a[0], a[1]); }};
}

// The state and the sensors travel as one nested item: with version 3 and state 1 the message is
// ["HELLO", id, 3, [1, sensors]].
void ProtocolStateClientConnected::send_hello() {
  Json::Value id = client.get_id();
  int version = client.get_version();
  int state = client.get_state();
  Json::Value sensors = client.get_sensors();
  send_message(list("HELLO", std::move(id), version, list(state, std::move(sensors))));
}

void ProtocolStateClientConnected::cmd_LAST_ID(const Json::Value& db_id,
                                               const Json::Value& record_id) {
  logger.debug("cmd LAST_ID");
  set_state("IDENTIFIED");
  auto now_state = std::dynamic_pointer_cast<ProtocolStateClientIdentified>(client.state());
  // The pair is handed to the new state as an UPDATE, not a LAST_ID, so the first answer of the
  // server brings out current values as well as history.
  if (now_state) now_state->cmd_UPDATE(db_id, record_id);
}

ProtocolStateClientIdentified::ProtocolStateClientIdentified(ClientProtocol& p)
    : ProtocolStateClient(p) {
  commands_["LAST_ID"] = {2, [this](const Json::Value& a) { cmd_LAST_ID(a[0], a[1]); }};
  commands_["UPDATE"] = {2, [this](const Json::Value& a) { cmd_UPDATE(a[0], a[1]); }};
  commands_["GET_INFO"] = {0, [this](const Json::Value&) { cmd_GET_INFO(); }};
  commands_["GET_SENSORS"] = {0, [this](const Json::Value&) { cmd_GET_SENSORS(); }};
  commands_["PONG"] = {0, [this](const Json::Value&) { cmd_PONG(); }};
}

void ProtocolStateClientIdentified::send_ping() { send_message(list("PING")); }

void ProtocolStateClientIdentified::send_get_last_id() { send_message(list("GET_LAST_ID")); }

void ProtocolStateClientIdentified::send_history() {
  Json::Value db_id = client.get_db_id();
  logger.debug("db_id = " + host::py_str(db_id));
  Json::Value rows = client.get_history_server();
  // Turning the rows into text is costly for a long history, so it is done only when the text is
  // wanted.
  if (logger.debug_text_wanted()) logger.debug("history = " + host::py_str(rows));
  // Without rows nothing is sent. The database id goes along because the row ids count only within
  // that database.
  if (host::py_truth(rows)) send_message(list("HISTORY", std::move(db_id), std::move(rows)));
}

void ProtocolStateClientIdentified::send_current_values() {
  Json::Value values = client.get_current_values();
  // Whole seconds, taken after the values were read: 1700000000.9 is sent as 1700000000. Unlike
  // history, an empty set of values is still sent.
  Json::Int64 t = static_cast<Json::Int64>(std::floor(now()));
  send_message(list("CURRENT", t, std::move(values)));
}

void ProtocolStateClientIdentified::send_info() {
  send_message(list("INFO", client.get_info()));
}

void ProtocolStateClientIdentified::send_sensors() {
  Json::Value sensors = client.get_sensors();
  // An empty sensor list gives no message, so GET_SENSORS may stay unanswered; HELLO carries the
  // list even when empty.
  if (host::py_truth(sensors)) send_message(list("SENSORS", std::move(sensors)));
}

void ProtocolStateClientIdentified::cmd_LAST_ID(const Json::Value& db_id,
                                                const Json::Value& record_id) {
  logger.debug("cmd LAST_ID db_id = " + host::py_str(db_id) +
               " record_id = " + host::py_str(record_id));
  // The position must be stored before the request, since the queued action may run at once and
  // would otherwise work from the old one.
  client.update_last_id(db_id, record_id);
  client.send_history();
}

// Differs from LAST_ID in this state only by also requesting the current values, ahead of the
// history.
void ProtocolStateClientIdentified::cmd_UPDATE(const Json::Value& db_id,
                                               const Json::Value& record_id) {
  logger.debug("cmd UPDATE db_id = " + host::py_str(db_id) +
               " record_id = " + host::py_str(record_id));
  client.update_last_id(db_id, record_id);
  client.send_current_values();
  client.send_history();
}

void ProtocolStateClientIdentified::cmd_GET_INFO() {
  logger.debug("cmd GET_INFO");
  // Calls the client's method, not the state's own send_info(), so the reply is queued and not
  // built inside the command handler.
  client.send_info();
}

void ProtocolStateClientIdentified::cmd_GET_SENSORS() {
  logger.debug("cmd GET_SENSORS");
  client.send_sensors();
}

// The reply to PING changes no state here; it is only logged.
void ProtocolStateClientIdentified::cmd_PONG() { logger.debug("cmd PONG"); }

}  // namespace kv_protocol
