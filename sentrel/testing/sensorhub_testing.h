// Test support for the sensor manager: an in-memory configuration, a small configurable
// sensor class and a hub wired to both on a free port. For tests and benchmarks only.
#pragma once

#include <json/value.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sentrel/config_access.h"
#include "sentrel/events.h"
#include "sentrel/msgqueue.h"
#include "sentrel/sensor_classes.h"
#include "sentrel/sensor_view.h"
#include "sentrel/sensorhub.h"

namespace sentrel::testing {

// The pending and running trees in memory, with the configuration manager's write and
// removal rules (every key but the last must exist; an empty path replaces the tree).
class MemoryConfig : public ConfigAccess {
 public:
  explicit MemoryConfig(Json::Value tree = Json::Value(Json::objectValue));

  Json::Value read_config(const ConfigPath& path, bool new_ = false, bool copy_ = false) override;
  bool write_config(const ConfigPath& path, const Json::Value& value, bool confirm = true,
                    bool copy_ = false) override;
  // One write (counted as one) for all the paths it removes.
  bool remove_configs(const std::vector<ConfigPath>& paths, bool confirm = true) override;
  std::optional<std::vector<std::string>> read_config_keys(const ConfigPath& path) override;
  void confirm_path(const ConfigPath& path) override;

  Json::Value running() const;
  Json::Value pending() const;
  int writes() const { return writes_.load(); }
  std::vector<ConfigPath> confirmed() const;

 private:
  static bool store(Json::Value& tree, const ConfigPath& path, const Json::Value& value);
  mutable std::mutex mu_;
  Json::Value running_;
  Json::Value pending_;
  std::atomic<int> writes_{0};
  std::vector<ConfigPath> confirmed_;
};

// A sensor whose behaviour a test sets: alias and group come from its record
// ['sensors', id] (pending tree first), everything else from its fields.
class TestSensor : public host::SensorView {
 public:
  TestSensor(std::string cls, std::string id, std::string alias, Json::Value group,
             SensorHub* hub);

  std::string class_name() const override { return cls_; }
  std::string id() const override { return id_; }
  std::string alias() const override;
  void set_alias(std::string a);
  Json::Value group() const override;
  std::string get_scheduler_name() const override;
  void start() override;
  void stop() override;
  void delete_() override;
  void process() override { ++processes; }
  double get_param_rate() const override { return 1.0; }
  Json::Value get_value_descr(const Json::Value& value) override;
  Json::Value apply_view_dict(const Json::Value& nview) override;
  std::vector<SensorPtr> get_device_sensors() override;
  void remove_device() override;
  void immidiate_update() override;
  Json::Value is_battery_present() override;

  // Settings a test may change before the sensor is used concurrently.
  std::string scheduler = "DEFAULT";
  bool poll = false;  // start() registers for polling
  bool fail_stop = false, fail_delete = false, fail_descr = false, fail_remove_device = false;
  bool fail_apply = false;  // apply_view_dict throws
  bool is_device = false;
  std::vector<std::weak_ptr<Sensor>> device_sensors;  // weak: a sensor lists itself
  std::map<std::string, std::string> captions;  // py_str(value) -> caption
  bool no_caption = false;
  Json::Value battery = true;
  std::string snmp_device;  // the SNMP device that feeds the sensor, if any

  std::atomic<int> starts{0}, stops{0}, deletes{0}, processes{0}, updates{0}, removes{0};
  std::atomic<bool> deleted_under_lock{false};
  Json::Value last_applied;

 private:
  const std::string cls_;
  const std::string id_;
  mutable std::mutex mu_;
  std::string alias_;
  Json::Value group_;
  SensorHub* hub_;
};

// Registers a class of TestSensor under `name`; `fail` makes its constructor throw.
void register_test_class(host::SensorRegistry& reg, const std::string& name,
                         const std::string& description = "a test sensor", bool fail = false);

// A sensor record for the configuration tree.
Json::Value record(const std::string& cls, const std::string& alias,
                   const std::string& group = "");

}  // namespace sentrel::testing
