// LogErrorMonitor: the health monitor of the process's error log. It receives every log
// record the host forwards as EventLogRecord and reports an error while the log shows a run
// of memory-allocation failures or an error storm.
//
// A record at ERROR or above is counted in the error run, and also in the memory-error run
// when "Cannot allocate memory" or "GSM-channel" occurs in its message or in its exception
// text. A record less than the run's window after the previous counted one adds 1 to the
// run; after a longer gap the run restarts at 0. A memory-error run reaching
// MAX_MEMORY_ERRORS (the fourth record with gaps under 20 s) logs "log memory error limit",
// an error run reaching MAX_ERRORS (the 61st record with gaps under 1 s) logs "log error
// limit", both at warning; the record's verdict (either limit reached) goes to
// set_qx_error. Records below ERROR count nothing. has_error() stays true until 20 s after
// the last memory-error record of a run at its limit, or 1 s after the last record of a
// storm. Times come from the service's clock; gaps are absolute values, so a clock step
// backwards still gives a positive gap.
//
// Threads: on_system_error() runs on the event queue's consumer thread; the monitor's own
// thread reports has_error() every DELAY (the first at once); the service's loop calls
// has_error(). Only the handler writes the counters; each is an atomic, read by the other
// threads without consistency between fields. A failure in the handler is logged
// "on_system_error exception"; one in a round of the thread is logged and the next runs.
#pragma once

#include <atomic>
#include <memory>

#include "services/memguard/error_monitor.h"
#include "base/handler_gate.h"
#include "sentrel/message.h"
#include "base/small_thread.h"

namespace host::log {
struct Record;
}
namespace sentrel {
class EventLogRecord;
}

namespace services {

class LogErrorMonitor : public ErrorMonitor {
 public:
  static constexpr double MAX_ERROR_DELAY = 1;
  static constexpr int MAX_ERRORS = 60;
  static constexpr double MAX_MEMORY_ERROR_DELAY = 20;
  static constexpr int MAX_MEMORY_ERRORS = 3;
  static constexpr const char* MEMORY_ERRORS[] = {"Cannot allocate memory", "GSM-channel"};
  static constexpr double DELAY = 60;

  explicit LogErrorMonitor(ServiceLowMemory& service);
  ~LogErrorMonitor() override;

  // Logs "LogErrorMonitor start" at debug, starts the thread, then subscribes
  // on_system_error to EventLogRecord from any sender ("\w+"). A failed subscription is
  // thrown; the thread runs on.
  void start() override;
  void stop() override;

  void on_system_error(sentrel::EventLogRecord& event);
  bool has_error() override;

  static bool is_memory_error(const host::log::Record& record);

  int err_count() const { return err_count_.load(); }
  int mem_err_count() const { return mem_err_count_.load(); }

 private:
  void run();
  sentrel::Handler handler();
  // Counts a record at `cur_time` in a run (one more when within `window` of the run's
  // last record, else a restart at 0); true when the run is at `limit` or beyond.
  bool count_in_run(std::atomic<double>& last_time, std::atomic<int>& count, double cur_time,
                    double window, int limit);

  std::atomic<double> err_last_time_{0};
  std::atomic<int> err_count_{0};
  std::atomic<double> mem_err_last_time_{0};
  std::atomic<int> mem_err_count_{0};
  std::shared_ptr<host::HandlerGate> gate_ = std::make_shared<host::HandlerGate>();
  bool subscribed_ = false;
  host::SmallThread thread_;
};

}  // namespace services
