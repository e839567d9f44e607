#include "jsonrpc/jsonrpc_httpclient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace {

// A loopback HTTP server on a free port; records the last request it saw.
class Server {
 public:
  Server() {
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

}  // namespace
