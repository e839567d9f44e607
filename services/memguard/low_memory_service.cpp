/*
 * Runs two jobs from one loop: it passes on the presence of one file as the low-memory mode, and
 * turns the monitors' verdicts into the presence of another. set_state() and set_qx_error() both
 * compare with a stored value and store the new one only after the work has succeeded, so a throw
 * leaves the change to be tried again. The loop thread alone writes state_, while the error flag's
 * state is shared with the monitors' reports and needs qx_lock_.
 */
#include "services/memguard/low_memory_service.h"

#include <stdexcept>

#include "services/memguard/event_queue_monitor.h"
#include "sentrel/events.h"
#include "services/memguard/flag_file.h"
#include "services/memguard/log_error_monitor.h"
#include "sentrel/msgqueue.h"
#include "common/syspaths.h"

namespace services {

ServiceLowMemory::ServiceLowMemory(host::ServiceManager& serviceman,
                                   std::shared_ptr<ServiceClock> clock)
    : serviceman(serviceman),
      logger_(host::log::get_logger(kLoggerName)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemServiceClock>()),
      low_memory_path_(syspaths::path(LOW_MEMORY_FLAG_PATH)),
      qx_error_path_(syspaths::path(QX_ERROR_PATH)) {
  err_monitors_.push_back(std::make_unique<EventQueueMonitor>(*this));
  err_monitors_.push_back(std::make_unique<LogErrorMonitor>(*this));
}

ServiceLowMemory::~ServiceLowMemory() { stop(); }

void ServiceLowMemory::start() {
  std::lock_guard<std::mutex> g(start_lock_);
  if (started_) return;
  started_ = true;
  logger_.info("ServiceLowMemory start...");
  // The default stack: services' set_low_memory_mode() runs on this thread.
  thread_ = host::SmallThread([this] { run(); });
}

void ServiceLowMemory::stop() {
  std::lock_guard<std::mutex> g(start_lock_);
  started_ = true;  // a stopped service stays stopped: its clock wakes every sleep at once
  clock_->stop();
  // The loop must end before the monitors are stopped, because run() starts them: otherwise a
  // start could follow its stop and leave a thread and a handler behind. The clock is stopped
  // first, as that ends the sleep this join would wait for.
  thread_.join();
  for (auto& m : err_monitors_) m->stop();
}

void ServiceLowMemory::run() {
  for (auto& m : err_monitors_) {
    try {
      m->start();
    } catch (...) {
      logger_.exception("start err_mon error");
    }
  }
  do {
    // The two jobs fail apart: a flag file that cannot be written must not stop the
    // low-memory watch.
    try {
      check_health();
    } catch (...) {
      logger_.exception("ServiceLowMemory health error");
    }
    try {
      set_state(flag_file_exists(low_memory_path_));
    } catch (...) {
      logger_.exception("ServiceLowMemory low-memory error");
    }
  } while (clock_->sleep(PASS_DELAY));
}

void ServiceLowMemory::check_health() {
  bool error = false;
  for (auto& m : err_monitors_) {
    if (m->has_error()) {
      error = true;
      break;
    }
  }
  // The value passed here only shows in the debug line; set_qx_error() asks the monitors again
  // under its lock.
  set_qx_error(error);
}

void ServiceLowMemory::set_state(bool state) {
  if (state == state_) return;
  sentrel::MessageQueue* q = serviceman.queue_event;
  // Checked before the mode changes, so that a missing queue cannot leave the services in a mode
  // that no event announced.
  if (q == nullptr) throw std::runtime_error("no event queue");
  serviceman.set_low_memory_mode(state);
  q->put(std::make_shared<sentrel::EventLowMemory>(sentrel::Sender(), state));
  state_ = state;
}

void ServiceLowMemory::set_qx_error(bool state) {
  HOST_LOG_DEBUG(logger_, std::string("ServiceLowMemory set_qx_error: ") + true_false(state));
  // The lock covers both asking the monitors and writing the file; otherwise a reporter with an
  // older verdict could write after one with a newer. has_error() runs under it and so must not
  // call back into this method, as the mutex is not recursive.
  std::lock_guard<std::mutex> g(qx_lock_);
  bool verdict = false;
  for (auto& m : err_monitors_) {
    if (m->has_error()) {
      verdict = true;
      break;
    }
  }
  // An empty optional equals neither true nor false, so the first report gets past this line
  // whatever the verdict.
  if (qx_error_state_ == verdict) return;
  if (verdict)
    write_flag_file(qx_error_path_);
  else
    remove_flag_file(qx_error_path_);
  ++flag_file_actions_;
  qx_error_state_ = verdict;
}

unsigned long ServiceLowMemory::flag_file_actions() const {
  std::lock_guard<std::mutex> g(qx_lock_);
  return flag_file_actions_;
}

}  // namespace services
