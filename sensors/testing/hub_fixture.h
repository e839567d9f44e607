// HubFixture: a sensor manager on an in-memory configuration for sensor tests, with the
// sensor loggers captured in memory. The JSON-RPC server listens on a free port; the
// schedulers are not started (tests call run_due or look at registrations).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/logging.h"
#include "sensors/testing/memory_config.h"
#include "sentrel/events.h"
#include "sentrel/msgqueue.h"
#include "sentrel/sensorhub.h"

namespace sensors {
namespace testing {

class HubFixture : public ::testing::Test {
 protected:
  // The configuration the hub starts with: an empty 'sensors' node.
  virtual Json::Value initial_tree() {
    Json::Value t(Json::objectValue);
    t["sensors"] = Json::Value(Json::objectValue);
    return t;
  }

  void SetUp() override {
    sentrel::register_event_classes();
    config_ = std::make_unique<MemoryConfig>(initial_tree());
    queue_event_ = std::make_unique<sentrel::MessageQueue>("events");
    queue_action_ = std::make_unique<sentrel::MessageQueue>("actions");
    sentrel::SensorHub::Options o;
    o.port = 0;
    hub_ = std::make_unique<sentrel::SensorHub>(*config_, *queue_event_, *queue_action_, o);
    mem_ = std::make_shared<host::log::MemoryHandler>();
    for (const char* name : {"sensorcore", "analogtpl", "onewiretpl", "onewirewatch"}) {
      auto& l = host::log::get_logger(name);
      l.set_level(host::log::DEBUG);
      l.add_handler(mem_);
    }
  }

  void TearDown() override {
    for (const char* name : {"sensorcore", "analogtpl", "onewiretpl", "onewirewatch"})
      host::log::get_logger(name).remove_handler(mem_);
  }

  // Messages of records at `level`.
  std::vector<std::string> lines_at(int level) const {
    std::vector<std::string> out;
    for (const auto& r : mem_->records())
      if (r.levelno == level) out.push_back(r.msg);
    return out;
  }
  size_t count_at(int level, const std::string& msg) const {
    size_t n = 0;
    for (const auto& m : lines_at(level)) n += (m == msg);
    return n;
  }

  Json::Value record(const std::string& id, bool pending = true) {
    return config_->read_config({"sensors", id}, pending);
  }

  std::unique_ptr<MemoryConfig> config_;
  std::unique_ptr<sentrel::MessageQueue> queue_event_;
  std::unique_ptr<sentrel::MessageQueue> queue_action_;
  std::unique_ptr<sentrel::SensorHub> hub_;
  std::shared_ptr<host::log::MemoryHandler> mem_;
};

}  // namespace testing
}  // namespace sensors
