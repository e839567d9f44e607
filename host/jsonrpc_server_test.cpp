/*
 * Drives the JSON-RPC server over loopback HTTP and then checks the Params getters without a
 * server. The fixture registers small methods, starts the server and keeps its port; the tests
 * post requests and compare HTTP statuses and reply objects. Methods run on server threads, so
 * what they share with a test is atomic, guarded by a mutex or read after stop(). Tests that need
 * their own methods or a second server build them locally, adding methods before start().
 */
#include "jsonrpc_server.h"
#include "jsonrpc_test_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace host {
namespace {

using testing::jsonrpc_call;
using testing::parse_json;
using testing::post;

Json::Value J(const std::string& text) { return parse_json(text); }

class JsonRpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The getters take a position and a name, so one method body serves both [1, 2] and {"a": 1,
    // "b": 2}.
    server.add_method("add", [](const Params& p) {
      p.accept_only({"a", "b"});
      return Json::Value(Json::Int64(p.arg_int(0, "a") + p.arg_int(1, "b")));
    });
    // The greeting has a default and the name has none: ["Ann"] gives "Hello, Ann", while {} is
    // refused as invalid parameters.
    server.add_method("greet", [](const Params& p) {
      return Json::Value(p.arg_string(1, "greeting", "Hello") + ", " + p.arg_string(0, "name"));
    });
    server.add_method("echo", [](const Params& p) { return p.raw(); });
    // An ordinary exception, which must reach the caller as an internal error and also be logged.
    server.add_method("fail", [](const Params&) -> Json::Value {
      throw std::out_of_range("no sensor 'x'");
    });
    // An error chosen by the method: its code and data go to the caller as they are, and nothing
    // is logged.
    server.add_method("busy", [](const Params&) -> Json::Value {
      throw JsonRpcError(-32001, "busy", Json::Value("try later"));
    });
    // The counter shows whether a call ran even when the client gets no reply, as with
    // notifications.
    server.add_method("count", [this](const Params&) {
      ++calls;
      return Json::Value();
    });
    server.start();
    port = server.port();
  }

  // Atomic because server threads increment it while the test thread reads it.
  std::atomic<int> calls{0};
  std::vector<std::string> errors;  // filled on server threads, read after stop()
  std::mutex errors_mu;
  // The server is declared after the counter, the error list and the mutex its callbacks use.
  // Members are destroyed in reverse order, so it goes first, while those still exist. Port 0
  // leaves the choice of a free port to the system, which is why the port is read after start().
  JsonRpcServer server{0, [this](const std::string& line) {
                         std::lock_guard<std::mutex> lock(errors_mu);
                         errors.push_back(line);
                       }};
  int port = 0;
};

// Runs the same methods with arrays and with objects. The order of names in an object must not
// matter: {"b": -5, "a": 1} still gives 1 + -5 = -4.
TEST_F(JsonRpcServerTest, PositionalAndNamedParams) {
  struct Case { const char* method; const char* params; Json::Value want; };
  const Case cases[] = {
      {"add", "[1, 2]", 3},
      {"add", "{\"a\": 1, \"b\": 2}", 3},
      {"add", "{\"b\": -5, \"a\": 1}", -4},
      {"greet", "[\"Ann\"]", "Hello, Ann"},
      {"greet", "[\"Ann\", \"Hi\"]", "Hi, Ann"},
      {"greet", "{\"name\": \"Bob\"}", "Hello, Bob"},
      {"greet", "{\"greeting\": \"Hey\", \"name\": \"Bob\"}", "Hey, Bob"},
      {"echo", "{\"k\": [1, {\"n\": null}]}", J("{\"k\": [1, {\"n\": null}]}")},
  };
  for (const Case& c : cases) {
    Json::Value reply = jsonrpc_call(port, c.method, J(c.params));
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["id"], 1);
    EXPECT_FALSE(reply.isMember("error")) << reply.toStyledString();
    EXPECT_EQ(reply["result"], c.want) << c.method << " " << c.params;
  }
  // No params at all is a call without arguments.
  EXPECT_EQ(jsonrpc_call(port, "echo", Json::Value())["result"], Json::Value());
}

// Compares the printed text exactly, so the compact form and the key order id, jsonrpc, result are
// part of what is checked. The second request has no id and is thus a notification: the body is
// empty and what remains is the newline and 204.
TEST_F(JsonRpcServerTest, AnswersCurl) {
  EXPECT_EQ(testing::curl_post(port, R"({"jsonrpc": "2.0", "method": "add", "params": {"a": 40, "b": 2}, "id": 9})"),
            "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":42}\n200");
  EXPECT_EQ(testing::curl_post(port, R"({"jsonrpc": "2.0", "method": "count"})"), "\n204");
  EXPECT_EQ(calls.load(), 1);
}

// Protocol errors travel inside an HTTP 200 reply. A usable id is echoed even when the rest of the
// request is wrong, so version "1.0" with id 3 answers with id 3. Text that does not parse, a
// request that is no object, or an id of the wrong kind such as [1] answers with a null id.
TEST_F(JsonRpcServerTest, ErrorsBecomeErrorObjects) {
  struct Case { std::string body; int code; Json::Value id; };
  const Case cases[] = {
      {"{\"jsonrpc\": \"2.0\", \"method\": \"add\", ", jsonrpc::kParseError, Json::Value()},
      {"[1, 2", jsonrpc::kParseError, Json::Value()},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"id\":1} trailing", jsonrpc::kParseError, Json::Value()},
      {"[]", jsonrpc::kInvalidRequest, Json::Value()},
      {"42", jsonrpc::kInvalidRequest, Json::Value()},
      {"{\"method\": \"add\", \"id\": 3}", jsonrpc::kInvalidRequest, 3},
      {"{\"jsonrpc\": \"1.0\", \"method\": \"add\", \"id\": 3}", jsonrpc::kInvalidRequest, 3},
      {"{\"jsonrpc\": \"2.0\", \"method\": 5, \"id\": 3}", jsonrpc::kInvalidRequest, 3},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"add\", \"params\": 5, \"id\": 3}", jsonrpc::kInvalidRequest, 3},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"add\", \"id\": [1]}", jsonrpc::kInvalidRequest, Json::Value()},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"nope\", \"id\": \"x\"}", jsonrpc::kMethodNotFound, "x"},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"add\", \"params\": [1], \"id\": 4}", jsonrpc::kInvalidParams, 4},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"add\", \"params\": [1, \"2\"], \"id\": 4}", jsonrpc::kInvalidParams, 4},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"add\", \"params\": [1, true], \"id\": 4}", jsonrpc::kInvalidParams, 4},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"add\", \"params\": [1, 2, 3], \"id\": 4}", jsonrpc::kInvalidParams, 4},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"add\", \"params\": {\"a\": 1, \"c\": 2}, \"id\": 4}", jsonrpc::kInvalidParams, 4},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"greet\", \"params\": {}, \"id\": null}", jsonrpc::kInvalidParams, Json::Value()},
      {"{\"jsonrpc\": \"2.0\", \"method\": \"busy\", \"id\": 5}", -32001, 5},
  };
  for (const Case& c : cases) {
    auto reply = post(port, c.body);
    ASSERT_EQ(reply.status, 200) << c.body;
    Json::Value r = parse_json(reply.body);
    EXPECT_EQ(r["jsonrpc"], "2.0") << c.body;
    EXPECT_EQ(r["error"]["code"], c.code) << c.body << " -> " << reply.body;
    EXPECT_TRUE(r["error"]["message"].isString()) << c.body;
    // The isMember() test has to come first: operator[] on a non-const Json::Value inserts a null
    // member, so a missing id would otherwise pass for an expected null one.
    EXPECT_TRUE(r.isMember("id") && r["id"] == c.id) << c.body << " -> " << reply.body;
    EXPECT_FALSE(r.isMember("result")) << c.body;
  }
}

// Follows both ways a method can fail. The plain exception is turned into type and text, the
// JsonRpcError is passed through with its own data.
TEST_F(JsonRpcServerTest, MethodExceptionGivesTypeAndTextAndIsLogged) {
  Json::Value r = jsonrpc_call(port, "fail", Json::Value(Json::arrayValue));
  EXPECT_EQ(r["error"]["code"], jsonrpc::kInternalError);
  EXPECT_EQ(r["error"]["data"]["type"], "std::out_of_range");
  EXPECT_EQ(r["error"]["data"]["message"], "no sensor 'x'");
  EXPECT_EQ(r["error"]["message"], "std::out_of_range: no sensor 'x'");
  Json::Value custom = jsonrpc_call(port, "busy", Json::Value());
  EXPECT_EQ(custom["error"]["data"], "try later");
  // After stop() no server thread appends to the error list, so it can be read without its mutex.
  server.stop();
  ASSERT_EQ(errors.size(), 1u);  // the chosen JSON-RPC error is a reply, not a failure
  EXPECT_NE(errors[0].find("fail"), std::string::npos);
}

// A request without an id gets 204 whether its method works, is unknown or throws. The count of 1
// proves that the first one was run and not just discarded.
TEST_F(JsonRpcServerTest, NotificationsGetNoReply) {
  auto one = post(port, R"({"jsonrpc": "2.0", "method": "count"})");
  EXPECT_EQ(one.status, 204);
  EXPECT_EQ(one.body, "");
  auto unknown = post(port, R"({"jsonrpc": "2.0", "method": "nope", "params": [1]})");
  EXPECT_EQ(unknown.status, 204);
  auto failing = post(port, R"({"jsonrpc": "2.0", "method": "fail"})");
  EXPECT_EQ(failing.status, 204);
  EXPECT_EQ(calls.load(), 1);
}

// Five entries give four replies, because the notification in second place has none. The later
// replies move up by one: the unknown method, third in the request, is found at r[1], and the bare
// 7 at r[2].
TEST_F(JsonRpcServerTest, Batch) {
  auto reply = post(port, R"([
      {"jsonrpc": "2.0", "method": "add", "params": [1, 2], "id": "a"},
      {"jsonrpc": "2.0", "method": "count"},
      {"jsonrpc": "2.0", "method": "nope", "id": "b"},
      7,
      {"jsonrpc": "2.0", "method": "greet", "params": {"name": "C"}, "id": 3}
  ])");
  ASSERT_EQ(reply.status, 200);
  Json::Value r = parse_json(reply.body);
  ASSERT_TRUE(r.isArray());
  ASSERT_EQ(r.size(), 4u) << reply.body;
  EXPECT_EQ(r[0]["result"], 3);
  EXPECT_EQ(r[0]["id"], "a");
  EXPECT_EQ(r[1]["error"]["code"], jsonrpc::kMethodNotFound);
  EXPECT_EQ(r[2]["error"]["code"], jsonrpc::kInvalidRequest);
  // The entry 7 is not an object, so it has no id to echo.
  EXPECT_TRUE(r[2]["id"].isNull());
  EXPECT_EQ(r[3]["result"], "Hello, C");
  EXPECT_EQ(calls.load(), 1);

  auto only_notifications = post(port, R"([{"jsonrpc": "2.0", "method": "count"},
                                           {"jsonrpc": "2.0", "method": "count"}])");
  // When a batch holds nothing but notifications, the answer is 204 and not an empty array.
  EXPECT_EQ(only_notifications.status, 204);
  // One call from the mixed batch plus two from this one.
  EXPECT_EQ(calls.load(), 3);
}

// Checks what is settled by the HTTP status: 414 for an overlong path, 405 for GET and 413 for an
// oversized body.
TEST_F(JsonRpcServerTest, HttpLayer) {
  const std::string call = R"({"jsonrpc": "2.0", "method": "add", "params": [2, 2], "id": 1})";
  EXPECT_EQ(parse_json(post(port, call, "/RPC2").body)["result"], 4);  // any path
  // The path is 1001 characters long, counting the slash.
  EXPECT_EQ(post(port, call, "/" + std::string(1000, 'x')).status, 414);

  httplib::Client client("127.0.0.1", port);
  auto get = client.Get("/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  // A body over the limit is refused before the method runs.
  std::string big = R"({"jsonrpc": "2.0", "method": "count", "params": [")" +
                    std::string(JsonRpcServer::kMaxRequestBytes, 'x') + R"("], "id": 1})";
  // The string alone fills the limit, so the JSON around it pushes the body over.
  EXPECT_EQ(post(port, big).status, 413);
  EXPECT_EQ(calls.load(), 0);

  // Deep nesting is a parse error, not a stack overflow of a worker thread.
  std::string deep = R"({"jsonrpc": "2.0", "method": "echo", "id": 1, "params": )" +
                     std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets are balanced, so the text is well-formed JSON and its depth alone is the ground
  // for refusal.
  auto r = post(port, deep);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body)["error"]["code"], jsonrpc::kParseError);
}

// Eight threads make 20 calls each, 160 in all. The expected sum depends on the caller, for
// example 3 + 4 = 7 for t = 3 and i = 4, so a reply delivered to the wrong client will usually
// show as a wrong sum.
TEST_F(JsonRpcServerTest, ConcurrentClients) {
  std::vector<std::future<int>> results;
  for (int t = 0; t < 8; ++t) {
    results.push_back(std::async(std::launch::async, [this, t] {
      int good = 0;
      for (int i = 0; i < 20; ++i) {
        Json::Value params(Json::arrayValue);
        params.append(t);
        params.append(i);
        if (jsonrpc_call(port, "add", params)["result"] == t + i) ++good;
      }
      return good;
    }));
  }
  // get() waits for the thread and also rethrows an exception from it, such as a call that got no
  // reply.
  for (auto& r : results) EXPECT_EQ(r.get(), 20);
}

// A repeated stop() must do no harm. Afterwards post() gets no HTTP reply, which it reports as
// status 0.
TEST_F(JsonRpcServerTest, StopAfterStartAndTwice) {
  server.stop();
  server.stop();
  EXPECT_EQ(post(port, R"({"jsonrpc": "2.0", "method": "count"})").status, 0);  // refused
}

// Holds a method open while another thread calls stop(), then lets the method go. stop() has to
// wait for it, and the waiting client must still receive the result.
TEST(JsonRpcServer, StopWaitsForRequestInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> finished{false};
  JsonRpcServer server(0);
  server.add_method("slow", [&](const Params&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    // The wait releases the mutex while it sleeps, which lets the test thread see entered and
    // later set release.
    cv.wait(lock, [&] { return release; });
    finished = true;
    return Json::Value("done");
  });
  server.start();
  int port = server.port();

  auto reply = std::async(std::launch::async, [port] { return jsonrpc_call(port, "slow", Json::Value()); });
  {
    // The method must be running before stop() is called; otherwise the request might be turned
    // away and there would be nothing in flight to wait for.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  auto stopper = std::async(std::launch::async, [&] {
    server.stop();
    return finished.load();  // stop() must not return before the method did
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give stop() time to start
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(stopper.get());
  // The reply is fetched after stop() has returned.
  EXPECT_EQ(reply.get()["result"], "done");  // the request in flight got its whole reply
  EXPECT_EQ(post(port, R"({"jsonrpc": "2.0", "method": "slow"})").status, 0);
}

// The second server is given the port the first one really holds. Constructing it is fine; the
// failure appears in start().
TEST(JsonRpcServer, PortInUseFailsToStart) {
  JsonRpcServer first(0);
  first.add_method("x", [](const Params&) { return Json::Value("first"); });
  first.start();
  JsonRpcServer second(first.port());
  EXPECT_THROW(second.start(), std::runtime_error);
  // The first one still serves.
  EXPECT_EQ(jsonrpc_call(first.port(), "x", Json::Value())["result"], "first");
}

// A duplicate name and a method added after start() are both logic errors, as is a second start().
// The refused duplicate must leave the first registration alone, so "a" still answers 1 and not 2.
TEST(JsonRpcServer, MethodsAreFixedOnceStarted) {
  JsonRpcServer server(0);
  server.add_method("a", [](const Params&) { return Json::Value(1); });
  EXPECT_THROW(server.add_method("a", [](const Params&) { return Json::Value(2); }), std::logic_error);
  server.start();
  EXPECT_THROW(server.add_method("b", [](const Params&) { return Json::Value(); }), std::logic_error);
  EXPECT_THROW(server.start(), std::logic_error);
  EXPECT_EQ(jsonrpc_call(server.port(), "a", Json::Value())["result"], 1);
}

// There is nothing to assert: the test passes when the server goes out of scope without hanging or
// crashing.
TEST(JsonRpcServer, DestructorStopsAServerThatNeverStarted) {
  JsonRpcServer server(0);
  server.add_method("a", [](const Params&) { return Json::Value(1); });
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Runs identical checks on an array and an object with the same values. The position selects from
// the array and the name from the object, so arg_int(1, "i") reads 5 from both.
TEST(Params, TypedGettersByPositionOrName) {
  const Json::Value positional = parse_json(R"(["t", 5, 2.5, true, [1], {"k": 1}, null])");
  const Json::Value named = parse_json(
      R"({"s": "t", "i": 5, "d": 2.5, "b": true, "a": [1], "o": {"k": 1}, "n": null})");
  for (const Json::Value& raw : {positional, named}) {
    Params p(raw);
    EXPECT_EQ(p.arg_string(0, "s"), "t");
    EXPECT_EQ(p.arg_int(1, "i"), 5);
    EXPECT_EQ(p.arg_double(2, "d"), 2.5);
    // An integer is accepted where a double is wanted; the reverse, 2.5 as an integer, is refused
    // below.
    EXPECT_EQ(p.arg_double(1, "i"), 5.0);
    EXPECT_TRUE(p.arg_bool(3, "b"));
    EXPECT_EQ(p.arg_array(4, "a").size(), 1u);
    EXPECT_EQ(p.arg_object(5, "o")["k"], 1);
    EXPECT_TRUE(p.has(6, "n"));  // a null argument is given, not missing
    EXPECT_TRUE(p.arg(6, "n", "default").isNull());
    // Ill-typed: each getter refuses the other kinds.
    EXPECT_THROW(p.arg_string(1, "i"), InvalidParams);
    EXPECT_THROW(p.arg_int(2, "d"), InvalidParams);
    // A boolean does not count as the number 1.
    EXPECT_THROW(p.arg_int(3, "b"), InvalidParams);
    EXPECT_THROW(p.arg_double(0, "s"), InvalidParams);
    EXPECT_THROW(p.arg_bool(1, "i"), InvalidParams);
    EXPECT_THROW(p.arg_array(5, "o"), InvalidParams);
    EXPECT_THROW(p.arg_object(4, "a"), InvalidParams);
    // A null that was given counts as a value of the wrong type.
    EXPECT_THROW(p.arg_string(6, "n"), InvalidParams);
    // Missing: defaults apply, the plain getters refuse.
    EXPECT_FALSE(p.has(7, "x"));
    EXPECT_THROW(p.arg(7, "x"), InvalidParams);
    // Seven values occupy positions 0 to 6, so position 7 is just past the end, and no member is
    // called "x". Both forms therefore fall back to the default.
    EXPECT_EQ(p.arg_string(7, "x", "dflt"), "dflt");
    EXPECT_EQ(p.arg_int(7, "x", -1), -1);
    EXPECT_FALSE(p.arg_bool(7, "x", false));
  }
  // A name never reaches a positional argument, nor a position a named one.
  EXPECT_FALSE(Params(positional).has(9, "s"));
  EXPECT_FALSE(Params(named).has(0, "zz"));
  // Null params hold no arguments, by position or by name.
  EXPECT_FALSE(Params(Json::Value()).has(0, "s"));
}

}  // namespace
}  // namespace host
