// WallClock: the wall-clock time and the timed waits of the notification service, so that
// tests run periodic triggers in virtual time.
//
// wait_until() blocks the caller (which holds `lock`, the lock of `cv`) until `deadline`
// on this clock has come or `stop()` is true; whoever makes `stop()` true notifies `cv`
// under the same lock. The system clock's form is SystemWallClock. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace services {

class WallClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  virtual time_point now() = 0;
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          time_point deadline, const std::function<bool()>& stop) = 0;
};

class SystemWallClock : public WallClock {
 public:
  time_point now() override { return std::chrono::system_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& stop) override {
    cv.wait_until(lock, deadline, stop);
  }
};

}  // namespace services
