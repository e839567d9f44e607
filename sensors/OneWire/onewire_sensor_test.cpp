/*
 * Exercises the 1-Wire sensor template through a minimal concrete sensor, with the bus address
 * pointed at a port where no server answers, so no hardware is involved. SetUp fixes the address
 * and the reader's limits before a sensor exists, because making a sensor starts the shared
 * reader. The cases cover creation, reads and writes that cannot succeed, shutdown and restart of
 * the reader, storing the device id, and polling. TearDown stops the sensors before the reader
 * they use, then gives the address back.
 */
#include "sensors/OneWire/onewire_sensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensors/testing/hub_fixture.h"
#include "sensors/OneWire/ow_tools.h"

namespace sensors {
namespace {

using namespace std::chrono_literals;

class TestOw : public OneWireSensor {
 public:
  // BaseSensor is a virtual base, so this most derived class must construct it itself; an
  // initialiser for it inside OneWireSensor's constructor is skipped.
  TestOw(sentrel::ConfigAccess& c, sentrel::SensorHub& h) : BaseSensor(c, h, "ow probe"), OneWireSensor(c, h, "ow probe") {}
  std::string class_name() const override { return "TestOw"; }
  Json::Value process_state(const Json::Value& v, bool) override {
    // The prefix shows in a stored pair that this override made the state: "n/a" becomes "state of
    // n/a".
    return "state of " + v.asString();
  }
};

class OneWireSensorTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    // No owserver answers here; never the machine's default one.
    onewire::set_server_address("127.0.0.1:1");
    onewire::OneWireReader::Settings s;
    s.read_delay = 20ms;
    s.read_limit = 2s;
    // Has to come before the first make(), which starts the reader with these limits.
    OneWireSensor::configure_reader(s);
    auto& reg = host::sensor_classes();
    // SetUp runs before each test while the registry is reached through a global accessor, so the
    // lookup keeps the class from being registered twice.
    if (!reg.find("TestOw"))
      reg.register_class("TestOw", "", [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                                          const std::optional<std::string>& id) {
        return BaseSensor::make<TestOw>(c, h, id);
      });
  }
  void TearDown() override {
    for (const auto& id : hub_->list_sensor_ids()) hub_->get_sensor_by_id(id)->stop();
    OneWireSensor::shutdown_reader();
    onewire::set_server_address("");
    HubFixture::TearDown();
  }
  std::shared_ptr<TestOw> make() { return BaseSensor::make<TestOw>(*config_, *hub_, std::nullopt); }
};

TEST_F(OneWireSensorTest, NewSensorHasTemplateDefaultsAndStartsOneReader) {
  auto a = make();
  EXPECT_TRUE(OneWireSensor::reader_running());
  onewire::OneWireReader* first = &OneWireSensor::reader();
  auto b = make();
  // Equal addresses show that the second sensor joined the running reader instead of starting its
  // own.
  EXPECT_EQ(&OneWireSensor::reader(), first);
  Json::Value r = record(a->id());
  EXPECT_EQ(r["alias"], "OW\\w{2}\\.\\d{3}");
  EXPECT_EQ(r["group"], "OneWire");
  EXPECT_TRUE(r["ifaceSpec"]["owid"].isNull());
  EXPECT_EQ(a->get_scheduler_name(), "1W");
  // This text carries a's id, so b's line is not counted. The base line checked below has no id
  // and counts twice, once for each sensor.
  EXPECT_EQ(count_at(host::log::INFO, "Created OneWire sensor template for sensor id '" + a->id() +
                                          "', owid: 'None'"),
            1u);
  // The base logs the class-wide defaults of the sensor's own class, before the record.
  EXPECT_EQ(count_at(host::log::INFO,
                     "Creating base sensor class with alias 'OW\\w{2}\\.\\d{3}' as 'ow probe'"),
            2u);
}

TEST_F(OneWireSensorTest, SensorWithoutOwidReadsNothingAndWritesNothing) {
  auto a = make();
  EXPECT_TRUE(a->owread({"temperature"}).isNull());
  EXPECT_FALSE(a->owwrite({"PIO.A"}, 1));
  const std::string head = "OneWire sensor id '" + a->id() + "', owid: 'None'";
  EXPECT_EQ(count_at(host::log::ERROR, "Exception while queuing read from " + head + ", path: ['temperature']"), 1u);
  EXPECT_EQ(count_at(host::log::ERROR, "Read queued from " + head + " - lost"), 1u);
  EXPECT_EQ(count_at(host::log::ERROR, "Exception while write to " + head + ", path: ['PIO.A']"), 1u);
  // The failure comes before queuing, so no job is left behind for the reader.
  EXPECT_TRUE(OneWireSensor::reader().jobs().empty());
}

TEST_F(OneWireSensorTest, DeadServerGivesNullWithinTheReadLimit) {
  auto a = make();
  a->set_attr("owid", "28.000000000001");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->owread({"temperature"}).isNull());
  // The bound leaves slack above the 2 s read limit set in SetUp.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(a->owwrite({"PIO.A"}, 1));
}

TEST_F(OneWireSensorTest, ReadsAfterShutdownAnswerAtOnceAndStartNoReader) {
  auto a = make();
  a->set_attr("owid", "28.000000000001");
  OneWireSensor::shutdown_reader();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->owread({"temperature"}).isNull());
  // Well below the 2 s read limit, so a read that waited for the stopped reader would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_FALSE(OneWireSensor::reader_running());
  make();  // a new sensor starts a reader again
  EXPECT_TRUE(OneWireSensor::reader_running());
}

TEST_F(OneWireSensorTest, SetOwidStoresAndConfirmsTheRecord) {
  auto a = make();
  a->set_owid("28.00000A1B2C3D");
  EXPECT_EQ(a->get_ifacespec_view()["owid"], "28.00000A1B2C3D");
  EXPECT_EQ(record(a->id(), false)["ifaceSpec"]["owid"], "28.00000A1B2C3D");
  EXPECT_EQ(a->get_view_dict()["iface_spec"]["owid"], "28.00000A1B2C3D");
}

TEST_F(OneWireSensorTest, StartPutsTheDefaultPairThenPolls) {
  auto tmp = make();
  Json::Value rec = record(tmp->id());
  // Matches the name registered in SetUp, so that load_sensor() can build a TestOw from the
  // record.
  rec["sensor_class"] = "TestOw";
  config_->write_config({"sensors", tmp->id()}, rec, true);
  const std::string id = tmp->id();
  tmp->stop();
  // Drops the first object, so the one loaded next is not a second live sensor with the same id.
  tmp.reset();
  ASSERT_TRUE(hub_->load_sensor(id, rec));
  hub_->get_sensor_by_id(id)->start();
  EXPECT_EQ(hub_->get_value_pair(id), sentrel::ValuePair("n/a", "state of n/a"));
  EXPECT_TRUE(hub_->scheduler("1W").is_registered(hub_->get_sensor_by_id(id).get()));
  size_t queued = 0;
  for (const auto& kv : queue_event_->message_counts()) queued += kv.second;
  EXPECT_EQ(queued, 0u);  // a default pair raises no events
}

}  // namespace
}  // namespace sensors
