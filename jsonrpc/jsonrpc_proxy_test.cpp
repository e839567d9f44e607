/*
 * Runs HttpProxy against a real HTTP server on the loopback interface, so requests and replies
 * pass through the whole client path. Each test sets the peer's next reply, makes a call, and then
 * looks at the result, the exception type or the request the peer recorded. The handler runs on
 * server threads while the test runs on its own, so the reply and the recorded request are shared
 * under one mutex.
 */
#include "jsonrpc/jsonrpc_proxy.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

namespace {

// A loopback JSON-RPC peer whose reply is set by the test; "<id>" in the reply is replaced
// by the id of the request it answers.
class Peer {
 public:
  Peer() {
    srv_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      Json::Value parsed;
      std::istringstream(req.body) >> parsed;
      last_request_ = parsed;
      std::string body = reply_;
      // A reply without the marker goes out unchanged, which lets a test send a wrong id or text
      // that is not JSON.
      const size_t at = body.find("<id>");
      if (at != std::string::npos) body.replace(at, 4, parsed["id"].toStyledString());
      res.set_content(body, "application/json-rpc");
    });
    // Binding comes before the thread starts, so the port is known to url() at once. The
    // constructor then waits until the server runs, otherwise the first call could find nobody
    // listening.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    // Stopping makes the listen call return; without it join() would wait forever, and destroying
    // a thread that was not joined ends the program.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void reply(const std::string& body) {
    std::lock_guard<std::mutex> g(mu_);
    reply_ = body;
  }
  Json::Value last_request() {
    std::lock_guard<std::mutex> g(mu_);
    return last_request_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string reply_;
  Json::Value last_request_;
};

Json::Value parse(const std::string& text) {
  Json::Value v;
  std::istringstream(text) >> v;
  return v;
}

TEST(HttpProxy, SendsPositionalParametersAndReturnsTheResult) {
  Peer peer;
  Json::Rpc::HttpProxy proxy(peer.url());
  peer.reply(R"({"jsonrpc": "2.0", "id": <id>, "result": {"a": [1, 2.5, null]}})");
  EXPECT_EQ(proxy.call("get_value_pairs", parse(R"([["s1", "s2"]])")), parse(R"({"a": [1, 2.5, null]})"));
  Json::Value req = peer.last_request();
  EXPECT_EQ(req["jsonrpc"], "2.0");
  EXPECT_EQ(req["method"], "get_value_pairs");
  EXPECT_EQ(req["params"], parse(R"([["s1", "s2"]])"));
  // Without parameters none are sent; a null result is a result.
  peer.reply(R"({"jsonrpc": "2.0", "id": <id>, "result": null})");
  EXPECT_TRUE(proxy.call("get_all_sensors_views").isNull());
  EXPECT_FALSE(peer.last_request().isMember("params"));
}

TEST(HttpProxy, RepliesThatAreNotAResultFail) {
  Peer peer;
  Json::Rpc::HttpProxy proxy(peer.url());
  struct Case {
    const char* reply;
    bool fault;
  } cases[] = {
      {R"({"jsonrpc": "2.0", "id": <id>, "error": {"code": -32000, "message": "no sensor CNT"}})", true},
      {R"({"jsonrpc": "2.0", "id": <id>, "error": "text"})", true},
      {"not json", false},
      {"[1, 2]", false},
      {R"({"jsonrpc": "2.0", "id": 999999, "result": 1})", false},
      {R"({"jsonrpc": "1.0", "id": <id>, "result": 1})", false},
      {R"({"jsonrpc": "2.0", "id": <id>})", false},
      {"", false},
  };
  // One proxy serves all cases, so its ids run from 1 to 8 and 999999 matches none of them. It
  // also shows that a failed call leaves the proxy usable.
  for (const Case& c : cases) {
    peer.reply(c.reply);
    // Fault derives from CallError, so its handler has to come first; in the other order it would
    // never be reached.
    try {
      proxy.call("get_controller_state");
      ADD_FAILURE() << "no failure for " << c.reply;
    } catch (const Json::Rpc::Fault& f) {
      EXPECT_TRUE(c.fault) << c.reply;
      if (std::string(c.reply).find("no sensor CNT") != std::string::npos) {
        EXPECT_EQ(f.code(), -32000);
        EXPECT_NE(std::string(f.what()).find("no sensor CNT"), std::string::npos);
      }
    } catch (const Json::Rpc::CallError&) {
      EXPECT_FALSE(c.fault) << c.reply;
    }
  }
}

TEST(HttpProxy, ServerThatDoesNotAnswerFails) {
  std::string url;
  {
    // The inner scope destroys the peer before the call, leaving a well-formed URL with no server
    // behind it.
    Peer gone;  // a port that was just free and is closed again
    url = gone.url();
  }
  Json::Rpc::HttpProxy proxy(url);
  EXPECT_THROW(proxy.call("read_config", parse(R"([["info"]])")), Json::Rpc::CallError);
}

}  // namespace
