// The host's device-manager service with the device-bound sensor class, over the real
// configuration manager, queues and sensor manager: sensors bind to the family whose
// table holds their device, a deleted sensor leaves its device, a device goes with its
// last sensor, and the sensor manager's delete_sensor_device reaches the family.
#include "devices/device_man_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "devices/sensor_device_value.h"
#include "devices/serial_device_family.h"
#include "sentrel/sensorhub.h"
#include "devices/testing/device_fixture.h"

namespace host {
namespace {

using devices::testing::FakeDevice;
using devices::testing::FakeFamily;
using devices::testing::J;
using devices::testing::LogCapture;

const sentrel::ConfigPath kFam{"devices", "fam", "devices"};

class DeviceManServiceTest : public devices::testing::DeviceFixture {
 protected:
  Json::Value initial_tree() override {
    Json::Value t = DeviceFixture::initial_tree();
    t["sensors"]["e1"] = record("d1", "u", "E1");
    t["sensors"]["e2"] = record("d2", "u", "E2");
    t["sensors"]["e3"] = record("d2", "i", "E3");
    t["sensors"]["e9"] = record("d9", "u", "E9");
    return t;
  }
  static Json::Value record(const char* dev, const char* vn, const char* alias) {
    Json::Value r(Json::objectValue);
    r["sensor_class"] = "SensorDeviceValue";
    r["deviceID"] = dev;
    r["value_name"] = vn;
    r["alias"] = alias;
    return r;
  }
  void SetUp() override {
    DeviceFixture::SetUp();
    register_device_sensor_classes();
    sentrel::SensorHub::Options o;
    o.port = 0;
    hub_ = std::make_unique<sentrel::SensorHub>(confstore(), *queue_event_, *queue_action_, o);
    other_ = std::make_shared<FakeFamily>(*service_, sentrel::ConfigPath{"devices", "other", "devices"});
    fam_ = std::make_shared<FakeFamily>(*service_, kFam);
    service_->add_manager(other_);
    service_->add_manager(fam_);
    if (build_first())
      service_->prepare();
    else
      service_->start();
    hub_->set_device_man(service_.get());
    for (const char* id : {"e1", "e2", "e3", "e9"}) {
      ASSERT_TRUE(hub_->load_sensor(id, confstore().read_config({"sensors", id})));
      hub_->start_sensor(id);
    }
  }
  void TearDown() override {
    for (const std::string& id : hub_->list_sensor_ids()) hub_->get_sensor_by_id(id)->stop();
    hub_->stop_serving();
    DeviceFixture::TearDown();
    hub_.reset();
  }
  // Build the devices without starting them, as the monitor does before loading sensors.
  virtual bool build_first() const { return false; }
  devices::DeviceSensorPtr dsensor(const std::string& id) {
    return std::dynamic_pointer_cast<devices::DeviceSensor>(hub_->get_sensor_by_id(id));
  }
  std::unique_ptr<sentrel::SensorHub> hub_;
  std::shared_ptr<FakeFamily> other_, fam_;
  devices::testing::LogCapture log_{"devicehost"};
};

TEST_F(DeviceManServiceTest, SensorsBindToTheFamilyHoldingTheirDeviceAndGetValues) {
  EXPECT_TRUE(fam_->fake("d1")->has(dsensor("e1")));
  EXPECT_TRUE(fam_->fake("d2")->has(dsensor("e3")));
  EXPECT_EQ(fam_->sensors().size(), 3u);
  EXPECT_TRUE(other_->sensors().empty());
  EXPECT_EQ(service_->manager_of(dsensor("e1")), fam_);
  // No family holds d9: not registered anywhere, one warning.
  EXPECT_EQ(service_->manager_of(dsensor("e9")), nullptr);
  EXPECT_EQ(log_->count("no device family holds device 'd9' of sensor SensorDeviceValue 'e9'"), 1u);
  // A value from the device reaches the sensor manager with its state.
  dsensor("e1")->put_value(12.5);
  EXPECT_EQ(hub_->get_value_pair("e1").first, 12.5);
  auto e1 = std::dynamic_pointer_cast<SensorDeviceValue>(hub_->get_sensor_by_id("e1"));
  EXPECT_EQ(hub_->get_value_pair("e1").second, e1->process_state(12.5));
  // stop() releases the binding.
  hub_->get_sensor_by_id("e1")->stop();
  EXPECT_FALSE(fam_->fake("d1")->has(dsensor("e1")));
  EXPECT_EQ(service_->manager_of(dsensor("e1")), nullptr);
}

// A device's text values (a meter's identity, its clock) go to the text class: the text
// as it came, with a state, and no error logged; the analog class cannot classify them.
TEST_F(DeviceManServiceTest, TextValuesReachTheTextSensorWithoutErrors) {
  Json::Value rec = record("d1", "ID", "E1ID");
  rec["sensor_class"] = "SensorDeviceText";
  ASSERT_TRUE(confstore().write_config({"sensors", "t1"}, rec));
  ASSERT_TRUE(hub_->load_sensor("t1", confstore().read_config({"sensors", "t1"})));
  hub_->start_sensor("t1");
  EXPECT_TRUE(fam_->fake("d1")->has(dsensor("t1")));
  LogCapture all("");
  struct Case {
    Json::Value value;
    const char* state;
  };
  const Case cases[] = {{"EKT5CE303v1", "norm"}, {"10:30:45 15.06.24", "norm"}, {"n/a", "offline"},
                        {"", "offline"}, {42, "norm"}};
  for (const Case& c : cases) {
    dsensor("t1")->put_value(c.value);
    EXPECT_EQ(hub_->get_value_pair("t1"), sentrel::ValuePair(c.value, c.state)) << c.value;
  }
  for (const std::string& line : all->lines()) EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
  // The same text to the analog class is an error.
  dsensor("e1")->put_value("EKT5CE303v1");
  size_t errors = 0;
  for (const std::string& line : all->lines()) errors += line.rfind("ERROR", 0) == 0;
  EXPECT_EQ(errors, 1u);
  hub_->get_sensor_by_id("t1")->stop();
  EXPECT_FALSE(fam_->fake("d1")->has(dsensor("t1")));
}

TEST_F(DeviceManServiceTest, DeletingTheLastSensorOfADeviceRemovesTheDevice) {
  ASSERT_TRUE(hub_->delete_sensor("e2"));
  EXPECT_TRUE(confstore().read_config(kFam).isMember("d2"));  // e3 still uses it
  ASSERT_TRUE(hub_->delete_sensor("e3"));
  EXPECT_FALSE(confstore().read_config(kFam).isMember("d2"));
  EXPECT_FALSE(startup_copy(kFam).isMember("d2"));
  EXPECT_EQ(fam_->devices()->count("d2"), 0u);
  EXPECT_TRUE(confstore().read_config(kFam).isMember("d1"));
}

TEST_F(DeviceManServiceTest, DeleteSensorRemovesExactlyItsRecordInNewRunningAndStartup) {
  // A pending edit of another sensor's record stays pending (no copy of the running
  // ['sensors'] node is written over it).
  ASSERT_TRUE(confstore().write_config({"sensors", "e1", "alias"}, "E1-PENDING", false));
  auto without_e2 = [](Json::Value tree) {
    tree["sensors"].removeMember("e2");
    tree.removeMember("modified");
    return tree;
  };
  const Json::Value running0 = without_e2(confstore().read_config({}));
  const Json::Value pending0 = without_e2(confstore().read_config({}, true));
  const Json::Value startup0 = without_e2(startup_copy({}));
  ASSERT_TRUE(hub_->delete_sensor("e2"));
  EXPECT_EQ(without_e2(confstore().read_config({})), running0);
  EXPECT_EQ(without_e2(confstore().read_config({}, true)), pending0);
  EXPECT_EQ(confstore().read_config({"sensors", "e1", "alias"}, true), "E1-PENDING");
  EXPECT_EQ(without_e2(startup_copy({})), startup0);
  for (const Json::Value& sensors :
       {confstore().read_config({"sensors"}), confstore().read_config({"sensors"}, true), startup_copy({"sensors"})})
    EXPECT_EQ(sensors.getMemberNames(), (std::vector<std::string>{"e1", "e3", "e9"}));

  // A loaded sensor whose record is gone: out of the registry, the configuration untouched.
  ASSERT_TRUE(confstore().remove_config({"sensors", "e9"}));
  const Json::Value running1 = confstore().read_config({});
  EXPECT_FALSE(hub_->delete_sensor("e9"));
  EXPECT_EQ(confstore().read_config({}), running1);
  EXPECT_EQ(hub_->list_sensor_ids(), (std::vector<std::string>{"e1", "e3"}));
}

TEST_F(DeviceManServiceTest, DeleteSensorDeviceRemovesTheDeviceAndAllItsSensors) {
  auto sensors = hub_->get_sensor_by_id("e2")->get_device_sensors();
  EXPECT_EQ(sensors.size(), 2u);
  ASSERT_TRUE(hub_->delete_sensor_device("e2"));
  EXPECT_FALSE(confstore().read_config(kFam).isMember("d2"));
  EXPECT_FALSE(confstore().read_config({"sensors"}).isMember("e2"));
  EXPECT_FALSE(confstore().read_config({"sensors"}).isMember("e3"));
  EXPECT_EQ(fam_->sensors().size(), 1u);  // e1 only
}

// The device's records go in one removal: the other records, a pending edit of one of them
// and the rest of the tree stay as they are in "new", "running" and "startup", and a single
// change of ['sensors'] tells of both records.
TEST_F(DeviceManServiceTest, DeleteSensorDeviceRemovesExactlyItsSensorsInNewRunningAndStartup) {
  ASSERT_TRUE(confstore().write_config({"sensors", "e1", "alias"}, "E1-PENDING", false));
  std::mutex mu;
  std::vector<Json::Value> sensor_changes;  // the ['sensors'] records of each change event
  auto h = sentrel::make_handler(this, "sensor_changes", [&](sentrel::Message& m) {
    Json::Value records(Json::arrayValue);
    for (const Json::Value& r : static_cast<sentrel::EventConfigChangeDone&>(m).path)
      if (r["path"][0] == "sensors") records.append(r["path"]);
    std::lock_guard<std::mutex> g(mu);
    if (!records.empty()) sensor_changes.push_back(records);
    return Json::Value();
  });
  queue_event_->subscribe("ConfigStore", "EventConfigChangeDone", h);
  // What must stay: everything but the two records, the devices' table (the device goes
  // with them) and the state-change trigger (their aliases go).
  auto rest = [](Json::Value tree) {
    tree["sensors"].removeMember("e2");
    tree["sensors"].removeMember("e3");
    for (const char* node : {"modified", "devices", "notifications"}) tree.removeMember(node);
    return tree;
  };
  const Json::Value running0 = rest(confstore().read_config({}));
  const Json::Value pending0 = rest(confstore().read_config({}, true));
  const Json::Value startup0 = rest(startup_copy({}));

  ASSERT_TRUE(hub_->delete_sensor_device("e2"));
  queue_event_->unsubscribe("ConfigStore", "EventConfigChangeDone", h);
  EXPECT_EQ(rest(confstore().read_config({})), running0);
  EXPECT_EQ(rest(confstore().read_config({}, true)), pending0);
  EXPECT_EQ(rest(startup_copy({})), startup0);
  EXPECT_EQ(confstore().read_config({"sensors", "e1", "alias"}, true), "E1-PENDING");
  EXPECT_EQ(confstore().read_config({"sensors", "e1", "alias"}), "E1");
  for (const Json::Value& sensors :
       {confstore().read_config({"sensors"}), confstore().read_config({"sensors"}, true), startup_copy({"sensors"})})
    EXPECT_EQ(sensors.getMemberNames(), (std::vector<std::string>{"e1", "e9"}));
  EXPECT_EQ(hub_->list_sensor_ids(), (std::vector<std::string>{"e1", "e9"}));
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(sensor_changes.size(), 1u);
  EXPECT_EQ(sensor_changes[0], J(R"([["sensors", "e2"], ["sensors", "e3"]])"));
}

TEST_F(DeviceManServiceTest, StopShutsTheFamiliesDown) {
  auto d1 = fam_->fake("d1");
  service_->stop();
  EXPECT_EQ(d1->stops, 1);
  ASSERT_TRUE(confstore().write_config({"devices", "fam", "devices", "d1", "period"}, 3));
  EXPECT_EQ(fam_->fake("d1"), d1);  // no rebuild after the shutdown
}

// The monitor's order: devices built, sensors loaded and bound, then the devices start, so
// a device's first cycle already has every configured sensor.
class DeviceManServiceBuildFirstTest : public DeviceManServiceTest {
 protected:
  bool build_first() const override { return true; }
};

TEST_F(DeviceManServiceBuildFirstTest, DevicesStartOnlyAfterTheSensorsAreBound) {
  auto d2 = fam_->fake("d2");
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->starts, 0);
  EXPECT_TRUE(d2->has(dsensor("e2")));
  EXPECT_TRUE(d2->has(dsensor("e3")));
  service_->start();
  EXPECT_EQ(d2->starts, 1);
  EXPECT_EQ(fam_->creates, 2);  // d1 and d2, built once: start() does not build again
  // Changes rebuild as before.
  ASSERT_TRUE(confstore().write_config({"devices", "fam", "devices", "d2", "period"}, 3));
  EXPECT_NE(fam_->fake("d2"), d2);
  EXPECT_TRUE(fam_->fake("d2")->has(dsensor("e2")));
  EXPECT_EQ(fam_->fake("d2")->starts, 1);
}

// Serial drivers look their tty up in ['uart'] when they are built: the service rebuilds a
// serial family when the record of a port its devices use changes, and only then. d1 uses
// the default port (serial485.4), d2 serial232.0; no device uses serial485.2.
class SerialFamilyPortsTest : public devices::testing::DeviceFixture {
 protected:
  Json::Value initial_tree() override {
    Json::Value t = DeviceFixture::initial_tree();
    t["uart"]["serial232.0"]["name"] = "/dev/null";
    t["uart"]["serial485.2"]["name"] = "/dev/null";
    t["devices"]["fam"]["devices"]["d2"]["port_alias"] = "serial232.0";
    return t;
  }
  void SetUp() override {
    DeviceFixture::SetUp();
    family_ = std::make_shared<SerialDeviceManager>(
        *service_, kFam, [this](sentrel::ConfigAccess& confstore, const Json::Value& conf) {
          ++builds_;
          return devices::BaseDevDriver::make<devices::BaseSerialDriver>(confstore, conf);
        });
    service_->add_manager(family_);
    service_->start();
  }
  std::atomic<int> builds_{0};
  std::shared_ptr<SerialDeviceManager> family_;
};

TEST_F(SerialFamilyPortsTest, APortRecordInUseRebuildsTheFamilyOnceAndOthersDoNot) {
  struct Case {
    const char* what;
    sentrel::ConfigPath path;
    Json::Value value;
    int rebuilds;
  };
  const Case cases[] = {
      {"the default port's tty", {"uart", "serial485.4", "name"}, "/dev/zero", 1},
      {"an aliased port's record", {"uart", "serial232.0"}, J(R"({"name": "/dev/zero"})"), 1},
      {"a port no device uses", {"uart", "serial485.2", "name"}, "/dev/zero", 0},
      {"the whole port node",
       {"uart"},
       J(R"({"serial485.4": {"name": "/dev/full"}, "serial232.0": {"name": "/dev/full"}})"),
       1},
      {"a device's own setting", {"devices", "fam", "devices", "d1", "period"}, 5, 1},
      {"another node", {"system", "config_revision"}, 6, 0},
  };
  for (const Case& c : cases) {
    const int before = builds_;
    ASSERT_TRUE(confstore().write_config(c.path, c.value)) << c.what;
    EXPECT_EQ(builds_ - before, 2 * c.rebuilds) << c.what;  // two devices per rebuild
  }
  auto d2 = std::dynamic_pointer_cast<devices::BaseSerialDriver>(family_->driver("d2"));
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->tty(), "/dev/full");

  // One change of a port and of the table: the family's own handler rebuilds it, the
  // service does not do it again.
  Json::Value diff = J(R"([{"status": "M", "path": ["uart", "serial485.4", "name"]},
                           {"status": "M", "path": ["devices", "fam", "devices", "d2", "period"]}])");
  const int before = builds_;
  queue_event_->put_waitable(
      std::make_shared<sentrel::EventConfigChangeDone>(sentrel::Sender("ConfigStore"), diff));
  EXPECT_EQ(builds_ - before, 2);
}

}  // namespace
}  // namespace host
