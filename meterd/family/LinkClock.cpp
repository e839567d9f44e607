#include "meterd/family/LinkClock.h"

#include <chrono>
#include <thread>

namespace {
class RealLinkClock : public LinkClock {
 public:
  long long NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(int ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};
}  // namespace

LinkClock* LinkClock::Real() {
  static RealLinkClock clock;
  return &clock;
}
