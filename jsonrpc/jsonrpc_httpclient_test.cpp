#include "jsonrpc/jsonrpc_httpclient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "common/stop_request.h"
#include "tests/support/wait_until.h"

namespace {

// A loopback HTTP server on a free port; records the last request it saw. `options` are
// set on its listening socket before it binds (its connections inherit them).
class Server {
 public:
  explicit Server(httplib::SocketOptions options = nullptr) {
    if (options) srv_.set_socket_options(std::move(options));
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    srv_.stop();
    thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::mutex mu;
  std::string last_body, last_content_type, last_accept, last_method;

  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> g(mu);
    last_body = req.body;
    last_method = req.method;
    last_content_type = req.get_header_value("Content-Type");
    last_accept = req.get_header_value("Accept");
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, PostsWithJsonRpcHeadersAndReturnsReply) {
  Server s;
  s.srv().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    s.record(req);
    res.set_content("{\"result\":1}", "application/json-rpc");
  });
  Json::Rpc::HttpClient c(s.url());
  ASSERT_EQ(c.Send("{\"id\":1}"), 0);
  std::string out;
  EXPECT_EQ(c.Recv(out), 12);
  EXPECT_EQ(out, "{\"result\":1}");
  EXPECT_EQ(s.last_method, "POST");
  EXPECT_EQ(s.last_body, "{\"id\":1}");
  EXPECT_EQ(s.last_content_type, "application/json-rpc");
  EXPECT_EQ(s.last_accept, "application/json-rpc");
  // The reply was taken: a second Recv finds nothing and leaves its argument alone.
  std::string again = "keep";
  EXPECT_EQ(c.Recv(again), -1);
  EXPECT_EQ(again, "keep");
}

TEST(HttpClient, JoinsEveryPieceOfOneReply) {
  Server s;
  s.srv().Post("/", [](const httplib::Request&, httplib::Response& res) {
    auto parts = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{"{\"result\":", std::string(40000, ' '), "\"end\"}"});
    auto i = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("application/json-rpc",
                                     [parts, i](size_t, httplib::DataSink& sink) {
                                       if (*i < parts->size()) {
                                         const std::string& p = (*parts)[(*i)++];
                                         sink.write(p.data(), p.size());
                                       } else {
                                         sink.done();
                                       }
                                       return true;
                                     });
  });
  Json::Rpc::HttpClient c(s.url());
  ASSERT_EQ(c.Send("x"), 0);
  std::string out;
  EXPECT_EQ(c.Recv(out), static_cast<int>(10 + 40000 + 6));
  EXPECT_EQ(out.substr(0, 10), "{\"result\":");
  EXPECT_EQ(out.substr(out.size() - 6), "\"end\"}");
  EXPECT_EQ(c.Recv(out), -1);
}

TEST(HttpClient, ReplyIsCutAtFirstNul) {
  Server s;
  s.srv().Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("ab\0cd", 5), "application/json-rpc");
  });
  Json::Rpc::HttpClient c(s.url());
  ASSERT_EQ(c.Send("x"), 0);
  std::string out;
  EXPECT_EQ(c.Recv(out), 2);
  EXPECT_EQ(out, "ab");
}

TEST(HttpClient, NetstringFormatWrapsBody) {
  Server s;
  s.srv().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    s.record(req);
    res.set_content("ok", "text/plain");
  });
  Json::Rpc::HttpClient c(s.url());
  c.SetEncapsulatedFormat(Json::Rpc::NETSTRING);
  ASSERT_EQ(c.Send("abc"), 0);
  EXPECT_EQ(s.last_body, "3:abc,");
}

TEST(HttpClient, EmptyAddressSendsNothing) {
  Json::Rpc::HttpClient c;
  EXPECT_EQ(c.Send("abc"), -1);
  std::string out;
  EXPECT_EQ(c.Recv(out), -1);
}

TEST(HttpClient, RefusedConnectionGivesCurlCodeAndNoReply) {
  int port;
  {
    Server s;  // take a free port, then close it again
    port = std::stoi(s.url().substr(17));
  }
  Json::Rpc::HttpClient c("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(c.Send("abc"), 7);  // CURLE_COULDNT_CONNECT
  std::string out;
  EXPECT_EQ(c.Recv(out), -1);
}

TEST(HttpClient, ChunkLimitDropsOldest) {
  Json::Rpc::HttpClient c;
  c.SetRecvListSize(-5);
  EXPECT_EQ(c.GetRecvListSize(), -1);
  c.SetRecvListSize(2);
  c.StoreRecv("one");
  c.StoreRecv("two");
  c.StoreRecv("three");
  std::string a, b, d;
  EXPECT_EQ(c.Recv(a), 3);
  EXPECT_EQ(a, "two");
  EXPECT_EQ(c.Recv(b), 5);
  EXPECT_EQ(b, "three");
  EXPECT_EQ(c.Recv(d), -1);
}

TEST(HttpClient, WaitRecvVariants) {
  Json::Rpc::HttpClient c;
  c.StoreRecv("stored");
  std::string out;
  EXPECT_EQ(c.WaitRecv(out, 0), 0);  // zero seconds: no chunk is taken
  std::string full = "have";
  EXPECT_EQ(c.WaitRecv(full), 4);  // non-empty: returns at once, chunks untouched
  EXPECT_EQ(c.WaitRecv(out), 6);
  EXPECT_EQ(out, "stored");
  std::string none;
  EXPECT_EQ(c.WaitRecv(none), 0);  // nothing stored: does not block
}

// Replies past the bound, from a server that sends without end and from one that sends too
// much at once: the transfer fails, nothing is kept, and the exact bound still passes.
// The endless reply must be cut by the bound itself, not by the transfer's time-out: the
// bytes the server got out stop near the bound (what it sent past the bytes the client
// took can only be what the two sockets hold), and the failure comes long before the
// time-out. Past a ceiling far beyond both the server holds its bytes back, the reply
// still open, so that a client without the bound waits for its time-out instead of
// taking memory without end.
TEST(HttpClient, ReplyPastTheBoundFailsTheTransfer) {
  const size_t bound = Json::Rpc::HttpClient::kMaxReplyBytes;
  // The server's socket holds little, so that what it got out is about what reached the
  // client: at most what the client's socket holds unread when the client stops reading
  // (its receive buffer grows with a transfer; 0.2 to 0.4 MiB here) past what the client
  // took. kInFlight gives that ten times the room.
  const int kServerSendBuffer = 64 * 1024;
  const size_t kInFlight = 4u << 20;
  const size_t kCeiling = 64u << 20;
  struct Case {
    const char* name;
    bool endless;
    size_t size;
    bool taken;
  };
  const Case cases[] = {
      {"endless chunked", true, 0, false},
      {"one byte past the bound", false, bound + 1, false},
      {"sixty megabytes", false, 60u << 20, false},
      {"exactly the bound", false, bound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the server: its threads count and look until it stops.
    std::atomic<size_t> sent{0};
    std::atomic<bool> over{false};
    Server s([&](int sock) {
      httplib::default_socket_options(sock);
      setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &kServerSendBuffer, sizeof kServerSendBuffer);
    });
    s.srv().Post("/", [&](const httplib::Request&, httplib::Response& res) {
      if (!c.endless) {
        res.set_content(std::string(c.size, 'x'), "application/json-rpc");
        return;
      }
      res.set_chunked_content_provider("application/json-rpc", [&](size_t, httplib::DataSink& sink) {
        static const std::string piece(65536, ' ');
        if (over) return false;
        if (sent >= kCeiling) {
          // Held back, the reply still open, until the client has given up.
          testsupport::wait_until([&] { return over.load(); }, std::chrono::seconds(120));
          return false;
        }
        if (!sink.write(piece.data(), piece.size())) return false;
        sent += piece.size();
        return true;
      });
    });
    Json::Rpc::HttpClient client(s.url());
    const auto start = std::chrono::steady_clock::now();
    const int rc = client.Send("x");
    const long long took_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    over = true;
    std::string out;
    if (c.taken) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(client.Recv(out), static_cast<int>(bound));
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(client.Recv(out), -1);
      EXPECT_EQ(client.PendingSize(), 0u);
    }
    if (c.endless) {
      EXPECT_GE(sent.load(), bound);
      EXPECT_LT(sent.load(), bound + kInFlight) << "the client took bytes far past the bound";
      // Only a bound on the failure, with a wide margin: the bound ends the transfer after
      // one megabyte on loopback, the time-out after 30 s.
      EXPECT_LT(took_ms, Json::Rpc::HttpClient::kTotalTimeoutMs / 3) << "the transfer failed only by its time-out";
    }
  }
}

// The reply buffer itself, piece by piece: it never holds more than the bound, and once
// past it every further piece is refused.
TEST(HttpClient, ReplyBufferNeverPassesTheBound) {
  Json::Rpc::HttpClient c;
  std::string piece(100000, 'a');
  c.BeginReply();
  bool refused = false;
  for (int i = 0; i < 40; ++i) {
    const unsigned took = Json::Rpc::HttpClient::StaticRecv(&piece[0], 1, static_cast<unsigned>(piece.size()), &c);
    EXPECT_LE(c.PendingSize(), Json::Rpc::HttpClient::kMaxReplyBytes);
    if (took == 0) refused = true;
    if (refused) {
      EXPECT_EQ(took, 0u) << "piece " << i;
    }
  }
  EXPECT_TRUE(refused);
  c.EndReply(true);
  std::string out;
  EXPECT_EQ(c.Recv(out), -1);
  // The next transfer starts afresh.
  c.BeginReply();
  EXPECT_EQ(Json::Rpc::HttpClient::StaticRecv(&piece[0], 1, 5, &c), 5u);
  c.EndReply(true);
  EXPECT_EQ(c.Recv(out), 5);
}

// A server that takes the request and never answers: the stop request ends the transfer
// long before its own time-out.
TEST(HttpClient, StopRequestEndsATransferInProgress) {
  ASSERT_TRUE(stopreq::install());
  stopreq::resetForTest();
  // Declared before the server, so that they outlive its handler thread, which the
  // server's end joins.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  Server s;
  s.srv().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lk(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    res.set_content("late", "text/plain");
  });
  Json::Rpc::HttpClient client(s.url());
  auto done = std::async(std::launch::async, [&] { return client.Send("x"); });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return arrived; });
  }
  stopreq::request();
  // Well inside the client's own total time-out.
  const auto status = done.wait_for(std::chrono::milliseconds(Json::Rpc::HttpClient::kTotalTimeoutMs / 2));
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_NE(done.get(), 0);
  std::string out;
  EXPECT_EQ(client.Recv(out), -1);
  stopreq::resetForTest();
}

}  // namespace
