/*
 * Time and waiting go through two replaceable functions kept in function-local statics; while one
 * is empty, the system clock or the interruptible sleep does the work.
 */
#include "vistpoller/VistClock.h"

#include "common/stop_request.h"

#include <unistd.h>

#include <ctime>
#include <utility>

namespace vist {

namespace {
std::function<int64_t()>& clockHook() {
  static std::function<int64_t()> hook;
  return hook;
}
std::function<void(unsigned)>& sleepHook() {
  static std::function<void(unsigned)> hook;
  return hook;
}
}  // namespace

int64_t now() {
  if (clockHook()) return clockHook()();
  return static_cast<int64_t>(std::time(nullptr));
}

void sleepSeconds(unsigned seconds) {
  // Checked ahead of the hook as well, so a replaced sleeper that returns at once still lets a
  // stop request end the caller's loop.
  stopreq::throwIfRequested();
  if (sleepHook()) {
    sleepHook()(seconds);
    return;
  }
  if (!stopreq::sleepMs(static_cast<long>(seconds) * 1000)) throw stopreq::Stopped();
}

void setClock(std::function<int64_t()> clock) { clockHook() = std::move(clock); }
void setSleeper(std::function<void(unsigned)> sleeper) { sleepHook() = std::move(sleeper); }

}  // namespace vist
