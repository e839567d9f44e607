/*
 * Polls a list of sensors from one thread, each entry carrying the time of its next poll. loop()
 * alternates between run_due(), which collects the due sensors under mu_ and polls them without
 * it, and a wait on cv_ until the earliest due time. Registering a sensor or calling stop() cuts
 * that wait short. start() clears stop_, so a stopped scheduler can be started again.
 */
#include "sentrel/sensor_scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

namespace host {

namespace {
constexpr size_t kStackBytes = 256 * 1024;

// The negated comparison also catches NaN, and infinity is refused because it does not fit the
// clock's duration. So 0.02, NaN and infinity all give 0.1 s, while 5 stays 5 s.
SensorScheduler::Clock::duration period_of(const sentrel::Sensor& s) {
  double p = s.get_param_rate();
  if (!(p >= SensorScheduler::kMinPeriod) || !std::isfinite(p)) p = SensorScheduler::kMinPeriod;
  return std::chrono::duration_cast<SensorScheduler::Clock::duration>(
      std::chrono::duration<double>(p));
}
}  // namespace

SensorScheduler::SensorScheduler(std::string name) : name_(std::move(name)) {}

SensorScheduler::~SensorScheduler() { stop(); }

void SensorScheduler::register_sensor(const sentrel::SensorPtr& sensor) {
  if (!sensor) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_)
    if (e.sensor == sensor) return;
  // The smallest time point lies before any `now`, so the next run_due() takes the sensor whatever
  // clock value it is given.
  entries_.push_back(Entry{sensor, Clock::time_point::min()});
  cv_.notify_all();
}

void SensorScheduler::unregister_sensor(const sentrel::SensorPtr& sensor) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.sensor == sensor; }),
                 entries_.end());
}

bool SensorScheduler::is_registered(const sentrel::Sensor* sensor) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_)
    if (e.sensor.get() == sensor) return true;
  return false;
}

size_t SensorScheduler::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

bool SensorScheduler::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

void SensorScheduler::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  stop_ = false;
  // A small explicit stack: the board has little memory.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t tid;
  auto* self = this;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        static_cast<SensorScheduler*>(p)->loop();
        return nullptr;
      },
      self);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("scheduler '" + name_ + "': cannot start its thread");
  thread_tid_ = tid;
  started_ = true;
}

// The join happens outside mu_, because loop() needs the mutex to see stop_ and leave. A sensor's
// process() must not call this: the thread would join itself.
void SensorScheduler::stop() {
  pthread_t tid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
    stop_ = true;
    started_ = false;
    tid = thread_tid_;
    cv_.notify_all();
  }
  pthread_join(tid, nullptr);
}

size_t SensorScheduler::run_due(Clock::time_point now) {
  std::vector<sentrel::SensorPtr> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Entry& e : entries_) {
      if (e.due > now) continue;
      due.push_back(e.sensor);
      // Counted from `now`, not from the old due time, so a late pass causes no burst of catch-up
      // polls: with a 5 s period, due at 10 and polled at 12, the next poll is at 17.
      e.due = now + period_of(*e.sensor);
    }
  }
  // Polled without the lock: process() may register or unregister sensors.
  for (const sentrel::SensorPtr& s : due) {
    try {
      s->process();
    } catch (...) {
      log::get_logger("sensorhub").exception("scheduler '" + name_ + "': poll of '" + s->id() +
                                             "' failed");
    }
  }
  return due.size();
}

void SensorScheduler::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    try {
      run_due(Clock::now());
    } catch (...) {
      log::get_logger("sensorhub").exception("scheduler '" + name_ + "'");
    }
    lock.lock();
    // A notification sent while run_due() was working found nobody waiting, so stop_ is checked
    // again before the wait.
    if (stop_) break;
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    for (const Entry& e : entries_) next = std::min(next, e.due);
    cv_.wait_until(lock, next);
  }
}

}  // namespace host
