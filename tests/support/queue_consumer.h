// A consumer thread for a queue, as the host runs one per queue; for tests and benchmarks of
// the services. It drains the queue until it goes.
#pragma once

#include <atomic>
#include <thread>

#include "sentrel/msgqueue.h"

namespace services {
namespace testing {

class Consumer {
 public:
  explicit Consumer(sentrel::MessageQueue& q) : q_(q), thread_([this] {
    while (!stop_.load()) q_.wait();
  }) {}
  ~Consumer() {
    stop_ = true;
    q_.event().set();
    thread_.join();
  }

 private:
  sentrel::MessageQueue& q_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing
}  // namespace services
