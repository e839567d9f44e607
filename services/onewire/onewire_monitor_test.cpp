/*
 * Runs the 1-Wire monitor against the fixture's sensor hub and a bus that is only a text file. A
 * small shell script takes the place of owdir: it prints the listing file and adds a line to a
 * second file at each run, so a test sets the bus content with listing() and counts tool runs with
 * runs(). The scan tests call the service's methods directly on the test's own thread, which makes
 * their results immediate. The last two tests start the monitor thread with a 20 ms cycle and
 * watch it through the run count and the sensors that appear in the hub.
 */
#include "services/onewire/onewire_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/support/child_process.h"
#include "sensors/testing/hub_fixture.h"
#include "sensors/OneWire/onewire_sensor.h"
#include "sensors/OneWire/sensor_w1.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A sensor without a 1-Wire part, to hold aliases.
class PlainSensor : public sensors::BaseSensor {
 public:
  PlainSensor(sentrel::ConfigAccess& c, sentrel::SensorHub& h) : BaseSensor(c, h, "plain") {}
  std::string class_name() const override { return "PlainSensor"; }
};

class BusMonitorTest : public sensors::testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    auto& reg = host::sensor_classes();
    host::register_w1_sensor_classes(reg);
    // The registry is reached through a global function and may still hold the class from an
    // earlier test in the same process, so it is registered only when absent.
    if (!reg.find("PlainSensor"))
      reg.register_class("PlainSensor", "", [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                                               const std::optional<std::string>& id) {
        return sensors::BaseSensor::make<PlainSensor>(c, h, id);
      });
    dir_ = testsupport::make_temp_dir("owmon");
    // owdir stand-in: prints the listing file and counts its runs.
    owdir_ = dir_ + "/owdir";
    // The run is recorded before the listing is printed, so it counts even when no listing file
    // exists; cat's error text is dropped and the output is then empty. The temporary stream
    // closes at the end of the statement, so the script is complete before anything can run it.
    std::ofstream(owdir_) << "#!/bin/sh\necho run >> " << dir_ << "/runs\ncat " << dir_
                          << "/listing 2>/dev/null\n";
    // The tool is run directly rather than through a shell, so the script needs its execute bit.
    chmod(owdir_.c_str(), 0755);
    sm_.sensman = hub_.get();
    sm_.queue_event = queue_event_.get();
    sm_.queue_action = queue_action_.get();
    settings_.cmd_owdir = owdir_;
    settings_.monitor_delay = 20ms;
  }
  // The order matters: sensors stop while the 1-Wire reader still exists, and the base fixture
  // goes last because hub_ is used here.
  void TearDown() override {
    for (const auto& id : hub_->list_sensor_ids()) hub_->get_sensor_by_id(id)->stop();
    sensors::OneWireSensor::shutdown_reader();
    testsupport::remove_tree(dir_);
    HubFixture::TearDown();
  }
  // Opening the stream truncates the file, so each call replaces the whole bus content.
  void listing(const std::string& text) { std::ofstream(dir_ + "/listing") << text; }
  // A missing file reads as no lines, so the count is 0 until the script has run once.
  int runs() {
    std::ifstream f(dir_ + "/runs");
    int n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  }
  // Loads a sensor of `cls` with `alias` (and `owid` for 1-Wire classes).
  std::string add_sensor(const std::string& cls, const std::string& alias,
                         const Json::Value& owid = Json::Value()) {
    // This first object serves only to write a record: it is given its attributes, serialized and
    // stopped, and the hub then loads the sensor from that record under the same id. Serializing
    // has to come before record(id) is read.
    auto s = host::sensor_classes().find(cls)->factory(*config_, *hub_, std::nullopt);
    auto b = std::dynamic_pointer_cast<sensors::BaseSensor>(s);
    b->set_attr("alias", alias);
    b->set_attr("sensor_class", cls);
    // PlainSensor has no such attribute, so the owid argument has an effect only for the 1-Wire
    // classes.
    if (b->has_attr("owid")) b->set_attr("owid", owid);
    b->serialize(Json::Value(), false);
    const std::string id = b->id();
    b->stop();
    hub_->load_sensor(id, record(id));
    return id;
  }
  std::vector<std::string> aliases() {
    std::vector<std::string> out;
    for (const auto& id : hub_->list_sensor_ids()) out.push_back(hub_->get_sensor_by_id(id)->alias());
    return out;
  }

  std::string dir_, owdir_;
  host::ServiceManager sm_;
  ServiceOneWireMonitor::Settings settings_;
};

TEST(FilterListing, KeepsKnownFamiliesAndTakesTheEntryName) {
  // The family code may stand anywhere in the line, but the result is the text between the first
  // two slashes: "/statistics/28.0" is kept because of "28." and yields "statistics". "no slash
  // 28.x" also contains a known family, yet has no entry name and gives nothing. Family 10 is not
  // one of the three, so its line is dropped.
  EXPECT_THAT(ServiceOneWireMonitor::filter_listing(
                  "/28.00000A1B2C3D\n/3A.00000012AB34\n/bus.0\n/uncached\n/26.000000000001\n"
                  "/10.67C6697351FF\nno slash 28.x\n/statistics/28.0"),
              ElementsAre("28.00000A1B2C3D", "3A.00000012AB34", "26.000000000001", "statistics"));
  EXPECT_TRUE(ServiceOneWireMonitor::filter_listing("").empty());
}

TEST_F(BusMonitorTest, FirstScanBuildsThermometerThenRelayWithAliasesAndRecords) {
  listing("/28.00000A1B2C3D\n/3A.00000012AB34\n/bus.0\n");
  ServiceOneWireMonitor svc(sm_, settings_);
  svc.w1_search_devices();
  auto ids = hub_->list_sensor_ids();
  ASSERT_EQ(ids.size(), 2u);
  struct Want {
    const char* cls;
    const char* alias;
    const char* name;
    const char* owid;
  };
  // Both families draw from one number sequence: the thermometer takes 001, so the relay becomes
  // OW3A.002 and not OW3A.001.
  const Want want[] = {{"SensorW1temperature", "OW28.001", "termo_28.00000A1B2C3D", "28.00000A1B2C3D"},
                       {"SensorW1relay", "OW3A.002", "relay_3A.00000012AB34", "3A.00000012AB34"}};
  std::map<std::string, Json::Value> by_alias;
  for (const auto& id : ids) by_alias[hub_->get_sensor_by_id(id)->alias()] = record(id, false);
  for (const auto& w : want) {
    SCOPED_TRACE(w.alias);
    // Fatal on purpose, since the operator[] below would insert an empty record for a missing
    // alias and blur the failure.
    ASSERT_TRUE(by_alias.count(w.alias));
    const Json::Value& r = by_alias[w.alias];  // confirmed: in the running tree
    EXPECT_EQ(r["sensor_class"], w.cls);
    EXPECT_EQ(r["view"]["name"], w.name);
    EXPECT_EQ(r["ifaceSpec"]["owid"], w.owid);
    EXPECT_EQ(r["group"], "OneWire");
  }
  // Started with the default pair, polled by "1W".
  for (const auto& id : ids) {
    EXPECT_EQ(hub_->get_value_pair(id), sentrel::ValuePair("n/a", "offline"));
    EXPECT_TRUE(hub_->scheduler("1W").is_registered(hub_->get_sensor_by_id(id).get()));
  }
  // A second scan finds both claimed.
  svc.w1_search_devices();
  EXPECT_EQ(hub_->list_sensor_ids().size(), 2u);
}

TEST_F(BusMonitorTest, FreeAliasNumbers) {
  struct Case {
    std::vector<std::string> aliases;
    std::vector<std::string> first_free;
    size_t free_count;
  };
  // Two used numbers leave 255 - 2 = 253. The numbers 000 and 300 lie outside 1..255 and "T1"
  // carries none, so all 255 stay free. "OW28.0012" uses up 1, not 12: only the three digits after
  // the dot count. The same number under two families is taken once, which leaves 254.
  const std::vector<Case> cases = {
      {{"OW28.002", "OW3A.005"}, {"1", "3", "4", "6"}, 253},
      {{"OW28.000", "OW28.300", "T1"}, {"1", "2"}, 255},
      {{"OW28.0012"}, {"2", "3"}, 254},
      {{"OW28.004", "OW3A.004"}, {"1", "2", "3", "5"}, 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aliases.front());
    // Sensors of the previous case would still occupy their numbers, so the hub is emptied first.
    for (const auto& id : hub_->list_sensor_ids()) hub_->delete_sensor(id);
    for (const auto& a : c.aliases) add_sensor("PlainSensor", a);
    ServiceOneWireMonitor svc(sm_, settings_);
    auto free = svc.get_free_indexes();
    EXPECT_EQ(free.size(), c.free_count);
    EXPECT_EQ(std::vector<std::string>(free.begin(), free.begin() + c.first_free.size()), c.first_free);
  }
}

TEST_F(BusMonitorTest, StoredIdsClaimDevices) {
  const std::string exact = add_sensor("SensorW1temperature", "OW28.001", "28.00000A1B2C3D");
  const std::string prefix = add_sensor("SensorW1temperature", "OW28.002", "28.00000B");
  add_sensor("SensorW1relay", "OW3A.003", Json::Value());  // null never claims
  ServiceOneWireMonitor svc(sm_, settings_);
  EXPECT_TRUE(svc.sensor_registered("28.00000A1B2C3D"));
  // The stored "28.00000B" is only the beginning of this id; a match at the start is enough, the
  // rest of the id need not be covered.
  EXPECT_TRUE(svc.sensor_registered("28.00000B000001"));
  auto p = std::dynamic_pointer_cast<sensors::OneWireSensor>(hub_->get_sensor_by_id(prefix));
  // sensor_registered() is more than a query: a claim by pattern rewrites the sensor's stored id
  // to the exact one, which must show in the attribute, in the interface view and in the confirmed
  // record.
  EXPECT_EQ(p->owid(), "28.00000B000001");
  EXPECT_EQ(p->get_ifacespec_view()["owid"], "28.00000B000001");
  EXPECT_EQ(record(prefix, false)["ifaceSpec"]["owid"], "28.00000B000001");  // confirmed
  EXPECT_FALSE(svc.sensor_registered("3A.00000012AB34"));
  EXPECT_FALSE(svc.sensor_registered("28.00000C000001"));
  (void)exact;
}

TEST_F(BusMonitorTest, StoredIdsAreMatchedAsPatternsAtTheStart) {
  const std::string dev = "28.00000A1B2C3D";
  struct Case {
    const char* name;
    Json::Value stored;
    bool claims;
  };
  // The second pattern fits as "28.", then five zeros, then "A1B", with ".*" taking "2C3D".
  // "A1B2C3D" does occur in the id, but at offset 8, and matching begins at offset 0. "28.(" has
  // an unclosed group and cannot be compiled, which counts as no claim instead of an error.
  const std::vector<Case> cases = {
      {"empty text fits every device", "", true},
      {"pattern", "28\\.0+A1B.*", true},
      {"pattern that fits only a later part of the id", "A1B2C3D", false},
      {"not a regular expression", "28.(", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& id : hub_->list_sensor_ids()) hub_->delete_sensor(id);
    // Log lines gathered in an earlier case would otherwise be counted by the check for errors at
    // the end of this one.
    mem_->clear();
    const std::string id = add_sensor("SensorW1temperature", "OW28.001", c.stored);
    ServiceOneWireMonitor svc(sm_, settings_);
    EXPECT_EQ(svc.sensor_registered(dev), c.claims);
    auto s = std::dynamic_pointer_cast<sensors::OneWireSensor>(hub_->get_sensor_by_id(id));
    // A claiming sensor takes the exact id and keeps it in its confirmed record; the
    // others keep theirs, and a stored id that is no pattern is passed over silently.
    const Json::Value want = c.claims ? Json::Value(dev) : c.stored;
    EXPECT_EQ(s->owid(), want);
    EXPECT_EQ(record(id)["ifaceSpec"]["owid"], want);
    // The running tree is checked only after a claim, because the claim is what confirms the
    // record.
    if (c.claims) {
      EXPECT_EQ(record(id, false)["ifaceSpec"]["owid"], want);
    }
    EXPECT_TRUE(lines_at(host::log::ERROR).empty());
  }
}

// A sensor whose view cannot be read: its alias is not seen by the number search.
class HiddenSensor : public PlainSensor {
 public:
  using PlainSensor::PlainSensor;
  std::string class_name() const override { return "HiddenSensor"; }
  // The throw makes get_free_indexes() miss this sensor's alias while the hub can still find the
  // sensor by it. That is how the test reaches a computed alias that is already in use.
  Json::Value get_view_dict() override { throw std::runtime_error("no view"); }
};

TEST_F(BusMonitorTest, AliasAlreadyHeldGivesTheWarningAndBuildsNothing) {
  auto& reg = host::sensor_classes();
  if (!reg.find("HiddenSensor"))
    reg.register_class("HiddenSensor", "", [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
                                              const std::optional<std::string>& id) {
      return sensors::BaseSensor::make<HiddenSensor>(c, h, id);
    });
  const std::string hidden = add_sensor("HiddenSensor", "OW28.001");
  const Json::Value records_before = config_->read_config({"sensors"}, true);

  ServiceOneWireMonitor svc(sm_, settings_);
  // Number 1 is reported free although the hidden sensor holds OW28.001, so w1_add_device()
  // computes exactly that alias and returns the holder.
  ASSERT_EQ(svc.get_free_indexes().front(), "1");
  EXPECT_EQ(svc.w1_add_device("28.00000A1B2C3D"), hub_->get_sensor_by_id(hidden));
  EXPECT_EQ(count_at(host::log::WARNING, "OneWire service: try to add new sensor with owid "
                                         "'28.00000A1B2C3D', but it allready in config"),
            1u);
  EXPECT_EQ(hub_->list_sensor_ids().size(), 1u);
  EXPECT_EQ(config_->read_config({"sensors"}, true), records_before);  // no record written
}

TEST_F(BusMonitorTest, OtherFamiliesAreListedButGetNoSensor) {
  listing("/26.000000000001\n");
  ServiceOneWireMonitor svc(sm_, settings_);
  svc.w1_search_devices();
  svc.w1_search_devices();
  EXPECT_TRUE(hub_->list_sensor_ids().empty());
  // The family passes the listing filter but leads to no sensor, so nothing claims the device
  // afterwards and each scan announces it again: two scans, two lines.
  EXPECT_EQ(count_at(host::log::INFO, "OneWire service: adding new sensor with owid '26.000000000001'"), 2u);
}

TEST_F(BusMonitorTest, NoFreeAliasNumberEndsTheScanWithItsError) {
  // Fills the whole range, OW28.001 to OW28.255, so that no number is left for the device.
  for (int i = 1; i <= 255; ++i) {
    char alias[16];
    std::snprintf(alias, sizeof alias, "OW28.%03d", i);
    add_sensor("PlainSensor", alias);
  }
  listing("/28.00000A1B2C3D\n");
  ServiceOneWireMonitor svc(sm_, settings_);
  // The error raised for the missing number must not leave the scan: this call returns normally
  // and the failure shows only in the log.
  svc.w1_search_devices();
  EXPECT_EQ(hub_->list_sensor_ids().size(), 255u);
  EXPECT_EQ(count_at(host::log::ERROR, "OneWire service exception while try to add new sensor "
                                       "with owid '28.00000A1B2C3D'"),
            1u);
}

TEST_F(BusMonitorTest, LongListingLinesAreCut) {
  // The cut applies to the line with its slash: LEN_DEVICE_ID is 16, which keeps "/" and the 15
  // characters of "28.00000A1B2C3D" and drops "EXTRA".
  listing("/28.00000A1B2C3DEXTRA\n");
  ServiceOneWireMonitor svc(sm_, settings_);
  svc.w1_search_devices();
  ASSERT_EQ(hub_->list_sensor_ids().size(), 1u);
  auto s = std::dynamic_pointer_cast<sensors::OneWireSensor>(
      hub_->get_sensor_by_id(hub_->list_sensor_ids()[0]));
  EXPECT_EQ(s->owid(), "28.00000A1B2C3D");
}

TEST_F(BusMonitorTest, EnabledSwitchesScanningAndStopIsPrompt) {
  listing("/28.00000A1B2C3D\n");
  config_->write_config({"1w"}, Json::Value(Json::objectValue), true);
  config_->write_config({"1w", "enabled"}, false, true);
  ServiceOneWireMonitor svc(sm_, settings_);
  svc.start();
  // Long enough for several 20 ms cycles, so a count of 0 shows that the switch holds the tool
  // back and not that the thread was slow.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs(), 0);  // cycles go on without running the tool
  config_->write_config({"1w", "enabled"}, true, true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs(), 0);  // takes effect at the next start
  // The thread is still running, so this start() adds no second one; it only makes the service
  // take up the changed configuration.
  svc.start();
  // Waits up to 200 x 10 ms = 2 s, but goes on as soon as the sensor appears.
  for (int i = 0; i < 200 && hub_->list_sensor_ids().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(aliases(), std::vector<std::string>{"OW28.001"});
  // A stop waits at most for the tool run in progress, which under an emulator can take a
  // second by itself; never for the tool's ten-second limit.
  auto t0 = std::chrono::steady_clock::now();
  svc.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Sampled after stop() has joined the thread; 100 ms is five cycles, in which a surviving thread
  // would raise the count.
  const int n = runs();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs(), n);
}

// Without the ['1w'] node the thread ends by itself, before any tool run and without the usual
// closing message. The service must notice this, or the later start() would take the thread for a
// running one and do nothing.
TEST_F(BusMonitorTest, MissingNodeEndsTheMonitorThread) {
  listing("/28.00000A1B2C3D\n");
  ServiceOneWireMonitor svc(sm_, settings_);
  svc.start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(count_at(host::log::INFO, "Running OneWire bus over."), 0u);
  // A later start with the node in place runs a new thread.
  config_->write_config({"1w"}, Json::Value(Json::objectValue), true);
  config_->write_config({"1w", "enabled"}, true, true);
  svc.start();
  for (int i = 0; i < 200 && runs() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(runs(), 1);
  svc.stop();
}

}  // namespace
}  // namespace services
