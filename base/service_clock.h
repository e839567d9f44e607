// ServiceClock: a service's wall clock and the one place its threads wait, so that tests run
// the services in virtual time. The services make the system clock (SystemServiceClock) by
// default; tests hand in a virtual one.
//
// There are two waits because waiters are stopped in two ways:
//  - sleep() / stop(): the clock owns the stop. sleep() pauses the caller; stop() wakes
//    every sleep, present and future, for good, so an owner whose threads all stop together
//    (the low-memory service and its health monitors) can join them at once.
//  - wait_until(): the caller owns the stop. The caller holds `lock`, the lock of `cv`, and
//    waits until `deadline` on this clock has come or `stop()` is true; whoever makes
//    `stop()` true notifies `cv` under that lock. For a waiter that stops alone while its
//    service's clock runs on (the notification service's periodic triggers).
//
// The base gives sleep()/stop() on top of wait_until() (in the clock's own time), which is
// what a virtual clock needs; the system clock measures sleeps on the steady clock instead.
// All operations may be called from any thread.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace services {

class ServiceClock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  virtual ~ServiceClock() = default;

  virtual time_point now() = 0;
  // now() in seconds since the epoch with sub-second resolution (the scale of a message's
  // `time`).
  virtual double now_seconds() {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
  }

  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          time_point deadline, const std::function<bool()>& stop) = 0;

  // Sleeps `seconds`; false when the clock was stopped (before or during the sleep).
  virtual bool sleep(double seconds) {
    std::unique_lock<std::mutex> l(stop_mu_);
    const time_point deadline =
        now() + std::chrono::duration_cast<time_point::duration>(std::chrono::duration<double>(seconds));
    wait_until(l, stop_cv_, deadline, [this] { return stopped_; });
    return !stopped_;
  }
  virtual void stop() {
    {
      std::lock_guard<std::mutex> g(stop_mu_);
      stopped_ = true;
    }
    stop_cv_.notify_all();
  }

 protected:
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;  // guarded by stop_mu_
};

// The system clock; sleeps measure on the steady clock, so a clock step does not stretch
// them.
class SystemServiceClock : public ServiceClock {
 public:
  time_point now() override { return std::chrono::system_clock::now(); }
  double now_seconds() override {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& stop) override {
    cv.wait_until(lock, deadline, stop);
  }
  bool sleep(double seconds) override {
    std::unique_lock<std::mutex> l(stop_mu_);
    stop_cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return stopped_; });
    return !stopped_;
  }
};

}  // namespace services
