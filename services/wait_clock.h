// WaitClock: the time source of the low-memory service and its health monitors, and the
// one place their threads sleep.
//
// now() is the wall clock in seconds since the epoch with sub-second resolution (the scale of
// a message's `time`). sleep() pauses the calling thread; stop() wakes every sleep, present
// and future, for good, so the owner can join its threads at once. The service makes the
// system clock by default; tests hand in a virtual clock so minutes pass in no time.
//
// All operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace services {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual double now() = 0;
  // Sleeps `seconds`; false when the clock was stopped (before or during the sleep).
  virtual bool sleep(double seconds) = 0;
  virtual void stop() = 0;
};

// The system clock; sleeps measure on the steady clock, so a clock step does not
// stretch them.
class SystemWaitClock : public WaitClock {
 public:
  double now() override;
  bool sleep(double seconds) override;
  void stop() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace services
