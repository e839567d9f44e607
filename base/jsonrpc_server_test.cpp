#include "base/jsonrpc_server.h"
#include "base/testing/jsonrpc_test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using testing::RawConnection;
using Clock = std::chrono::steady_clock;

const std::string kAddCall = R"({"jsonrpc": "2.0", "method": "add", "params": [2, 3], "id": 1})";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Json::Value J(const std::string& text) { return parse_json(text); }

class JsonRpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.add_method("add", [](const Params& p) {
      p.accept_only({"a", "b"});
      return Json::Value(Json::Int64(p.arg_int(0, "a") + p.arg_int(1, "b")));
    });
    server.add_method("greet", [](const Params& p) {
      return Json::Value(p.arg_string(1, "greeting", "Hello") + ", " + p.arg_string(0, "name"));
    });
    server.add_method("echo", [](const Params& p) { return p.raw(); });
    server.add_method("fail", [](const Params&) -> Json::Value {
      throw std::out_of_range("no sensor 'x'");
    });
    server.add_method("busy", [](const Params&) -> Json::Value {
      throw JsonRpcError(-32001, "busy", Json::Value("try later"));
    });
    server.add_method("count", [this](const Params&) {
      ++calls;
      return Json::Value();
    });
    server.start();
    port = server.port();
  }

  std::atomic<int> calls{0};
  std::vector<std::string> errors;  // filled on server threads, read after stop()
  std::mutex errors_mu;
  JsonRpcServer server{0, [this](const std::string& line) {
                         std::lock_guard<std::mutex> lock(errors_mu);
                         errors.push_back(line);
                       }};
  int port = 0;
};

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

TEST_F(JsonRpcServerTest, AnswersCurl) {
  EXPECT_EQ(testing::curl_post(port, R"({"jsonrpc": "2.0", "method": "add", "params": {"a": 40, "b": 2}, "id": 9})"),
            "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":42}\n200");
  EXPECT_EQ(testing::curl_post(port, R"({"jsonrpc": "2.0", "method": "count"})"), "\n204");
  EXPECT_EQ(calls.load(), 1);
}

// "curl -d" sends its body form-encoded; httplib on its own refuses such a body over 8 KiB
// (413) and takes a multipart one apart. Every body is a JSON-RPC request, whatever its type.
TEST_F(JsonRpcServerTest, EveryBodyIsJsonRpcWhateverItsContentType) {
  const std::string pad(20000, 'p');
  const std::string call =
      R"({"jsonrpc": "2.0", "method": "echo", "params": [")" + pad + R"("], "id": 3})";
  const std::string want = "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":[\"" + pad + "\"]}\n200";
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                           "text/plain", "application/json"}) {
    EXPECT_EQ(testing::curl_post(port, call, type), want) << type;
    EXPECT_EQ(testing::curl_post(port, kAddCall, type),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":5}\n200")
        << type;
  }
  // Two types, and the body still goes whole to the JSON-RPC reader.
  testing::RawConnection c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(kAddCall.size()) +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + kAddCall));
  const testing::HttpReply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":5}");
}

// Reals leave in their shortest form (not jsoncpp's 17 digits), non-ASCII texts as \u escapes,
// and NaN and the infinities are read and written as NaN, Infinity and -Infinity.
TEST_F(JsonRpcServerTest, RepliesWriteRealsInTheirShortestForm) {
  EXPECT_EQ(server.handle_body(R"({"jsonrpc": "2.0", "method": "echo", "id": 3, "params":
      [42.4234, 0.30000000000000004, 1e16, 1e15, 2.0, -0.0, 1e-05, 0.0001, NaN, -Infinity,
       "Zimmer \u00e4", 7]})"),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":[42.4234,0.30000000000000004,1e+16,"
            "1000000000000000.0,2.0,-0.0,1e-05,0.0001,NaN,-Infinity,\"Zimmer \\u00e4\",7]}");
}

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
    EXPECT_TRUE(r.isMember("id") && r["id"] == c.id) << c.body << " -> " << reply.body;
    EXPECT_FALSE(r.isMember("result")) << c.body;
  }
}

TEST_F(JsonRpcServerTest, MethodExceptionGivesTypeAndTextAndIsLogged) {
  Json::Value r = jsonrpc_call(port, "fail", Json::Value(Json::arrayValue));
  EXPECT_EQ(r["error"]["code"], jsonrpc::kInternalError);
  EXPECT_EQ(r["error"]["data"]["type"], "std::out_of_range");
  EXPECT_EQ(r["error"]["data"]["message"], "no sensor 'x'");
  EXPECT_EQ(r["error"]["message"], "std::out_of_range: no sensor 'x'");
  Json::Value custom = jsonrpc_call(port, "busy", Json::Value());
  EXPECT_EQ(custom["error"]["data"], "try later");
  server.stop();
  ASSERT_EQ(errors.size(), 1u);  // the chosen JSON-RPC error is a reply, not a failure
  EXPECT_NE(errors[0].find("fail"), std::string::npos);
}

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
  EXPECT_TRUE(r[2]["id"].isNull());
  EXPECT_EQ(r[3]["result"], "Hello, C");
  EXPECT_EQ(calls.load(), 1);

  auto only_notifications = post(port, R"([{"jsonrpc": "2.0", "method": "count"},
                                           {"jsonrpc": "2.0", "method": "count"}])");
  EXPECT_EQ(only_notifications.status, 204);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(JsonRpcServerTest, HttpLayer) {
  const std::string call = R"({"jsonrpc": "2.0", "method": "add", "params": [2, 2], "id": 1})";
  EXPECT_EQ(parse_json(post(port, call, "/RPC2").body)["result"], 4);  // any path
  EXPECT_EQ(post(port, call, "/" + std::string(1000, 'x')).status, 414);

  httplib::Client client("127.0.0.1", port);
  auto get = client.Get("/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  // A body over the limit is refused before the method runs.
  std::string big = R"({"jsonrpc": "2.0", "method": "count", "params": [")" +
                    std::string(JsonRpcServer::kMaxRequestBytes, 'x') + R"("], "id": 1})";
  EXPECT_EQ(post(port, big).status, 413);
  EXPECT_EQ(calls.load(), 0);

  // Deep nesting is a parse error, not a stack overflow of a worker thread.
  std::string deep = R"({"jsonrpc": "2.0", "method": "echo", "id": 1, "params": )" +
                     std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = post(port, deep);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body)["error"]["code"], jsonrpc::kParseError);
}

// jsoncpp keeps any bytes in a text and its writer then changes them ("val\xc3\x28ue"
// came back as "val\u00e8ue"): such a request is refused whole, before any method runs.
TEST_F(JsonRpcServerTest, TextsThatAreNotUtf8AreRefusedBeforeAnyMethodRuns) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"two-byte form broken", "val\xc3\x28ue", false},
      {"lone continuation byte", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut short at the end", "ab\xe2\x82", false},
      {"lone surrogate escape", "\\udc00", false},
      {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"escaped pair", "\\ud83d\\ude00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& params : {"[\"" + c.text + "\"]", "{\"" + c.text + "\": 1}"}) {
      calls = 0;
      auto reply = post(port, R"([{"jsonrpc": "2.0", "method": "count"},
                                  {"jsonrpc": "2.0", "method": "echo", "id": 1, "params": )" + params + "}]");
      if (c.valid) {
        ASSERT_EQ(reply.status, 200);
        EXPECT_FALSE(parse_json(reply.body)[0].isMember("error")) << reply.body;
        EXPECT_EQ(calls.load(), 1);
      } else {
        ASSERT_EQ(reply.status, 200);
        Json::Value r = parse_json(reply.body);
        EXPECT_EQ(r["error"]["code"], jsonrpc::kParseError) << reply.body;
        EXPECT_EQ(r["error"]["message"], "Parse error: a text is not valid UTF-8");
        EXPECT_EQ(calls.load(), 0);
      }
    }
  }
}

// A large batch of calls with large results once made a reply of half a gigabyte.
TEST(JsonRpcServer, BatchSizeAndReplySizeAreBounded) {
  std::atomic<int> runs{0};
  // A result of a quarter of the reply limit (outlives the server's threads).
  const Json::Value quarter(std::string(JsonRpcServer::kMaxReplyBytes / 4, 'x'));
  JsonRpcServer server(0);
  server.add_method("big", [&](const Params&) {
    ++runs;
    return quarter;
  });
  server.add_method("huge", [&](const Params&) {
    ++runs;
    return Json::Value(std::string(JsonRpcServer::kMaxReplyBytes, 'x'));
  });
  server.start();
  auto batch = [](const char* method, std::size_t n) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i)
      body += (i ? "," : "") + std::string(R"({"jsonrpc": "2.0", "method": ")") + method +
              R"(", "id": )" + std::to_string(i) + "}";
    return body + "]";
  };

  // Too many calls: refused whole, nothing runs.
  auto r = post(server.port(), batch("big", JsonRpcServer::kMaxBatchCalls + 1));
  ASSERT_EQ(r.status, 200);
  Json::Value refused = parse_json(r.body);
  EXPECT_EQ(refused["error"]["code"], jsonrpc::kInvalidRequest);
  EXPECT_EQ(runs.load(), 0);

  // Six results of a quarter each: three fit, the fourth is dropped, the rest never run.
  r = post(server.port(), batch("big", 6));
  ASSERT_EQ(r.status, 200);
  EXPECT_LE(r.body.size(), JsonRpcServer::kMaxReplyBytes + 1024);
  Json::Value replies = parse_json(r.body);
  ASSERT_EQ(replies.size(), 6u);
  for (Json::ArrayIndex i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["id"].asUInt(), i);
    EXPECT_EQ(replies[i].isMember("result"), i < 3);
    if (i >= 3) {
      EXPECT_EQ(replies[i]["error"]["code"], jsonrpc::kReplyTooLarge);
    }
  }
  EXPECT_EQ(runs.load(), 4);

  // A single reply over the limit.
  Json::Value single = jsonrpc_call(server.port(), "huge", Json::Value());
  EXPECT_EQ(single["error"]["code"], jsonrpc::kReplyTooLarge);
  EXPECT_EQ(single["id"], 1);

  // At the limit of calls, small replies all come.
  r = post(server.port(), batch("nope", JsonRpcServer::kMaxBatchCalls));
  EXPECT_EQ(parse_json(r.body).size(), JsonRpcServer::kMaxBatchCalls);
}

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
  for (auto& r : results) EXPECT_EQ(r.get(), 20);
}

TEST_F(JsonRpcServerTest, StopAfterStartAndTwice) {
  server.stop();
  server.stop();
  EXPECT_EQ(post(port, R"({"jsonrpc": "2.0", "method": "count"})").status, 0);  // refused
}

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
    cv.wait(lock, [&] { return release; });
    finished = true;
    return Json::Value("done");
  });
  server.start();
  int port = server.port();

  auto reply = std::async(std::launch::async, [port] { return jsonrpc_call(port, "slow", Json::Value()); });
  {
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
  EXPECT_EQ(reply.get()["result"], "done");  // the request in flight got its whole reply
  EXPECT_EQ(post(port, R"({"jsonrpc": "2.0", "method": "slow"})").status, 0);
}

// ---- connections ------------------------------------------------------------------

// Short limits, so the tests see them act.
ConnectionLimits short_limits() {
  ConnectionLimits l;
  l.request_arrival = std::chrono::milliseconds(400);
  l.keep_alive_idle = std::chrono::milliseconds(300);
  l.keep_alive_requests = 5;
  l.max_connections = 16;
  return l;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.add_method("add", [](const Params& p) {
      return Json::Value(Json::Int64(p.arg_int(0, "a") + p.arg_int(1, "b")));
    });
    server.start();
    port = server.port();
  }
  // One call on a connection of its own; status 0 when no reply came within `ms`.
  int lone_call(int ms = 2000) {
    RawConnection c(port);
    if (!c.send(RawConnection::request(kAddCall, false))) return 0;
    auto r = c.read_reply(ms);
    return r.status == 200 && parse_json(r.body)["result"] == 5 ? 200 : r.status;
  }
  bool closed_within(RawConnection& c, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (c.closed_by_peer()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  JsonRpcServer server{0, nullptr, short_limits()};
  int port = 0;
};

// Each reply once came in two pieces, the second held back until the client's delayed
// acknowledgement of the first: about 40 ms for every request after the first on a
// kept-alive connection.
TEST(JsonRpcServer, KeptAliveRequestsDoNotWaitForDelayedAcknowledgements) {
  JsonRpcServer server(0);
  server.add_method("add", [](const Params& p) {
    return Json::Value(Json::Int64(p.arg_int(0, "a") + p.arg_int(1, "b")));
  });
  server.start();
  RawConnection c(server.port());
  constexpr int kRoundTrips = 20;
  std::vector<double> times;
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    ASSERT_TRUE(c.send(RawConnection::request(kAddCall)));
    auto r = c.read_reply();
    times.push_back(ms_since(t0));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse_json(r.body)["result"], 5);
  }
  // Stalled, the round trips after the first wait for the peer's delayed acknowledgement
  // (40 ms or more each); a loaded machine slows some of them, not most.
  std::sort(times.begin(), times.end());
  EXPECT_LT(times[kRoundTrips / 2], 30.0) << "the median of " << kRoundTrips << " round trips";
}

// Connections that send nothing, or trickle a request's bytes, once held the four
// workers: every other caller waited for them.
TEST_F(ConnectionTest, IdleAndTricklingConnectionsDoNotHoldOtherCallersUp) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  // Requests stalled at every stage, twice the workers of each kind.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  const char* stalled[] = {
      "POST / HTTP/1.1\r\nHo",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n{\"jsonrpc\"",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"jsonrpc\"",
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 60\r\n\r\n",
  };
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (const char* start : stalled) {
    for (std::size_t i = 0; i < 2 * JsonRpcServer::kWorkerThreads; ++i) {
      trickling.push_back(std::make_unique<RawConnection>(port));
      trickling.back()->send(start);
    }
  }
  const auto t0 = Clock::now();
  EXPECT_EQ(lone_call(), 200);
  EXPECT_LT(ms_since(t0), 1000.0);
}

// A request without a body length has no body; httplib alone waited for the connection's
// end to read one, holding a worker.
TEST_F(ConnectionTest, ARequestWithoutABodyLengthIsAnsweredAtOnce) {
  RawConnection c(port);
  const auto t0 = Clock::now();
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read_reply(2000);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body)["error"]["code"], jsonrpc::kParseError);
  EXPECT_LT(ms_since(t0), 300.0);
}

// Refused as soon as the head shows it, before a method runs, body sent or not; the
// refusal reaches the client although it may still be sending.
TEST_F(ConnectionTest, OversizedOrUnsupportedRequestsAreRefusedAtOnce) {
  const std::string too_long = std::to_string(JsonRpcServer::kMaxRequestBytes + 1);
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"head over 16 KiB", "POST / HTTP/1.1\r\nX-Pad: " + std::string(17000, 'x') + "\r\n\r\n", 431},
      {"announced body over the limit", "POST / HTTP/1.1\r\nContent-Length: " + too_long + "\r\n\r\n{", 413},
      {"unreadable body length", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 413},
      {"chunks over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("100001\r\n") +
           std::string(0x100001, ' ') + "\r\n",
       413},
      {"another transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(port);
    ASSERT_TRUE(conn.send(c.request));
    EXPECT_EQ(conn.read_reply(2000).status, c.status);
    EXPECT_TRUE(closed_within(conn, 3000));
  }
  EXPECT_EQ(lone_call(), 200);
}

TEST_F(ConnectionTest, ARequestMustArriveWholeInTimeAndAnIdleConnectionIsClosed) {
  // Sent a byte at a time, but within the time: answered.
  {
    RawConnection c(port);
    const std::string request = RawConnection::request(kAddCall);
    for (std::size_t i = 0; i < request.size(); i += 20) {
      ASSERT_TRUE(c.send(request.substr(i, 20)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(c.read_reply().status, 200);
  }
  // Trickled past the time: cut off, whatever the pace of its bytes.
  {
    RawConnection c(port);
    const auto t0 = Clock::now();
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {
      c.send(i == 0 ? "POST / HTTP/1.1\r\n" : "X-A: b\r\n");
      cut = closed_within(c, 50);
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(ms_since(t0), 1500.0);
  }
  // Idle, before the first request and after a reply.
  for (bool after_a_reply : {false, true}) {
    SCOPED_TRACE(after_a_reply);
    RawConnection c(port);
    if (after_a_reply) {
      ASSERT_TRUE(c.send(RawConnection::request(kAddCall)));
      ASSERT_EQ(c.read_reply().status, 200);
      ASSERT_FALSE(c.closed_by_peer());
    }
    EXPECT_TRUE(closed_within(c, 1500));
  }
}

TEST_F(ConnectionTest, AConnectionServesALimitedNumberOfRequests) {
  RawConnection c(port);
  for (std::size_t i = 0; i < short_limits().keep_alive_requests; ++i) {
    ASSERT_FALSE(c.closed_by_peer()) << i;
    ASSERT_TRUE(c.send(RawConnection::request(kAddCall)));
    ASSERT_EQ(c.read_reply().status, 200) << i;
  }
  EXPECT_TRUE(c.closed_by_peer());  // the last reply said "Connection: close"
}

TEST_F(ConnectionTest, BeyondTheConnectionLimitTheLongestIdleAreClosed) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < 2 * short_limits().max_connections; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(lone_call(), 200);
  EXPECT_TRUE(closed_within(*idle.front(), 100));
}

TEST_F(ConnectionTest, PipelinedContinuedAndChunkedRequests) {
  // Two requests in one piece: two replies, in order.
  {
    RawConnection c(port);
    const std::string second = R"({"jsonrpc": "2.0", "method": "add", "params": [1, 1], "id": 2})";
    ASSERT_TRUE(c.send(RawConnection::request(kAddCall) + RawConnection::request(second)));
    EXPECT_EQ(parse_json(c.read_reply().body)["result"], 5);
    EXPECT_EQ(parse_json(c.read_reply().body)["result"], 2);
  }
  // "Expect: 100-continue": the body follows the interim reply.
  {
    RawConnection c(port);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(kAddCall.size()) + "\r\n\r\n"));
    EXPECT_EQ(c.read_reply().status, 100);
    ASSERT_TRUE(c.send(kAddCall));
    auto r = c.read_reply();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse_json(r.body)["result"], 5);
  }
  // A chunked body.
  {
    RawConnection c(port);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kAddCall.size());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       std::string(size) + "\r\n" + kAddCall + "\r\n0\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse_json(r.body)["result"], 5);
  }
}

TEST_F(ConnectionTest, StopClosesHeldConnectionsAtOnce) {
  // Time limits of half a minute, so that bounds a loaded machine (or a sanitizer) keeps
  // with room to spare still tell a stop that closes the connections itself from one that
  // waits for their limits.
  ConnectionLimits limits = short_limits();
  limits.request_arrival = std::chrono::seconds(30);
  limits.keep_alive_idle = std::chrono::seconds(30);
  JsonRpcServer patient(0, nullptr, limits);
  patient.start();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<RawConnection>(patient.port()));
  held.back()->send("POST / HTTP/1.1\r\n");
  const auto t0 = Clock::now();
  patient.stop();
  EXPECT_LT(ms_since(t0), 3000.0);
  for (auto& c : held) EXPECT_TRUE(closed_within(*c, 3000));
}

// A request that runs long holds its own worker and nothing else: meanwhile a kept-alive
// connection and new ones are served, and neither the time limits nor the connection
// limit close the connection it came on, which then gets its whole reply.
TEST(JsonRpcServer, ALongRequestHoldsOnlyItsOwnWorker) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  ConnectionLimits limits = short_limits();
  limits.max_connections = 4;
  JsonRpcServer server(0, nullptr, limits);
  server.add_method("add", [](const Params& p) {
    return Json::Value(Json::Int64(p.arg_int(0, "a") + p.arg_int(1, "b")));
  });
  server.add_method("slow", [&](const Params&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Json::Value("done");
  });
  server.start();
  const int port = server.port();

  RawConnection slow(port);
  ASSERT_TRUE(slow.send(RawConnection::request(R"({"jsonrpc": "2.0", "method": "slow", "id": 7})")));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  {
    RawConnection kept(port);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(kept.send(RawConnection::request(kAddCall)));
      ASSERT_EQ(kept.read_reply(2000).status, 200) << i;
    }
  }
  // Requests begun after it, then more connections than the limit: without idle ones to
  // close first, the one sending a request longest is closed, which must not be the one
  // being served.
  std::vector<std::unique_ptr<RawConnection>> others;
  for (std::size_t i = 0; i < 2 * limits.max_connections; ++i) {
    others.push_back(std::make_unique<RawConnection>(port));
    if (i < limits.max_connections) others.back()->send("POST / HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    RawConnection lone(port);
    ASSERT_TRUE(lone.send(RawConnection::request(kAddCall, false)));
    EXPECT_EQ(lone.read_reply(2000).status, 200);
  }
  // Past the time for a request to arrive and for an idle connection.
  std::this_thread::sleep_for(limits.request_arrival + limits.keep_alive_idle);
  EXPECT_FALSE(slow.closed_by_peer());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = slow.read_reply(2000);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body)["result"], "done");
}

TEST(JsonRpcServer, PortInUseFailsToStart) {
  JsonRpcServer first(0);
  first.add_method("x", [](const Params&) { return Json::Value("first"); });
  first.start();
  JsonRpcServer second(first.port());
  EXPECT_THROW(second.start(), std::runtime_error);
  // The first one still serves.
  EXPECT_EQ(jsonrpc_call(first.port(), "x", Json::Value())["result"], "first");
}

TEST(JsonRpcServer, MethodsAreFixedOnceStarted) {
  JsonRpcServer server(0);
  server.add_method("a", [](const Params&) { return Json::Value(1); });
  EXPECT_THROW(server.add_method("a", [](const Params&) { return Json::Value(2); }), std::logic_error);
  server.start();
  EXPECT_THROW(server.add_method("b", [](const Params&) { return Json::Value(); }), std::logic_error);
  EXPECT_THROW(server.start(), std::logic_error);
  EXPECT_EQ(jsonrpc_call(server.port(), "a", Json::Value())["result"], 1);
}

TEST(JsonRpcServer, DestructorStopsAServerThatNeverStarted) {
  JsonRpcServer server(0);
  server.add_method("a", [](const Params&) { return Json::Value(1); });
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(Params, TypedGettersByPositionOrName) {
  const Json::Value positional = parse_json(R"(["t", 5, 2.5, true, [1], {"k": 1}, null])");
  const Json::Value named = parse_json(
      R"({"s": "t", "i": 5, "d": 2.5, "b": true, "a": [1], "o": {"k": 1}, "n": null})");
  for (const Json::Value& raw : {positional, named}) {
    Params p(raw);
    EXPECT_EQ(p.arg_string(0, "s"), "t");
    EXPECT_EQ(p.arg_int(1, "i"), 5);
    EXPECT_EQ(p.arg_double(2, "d"), 2.5);
    EXPECT_EQ(p.arg_double(1, "i"), 5.0);
    EXPECT_TRUE(p.arg_bool(3, "b"));
    EXPECT_EQ(p.arg_array(4, "a").size(), 1u);
    EXPECT_EQ(p.arg_object(5, "o")["k"], 1);
    EXPECT_TRUE(p.has(6, "n"));  // a null argument is given, not missing
    EXPECT_TRUE(p.arg(6, "n", "default").isNull());
    // Ill-typed: each getter refuses the other kinds.
    EXPECT_THROW(p.arg_string(1, "i"), InvalidParams);
    EXPECT_THROW(p.arg_int(2, "d"), InvalidParams);
    EXPECT_THROW(p.arg_int(3, "b"), InvalidParams);
    EXPECT_THROW(p.arg_double(0, "s"), InvalidParams);
    EXPECT_THROW(p.arg_bool(1, "i"), InvalidParams);
    EXPECT_THROW(p.arg_array(5, "o"), InvalidParams);
    EXPECT_THROW(p.arg_object(4, "a"), InvalidParams);
    EXPECT_THROW(p.arg_string(6, "n"), InvalidParams);
    // Missing: defaults apply, the plain getters refuse.
    EXPECT_FALSE(p.has(7, "x"));
    EXPECT_THROW(p.arg(7, "x"), InvalidParams);
    EXPECT_EQ(p.arg_string(7, "x", "dflt"), "dflt");
    EXPECT_EQ(p.arg_int(7, "x", -1), -1);
    EXPECT_FALSE(p.arg_bool(7, "x", false));
  }
  // A name never reaches a positional argument, nor a position a named one.
  EXPECT_FALSE(Params(positional).has(9, "s"));
  EXPECT_FALSE(Params(named).has(0, "zz"));
  EXPECT_FALSE(Params(Json::Value()).has(0, "s"));
}

}  // namespace
}  // namespace host
