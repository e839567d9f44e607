// ArchiveMonitor: the history service's own thread. At every whole minute of the wall clock
// it wakes; when the archive is on and the minute count since the epoch is a multiple of
// the period, it writes one archive record (type 138) with the current value pair of every
// sensor flagged "archive", then announces the pass once on the event queue.
//
// Settings (the ['archive'] node, update_config): "enabled" tested for truth (missing: off);
// "period" in minutes, an integer, a text holding a whole number, or a real cut toward
// zero. A missing or unconvertible period, or one below 1, is logged as "invalid period
// value" and switches the archive off, keeping the former period. Both fields are atomic:
// update_config() runs on the event consumer while the thread reads them.
//
// The clock is injectable, so tests run the schedule in virtual time (run_cycle() is one
// turn of the thread's loop, archive_pass() the work at one minute).
//
// Threads: start() and stop() from the host's thread; stop() wakes the thread and joins it
// (a second start() after stop() starts it again). Every failure of a cycle is logged
// ("ArchiveMonitor exception") and followed by a pause of 5 s; the thread never ends on
// its own.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "base/small_thread.h"

namespace services {

class ServiceHistory;

class ArchiveMonitor {
 public:
  static constexpr int SEC_PERIOD = 60;
  static constexpr double kFailurePause = 5.0;

  // The wall clock and the waits of the thread.
  class Clock {
   public:
    virtual ~Clock() = default;
    // Seconds since the epoch.
    virtual double now() = 0;
    // Waits `seconds` (called with `lock` held), or until `cv` is notified with `stopping`
    // true; false when stopping.
    virtual bool sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       double seconds, const std::function<bool()>& stopping) = 0;
    // The system clock with real waits.
    static Clock& system();
  };

  ArchiveMonitor(ServiceHistory& history, Clock& clock);
  ~ArchiveMonitor();
  ArchiveMonitor(const ArchiveMonitor&) = delete;
  ArchiveMonitor& operator=(const ArchiveMonitor&) = delete;

  // Throws std::invalid_argument (nothing changed) when `archive_config` is no map.
  void update_config(const Json::Value& archive_config);
  bool enabled() const { return enabled_.load(); }
  std::int64_t period() const { return period_.load(); }

  // The ids flagged "archive", as the history settings hold them now.
  std::set<std::string> get_ids() const;

  void start();
  void stop();
  bool running() const;

  // Sleeps to the next whole minute (a full minute when the clock stands on one), then runs
  // archive_pass(). Failures are thrown.
  void run_cycle();
  // The work of one minute. Failures outside the per-sensor guards are thrown.
  void archive_pass();

 private:
  void run();
  bool pause(double seconds);

  ServiceHistory& history_;
  Clock& clock_;
  std::atomic<bool> enabled_{false};
  std::atomic<std::int64_t> period_{10};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  host::SmallThread thread_;
};

}  // namespace services
