#include <gtest/gtest.h>

#include <thread>

#include "sensors/testing/hub_fixture.h"
#include "services/onewire/onewire_monitor.h"
#include "sensors/OneWire/onewire_sensor.h"
#include "tests/integration/onewire/owserver_fixture.h"
#include "sensors/OneWire/sensor_w1.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

class BusMonitorOwserverTest : public sensors::testing::HubFixture {
 protected:
  Json::Value initial_tree() override {
    Json::Value t = HubFixture::initial_tree();
    t["1w"]["enabled"] = true;
    return t;
  }
  void SetUp() override {
    HubFixture::SetUp();
    host::register_w1_sensor_classes(host::sensor_classes());
    onewire::OneWireReader::Settings rs;
    rs.read_delay = 50ms;
    rs.offline_timeout = 1;
    sensors::OneWireSensor::configure_reader(rs);
    sm_.sensman = hub_.get();
    sm_.queue_event = queue_event_.get();
    sm_.queue_action = queue_action_.get();
  }
  void TearDown() override {
    if (svc_) svc_->stop();
    for (const auto& id : hub_->list_sensor_ids()) hub_->get_sensor_by_id(id)->stop();
    sensors::OneWireSensor::shutdown_reader();
    HubFixture::TearDown();
  }
  std::string id_of(const std::string& alias) { return hub_->get_sensor_id_by_alias(alias); }

  host::ServiceManager sm_;
  std::unique_ptr<services::ServiceOneWireMonitor> svc_;
};

TEST_F(BusMonitorOwserverTest, FindsDevicesCreatesSensorsReadsWritesAndNoticesLoss) {
  owtest::OwServer server("28,3A");
  const auto devs = server.devices();
  ASSERT_EQ(devs.size(), 2u);
  services::ServiceOneWireMonitor::Settings s;
  s.monitor_delay = 100ms;
  svc_ = std::make_unique<services::ServiceOneWireMonitor>(sm_, s);
  svc_->start();
  // A new sensor is loaded and started before its record is confirmed: wait for both records.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (hub_->list_sensor_ids().size() != 2) return false;
        for (const auto& id : hub_->list_sensor_ids())
          if (record(id, false)["ifaceSpec"]["owid"].isNull()) return false;
        return true;
      },
      std::chrono::seconds(20)));

  // Sensors with their aliases and confirmed records.
  const std::string t = id_of("OW28.001"), r = id_of("OW3A.002");
  EXPECT_EQ(record(t, false)["ifaceSpec"]["owid"], devs[0]);
  EXPECT_EQ(record(t, false)["sensor_class"], "SensorW1temperature");
  EXPECT_EQ(record(t, false)["view"]["name"], "termo_" + devs[0]);
  EXPECT_EQ(record(r, false)["ifaceSpec"]["owid"], devs[1]);
  EXPECT_EQ(record(r, false)["sensor_class"], "SensorW1relay");

  // Values flow: the tester's thermometer reads 4 degrees (range "almaj"), the relay 1.
  hub_->start_scheduler();
  ASSERT_TRUE(testsupport::wait_until([&] { return hub_->get_value_pair(t).second == "almaj"; }, std::chrono::seconds(20)));
  EXPECT_DOUBLE_EQ(hub_->get_value_pair(t).first.asDouble(), 4.0);
  ASSERT_TRUE(testsupport::wait_until([&] { return hub_->get_value_pair(r) == sentrel::ValuePair(1, "on"); }, std::chrono::seconds(20)));
  size_t events = 0;
  for (const auto& kv : queue_event_->message_counts()) events += kv.second;
  EXPECT_GE(events, 2u);  // value and state changes of both sensors were queued

  // A relay write reaches the device.
  auto relay = std::dynamic_pointer_cast<host::SensorW1relay>(hub_->get_sensor_by_id(r));
  EXPECT_TRUE(relay->set_output(true));
  EXPECT_TRUE(relay->set_output(false));

  // The relay goes away: after the offline time-out it reads "n/a", state "offline".
  server.restart("28");
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return hub_->get_value_pair(r) == sentrel::ValuePair("n/a", "offline"); }, std::chrono::seconds(20)));
  EXPECT_EQ(hub_->get_value_pair(t).second, "almaj");
  EXPECT_EQ(hub_->list_sensor_ids().size(), 2u);  // no sensor is built or lost
}

}  // namespace
