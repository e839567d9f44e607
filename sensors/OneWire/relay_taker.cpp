/*
 * Turns relay actions from the queue into switching of relay sensors. An action first ends the
 * sequence still running for its alias, then either switches at once or starts a thread that plays
 * the on and off times. The running jobs and the stopped flag share one mutex; a job is taken out
 * of the map under it and ended after its release, so a join does not block other users of the
 * map.
 */
#include "sensors/OneWire/relay_taker.h"

#include <algorithm>
#include <chrono>

#include "sentrel/events.h"
#include "base/logging.h"
#include "base/pyvalue.h"
#include "sensors/OneWire/sensor_w1.h"
#include "sentrel/sensorhub.h"

namespace host {

namespace {

const char* const kActions[] = {"EventRelay", "EventRelaySequence"};

log::Logger& logger() { return log::get_logger("relaytaker"); }

// A state or duration of an action: an integer, else 0.
std::int64_t integer(const Json::Value& v) {
  try {
    return py_int(v);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

RelayTaker::RelayTaker(sentrel::MessageQueue& queue_action, sentrel::SensorHub& hub)
    : queue_(queue_action), hub_(hub) {}

RelayTaker::~RelayTaker() { stop(); }

sentrel::Handler RelayTaker::handler() {
  // A weak pointer lets the queue keep the handler without keeping this object alive; a message
  // that comes after its end does nothing.
  std::weak_ptr<RelayTaker> weak = weak_from_this();
  return sentrel::make_handler(this, "RelayTaker.take", [weak](sentrel::Message& m) -> Json::Value {
    if (auto self = weak.lock()) self->take(m);
    return Json::Value();
  });
}

void RelayTaker::start() {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    stopped_ = false;
  }
  for (const char* action : kActions) queue_.subscribe("\\w+", action, handler());
}

void RelayTaker::stop() {
  // In the destructor the weak pointer has already expired, so unsubscribing is skipped there and
  // just the jobs are ended.
  if (!weak_from_this().expired())
    for (const char* action : kActions) queue_.unsubscribe("\\w+", action, handler());
  std::map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    stopped_ = true;
    jobs.swap(jobs_);
  }
  for (auto& kv : jobs) kv.second->end();
}

void RelayTaker::cancel_job(const std::string& alias) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    auto it = jobs_.find(alias);
    if (it == jobs_.end()) return;
    job = it->second;
    jobs_.erase(it);
  }
  job->end();
}

void RelayTaker::switch_relay(const std::string& alias, bool on) {
  try {
    // The cast gives null for a sensor of another class, which is then logged as no relay.
    auto relay = std::dynamic_pointer_cast<SensorW1relay>(hub_.get_sensor_by_alias(alias));
    if (!relay) {
      logger().error("relay " + alias + ": not a 1-Wire relay");
      return;
    }
    if (relay->set_output(on))
      logger().info("relay " + alias + " switched " + (on ? "on" : "off"));
    else
      logger().error("relay " + alias + ": switching " + (on ? "on" : "off") + " failed");
  } catch (...) {
    // Nothing may escape from here: on a sequence's thread an uncaught exception would end the
    // process.
    logger().exception("relay " + alias + " not switched");
  }
}

void RelayTaker::take(const sentrel::Message& action) {
  if (auto* relay = dynamic_cast<const sentrel::EventRelay*>(&action)) {
    // Joins the old sequence before switching, so that it cannot change the relay after the new
    // state is set.
    cancel_job(relay->relay);
    switch_relay(relay->relay, integer(relay->state) != 0);
    return;
  }
  auto* seq = dynamic_cast<const sentrel::EventRelaySequence*>(&action);
  if (!seq) return;
  const std::string alias = seq->relay;
  cancel_job(alias);
  // The pairs as (on ms, off ms), negative durations as 0.
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  // Malformed entries are dropped: [[500, -20], [100]] leaves the single pair (500, 0). With no
  // pairs the thread goes straight to the final state.
  if (seq->sequence.isArray())
    for (const Json::Value& p : seq->sequence)
      if (p.isArray() && p.size() == 2)
        pairs.emplace_back(std::max<std::int64_t>(0, integer(p[0])),
                           std::max<std::int64_t>(0, integer(p[1])));
  const bool final_on = integer(seq->final_state) != 0;
  auto job = std::make_shared<Job>();
  Job* raw = job.get();
  // The thread gets a plain pointer because a shared one could make it the last owner of its own
  // job. end() joins it while the job is still held.
  raw->thread = SmallThread([this, raw, alias, pairs, final_on] {
    auto wait = [raw](std::int64_t ms) {
      std::unique_lock<std::mutex> l(raw->mu);
      // True when the full time has passed, false once cancelled; the predicate keeps a spurious
      // wake-up from cutting the wait short.
      return !raw->cv.wait_for(l, std::chrono::milliseconds(ms), [raw] { return raw->cancel; });
    };
    for (const auto& p : pairs) {
      switch_relay(alias, true);
      // A cancelled sequence leaves without its final state, so it cannot override the newer
      // action.
      if (!wait(p.first)) return;
      switch_relay(alias, false);
      if (!wait(p.second)) return;
    }
    switch_relay(alias, final_on);
  });
  bool keep;
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    // Flag and map are handled under one lock: either stop() finds this job in the map, or the
    // flag is seen here.
    keep = !stopped_;
    if (keep) jobs_[alias] = job;
  }
  if (!keep) raw->end();  // stop() ran meanwhile
}

}  // namespace host
