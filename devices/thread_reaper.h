// ThreadReaper: joins the threads of stopped drivers away from the thread that stopped
// them.
//
// A driver's stop() only asks its polling thread to end (the thread finishes the exchange
// in flight first), and it is often called on the event queue's consumer thread during a
// rebuild, which must not wait for a serial exchange. So stop() hands the thread, with a
// reference that keeps the driver alive while the thread still runs, to the reaper, whose
// own thread joins it and then drops the reference.
//
// drain() joins everything handed over so far and the reaper's own thread (the monitor's
// shutdown calls it through the device-manager service); the reaper starts again on the
// next adopt(). Thread-safe; never call drain() from a thread being reaped.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/small_thread.h"

namespace devices {

class ThreadReaper {
 public:
  static ThreadReaper& instance();

  void adopt(host::SmallThread thread, std::shared_ptr<const void> keep_alive);
  void drain();
  // Threads handed over and not joined yet.
  size_t pending() const;

 private:
  struct Item {
    host::SmallThread thread;
    std::shared_ptr<const void> keep_alive;
  };
  void run();
  void start_worker_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  size_t in_hand_ = 0;      // taken by the worker, not joined yet; guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  bool running_ = false;    // worker started and not yet joined; guarded by mu_
  std::mutex drain_mu_;     // one drain at a time
  host::SmallThread worker_;
};

}  // namespace devices
