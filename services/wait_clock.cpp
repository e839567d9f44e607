/*
 * Sleeps by waiting on a condition variable whose predicate is a flag set under the same mutex, so
 * a stop() just before the wait is not missed.
 */
#include "wait_clock.h"

#include <sys/time.h>

#include <chrono>

namespace services {

double SystemWaitClock::now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

bool SystemWaitClock::sleep(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return stopped_; });
  return !stopped_;
}

void SystemWaitClock::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace services
