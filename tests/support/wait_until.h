// Test support: waits on a condition with a deadline, never for a fixed time, so a test
// passes on a loaded machine as soon as what it waits for has happened.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `pred` every `step` until it holds or `limit` has passed; true when it held (it is
// asked once more at the deadline).
template <class Pred, class Rep = long long, class Period = std::ratio<1>>
bool wait_until(Pred&& pred, std::chrono::duration<Rep, Period> limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace testsupport
