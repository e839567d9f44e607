// Test fixtures of the device framework: the real configuration manager on a temporary
// root (startup archive written from a given tree), the two real queues with the event
// consumer thread running as the monitor runs it, the host's device-manager service, and
// small fakes of a device-bound sensor, a device and a family.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/config_access.h"
#include "sentrel/confstore.h"
#include "sentrel/testing/confstore_test_util.h"
#include "devices/device.h"
#include "devices/device_man_service.h"
#include "devices/device_manager.h"
#include "devices/device_sensor.h"
#include "sentrel/events.h"
#include "sentrel/msgqueue.h"
#include "base/pyvalue.h"

namespace devices {
namespace testing {

inline Json::Value J(const std::string& text) { return sentrel::tree_from_json(text); }

// A device-bound sensor that records what it is given.
class FakeSensor : public DeviceSensor {
 public:
  FakeSensor(std::string id, std::string device_id, Json::Value value_name)
      : id_(std::move(id)), device_id_(std::move(device_id)), value_name_(std::move(value_name)) {}
  std::string get_device_id() const override { return device_id_; }
  std::string id() const override { return id_; }
  std::string alias() const override { return "A" + id_; }
  Json::Value value_name() const override { return value_name_; }
  void put_value(const Json::Value& value, bool, std::optional<int>) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail_put) throw std::runtime_error("put_value failed");
    values_.push_back(value);
  }
  std::string text() const override { return "FakeSensor '" + id_ + "'"; }
  std::vector<Json::Value> values() const {
    std::lock_guard<std::mutex> g(mu_);
    return values_;
  }
  std::atomic<bool> fail_put{false};

 private:
  const std::string id_, device_id_;
  const Json::Value value_name_;
  mutable std::mutex mu_;
  std::vector<Json::Value> values_;
};

// A device that records its life and bindings.
class FakeDevice : public Device {
 public:
  explicit FakeDevice(std::string id, Json::Value conf) : id(std::move(id)), conf(std::move(conf)) {}
  void start() override {
    if (fail_start) throw std::runtime_error("start failed");
    ++starts;
  }
  void stop() override {
    if (fail_stop) throw std::runtime_error("stop failed");
    ++stops;
  }
  std::string get_name() override { return "dev-" + id; }
  bool register_sensor(const DeviceSensorPtr& s, const Json::Value& vn) override {
    std::lock_guard<std::mutex> g(mu);
    if (refuse) return false;
    bound.push_back({s.get(), host::py_str(vn)});
    return true;
  }
  bool unregister_sensor(const DeviceSensorPtr& s, const Json::Value& vn) override {
    std::lock_guard<std::mutex> g(mu);
    for (auto it = bound.begin(); it != bound.end(); ++it)
      if (it->first == s.get() && it->second == host::py_str(vn)) {
        bound.erase(it);
        return true;
      }
    return false;
  }
  bool has(const DeviceSensorPtr& s) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& b : bound)
      if (b.first == s.get()) return true;
    return false;
  }
  const std::string id;
  const Json::Value conf;
  std::atomic<int> starts{0}, stops{0};
  bool fail_start = false, fail_stop = false, refuse = false;
  std::mutex mu;
  std::vector<std::pair<const DeviceSensor*, std::string>> bound;
};

// A family of fake devices; create_device may fail for chosen ids; the hooks may be made
// to fail.
class FakeFamily : public BaseDeviceManager {
 public:
  FakeFamily(host::DeviceManService& s, sentrel::ConfigPath path)
      : BaseDeviceManager(s, std::move(path)) {}
  std::shared_ptr<FakeDevice> fake(const std::string& id) {
    auto m = devices();
    auto it = m->find(id);
    return it == m->end() ? nullptr : std::dynamic_pointer_cast<FakeDevice>(it->second);
  }
  std::atomic<int> creates{0};
  std::string fail_create;       // id whose create_device throws
  bool base_create = false;      // use the base's create_device (no device)
  int hook_failure = 0;          // 1: KeyError, 2: other failure, in both hooks

 protected:
  DevicePtr create_device(const std::string& id, const Json::Value& conf) override {
    ++creates;
    if (base_create) return BaseDeviceManager::create_device(id, conf);
    if (id == fail_create) throw std::runtime_error("cannot build " + id);
    return std::make_shared<FakeDevice>(id, conf);
  }
  void _register_device_sensor(const DeviceSensorPtr& s) override {
    fail_hook(s);
    BaseDeviceManager::_register_device_sensor(s);
  }
  void _unregister_device_sensor(const DeviceSensorPtr& s) override {
    fail_hook(s);
    BaseDeviceManager::_unregister_device_sensor(s);
  }

 private:
  void fail_hook(const DeviceSensorPtr& s) {
    if (hook_failure == 1) device_locked(s->get_device_id());  // KeyError when missing
    if (hook_failure == 2) throw std::runtime_error("hook failed");
  }
};

// The real configuration manager and queues on a temporary root, with the event
// consumer running, and the host's device-manager service over them.
class DeviceFixture : public ::testing::Test {
 protected:
  // The tree the configuration manager starts from.
  virtual Json::Value initial_tree() {
    return J(R"({"system": {"config_revision": 5}, "sensors": {},
                 "uart": {"serial485.4": {"name": "/dev/null"}},
                 "devices": {"fam": {"devices": {"d1": {"period": 1}, "d2": {"period": 2}}},
                             "other": {"devices": {}}}})");
  }

  void SetUp() override {
    sentrel::register_event_classes();
    sentrel::testutil::write_file(root_.path(sentrel::ConfigStore::SVNVERSION_FILE), "5");
    sentrel::testutil::write_config_tar(root_.path(sentrel::ConfigStartupStorage::FILE_PATH),
                                        initial_tree());
    sentrel::ConfigStore::Options o;
    o.serve_rpc = false;
    store_ = std::make_shared<sentrel::ConfigStore>(nullptr, o);
    access_ = std::make_unique<sentrel::ConfigStoreAccess>(*store_);
    queue_event_ = std::make_unique<sentrel::MessageQueue>("events");
    queue_action_ = std::make_unique<sentrel::MessageQueue>("actions");
    store_->set_events_queue(queue_event_.get());
    consumer_ = std::thread([this] {
      while (running_.load()) queue_event_->wait();
    });
    service_ = std::make_unique<host::DeviceManService>(*access_, *queue_event_, *queue_action_);
  }

  void TearDown() override {
    service_->stop();
    running_ = false;
    queue_event_->event().set();
    consumer_.join();
    service_.reset();
    store_.reset();
  }

  // Runs `fn` on the event consumer thread and waits for it.
  void on_consumer(std::function<void()> fn) {
    static int n = 0;
    const std::string name = "on_consumer." + std::to_string(++n);
    auto h = sentrel::make_handler(this, name, [fn](sentrel::Message&) {
      fn();
      return Json::Value();
    });
    queue_event_->subscribe("Test", "EventTest", h);
    queue_event_->put_waitable(std::make_shared<sentrel::EventTest>("Test"));
    queue_event_->unsubscribe("Test", "EventTest", h);
  }

  sentrel::ConfigAccess& confstore() { return *access_; }
  Json::Value startup_copy(const sentrel::ConfigPath& path) {
    return sentrel::tree_read(store_->get_config("startup"), path);
  }

  sentrel::testutil::TempRoot root_;
  std::shared_ptr<sentrel::ConfigStore> store_;
  std::unique_ptr<sentrel::ConfigStoreAccess> access_;
  std::unique_ptr<sentrel::MessageQueue> queue_event_;
  std::unique_ptr<sentrel::MessageQueue> queue_action_;
  std::atomic<bool> running_{true};
  std::thread consumer_;
  std::unique_ptr<host::DeviceManService> service_;
};

// Captures the records of one logger at DEBUG while it lives.
using sentrel::testutil::LogCapture;

}  // namespace testing
}  // namespace devices
