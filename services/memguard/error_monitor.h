// ErrorMonitor: the base of the low-memory service's health monitors. Each monitor forms its
// own yes/no verdict on whether the system is in an error condition and hands it to the
// service, which shows the monitors' combined verdict in the error flag file.
//
// The service constructs its monitors (which starts nothing), calls start() once on its loop
// thread, asks has_error() every pass, and calls stop() (joining the monitor's thread and
// withdrawing its handlers) before it goes. The service outlives its monitors.
//
// set_qx_error(state) logs "set_qx_error True|False" at debug, stores the verdict and passes
// it on to the service's set_qx_error, on every call, changed or not; a failure of the
// service goes back to the caller. It and has_error() may be called from any thread.
#pragma once

#include <atomic>
#include <string>

#include "base/logging.h"

namespace sentrel {
class MessageQueue;
}

namespace services {

class ServiceLowMemory;
class ServiceClock;

class ErrorMonitor {
 public:
  explicit ErrorMonitor(ServiceLowMemory& service);
  virtual ~ErrorMonitor() = default;
  ErrorMonitor(const ErrorMonitor&) = delete;
  ErrorMonitor& operator=(const ErrorMonitor&) = delete;

  void set_qx_error(bool state);
  virtual bool has_error() { return state.load(); }

  // Starts the monitor's own work and returns; throws when it cannot.
  virtual void start() {}
  // Ends that work for good and waits for it; the service has stopped its clock before.
  virtual void stop() {}

 protected:
  // The host's queues, looked up afresh; throw std::runtime_error when there is none.
  sentrel::MessageQueue& get_queue_event();
  sentrel::MessageQueue& get_queue_action();
  ServiceClock& clock();

  host::log::Logger& logger;
  ServiceLowMemory& service;
  std::atomic<bool> state{false};
};

// "True" or "False", as the log lines write verdicts.
inline const char* true_false(bool b) { return b ? "True" : "False"; }

}  // namespace services
