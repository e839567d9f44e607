// A manual-reset event: once set it stays set, releasing every waiter, until clear().
// Any thread may set, clear or wait; several threads may wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace host {

class ManualResetEvent {
 public:
  void set() {
    std::lock_guard<std::mutex> g(mu_);
    if (set_) return;
    set_ = true;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> g(mu_);
    return set_;
  }
  // Blocks until set.
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return set_; });
  }
  // Blocks until set or until `timeout` passed; tells whether the event is set.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace host
