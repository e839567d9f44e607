// The stop request of a daemon process, and the waits that end on it.
//
// A daemon asks for a stop once (from its signal handler: request() is async-signal-safe)
// and every wait of its meter exchanges, pauses and retry loops goes through poll() or
// sleepMs() below, which return as soon as the stop is asked for, whatever their time-out.
// The request is never taken back (tests reset it).
//
// install() makes the wake-up pipe; a daemon calls it once, after it has closed its
// descriptors for daemon mode and before it installs its signal handlers. Without it the
// waits still see the flag, but only at their end (plain sleeps, plain poll).
//
// Stopped is what the waits of the meter exchanges throw once a stop was asked for. It is
// not a std::exception, so the handlers of protocol errors let it pass to the top of the
// thread, which ends there without writing anything more: the files written before are
// whole, the exchange in progress is dropped.
//
// Any thread.
#pragma once

#include <poll.h>

namespace stopreq {

struct Stopped {};

// Idempotent; false when the pipe cannot be made (the waits then work without it).
bool install();
void request() noexcept;
bool requested() noexcept;
// Throws Stopped when a stop was asked for.
void throwIfRequested();

// poll(2) over `fds` for at most `timeoutMs` (negative: no limit), restarted after a
// signal with the time that is left. Returns poll's result, or kStopped (the revents of
// `fds` then say nothing) when the stop was asked for before or during the wait.
const int kStopped = -2;
int poll(struct pollfd* fds, nfds_t count, int timeoutMs);
// Waits `ms` milliseconds; false when the stop was asked for before or during the wait.
bool sleepMs(long ms);

// Tests only: takes the request back and empties the pipe.
void resetForTest();

}  // namespace stopreq
