#include "services/notification/periodic_trigger.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "services/notification/event_vars.h"
#include "services/notification/notification_service.h"
#include "base/pyvalue.h"

namespace services {

namespace {

// A whole number: integers, their decimal texts, fractions cut toward zero; at least 1.
std::int64_t whole_number(const Json::Value& v, const char* what) {
  std::int64_t n = 0;
  if (v.isString())
    n = host::py_int(v.asString());
  else if (v.isNumeric() && !v.isBool())
    n = host::py_int(v);
  else
    throw host::ValueError(std::string(what) + " is no whole number: " + host::py_repr(v));
  if (n < 1) throw std::invalid_argument(std::string(what) + " must be at least 1, not " + host::py_str(v));
  return n;
}

// The cycle is kept in nanoseconds and added to the clock's time since the epoch, both of
// 64 bits: a period of a century keeps every sum far inside them (a larger one overflowed).
constexpr std::int64_t kMaxPeriodSeconds = 100LL * 366 * 24 * 3600;

std::int64_t at_most(std::int64_t n, std::int64_t limit, const char* what) {
  if (n > limit)
    throw std::invalid_argument(std::string(what) + " must be at most " + std::to_string(limit) + ", not " +
                                std::to_string(n));
  return n;
}

}  // namespace

PeriodicUpdateTrigger::PeriodicUpdateTrigger(ServiceNotification& s, const Json::Value& period_,
                                             const Json::Value& max_values_)
    : BaseTrigger(s, "PeriodicUpdateTrigger"),
      period(at_most(whole_number(period_, "period"), kMaxPeriodSeconds, "period")),
      max_values(whole_number(max_values_, "max_values")) {
  logger.debug("init PeriodicUpdateTrigger");
}

PeriodicUpdateTrigger::~PeriodicUpdateTrigger() { stop_worker(); }

void PeriodicUpdateTrigger::register_(TriggerCallback cb) {
  BaseTrigger::register_(std::move(cb));
  stop_worker();  // a second register replaces the worker of the first
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_flag_ = false;
  }
  thread_ = host::SmallThread([this] { run(); });
}

void PeriodicUpdateTrigger::unregister() {
  BaseTrigger::unregister();
  stop_worker();
}

void PeriodicUpdateTrigger::stop_worker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_flag_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PeriodicUpdateTrigger::run() {
  logger.debug("PeriodicUpdateTrigger thread started");
  ServiceClock& clock = notification_service.clock();
  const std::chrono::nanoseconds cycle = std::chrono::seconds(period);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_flag_) {
    // The next whole multiple of the period since the epoch; a full period when now is one.
    const ServiceClock::time_point now = clock.now();
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    auto into = since_epoch % cycle;
    if (into.count() < 0) into += cycle;
    const ServiceClock::time_point deadline =
        now + std::chrono::duration_cast<ServiceClock::time_point::duration>(cycle - into);
    clock.wait_until(lock, cv_, deadline, [this] { return stop_flag_; });
    if (stop_flag_) break;
    lock.unlock();
    logger.debug("periodic update notify");
    notify_cycle();
    lock.lock();
  }
  logger.debug("PeriodicUpdateTrigger thread stopped");
}

void PeriodicUpdateTrigger::notify_cycle() {
  try {
    const Json::Value values = notification_service.get_all_values();
    const Json::ArrayIndex n = values.size();
    // Never more than there are: a max_values past the index type's range cut to its low
    // bits could make the step 0, and the loop endless.
    const Json::ArrayIndex step = static_cast<Json::ArrayIndex>(std::min<std::int64_t>(max_values, n));
    for (Json::ArrayIndex offset = 0; offset < n; offset += step) {
      Json::Value chunk(Json::arrayValue);
      for (Json::ArrayIndex i = offset; i < n && i < offset + step; ++i) chunk.append(values[i]);
      notify(get_event_vars(nullptr, chunk));
    }
  } catch (...) {
    logger.exception("notify exception");
  }
}

Json::Value PeriodicUpdateTrigger::get_event_vars(const sentrel::Message* event) {
  return get_event_vars(event, Json::Value());
}

Json::Value PeriodicUpdateTrigger::get_event_vars(const sentrel::Message* event,
                                                  const Json::Value& values) {
  Json::Value vars = BaseTrigger::get_event_vars(event);
  vars["sa"] = "ALL";
  vars["sn"] = "all";
  vars["ss"] = "norm";
  vars["sv"] = json_text(values.isNull() ? notification_service.get_all_values() : values);
  vars["sc"] = "-";
  return vars;
}

}  // namespace services
