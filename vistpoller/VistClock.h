// The daemon's clock and sleep, replaceable so that tests run hour-long waits in virtual
// time. The defaults are time() and a sleep that ends on the process's stop request
// (common/stop_request.h) by throwing stopreq::Stopped, as every wait of the daemon does.
//
// Single-threaded like the daemon: set the hooks before the code under test runs.
#pragma once

#include <cstdint>
#include <functional>

namespace vist {

// Seconds since the epoch.
int64_t now();
// Waits `seconds` (the default sleeps; a test's sleeper may just advance its clock).
// Throws stopreq::Stopped when a stop was asked for before or during the wait.
void sleepSeconds(unsigned seconds);

// Empty functions put the defaults back.
void setClock(std::function<int64_t()> clock);
void setSleeper(std::function<void(unsigned)> sleeper);

}  // namespace vist
