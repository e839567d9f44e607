#include "monitor.h"

#include "events.h"
#include "log_settings.h"
#include "logging.h"

namespace host {

namespace {

// The logging facility as the configuration manager hands it the settings.
class MonitorLogFacility : public sentrel::LogFacility {
 public:
  void apply_settings(const Json::Value& settings) override { apply_log_settings(settings); }
};

}  // namespace

Monitor::Monitor() = default;

Monitor::~Monitor() { stop(); }

void Monitor::start() {
  log::Logger& logger = log::get_logger("monitor");
  sentrel::register_event_classes();

  // The configuration manager comes first: everything after it reads the configuration.
  log_facility_ = std::make_unique<MonitorLogFacility>();
  confstore_ = std::make_shared<sentrel::ConfigStore>(log_facility_.get());
  serviceman_.confman = confstore_.get();

  queue_event_ = std::make_unique<sentrel::MessageQueue>("events");
  queue_action_ = std::make_unique<sentrel::MessageQueue>("actions");
  serviceman_.queue_event = queue_event_.get();
  serviceman_.queue_action = queue_action_.get();
  confstore_->set_events_queue(queue_event_.get());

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
  // The configuration manager goes first, while the consumers still run: a JSON-RPC call
  // or a rollback in flight may be waiting for its change events to be handled.
  if (confstore_) {
    serviceman_.confman = nullptr;
    confstore_.reset();
  }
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
