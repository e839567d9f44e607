// Test support for the sub-agent: an in-memory agent library and a scripted JSON-RPC peer.
#pragma once

#include <json/json.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/agentx/agentx_library.h"
#include "jsonrpc/jsonrpc_proxy.h"

namespace agentx::testing {

// Test literals are parsed strictly: malformed text makes the stream operator throw, so a typing
// error in a test doesn't pass as a null value.
inline Json::Value json(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  in >> v;
  return v;
}

class FakeScalar : public SnmpScalar {
 public:
  explicit FakeScalar(std::string v) : value_(std::move(v)) {}
  void update(const std::string& v) override { value_ = v; }
  std::string value() const override { return value_; }

 private:
  std::string value_;
};

class FakeRow : public SnmpTableRow {
 public:
  explicit FakeRow(std::int32_t index, int first, int last) : index(index) {
    // Both ends are included, so first 2 and last 4 give the cells 2, 3 and 4. Filling them now
    // lets set_cell() refuse column 5 instead of creating it.
    for (int c = first; c <= last; ++c) cells[c] = "";
  }
  void set_cell(int column, const std::string& value) override {
    if (!cells.count(column)) throw std::out_of_range("no column " + std::to_string(column));
    cells[column] = value;
    // Counts accepted writes, including one that repeats the value already held; a refused column
    // has thrown before this.
    ++writes;
  }
  std::int32_t index;
  std::map<int, std::string> cells;
  int writes = 0;
};

class FakeTable : public SnmpTable {
 public:
  FakeTable(int first, int last) : first(first), last(last) {}
  // Destroys the rows, so a reference that add_row() gave out earlier must not be used afterwards.
  void clear() override { rows.clear(); }
  SnmpTableRow& add_row(std::int32_t index) override {
    rows.push_back(std::make_unique<FakeRow>(index, first, last));
    // The row lives on the heap behind its pointer, so this reference stays valid while later
    // add_row() calls make the vector grow.
    return *rows.back();
  }
  // Column `c` of every row, in row order.
  std::vector<std::string> column(int c) const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r->cells.at(c));
    return out;
  }
  int first, last;
  std::vector<std::unique_ptr<FakeRow>> rows;
};

class FakeAgent : public AgentLibrary {
 public:
  SnmpScalar& register_scalar(const std::string& name, const Oid& oid, const std::string& initial) override {
    // Scalars must be registered before start(); a later registration fails the test by exception.
    if (started) throw std::logic_error("registered after start");
    order.push_back(name);
    oids[name] = oid;
    // Registering a name again replaces its scalar and ends the reference handed out before, while
    // `order` keeps both entries.
    scalars[name] = std::make_unique<FakeScalar>(initial);
    return *scalars[name];
  }
  SnmpTable& register_table(const std::string& name, const Oid& oid, int first, int last) override {
    oids[name] = oid;
    table = std::make_unique<FakeTable>(first, last);
    return *table;
  }
  void start() override { started = true; }
  // Hands out the scripted counts; each step first runs its hook (if any). An empty
  // script ends the loop with a failure.
  int process_step() override {
    if (steps.empty()) throw std::runtime_error("end of script");
    // The step is copied and removed before its hook runs, so a hook can append further steps or
    // inspect the remaining script.
    auto step = steps.front();
    steps.pop_front();
    if (step.second) step.second();
    return step.first;
  }
  // Finds a scalar by the end of its registered name. With "a.x" and "b.x" registered, value("x")
  // reads "a.x", because the map is walked in name order; tests need an ending that is unique.
  std::string value(const std::string& short_name) const {
    for (const auto& s : scalars)
      if (s.first.size() >= short_name.size() &&
          s.first.compare(s.first.size() - short_name.size(), short_name.size(), short_name) == 0)
        return s.second->value();
    throw std::out_of_range("no scalar " + short_name);
  }

  bool started = false;
  std::vector<std::string> order;
  std::map<std::string, Oid> oids;
  std::map<std::string, std::unique_ptr<FakeScalar>> scalars;
  std::unique_ptr<FakeTable> table;
  std::deque<std::pair<int, std::function<void()>>> steps;
};

// A JSON-RPC peer: each method answers through its handler; no handler, or `down`, fails
// like a server that does not answer.
class FakeProxy : public Json::Rpc::Proxy {
 public:
  using Handler = std::function<Json::Value(const Json::Value& params)>;
  Json::Value call(const std::string& method, const Json::Value& params) override {
    // Recorded before the failure check, so count() includes calls that got no reply.
    calls.emplace_back(method, params);
    auto it = handlers.find(method);
    if (down || it == handlers.end()) throw Json::Rpc::CallError(method + ": no reply");
    return it->second(params);
  }
  void answer(const std::string& method, const Json::Value& result) {
    // The handler keeps its own copy of the result and replaces any former handler of that method,
    // so a test can change the answer midway.
    handlers[method] = [result](const Json::Value&) { return result; };
  }
  int count(const std::string& method) const {
    int n = 0;
    for (const auto& c : calls) n += c.first == method;
    return n;
  }

  bool down = false;
  std::map<std::string, Handler> handlers;
  std::vector<std::pair<std::string, Json::Value>> calls;
};

}  // namespace agentx::testing

namespace agentx::testing {

// Hands calls on to a peer that the test keeps (the sub-agent owns its proxies).
class ForwardingProxy : public Json::Rpc::Proxy {
 public:
  // Keeps only a reference: the peer must outlive this object, and the test can still read its
  // calls after the owner has destroyed the forwarder.
  explicit ForwardingProxy(Json::Rpc::Proxy& to) : to_(to) {}
  Json::Value call(const std::string& method, const Json::Value& params) override {
    return to_.call(method, params);
  }

 private:
  Json::Rpc::Proxy& to_;
};

// Does the same for the agent library: registrations and steps reach the test's own agent, and the
// scalar and table references returned belong to that agent.
class ForwardingAgent : public AgentLibrary {
 public:
  explicit ForwardingAgent(AgentLibrary& to) : to_(to) {}
  SnmpScalar& register_scalar(const std::string& n, const Oid& o, const std::string& i) override {
    return to_.register_scalar(n, o, i);
  }
  SnmpTable& register_table(const std::string& n, const Oid& o, int f, int l) override {
    return to_.register_table(n, o, f, l);
  }
  void start() override { to_.start(); }
  int process_step() override { return to_.process_step(); }

 private:
  AgentLibrary& to_;
};

}  // namespace agentx::testing
