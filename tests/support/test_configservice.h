// Test helper: an in-process stand-in of the configuration service on a free loopback
// port. Each POST is answered by `handler` (request body in, reply body out).
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeConfigService {
 public:
  using Handler = std::function<std::string(const std::string& body)>;

  explicit FakeConfigService(Handler h) : handler_(std::move(h)) {
    srv_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req.body);
        h = handler_;
      }
      res.set_content(h(req.body), "application/json-rpc");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeConfigService() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void set_handler(Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(h);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  Handler handler_;
  std::vector<std::string> requests_;
  int port_ = 0;
  std::thread thread_;
};
