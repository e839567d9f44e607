/*
 * Times link pauses on the steady clock, so changes of the system time do not move deadlines, and
 * turns a stop request into an exception that unwinds the driver's wait.
 */
#include "meterd/family/LinkClock.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "common/stop_request.h"

namespace {
class RealLinkClock : public LinkClock {
 public:
  long long NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(int ms) override {
    if (ms > 0 && !stopreq::sleepMs(ms)) throw stopreq::Stopped();
  }
  void SleepUs(int us) override {
    stopreq::throwIfRequested();
    if (us > 0) {
      // tv_nsec must stay below one second, so 1500000 us becomes 1 s and 500000000 ns.
      struct timespec t = {0, static_cast<long>(us % 1000000) * 1000L};
      t.tv_sec = us / 1000000;
      // After a signal nanosleep leaves the unslept rest in t, so the pause resumes instead of
      // restarting.
      while (nanosleep(&t, &t) != 0 && errno == EINTR) {
      }
    }
  }
};
}  // namespace

LinkClock* LinkClock::Real() {
  static RealLinkClock clock;
  return &clock;
}
