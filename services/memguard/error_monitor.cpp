/*
 * Records a monitor's verdict and forwards it to the service, and gives derived monitors checked
 * access to the service's queues and clock.
 */
#include "services/memguard/error_monitor.h"

#include <stdexcept>

#include "services/memguard/low_memory_service.h"
#include "sentrel/msgqueue.h"

namespace services {

ErrorMonitor::ErrorMonitor(ServiceLowMemory& service)
    : logger(host::log::get_logger(ServiceLowMemory::kLoggerName)), service(service) {}

void ErrorMonitor::set_qx_error(bool state) {
  HOST_LOG_DEBUG(logger, std::string("set_qx_error ") + true_false(state));
  // Stored before the service is told, so has_error() gives the new verdict even if that call
  // throws.
  this->state.store(state);
  service.set_qx_error(state);
}

sentrel::MessageQueue& ErrorMonitor::get_queue_event() {
  sentrel::MessageQueue* q = service.serviceman.queue_event;
  if (q == nullptr) throw std::runtime_error("no event queue");
  return *q;
}

sentrel::MessageQueue& ErrorMonitor::get_queue_action() {
  sentrel::MessageQueue* q = service.serviceman.queue_action;
  if (q == nullptr) throw std::runtime_error("no action queue");
  return *q;
}

ServiceClock& ErrorMonitor::clock() { return service.clock(); }

}  // namespace services
