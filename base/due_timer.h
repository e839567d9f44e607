// Polls, walks and waits timed by a wall clock that can be set (the board's clock), in
// seconds: a thing due `interval` after a time of that clock stays bounded by the interval
// however the clock is set.
//
// Contract. A deadline is armed at a time of the clock (`since`) for an interval. It is due
// once the clock reaches the deadline (a clock set forward past it: due at once), and due
// too when it lies further ahead than its own interval, that is when the clock reads earlier
// than the time it was armed at: the clock was set back since, and waiting for the deadline
// would wait for as long as it was set back (days, a board that booted with a wrong clock
// and was set right). A clock set back by less than the time that has passed since the
// arming leaves the deadline where it is, less than one interval ahead.
//
// Two forms of the same rule:
//  - DueTimer: a deadline and the time it was armed at (the "next = now + interval" shape);
//  - SecondsSince: the time passed since a mark of the last run (the "now - last >= period"
//    shape), which is as long as can be when the clock reads earlier than the mark, so that
//    every "passed since" comparison finds the period over.
//
// Only arithmetic on the caller's clock readings: no clock of its own (the daemons' test
// clocks stay in charge). One owner thread.
#pragma once

#include <cstdint>
#include <limits>

namespace base {

// The seconds passed from `mark` to `now` on one clock; the largest value when `now` reads
// earlier than `mark` (the clock was set back past the mark).
constexpr int64_t SecondsSince(int64_t now, int64_t mark) {
  return now < mark ? std::numeric_limits<int64_t>::max() : now - mark;
}

class DueTimer {
 public:
  // Due at once (never armed).
  DueTimer() = default;

  // Due `interval` seconds after `now` (an interval below 0 counts as 0).
  void ArmIn(int64_t now, int64_t interval) { ArmAt(now, now + (interval < 0 ? 0 : interval)); }
  // Due at `deadline`, a time worked out from the clock reading `now` (its interval is the
  // distance between them; a deadline not after `now` is due at once).
  void ArmAt(int64_t now, int64_t deadline) {
    since_ = now;
    deadline_ = deadline;
  }
  // Due at once again.
  void Clear() { *this = DueTimer(); }

  // The clock reached the deadline, or was set back past the time it was armed at.
  bool Due(int64_t now) const { return now >= deadline_ || SetBack(now); }
  // The deadline lies further ahead of `now` than its own interval: the clock went back.
  bool SetBack(int64_t now) const { return now < since_; }

  int64_t Deadline() const { return deadline_; }
  int64_t Since() const { return since_; }

 private:
  int64_t since_ = std::numeric_limits<int64_t>::min();
  int64_t deadline_ = std::numeric_limits<int64_t>::min();
};

}  // namespace base
