// Waiting in the device drivers: StopSignal wakes every wait of one driver when the driver
// is stopped; Clock is what the waits run on (real time in the monitor, virtual time in
// tests, which install their own with set_driver_clock()).
//
// Thread-safe. A StopSignal is requested once and stays requested.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace devices {

class StopSignal {
 public:
  void request() {
    {
      std::lock_guard<std::mutex> g(mu_);
      requested_.store(true);
    }
    cv_.notify_all();
  }
  bool requested() const { return requested_.load(); }

  // For clocks: waits on the signal until `pred` holds or the signal is requested.
  template <class Rep, class Period>
  void wait_for(const std::chrono::duration<Rep, Period>& d) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, d, [this] { return requested_.load(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> requested_{false};
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Waits `seconds` (not negative) unless `stop` is requested first; true when the whole
  // time passed, false (at once when it already was) when stopped.
  virtual bool sleep(double seconds, StopSignal& stop) = 0;
};

class RealClock : public Clock {
 public:
  bool sleep(double seconds, StopSignal& stop) override;
};

// The clock that drivers and transports take when they are built: the real clock unless a
// test installed another (null puts the real one back).
std::shared_ptr<Clock> driver_clock();
void set_driver_clock(std::shared_ptr<Clock> clock);

}  // namespace devices
