/*
 * One thread sends a timestamped probe through each queue, sleeps, and compares the probe times
 * with what the handlers stored meanwhile. The handlers run on other threads and share only two
 * atomics with it, guarded by a gate. Shutdown relies on order: the clock is stopped first so the
 * sleep ends, then the thread is joined, the handlers are withdrawn and the gate is closed.
 */
#include "services/memguard/event_queue_monitor.h"

#include <optional>
#include <system_error>

#include "sentrel/events.h"
#include "services/memguard/flag_file.h"
#include "sentrel/msgqueue.h"
#include "common/syspaths.h"
#include "base/service_clock.h"

namespace services {

EventQueueMonitor::EventQueueMonitor(ServiceLowMemory& service)
    : ErrorMonitor(service),
      event_flag_path_(syspaths::path(QUEUE_EVENT_FLAG_PATH)),
      action_flag_path_(syspaths::path(QUEUE_ACTION_FLAG_PATH)) {}

EventQueueMonitor::~EventQueueMonitor() { stop(); }

sentrel::Handler EventQueueMonitor::time_handler(const char* name, std::atomic<double>& time) {
  // The handler shares ownership of the gate but holds a bare pointer into the monitor, so the
  // store goes through the gate that stop() closes.
  std::shared_ptr<host::HandlerGate> gate = gate_;
  std::atomic<double>* target = &time;
  return sentrel::make_handler(this, name, [target, gate](sentrel::Message& m) -> Json::Value {
    gate->enter([&] { target->store(m.time); });
    return Json::Value();
  });
}

sentrel::Handler EventQueueMonitor::event_handler() {
  return time_handler("EventQueueMonitor.on_event", event_time_);
}

sentrel::Handler EventQueueMonitor::action_handler() {
  return time_handler("EventQueueMonitor.on_action", action_time_);
}

void EventQueueMonitor::register_handlers() {
  sentrel::MessageQueue& events = get_queue_event();
  // Both queues are looked up before either is subscribed, so a missing action queue leaves no
  // handler behind on the event queue.
  sentrel::MessageQueue& actions = get_queue_action();
  events.subscribe("\\w+", "EventTest", event_handler());
  subscribed_event_ = &events;
  actions.subscribe("\\w+", "EventTest", action_handler());
  subscribed_action_ = &actions;
}

void EventQueueMonitor::unregister_handlers() {
  // The handler is built anew with the same owner and name as the subscribed one.
  if (subscribed_event_) subscribed_event_->unsubscribe("\\w+", "EventTest", event_handler());
  if (subscribed_action_) subscribed_action_->unsubscribe("\\w+", "EventTest", action_handler());
  subscribed_event_ = subscribed_action_ = nullptr;
}

void EventQueueMonitor::start() {
  logger.info("EventQueueMonitor start...");
  if (!thread_.joinable()) thread_ = host::SmallThread([this] { run(); }, 64 * 1024);
}

void EventQueueMonitor::stop() {
  // The join comes first because the thread writes the subscription pointers that
  // unregister_handlers() reads.
  thread_.join();
  unregister_handlers();
  gate_->close();
}

EventQueueMonitor::Probes EventQueueMonitor::send_probes() {
  auto event_probe = std::make_shared<sentrel::EventTest>();
  auto action_probe = std::make_shared<sentrel::EventTest>();
  // The times are copied out now, since the moves below empty both pointers.
  Probes sent{event_probe->time, action_probe->time};
  get_queue_event().put(std::move(event_probe));
  get_queue_action().put(std::move(action_probe));
  return sent;
}

void EventQueueMonitor::rewrite_flag(const std::string& path) {
  try {
    write_flag_file(path);
  } catch (const std::system_error& e) {
    logger.error(e.what());
  }
}

void EventQueueMonitor::judge(const Probes& sent) {
  bool error = false;
  // If the last noted time is 40 and this probe was stamped 100, the queue has not answered; 100
  // or later passes, so a newer test event from another source counts too.
  if (event_time_.load() < sent.event_sent) {
    logger.warning("event queue error");
    error = true;
  } else {
    rewrite_flag(event_flag_path_);
  }
  if (action_time_.load() < sent.action_sent) {
    logger.warning("event action error");
    error = true;
  } else {
    rewrite_flag(action_flag_path_);
  }
  set_qx_error(error);
}

void EventQueueMonitor::run() {
  for (;;) {
    std::optional<Probes> sent;
    try {
      // Subscribing is retried each cycle until both succeed; a half-finished attempt is withdrawn
      // first so it is not doubled.
      if (subscribed_event_ == nullptr || subscribed_action_ == nullptr) {
        unregister_handlers();
        register_handlers();
      }
      sent = send_probes();
    } catch (...) {
      logger.exception("EventQueueMonitor cycle error");
    }
    // Outside the try blocks, so a failed cycle also waits instead of spinning. A false result
    // ends the thread.
    if (!clock().sleep(DELAY)) return;
    // Without probes there is nothing to judge, and the previous verdict stands.
    if (!sent) continue;
    try {
      judge(*sent);
    } catch (...) {
      logger.exception("EventQueueMonitor cycle error");
    }
  }
}

}  // namespace services
