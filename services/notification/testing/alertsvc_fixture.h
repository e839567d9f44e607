// Test fixture of the notification service: a configuration manager under a temporary
// root (no change events: tests rebuild by hand), a sensor manager with a controller
// sensor "CNT", two queues drained on the test thread, the actions taken from the action
// queue as journal lines, the "alertsvc" log lines kept in memory, and a fixed clock
// (5 March 2024, 09:07:03 in the zone CET-1).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "host/action_journal.h"
#include "services/notification/testing/alertsvc_rig.h"
#include "sentrel/config_archive.h"
#include "sentrel/confstore.h"
#include "sentrel/testing/confstore_test_util.h"
#include "sentrel/events.h"
#include "base/logging.h"
#include "services/notification/notification_conditions.h"
#include "services/notification/notification_service.h"
#include "sentrel/testing/sensorhub_testing.h"

namespace services::testing {

inline Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs))
    throw std::runtime_error("bad JSON in test: " + errs + text);
  return v;
}

// 2024-03-05 08:07:03 UTC.
inline std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::from_time_t(1709626023);
}

// Virtual time: waits end once the test has moved the clock past their deadline.
class FakeClock : public ServiceClock {
 public:
  explicit FakeClock(time_point t) : now_(t) {}
  time_point now() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  // Moves the clock; waiters see it within a millisecond.
  void set(time_point t) {
    std::lock_guard<std::mutex> g(mu_);
    now_ = t;
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& stop) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      deadlines_.push_back(deadline);
    }
    started_.notify_all();
    // Polls rather than being woken by set(): the waiter's lock may go away with its trigger.
    while (!stop() && now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  // Blocks until the n-th wait (counting from 1) has begun; its deadline.
  time_point deadline_of_wait(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    started_.wait_for(g, std::chrono::seconds(10), [&] { return deadlines_.size() >= n; });
    return deadlines_.size() >= n ? deadlines_[n - 1] : time_point();
  }
  size_t waits() {
    std::lock_guard<std::mutex> g(mu_);
    return deadlines_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable started_;
  time_point now_;
  std::vector<time_point> deadlines_;
};

// The managers come from AlertRig (root, store, hub, queues qe/qa, sm).
class AlertFixture : public ::testing::Test, protected AlertRig {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    old_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "CET-1", 1);
    tzset();

    log = std::make_shared<host::log::MemoryHandler>();
    alert_logger().add_handler(log);
    alert_logger().set_level(host::log::DEBUG);

    // The manager starts on an empty default copy; tests then set the running tree.
    build_managers();
    cnt = load_sensor("cnt", "CNT", "armed", "norm");
    cnt->captions["armed"] = "Armed";

    service = std::make_shared<ServiceNotification>(sm, clock);

    qa.subscribe("\\w+", "EventGSM_SendSMS", recorder());
    qa.subscribe("\\w+", "EventSendEmail", recorder());
    qa.subscribe("\\w+", "EventSendTrap", recorder());
    qa.subscribe("\\w+", "EventRelay", recorder());
    qa.subscribe("\\w+", "EventRelaySequence", recorder());
  }

  void TearDown() override {
    service->stop();
    service.reset();
    hub.reset();
    alert_logger().remove_handler(log);
    alert_logger().set_level(host::log::NOTSET);
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  std::shared_ptr<sentrel::testing::TestSensor> load_sensor(const std::string& id,
                                                            const std::string& alias,
                                                            const Json::Value& value,
                                                            const Json::Value& state) {
    sensors_conf.write_config({"sensors", id}, sentrel::testing::record("SensorTest", alias));
    EXPECT_TRUE(hub->load_sensor(id, sentrel::testing::record("SensorTest", alias)));
    hub->put_value_pair(id, sentrel::ValuePair(value, state), true);
    return std::dynamic_pointer_cast<sentrel::testing::TestSensor>(hub->get_sensor_by_id(id));
  }

  // Makes `tree` the running configuration (no change events are sent).
  void set_tree(const Json::Value& tree) {
    store->set_running(std::make_shared<const Json::Value>(tree));
  }
  void set_tree(const char* json) { set_tree(parse(json)); }

  // Runs every queued event on this thread.
  void pump() { qe.consume(false); }
  // The actions queued since the last call, as journal lines.
  std::vector<Json::Value> actions() {
    qa.consume(false);
    std::vector<Json::Value> out;
    out.swap(taken_);
    return out;
  }
  // Short forms "EventSendTrap h1", "EventSendEmail a@b", ... of actions().
  std::vector<std::string> action_names() {
    std::vector<std::string> out;
    for (const Json::Value& a : actions()) {
      std::string who = a.isMember("recipient") ? a["recipient"].asString()
                        : a.isMember("address") ? a["address"].asString()
                                                : a["number"].asString();
      std::string kind = a["action"].asString();
      if (kind == "EventSendTrap" && a["inform"].asBool()) kind += "(inform)";
      out.push_back(kind + " " + who);
    }
    return out;
  }

  size_t subscriptions(const std::string& event) {
    size_t n = 0;
    for (const auto& kv : qe.subscribers())
      for (const auto& s : kv.second)
        if (s.event == event) ++n;
    return n;
  }
  size_t count(const std::string& msg) const { return log->count(msg); }

  std::shared_ptr<host::log::MemoryHandler> log;
  std::shared_ptr<sentrel::testing::TestSensor> cnt;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(fixed_time());
  std::shared_ptr<ServiceNotification> service;

 private:
  sentrel::Handler recorder() {
    return sentrel::make_handler(this, "recorder", [this](sentrel::Message& m) {
      taken_.push_back(host::ActionJournal::describe(m));
      return Json::Value();
    });
  }
  std::vector<Json::Value> taken_;
  std::string old_tz_;
  bool had_tz_ = false;
};

}  // namespace services::testing
