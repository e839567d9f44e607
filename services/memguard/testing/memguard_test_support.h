// Test support of the low-memory service: a virtual clock, queue consumer threads, a log
// capture that notes the thread of each line, and a service that records the low-memory
// calls of the service manager. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/testing/confstore_test_util.h"
#include "sentrel/events.h"
#include "base/logging.h"
#include "services/memguard/low_memory_service.h"
#include "sentrel/msgqueue.h"
#include "tests/support/queue_consumer.h"
#include "host/sensitivity_path_service.h"
#include "host/serviceman.h"
#include "base/service_clock.h"
#include "tests/support/wait_until.h"

namespace services {
namespace testing {

// Virtual time: sleeps end when the test moves the clock past their deadline.
class VirtualWaitClock : public ServiceClock {
 public:
  explicit VirtualWaitClock(double start = 1.8e9) : now_(start) {}

  double now_seconds() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  time_point now() override {
    return time_point(std::chrono::duration_cast<time_point::duration>(
        std::chrono::duration<double>(now_seconds())));
  }
  // The services here only sleep(); a caller's own wait polls the virtual time.
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& stop) override {
    while (!stop() && now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  bool sleep(double seconds) override {
    std::unique_lock<std::mutex> l(mu_);
    const double until = now_ + seconds;
    auto pos = deadlines_.insert(until);
    changed_.notify_all();
    changed_.wait(l, [&] { return stopped_ || now_ >= until; });
    deadlines_.erase(pos);
    changed_.notify_all();
    return !stopped_;
  }
  void stop() override {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    changed_.notify_all();
  }

  void advance(double seconds) {
    std::lock_guard<std::mutex> g(mu_);
    now_ += seconds;
    changed_.notify_all();
  }
  // Waits (in real time, at most 10 s) until exactly `n` threads sleep with a deadline after
  // the present: every thread the last move woke has run and gone back to sleep.
  bool wait_sleepers(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, std::chrono::seconds(10), [&] {
      return deadlines_.size() == n && (n == 0 || *deadlines_.begin() > now_);
    });
  }
  // Moves the clock and waits until the `n` sleepers are asleep again.
  bool step(double seconds, size_t n) {
    advance(seconds);
    return wait_sleepers(n);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::multiset<double> deadlines_;
  double now_;
  bool stopped_ = false;
};

// Log lines with the thread that wrote each.
class ThreadLog : public host::log::Handler {
 public:
  struct Line {
    std::thread::id thread;
    int level;
    std::string msg;
  };
  void emit(const host::log::Record& r) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(Line{std::this_thread::get_id(), r.levelno, r.msg});
  }
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  size_t count(const std::string& msg) const {
    size_t n = 0;
    for (const Line& l : lines())
      if (l.msg == msg) ++n;
    return n;
  }
  // The messages, in order, that are one of `wanted`.
  std::vector<std::string> only(const std::set<std::string>& wanted) const {
    std::vector<std::string> out;
    for (const Line& l : lines())
      if (wanted.count(l.msg)) out.push_back(l.msg);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// A started service that records what the service manager tells it of the low-memory
// mode; `fail_next` makes its next call throw.
class RecordingService : public host::SensitivityPathService {
 public:
  explicit RecordingService(host::ServiceManager& sm) : SensitivityPathService(sm, {}) {}
  void set_low_memory_mode(bool state) override {
    std::lock_guard<std::mutex> g(mu_);
    if (on_call) on_call(state);
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("mode change failed");
    }
    calls_.push_back(state);
  }
  std::vector<bool> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  bool fail_next = false;                 // set before the service starts
  std::function<void(bool)> on_call;      // idem

 private:
  mutable std::mutex mu_;
  std::vector<bool> calls_;
};

// Whether some handler takes `event` from any source ("\\w+") on `q`.
inline bool subscribed(const sentrel::MessageQueue& q, const std::string& event) {
  const sentrel::MessageQueue::SubscriberMap subs = q.subscribers();
  auto it = subs.find("\\w+");
  if (it == subs.end()) return false;
  for (const auto& sub : it->second)
    if (sub.event == event) return true;
  return false;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The host around one low-memory service: the service manager with both queues (and
// their consumers when asked), every fixed path under a fresh root, a virtual clock,
// and the service's log lines (memguardsvc at debug, serviceman at info).
class MemguardTest : public ::testing::Test {
 protected:
  static constexpr size_t kSleepers = 3;  // the loop and the two monitors

  void SetUp() override {
    sentrel::testutil::make_parent(root.path("/tmp/x"));
    sm.queue_event = &events;
    sm.queue_action = &actions;
    for (const char* name : {ServiceLowMemory::kLoggerName, "serviceman"}) {
      host::log::Logger& l = host::log::get_logger(name);
      l.add_handler(log);
      l.set_propagate(false);
    }
    host::log::get_logger(ServiceLowMemory::kLoggerName).set_level(host::log::DEBUG);
    host::log::get_logger("serviceman").set_level(host::log::INFO);
  }
  void TearDown() override {
    service.reset();
    for (const char* name : {ServiceLowMemory::kLoggerName, "serviceman"}) {
      host::log::Logger& l = host::log::get_logger(name);
      l.remove_handler(log);
      l.set_propagate(true);
      l.set_level(host::log::NOTSET);
    }
  }
  // Builds the service (not started).
  ServiceLowMemory& make_service() {
    service = std::make_unique<ServiceLowMemory>(sm, clock);
    return *service;
  }
  // Builds and starts the service and waits for its first pass.
  ServiceLowMemory& start_service() {
    make_service().start();
    EXPECT_TRUE(clock->wait_sleepers(kSleepers));
    return *service;
  }
  std::string path(const std::string& abs) const { return root.path(abs); }

  sentrel::testutil::TempRoot root;
  sentrel::MessageQueue events{"events"};
  sentrel::MessageQueue actions{"actions"};
  host::ServiceManager sm;
  std::shared_ptr<VirtualWaitClock> clock = std::make_shared<VirtualWaitClock>();
  std::shared_ptr<ThreadLog> log = std::make_shared<ThreadLog>();
  std::unique_ptr<ServiceLowMemory> service;
};

}  // namespace testing
}  // namespace services
