// ServiceLowMemory (module memguardsvc): the only source of the monitor's low-memory mode,
// and the keeper of the error flag file for outside watchers.
//
// Low-memory mode is on while the path "/tmp/low_memory" exists (stat: a dangling link
// counts as absent; the content is never read; something outside the system makes it).
// Every 5 s (a pause after each pass, the first pass at once) the loop looks, and on each
// change calls serviceman.set_low_memory_mode(state), then puts EventLowMemory (no sender,
// the new state) on the event queue, then records the state. The mode starts off, so a
// file already there is reported by the first pass. A failed change keeps the old state,
// puts no event, and is tried again by the next pass.
//
// "/tmp/qx_error" exists while a health monitor (EventQueueMonitor, then LogErrorMonitor)
// reports an error. The service builds both, starts them from its loop thread (a monitor
// whose start fails is logged "start err_mon error" and still asked), and reports
// every pass. Every report, from the loop or from a monitor, logs "ServiceLowMemory
// set_qx_error: True|False" at debug with the reported value, and then writes the combined
// verdict (any monitor's has_error()): the file is created empty when it turns true and
// removed when it turns false; nothing on disk is touched while it stays the same. The
// last written value starts unknown, so the first report also removes a file left by an
// earlier run. A failure to create the file goes back to the reporter and the value is
// written again on the next report.
//
// Threads: the host's thread constructs, start()s and stop()s. The loop thread runs the
// passes; set_qx_error is entered from it, from both monitors' threads and from the event
// queue's consumer thread (log records), one call at a time under one lock. A failure in a
// pass is logged and the next pass runs. stop() wakes and joins all three threads and
// withdraws the monitors' handlers; a second start() does nothing, and a stopped service
// does not start again. Must be stopped (the destructor stops) before the queues go.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/memguard/error_monitor.h"
#include "base/logging.h"
#include "host/serviceman.h"
#include "base/small_thread.h"
#include "base/service_clock.h"

namespace services {

class ServiceLowMemory {
 public:
  static constexpr const char* kLoggerName = "memguardsvc";
  static constexpr const char* LOW_MEMORY_FLAG_PATH = "/tmp/low_memory";
  static constexpr const char* QX_ERROR_PATH = "/tmp/qx_error";
  static constexpr double PASS_DELAY = 5;

  // `clock` null: the system clock. Builds the monitors; starts nothing, touches no file.
  explicit ServiceLowMemory(host::ServiceManager& serviceman,
                            std::shared_ptr<ServiceClock> clock = nullptr);
  ~ServiceLowMemory();
  ServiceLowMemory(const ServiceLowMemory&) = delete;
  ServiceLowMemory& operator=(const ServiceLowMemory&) = delete;

  // Logs "ServiceLowMemory start..." and starts the loop thread.
  void start();
  void stop();

  void set_qx_error(bool state);

  // The low-memory state last passed on (the loop thread's; read it while the loop sleeps).
  bool state() const { return state_; }
  // How many times the error flag file was created or removed.
  unsigned long flag_file_actions() const;

  const std::vector<std::unique_ptr<ErrorMonitor>>& err_monitors() const { return err_monitors_; }
  ServiceClock& clock() { return *clock_; }

  host::ServiceManager& serviceman;

 private:
  void run();
  void check_health();
  void set_state(bool state);

  host::log::Logger& logger_;
  const std::shared_ptr<ServiceClock> clock_;
  const std::string low_memory_path_;
  const std::string qx_error_path_;
  bool state_ = false;
  mutable std::mutex qx_lock_;
  std::optional<bool> qx_error_state_;  // guarded by qx_lock_; unknown until first written
  unsigned long flag_file_actions_ = 0;  // guarded by qx_lock_
  std::vector<std::unique_ptr<ErrorMonitor>> err_monitors_;
  std::mutex start_lock_;
  bool started_ = false;  // guarded by start_lock_
  host::SmallThread thread_;
};

}  // namespace services
