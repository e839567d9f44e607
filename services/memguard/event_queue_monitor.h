// EventQueueMonitor: the health monitor of the host's two message queues. Once a minute it
// sends a test event (EventTest, no sender, lowest priority, so it waits behind everything
// already queued) through the event queue and the action queue to its own handlers, which
// note the event's `time`. DELAY later it judges each queue: a queue has answered when the
// time it noted is at least the `time` of the probe this cycle put on it.
//
// A queue that has not answered logs "event queue error" (event queue) or "event action
// error" (action queue) at warning and makes the cycle's verdict an error; a queue that has
// answered has its flag file rewritten empty for outside watchers ("/tmp/qevent",
// "/tmp/qaction"; a link planted there is refused and logged, and the queue still counts as
// answered). The verdict goes to set_qx_error every cycle. The files are never removed.
//
// Threads: start() (on the service's loop thread) logs "EventQueueMonitor start..." and
// starts the monitor's thread, which subscribes the two handlers and then runs the cycles;
// on_event()/on_action() run on the queues' consumer threads and store one atomic each;
// the service's loop reads has_error(), the verdict of the last finished cycle (false until
// the first ends). A failure in a cycle is logged and the next cycle runs. stop() joins
// the thread and withdraws both handlers.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "services/memguard/error_monitor.h"
#include "base/handler_gate.h"
#include "sentrel/message.h"
#include "base/small_thread.h"

namespace services {

class EventQueueMonitor : public ErrorMonitor {
 public:
  static constexpr double DELAY = 60;
  static constexpr const char* QUEUE_EVENT_FLAG_PATH = "/tmp/qevent";
  static constexpr const char* QUEUE_ACTION_FLAG_PATH = "/tmp/qaction";

  explicit EventQueueMonitor(ServiceLowMemory& service);
  ~EventQueueMonitor() override;

  void start() override;
  void stop() override;

  // The `time` of the last test event each queue delivered back; 0 before the first.
  double event_time() const { return event_time_.load(); }
  double action_time() const { return action_time_.load(); }

 private:
  struct Probes {
    double event_sent;
    double action_sent;
  };
  void register_handlers();
  void unregister_handlers();
  // A handler that stores the `time` of each message into `time`.
  sentrel::Handler time_handler(const char* name, std::atomic<double>& time);
  sentrel::Handler event_handler();
  sentrel::Handler action_handler();
  Probes send_probes();
  void judge(const Probes& sent);
  void rewrite_flag(const std::string& path);
  void run();

  const std::string event_flag_path_;
  const std::string action_flag_path_;
  std::atomic<double> action_time_{0};
  std::atomic<double> event_time_{0};
  std::shared_ptr<host::HandlerGate> gate_ = std::make_shared<host::HandlerGate>();
  // The queues the handlers were subscribed on; written and read on the monitor's thread,
  // read by stop() after the join.
  sentrel::MessageQueue* subscribed_event_ = nullptr;
  sentrel::MessageQueue* subscribed_action_ = nullptr;
  host::SmallThread thread_;
};

}  // namespace services
