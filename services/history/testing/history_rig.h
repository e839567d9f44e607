// Test and benchmark support of the history service: everything the service reaches, real
// and in one process: a configuration manager on a temporary root (no JSON-RPC), a sensor
// manager with its own registries, the history database, both queues with consumer threads
// as in the monitor, and the service manager that hands them out. Also a virtual clock and a
// sensor class whose view name and history flags are those of its record. For tests and
// benchmarks only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "services/history/archive_monitor.h"
#include "sentrel/config_access.h"
#include "sentrel/confstore.h"
#include "sentrel/testing/confstore_test_util.h"
#include "host/history_db.h"
#include "sentrel/sensorhub.h"
#include "sentrel/testing/sensorhub_testing.h"
#include "host/serviceman.h"

namespace services::testing {

// Wall clock in virtual time: a sleep on the test's own thread moves it on at once; the
// archive thread of a started service sleeps until it is stopped, so that it never runs
// the clock away under a test.
class VirtualClock : public ArchiveMonitor::Clock {
 public:
  explicit VirtualClock(double t) : t_(t) {}
  double now() override {
    std::lock_guard<std::mutex> l(mu_);
    return t_;
  }
  bool sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
             const std::function<bool()>& stopping) override {
    if (std::this_thread::get_id() != owner_) {
      cv.wait(lock, stopping);
      return false;
    }
    if (stopping()) return false;
    std::lock_guard<std::mutex> l(mu_);
    t_ += seconds;
    slept.push_back(seconds);
    return true;
  }
  void set(double t) {
    std::lock_guard<std::mutex> l(mu_);
    t_ = t;
  }
  std::vector<double> slept;

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mu_;
  double t_;
};

// A test sensor whose view name and history flags are those of its record, read anew each
// time (so a test changes them through the configuration). Counts the views built of it
// (each reads the flags once).
class FlaggedSensor : public sentrel::testing::TestSensor {
 public:
  FlaggedSensor(sentrel::ConfigAccess& conf, std::string id, std::string alias,
                sentrel::SensorHub* hub)
      : TestSensor("SensorFlagged", id, std::move(alias), "", hub), conf_(conf) {
    Json::Value rec = record();
    if (rec["view"].isObject()) set_view(rec["view"]);
  }
  Json::Value history_flags() const override {
    ++views_read;
    return record().get("history", Json::Value());
  }
  mutable std::atomic<int> views_read{0};

 private:
  // The record, pending first.
  Json::Value record() const {
    Json::Value rec = conf_.read_config({"sensors", id()}, true);
    if (!rec.isObject()) rec = conf_.read_config({"sensors", id()});
    return rec.isObject() ? rec : Json::Value(Json::objectValue);
  }

  sentrel::ConfigAccess& conf_;
};

struct HistoryRig {
  // `config`: the JSON text of the tree the configuration manager starts with; its records
  // of class "SensorFlagged" are FlaggedSensors.
  explicit HistoryRig(const std::string& config) {
    // Both queues have consumer threads, as in the monitor: the configuration manager waits
    // for its change-start event to be handled.
    for (sentrel::MessageQueue* q : {&qe, &qa})
      consumers.emplace_back([this, q] {
        while (running.load()) q->wait();
      });
    sentrel::make_dirs(root.path("/home/qx"));
    sentrel::write_config_archive(root.path("/home/qx/default_config.tar"), config);
    sentrel::ConfigStore::Options o;
    o.serve_rpc = false;
    conf = std::make_shared<sentrel::ConfigStore>(nullptr, o);
    conf->set_events_queue(&qe);
    access = std::make_unique<sentrel::ConfigStoreAccess>(*conf);
    sentrel::register_event_classes(event_reg);
    sensor_reg.register_class(
        "SensorFlagged", "a sensor with history flags",
        [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
           const std::optional<std::string>& id) -> sentrel::SensorPtr {
          Json::Value rec = c.read_config({"sensors", *id}, true);
          return std::make_shared<FlaggedSensor>(c, *id, rec["alias"].asString(), &h);
        });
    sentrel::SensorHub::Options ho;
    ho.port = 0;
    ho.sensor_modules = &sensor_reg;
    ho.event_modules = &event_reg;
    hub = std::make_unique<sentrel::SensorHub>(*access, qe, qa, ho);
    db = std::make_unique<host::HistoryDb>(root.dir() + "/history.db");
    sm.confman = conf.get();
    sm.sensman = hub.get();
    sm.queue_event = &qe;
    sm.queue_action = &qa;
    sm.dbman = db.get();
  }

  // Services built on the rig must be gone before it.
  ~HistoryRig() {
    drain();
    running.store(false);
    qe.event().set();
    qa.event().set();
    for (auto& t : consumers) t.join();
    for (const std::string& id : hub->list_sensor_ids()) hub->get_sensor_by_id(id)->stop();
    hub.reset();
  }

  // Waits until the consumers handled everything queued so far, and what that queued in
  // turn (a change gives records, their announcements and system-log actions).
  void drain() {
    for (int i = 0; i < 3; ++i) {
      qe.put_waitable(std::make_shared<sentrel::EventTest>());
      qa.put_waitable(std::make_shared<sentrel::EventTest>());
    }
  }

  sentrel::testutil::TempRoot root;
  sentrel::MessageQueue qe{"events"};
  sentrel::MessageQueue qa{"actions"};
  std::atomic<bool> running{true};
  std::vector<std::thread> consumers;
  std::shared_ptr<sentrel::ConfigStore> conf;
  std::unique_ptr<sentrel::ConfigStoreAccess> access;
  sentrel::EventRegistry event_reg;
  host::SensorRegistry sensor_reg;
  std::unique_ptr<sentrel::SensorHub> hub;
  std::unique_ptr<host::HistoryDb> db;
  host::ServiceManager sm;
};

}  // namespace services::testing
