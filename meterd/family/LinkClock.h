// The clock of the link layers' pauses and read deadlines. The real one sleeps; tests
// put in one whose sleeps only move its time, so that five resends with their half-second
// pauses and five-second deadlines take no wall time.
//
// A link layer uses its clock on its driver's thread only.
#pragma once

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  // Milliseconds of a monotonic clock.
  virtual long long NowMs() = 0;
  virtual void SleepMs(int ms) = 0;
  // Pauses below a millisecond; clocks without them count a whole one.
  virtual void SleepUs(int us) { SleepMs((us + 999) / 1000); }

  // The process-wide real clock (steady clock, sleeps that end on a stop request and then
  // throw stopreq::Stopped, see common/stop_request.h).
  static LinkClock* Real();
};
