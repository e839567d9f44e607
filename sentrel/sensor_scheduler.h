// SensorScheduler: one polling scheduler of the sensor manager ("DEFAULT", "1W", "CONMAN").
//
// Sensors in "poll" capture mode register here (through SensorHub::register_polling_sensor)
// when they start and unregister when they stop. Once started, the scheduler's thread
// calls process() of every registered sensor each get_param_rate() seconds (at least
// kMinPeriod apart), one sensor after the other; a sensor whose process() throws is logged
// and polled again next period.
//
// register_sensor/unregister_sensor may be called from any thread, also from inside a
// sensor's process(); unregister_sensor accepts a sensor that was never registered. A
// sensor unregistered while it is being polled finishes that one pass.
// run_due() polls what is due at a given time on the caller's thread: the scheduler's
// thread calls it with the steady clock, tests call it with virtual time.
// stop() (also in the destructor) ends and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <pthread.h>
#include <vector>

#include "base/logging.h"
#include "sentrel/sensor.h"

namespace host {

class SensorScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kMinPeriod = 0.1;  // seconds

  explicit SensorScheduler(std::string name);
  ~SensorScheduler();
  SensorScheduler(const SensorScheduler&) = delete;
  SensorScheduler& operator=(const SensorScheduler&) = delete;

  const std::string& name() const { return name_; }

  void register_sensor(const sentrel::SensorPtr& sensor);
  void unregister_sensor(const sentrel::SensorPtr& sensor);
  bool is_registered(const sentrel::Sensor* sensor) const;
  size_t size() const;

  // Starts the polling thread; a second call does nothing.
  void start();
  bool started() const;
  void stop();

  // Polls every registered sensor that is due at `now`; returns how many were polled.
  size_t run_due(Clock::time_point now);

 private:
  struct Entry {
    sentrel::SensorPtr sensor;
    Clock::time_point due;  // first poll right after registration
  };
  void loop();

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool stop_ = false;
  bool started_ = false;
  pthread_t thread_tid_{};
};

}  // namespace host
