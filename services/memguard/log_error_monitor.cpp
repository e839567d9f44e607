/*
 * Judges the process's health from two separate runs of log records, each held as a counter and
 * the time of its last record. on_system_error() feeds both runs through count_in_run(), while
 * has_error() only reads them, so a run grows stale by time without a counter being reset. run()
 * repeats the verdict for the case in which no further record comes to change it.
 */
#include "services/memguard/log_error_monitor.h"

#include <cmath>

#include "sentrel/events.h"
#include "services/memguard/low_memory_service.h"
#include "sentrel/msgqueue.h"
#include "base/service_clock.h"

namespace services {

LogErrorMonitor::LogErrorMonitor(ServiceLowMemory& service) : ErrorMonitor(service) {}

LogErrorMonitor::~LogErrorMonitor() { stop(); }

sentrel::Handler LogErrorMonitor::handler() {
  // The lambda holds its own share of the gate, so the gate still exists if a copy of the handler
  // outlives the monitor that made it.
  std::shared_ptr<host::HandlerGate> gate = gate_;
  return sentrel::make_handler(this, "LogErrorMonitor.on_system_error",
                               [this, gate](sentrel::Message& m) -> Json::Value {
                                 auto& event = dynamic_cast<sentrel::EventLogRecord&>(m);
                                 gate->enter([&] { on_system_error(event); });
                                 return Json::Value();
                               });
}

void LogErrorMonitor::start() {
  HOST_LOG_DEBUG(logger, "LogErrorMonitor start");
  if (!thread_.joinable()) thread_ = host::SmallThread([this] { run(); }, 64 * 1024);
  // Checked first: the service manager's subscribe() needs the queue to exist.
  get_queue_event();
  service.serviceman.subscribe("\\w+", "EventLogRecord", handler());
  subscribed_ = true;
}

void LogErrorMonitor::stop() {
  // run() leaves its loop only when the clock's sleep() returns false, so the clock has to be
  // stopped before this join; the service's stop() does so.
  thread_.join();
  if (subscribed_) {
    service.serviceman.unsubscribe("\\w+", "EventLogRecord", handler());
    subscribed_ = false;
  }
  gate_->close();
}

void LogErrorMonitor::run() {
  do {
    try {
      set_qx_error(has_error());
    } catch (...) {
      logger.exception("LogErrorMonitor check error");
    }
  } while (clock().sleep(DELAY));
}

bool LogErrorMonitor::is_memory_error(const host::log::Record& record) {
  for (const char* text : MEMORY_ERRORS)
    if (record.msg.find(text) != std::string::npos) return true;
  // An empty exception text is a record without one.
  if (!record.exc_text.empty()) {
    for (const char* text : MEMORY_ERRORS)
      if (record.exc_text.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogErrorMonitor::count_in_run(std::atomic<double>& last_time, std::atomic<int>& count,
                                   double cur_time, double window, int limit) {
  bool reached = false;
  // With limit 3 and a 20 s window, records at 100, 110, 120 and 130 s give the counts 0, 1, 2 and
  // 3, and the fourth returns true. A gap equal to the window restarts the run.
  if (std::fabs(cur_time - last_time.load()) < window)
    reached = ++count >= limit;
  else
    count = 0;
  // The time of this record, read afresh.
  last_time = clock().now_seconds();
  return reached;
}

void LogErrorMonitor::on_system_error(sentrel::EventLogRecord& event) {
  HOST_LOG_DEBUG(logger, "on_system_error");
  bool error = false;
  try {
    const host::log::Record& record = event.record;
    if (record.levelno >= host::log::ERROR) {
      const double cur_time = clock().now_seconds();
      // A record that is no memory error stops at the first operand, so it neither lengthens nor
      // restarts the memory run.
      if (is_memory_error(record) && count_in_run(mem_err_last_time_, mem_err_count_, cur_time,
                                                  MAX_MEMORY_ERROR_DELAY, MAX_MEMORY_ERRORS)) {
        logger.warning("log memory error limit");
        error = true;
      }
      if (count_in_run(err_last_time_, err_count_, cur_time, MAX_ERROR_DELAY, MAX_ERRORS)) {
        logger.warning("log error limit");
        error = true;
      }
      set_qx_error(error);
    }
  } catch (...) {
    logger.exception("on_system_error exception");
  }
  HOST_LOG_DEBUG(logger, std::string("log error limit: ") + true_false(error));
}

bool LogErrorMonitor::has_error() {
  ServiceClock& c = clock();
  // The time test is what ends an error: without new records a count of 3 stays at 3, and 20 s
  // later only the gap makes this false.
  return (mem_err_count_.load() >= MAX_MEMORY_ERRORS &&
          std::fabs(c.now_seconds() - mem_err_last_time_.load()) < MAX_MEMORY_ERROR_DELAY) ||
         (err_count_.load() >= MAX_ERRORS &&
          std::fabs(c.now_seconds() - err_last_time_.load()) < MAX_ERROR_DELAY);
}

}  // namespace services
