// Test fixture of the history service: a real configuration manager on a temporary root, a
// real sensor manager, a real history database, the two queues drained by the test itself,
// the service's log lines in memory, and a virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <condition_variable>
#include <functional>

#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "archive_monitor.h"
#include "config_access.h"
#include "confstore.h"
#include "confstore_test_util.h"
#include "history_db.h"
#include "jsonrpc_test_client.h"
#include "history_records.h"
#include "pyvalue.h"
#include "sensorhub.h"
#include "sensorhub_testing.h"
#include "serviceman.h"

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
// time (so a test changes them through the configuration).
class FlaggedSensor : public sentrel::testing::TestSensor {
 public:
  FlaggedSensor(sentrel::ConfigAccess& conf, std::string id, std::string alias,
                sentrel::SensorHub* hub)
      : TestSensor("SensorFlagged", id, std::move(alias), "", hub), conf_(conf) {
    Json::Value rec = record();
    if (rec["view"].isObject()) set_view(rec["view"]);
  }
  Json::Value history_flags() const override { return record().get("history", Json::Value()); }

 private:
  // The record, pending first.
  Json::Value record() const {
    Json::Value rec = conf_.read_config({"sensors", id()}, true);
    if (!rec.isObject()) rec = conf_.read_config({"sensors", id()});
    return rec.isObject() ? rec : Json::Value(Json::objectValue);
  }

  sentrel::ConfigAccess& conf_;
};

class HistoryFixture : public ::testing::Test {
 protected:
  static constexpr double kStart = 1700000000.0;  // 2023-11-14 22:13:20 UTC

  // The configuration the manager starts with.
  virtual std::string initial_config() const {
    return R"({"db": {"sensorset": "selected"}, "syslog": {"sensorset": "selected"},
               "archive": {"enabled": false, "period": 10}, "sensors": {}})";
  }

  void SetUp() override {
    // Both queues have consumer threads, as in the monitor: the configuration manager waits
    // for its change-start event to be handled.
    for (sentrel::MessageQueue* q : {&qe, &qa})
      consumers.emplace_back([this, q] {
        while (running.load()) q->wait();
      });
    sentrel::make_dirs(root.path("/home/qx"));
    sentrel::write_config_archive(root.path("/home/qx/default_config.tar"), initial_config());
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
    history_logger().set_level(host::log::DEBUG);
    history_logger().add_handler(log);
    qe.subscribe("", "EventHistoryUpdate", sentrel::make_handler(this, "updates", [this](sentrel::Message& m) {
      update_senders.push_back(m.sender().source_name());
      return Json::Value();
    }));
    qa.subscribe("", "EventSyslog", sentrel::make_handler(this, "syslog", [this](sentrel::Message& m) {
      auto& e = dynamic_cast<sentrel::EventSyslog&>(m);
      syslog_lines.emplace_back(e.priority, e.text);
      syslog_senders.push_back(m.sender().source_name());
      return Json::Value();
    }));
  }

  void TearDown() override {
    drain();
    running.store(false);
    qe.event().set();
    qa.event().set();
    for (auto& t : consumers) t.join();
    history_logger().remove_handler(log);
    history_logger().set_level(host::log::NOTSET);
    for (const std::string& id : hub->list_sensor_ids()) hub->get_sensor_by_id(id)->stop();
    hub.reset();
  }

  // A sensor record written and the sensor loaded, then the record made running (so the
  // change event finds the sensor loaded, as the sensor manager's own loading does).
  std::shared_ptr<FlaggedSensor> add_sensor(const std::string& id, const std::string& name,
                                            const std::string& flags_json = "{}",
                                            const std::string& alias = "") {
    Json::Value rec = sentrel::testing::record("SensorFlagged", alias.empty() ? id : alias);
    rec["view"]["name"] = name;
    rec["history"] = host::testing::parse_json(flags_json);
    EXPECT_TRUE(conf->write_config({"sensors", id}, rec, false));
    EXPECT_TRUE(hub->load_sensor(id, rec));
    conf->confirm_path({"sensors", id});
    return std::dynamic_pointer_cast<FlaggedSensor>(hub->get_sensor_by_id(id));
  }

  // Waits until the consumers handled everything queued so far, and what that queued in
  // turn (a change gives records, their announcements and system-log actions).
  void drain() {
    for (int i = 0; i < 3; ++i) {
      qe.put_waitable(std::make_shared<sentrel::EventTest>());
      qa.put_waitable(std::make_shared<sentrel::EventTest>());
    }
  }

  // Every stored row.
  Json::Value rows() { return db->get_history_server(-1, {1, 2, 10, 11, 16, 32, 138}, 10000); }
  // The stored rows (of one type, or all) without id and description:
  // [name, value, state, caption, type, timestamp].
  std::vector<std::string> row_texts(int type = 0) {
    std::vector<std::string> out;
    for (const Json::Value& r : rows()) {
      if (type && r[5] != type) continue;
      Json::Value short_row(Json::arrayValue);
      for (int c = 1; c <= 6; ++c) short_row.append(r[c]);
      out.push_back(host::py_repr(short_row));
    }
    return out;
  }
  size_t logged(const std::string& msg) const { return log->count(msg); }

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
  VirtualClock clock{kStart};
  std::shared_ptr<host::log::MemoryHandler> log = std::make_shared<host::log::MemoryHandler>();
  std::vector<std::string> update_senders;
  std::vector<std::pair<int, std::string>> syslog_lines;
  std::vector<std::string> syslog_senders;
};

}  // namespace services::testing
