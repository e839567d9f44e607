// GoogleTest fixture of the sensor manager's tests: a hub on a free port with its own
// sensor and event class registries, an in-memory configuration, two queues that the test
// drains itself, and the "sensorhub" log lines kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "sentrel/testing/sensorhub_testing.h"

namespace sentrel::testing {

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_event_classes(event_reg);
    register_test_class(sensor_reg, "SensorTest", "plain test sensor");
    register_test_class(sensor_reg, "SensorW1temperature", "");
    register_test_class(sensor_reg, "SensorW1relay", "relay");
    register_test_class(sensor_reg, "SensorBroken", "fails to build", true);
    log = std::make_shared<host::log::MemoryHandler>();
    logger().add_handler(log);
    logger().set_level(host::log::DEBUG);
    SensorHub::Options o;
    o.port = 0;
    o.sensor_modules = &sensor_reg;
    o.event_modules = &event_reg;
    hub = std::make_unique<SensorHub>(conf, qe, qa, o);
  }
  void TearDown() override {
    hub.reset();
    logger().remove_handler(log);
  }

  static host::log::Logger& logger() { return host::log::get_logger("sensorhub"); }

  static Json::Value initial_tree() {
    Json::Value t(Json::objectValue);
    t["sensors"] = Json::Value(Json::objectValue);
    Json::Value trigger(Json::arrayValue);
    t["notifications"]["notifications"]["3db09436-17a8-4b0e-b70c-93ceaf094cff"]["trigger"] = trigger;
    return t;
  }

  // Writes the record and loads the sensor.
  std::shared_ptr<TestSensor> load(const std::string& id, const std::string& alias,
                                   const std::string& cls = "SensorTest",
                                   const std::string& group = "") {
    conf.write_config({"sensors", id}, record(cls, alias, group));
    EXPECT_TRUE(hub->load_sensor(id, record(cls, alias, group)));
    return std::dynamic_pointer_cast<TestSensor>(hub->get_sensor_by_id(id));
  }

  // What a test looks at of one dispatched message.
  struct Seen {
    std::string event;
    std::string source;
    const Named* sender = nullptr;
    Json::Value args;  // the change events' three arguments after the sender
  };

  // Runs every queued message of `q` through a recorder on this thread.
  std::vector<Seen> drain(MessageQueue& q, const std::vector<std::string>& events = {
      "EventValueChange", "EventStateChange", "EventTest", "EventGSM_SendSMS"}) {
    auto seen = std::make_shared<std::vector<Seen>>();
    Handler h = make_handler(this, "recorder", [seen](Message& m) {
      Seen s{m.class_name(), m.sender().source_name(), m.sender().object().get(),
             Json::Value(Json::arrayValue)};
      if (auto* v = dynamic_cast<EventValueChange*>(&m)) {
        s.args.append(v->old_value);
        s.args.append(v->current);
        s.args.append(v->state);
      } else if (auto* st = dynamic_cast<EventStateChange*>(&m)) {
        s.args.append(st->old_state);
        s.args.append(st->current);
        s.args.append(st->value);
      }
      seen->push_back(s);
      return Json::Value();
    });
    for (const auto& e : events) q.subscribe("", e, h);
    q.consume(false);
    for (const auto& e : events) q.unsubscribe("", e, h);
    return *seen;
  }

  size_t lines_with(const std::string& text) const {
    auto lines = log->lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  host::SensorRegistry sensor_reg;
  EventRegistry event_reg;
  MemoryConfig conf{initial_tree()};
  MessageQueue qe{"events"};
  MessageQueue qa{"actions"};
  std::shared_ptr<host::log::MemoryHandler> log;
  std::unique_ptr<SensorHub> hub;
};

}  // namespace sentrel::testing
