/*
 * Implements the stoppable real-time wait and holds the process-wide clock that set_driver_clock()
 * replaces.
 */
#include "devices/driver_clock.h"

#include <chrono>

namespace devices {

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock> g_clock;  // guarded by g_clock_mu; null: the real clock
}  // namespace

bool RealClock::sleep(double seconds, StopSignal& stop) {
  if (stop.requested()) return false;
  // The deadline is fixed once, so another round of the loop waits only for the time left.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  for (;;) {
    if (stop.requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    stop.wait_for(deadline - now);
  }
}

std::shared_ptr<Clock> driver_clock() {
  std::lock_guard<std::mutex> g(g_clock_mu);
  // Created on first use and again after a reset to null; callers that already hold a clock keep
  // theirs.
  if (!g_clock) g_clock = std::make_shared<RealClock>();
  return g_clock;
}

void set_driver_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> g(g_clock_mu);
  g_clock = std::move(clock);
}

}  // namespace devices
