// PeriodicUpdateTrigger: fires on the clock. While registered, a worker thread wakes at
// every whole multiple of `period` seconds counted from the epoch (system clock), reads
// the values and states of all sensors once (the service's get_all_values()) and notifies
// its callback with them in chunks of at most `max_values` sensors: one event-variables
// map per chunk ("sa" "ALL", "sn" "all", "ss" "norm", "sv" the chunk's JSON text, "sc" "-").
//
// `period` and `max_values` take whole numbers, their decimal texts or fractions (cut
// toward zero); values below 1 are refused (std::invalid_argument), and so is a period of
// more than a century, as is anything else that is no whole number (host::ValueError).
//
// A failure while a cycle reads or notifies is logged "notify exception" and ends that
// cycle only. unregister() wakes the worker, which ends without notifying, and joins it
// (a cycle already notifying completes first); it must not be called from the worker's
// own callback chain. verify() is always false.
//
// Threads: register_()/unregister() on the rebuilding thread; the worker takes no lock of
// the service. The clock comes from the service (ServiceClock, injectable in tests).
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "services/notification/notification_triggers.h"
#include "base/small_thread.h"

namespace services {

class PeriodicUpdateTrigger : public BaseTrigger {
 public:
  PeriodicUpdateTrigger(ServiceNotification& s, const Json::Value& period,
                        const Json::Value& max_values = 32);
  ~PeriodicUpdateTrigger() override;

  void register_(TriggerCallback callback = nullptr) override;
  void unregister() override;
  // One cycle's maps, one per chunk, each notified before the next is built.
  void notify_cycle();
  // Common keys and the periodic rows; `values` null: the whole of get_all_values().
  Json::Value get_event_vars(const sentrel::Message* event) override;
  Json::Value get_event_vars(const sentrel::Message* event, const Json::Value& values);

  const std::int64_t period;
  const std::int64_t max_values;

 private:
  void run();
  void stop_worker();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_flag_ = false;  // guarded by mu_
  host::SmallThread thread_;
};

}  // namespace services
