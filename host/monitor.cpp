#include "monitor.h"

#include "events.h"
#include "logging.h"

namespace host {

Monitor::Monitor() = default;

Monitor::~Monitor() { stop(); }

void Monitor::start() {
  log::Logger& logger = log::get_logger("monitor");
  sentrel::register_event_classes();

  queue_event_ = std::make_unique<sentrel::MessageQueue>("events");
  queue_action_ = std::make_unique<sentrel::MessageQueue>("actions");
  serviceman_.queue_event = queue_event_.get();
  serviceman_.queue_action = queue_action_.get();

  running_ = true;
  try {
    event_consumer_ = std::thread(&Monitor::consumer_loop, this, queue_event_.get());
    action_consumer_ = std::thread(&Monitor::consumer_loop, this, queue_action_.get());
  } catch (...) {
    stop();
    throw;
  }
  logger.info("monitor started");
}

void Monitor::stop() {
  if (!running_.exchange(false)) return;
  // Wake the consumers so they see the flag at once instead of after their 1 s wait.
  if (queue_event_) queue_event_->event().set();
  if (queue_action_) queue_action_->event().set();
  if (event_consumer_.joinable()) event_consumer_.join();
  if (action_consumer_.joinable()) action_consumer_.join();
  log::get_logger("monitor").info("monitor stopped");
}

void Monitor::consumer_loop(sentrel::MessageQueue* q) {
  while (running_.load()) {
    try {
      q->wait();
    } catch (...) {
      // wait() logs its own failures; anything else must not end the thread.
      log::get_logger("monitor").exception("consumer loop of '" + q->logcaption() + "'");
    }
  }
}

}  // namespace host
