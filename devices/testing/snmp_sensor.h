// A fake SNMP sensor for tests: records the values it is given; its variable configuration
// can be changed or made to fail.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "devices/testing/device_fixture.h"
#include "devices/snmp_device.h"

namespace devices {
namespace testing {

class FakeSnmpSensor : public FakeSensor, public SnmpSensor {
 public:
  FakeSnmpSensor(std::string id, std::string device, Json::Value conf)
      : FakeSensor(id, device, Json::Value()), device_(device), conf_(std::move(conf)) {}
  std::string snmp_device() const override { return device_; }
  Json::Value get_snmp_var_conf() const override {
    if (fail_conf) throw std::runtime_error("no variable configuration");
    std::lock_guard<std::mutex> g(conf_mu_);
    return conf_;
  }
  void set_conf(Json::Value c) {
    std::lock_guard<std::mutex> g(conf_mu_);
    conf_ = std::move(c);
  }
  Json::Value last() const {
    auto v = values();
    return v.empty() ? Json::Value() : v.back();
  }
  std::atomic<bool> fail_conf{false};

 private:
  const std::string device_;
  mutable std::mutex conf_mu_;
  Json::Value conf_;
};

}  // namespace testing
}  // namespace devices
