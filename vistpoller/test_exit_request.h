// Tests of code that ends the daemon: the status it asked for through requestExit.
#pragma once

#include <functional>

#include "vistpoller/ExitRequest.h"

// The status `run` asked the process to end with; -1 when it returned.
inline int exitStatusOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const ExitRequest& e) {
    return e.status;
  }
  return -1;
}
