/*
 * Drives the manager through a fake family against the fixture's configuration store, event
 * consumer and captured log. Most steps write configuration and check the result as soon as
 * write_config() returns, so they rely on the rebuild being finished by then. The counters
 * creates, starts and stops tell a rebuild from reuse: with two table entries, each full rebuild
 * adds 2 to creates, while starts and stops belong to a single device object and begin again with
 * its replacement.
 */
#include "devices/device_manager.h"

#include <gtest/gtest.h>

#include "devices/testing/device_fixture.h"

namespace devices {
namespace {

using testing::FakeDevice;
using testing::FakeFamily;
using testing::FakeSensor;
using testing::J;

// The tests count on this table holding exactly d1 and d2 at the outset.
const sentrel::ConfigPath kFamPath{"devices", "fam", "devices"};

class DeviceManagerTest : public testing::DeviceFixture {
 protected:
  std::shared_ptr<FakeFamily> family(sentrel::ConfigPath path = kFamPath) {
    auto f = std::make_shared<FakeFamily>(*service_, std::move(path));
    // Remembered here so that TearDown() reaches the manager even when a failed ASSERT leaves the
    // test early.
    families_.push_back(f);
    return f;
  }
  std::shared_ptr<FakeSensor> sensor(const std::string& id, const std::string& dev,
                                     Json::Value vn = "v") {
    return std::make_shared<FakeSensor>(id, dev, vn);
  }
  void TearDown() override {
    // Managers keep a reference to the fixture's service, so they are shut down before the fixture
    // takes itself apart. A test may have done this already; the second call only repeats the
    // stop.
    for (auto& f : families_) f->shutdown();
    DeviceFixture::TearDown();
  }
  std::vector<std::shared_ptr<FakeFamily>> families_;
  // The same logger name the manager's constructor asks for, so its lines are captured here.
  testing::LogCapture log_{"devicecore"};
};

// Builds a change list with one record per path. The status is the same in each, since only the
// path varies in these tests.
Json::Value diff_of(std::vector<Json::Value> paths) {
  Json::Value d(Json::arrayValue);
  for (auto& p : paths) {
    Json::Value rec(Json::objectValue);
    rec["status"] = "M";
    rec["path"] = p;
    d.append(rec);
  }
  return d;
}

TEST(IsNodeChanged, MatchesWhenEitherPathIsAPrefixOfTheOther) {
  // Paths are compared part by part up to the end of the shorter one. ["devices"] runs out without
  // a mismatch and matches, whereas ["devices", "ce30x"] differs at the second part and does not.
  const sentrel::ConfigPath node{"devices", "snmp_manager", "devices"};
  struct Case {
    const char* path;
    bool touches;
  } cases[] = {
      {R"(["devices"])", true},
      {R"([])", true},
      {R"(["devices", "snmp_manager", "devices"])", true},
      {R"(["devices", "snmp_manager", "devices", "dev1", "host"])", true},
      {R"(["devices", "ce30x"])", false},
      {R"(["sensors", "s1"])", false},
      {R"(["devices", "snmp_manager", "other"])", false},
      {R"(["devices", "snmp_manager"])", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BaseDeviceManager::is_node_changed(diff_of({J(c.path)}), node), c.touches) << c.path;
  // An empty list means no change at all, unlike a list with one empty path, which stands for a
  // change at the root and matches above.
  EXPECT_FALSE(BaseDeviceManager::is_node_changed(Json::Value(Json::arrayValue), node));
  // Only the last record counts: still a match.
  EXPECT_TRUE(BaseDeviceManager::is_node_changed(
      diff_of({J(R"(["sensors"])"), J(R"(["system", "x"])"), J(R"(["devices"])")}), node));
}

TEST_F(DeviceManagerTest, StartBuildsStartsAndBindsRegisteredSensors) {
  auto f = family();
  f->start();
  ASSERT_EQ(f->devices()->size(), 2u);
  EXPECT_EQ(f->fake("d1")->starts, 1);
  EXPECT_EQ(f->fake("d1")->conf["period"].asInt(), 1);
  auto s = sensor("s1", "d1");
  // Registered after the build, so this binding comes from register_sensor() itself and not from a
  // rebuild.
  f->register_sensor(s);
  EXPECT_TRUE(f->fake("d1")->has(s));
  EXPECT_EQ(f->get_device_name("d2"), "dev-d2");
  // start() after a build does not build again.
  f->start();
  // Still the 2 creations of the first build, while starts rises from 1 to 2 on the same object.
  EXPECT_EQ(f->creates, 2);
  EXPECT_EQ(f->fake("d1")->starts, 2);
}

TEST_F(DeviceManagerTest, WriteUnderTheNodeRebuildsOnceAndRebindsWriteElsewhereDoesNot) {
  auto f = family();
  f->start();
  auto s1 = sensor("s1", "d1"), s2 = sensor("s2", "d2");
  f->register_sensor(s1);
  f->register_sensor(s2);
  // Holding the old device keeps it alive past the rebuild, so its stop count can be read and its
  // address cannot be reused by the new one.
  auto old1 = f->fake("d1");

  // A write outside the family's node must leave both the count and the object untouched.
  ASSERT_TRUE(confstore().write_config({"system", "hysteresis"}, 2));
  EXPECT_EQ(f->creates, 2);
  EXPECT_EQ(f->fake("d1"), old1);

  ASSERT_TRUE(confstore().write_config({"devices", "fam", "devices", "d1", "period"}, 7));
  EXPECT_EQ(f->creates, 4);  // exactly one rebuild of both devices
  auto new1 = f->fake("d1");
  ASSERT_NE(new1, old1);
  EXPECT_EQ(old1->stops, 1);
  EXPECT_EQ(new1->starts, 1);
  EXPECT_EQ(new1->conf["period"].asInt(), 7);
  EXPECT_TRUE(new1->has(s1));
  EXPECT_TRUE(f->fake("d2")->has(s2));
  EXPECT_FALSE(new1->has(s2));

  // A change above the node (the whole ['devices'] replaced) rebuilds once as well.
  Json::Value devs = confstore().read_config({"devices"});
  devs["fam"]["devices"]["d3"] = J(R"({"period": 3})");
  // A second difference in the same write, outside the family, which must not add another rebuild.
  devs["other"]["x"] = 1;
  ASSERT_TRUE(confstore().write_config({"devices"}, devs));
  // The 4 creations so far plus d1, d2 and d3 make 7; a second rebuild would give 10.
  EXPECT_EQ(f->creates, 7);
}

TEST_F(DeviceManagerTest, SensorRegisteredBeforeItsDeviceExistsIsBoundByTheRebuild) {
  auto f = family();
  f->start();
  auto s = sensor("s9", "d9");
  f->register_sensor(s);
  EXPECT_EQ(log_->count("No device id 'd9' for sensor with alias As9"), 1u);
  // The warning does not undo the registration: the sensor must stay listed for the rebuild to
  // find it.
  ASSERT_EQ(f->sensors().size(), 1u);
  ASSERT_TRUE(confstore().write_config({"devices", "fam", "devices", "d9"}, J(R"({"period": 9})")));
  ASSERT_NE(f->fake("d9"), nullptr);
  EXPECT_TRUE(f->fake("d9")->has(s));
  EXPECT_EQ(f->fake("d9")->starts, 1);
}

TEST_F(DeviceManagerTest, SensorRemovedAfterTheLastSensorDeletesTheEntryEverywhere) {
  // On the consumer thread the write's announcement is handled nested inside remove_device(),
  // which would deadlock if mu_ were still held; on a caller thread the rebuild runs elsewhere.
  for (bool consumer : {false, true}) {
    SCOPED_TRACE(consumer ? "on the consumer thread" : "on a caller thread");
    auto f = family();
    f->start();
    auto a = sensor("a", "d1"), b = sensor("b", "d1");
    f->register_sensor(a);
    f->register_sensor(b);
    // Kept because the device can no longer be reached through the family once it is removed.
    auto dev = f->fake("d1");
    auto run = [&](std::function<void()> fn) { consumer ? on_consumer(fn) : fn(); };

    f->unregister_sensor(a);
    run([&] { f->sensor_removed("d1"); });
    // Sensor b still names d1, so the first removal must not touch the table.
    EXPECT_TRUE(confstore().read_config(kFamPath).isMember("d1"));

    f->unregister_sensor(b);
    run([&] { f->sensor_removed("d1"); });
    EXPECT_FALSE(confstore().read_config(kFamPath).isMember("d1"));
    EXPECT_FALSE(startup_copy(kFamPath).isMember("d1"));
    EXPECT_TRUE(startup_copy(kFamPath).isMember("d2"));
    // Stopped once only: remove_device() takes the device out of the map, so the rebuild that
    // follows does not stop it again.
    EXPECT_EQ(dev->stops, 1);
    // The announcement rebuilt the family without the device.
    EXPECT_EQ(f->devices()->count("d1"), 0u);
    EXPECT_EQ(f->devices()->count("d2"), 1u);
    // Shut down before d1 is written back, so that write does not rebuild this round's manager.
    f->shutdown();
    // Put the device back for the next round.
    ASSERT_TRUE(confstore().write_config({"devices", "fam", "devices", "d1"}, J(R"({"period": 1})")));
  }
}

TEST_F(DeviceManagerTest, RemoveDeviceUnregistersItsSensorsAndRebuildsTheRest) {
  auto f = family();
  f->start();
  auto a = sensor("a", "d1"), c = sensor("c", "d2");
  f->register_sensor(a);
  f->register_sensor(c);
  auto d2 = f->fake("d2");
  f->remove_device("d1");
  EXPECT_EQ(f->sensors(), std::vector<DeviceSensorPtr>{c});
  // Two creations at start() and one more for the single entry left in the table.
  EXPECT_EQ(f->creates, 3);  // the rebuild made d2 anew
  EXPECT_NE(f->fake("d2"), d2);
  EXPECT_TRUE(f->fake("d2")->has(c));
}

TEST_F(DeviceManagerTest, ChangeAfterStopStartsDevicesAgainButNotAfterShutdown) {
  auto f = family();
  f->start();
  f->stop();
  EXPECT_EQ(f->fake("d1")->stops, 1);
  // stop() leaves the subscription in place, so this write still rebuilds and starts the family.
  ASSERT_TRUE(confstore().write_config({"devices", "fam", "devices", "d1", "period"}, 4));
  // This is the replacement object, so its count is 1 and not 2.
  EXPECT_EQ(f->fake("d1")->starts, 1);
  f->shutdown();
  ASSERT_TRUE(confstore().write_config({"devices", "fam", "devices", "d1", "period"}, 5));
  EXPECT_EQ(f->creates, 4);  // no rebuild after shutdown
  // Still the device from the previous write, neither replaced nor started again.
  EXPECT_EQ(f->fake("d1")->starts, 1);
}

TEST_F(DeviceManagerTest, ConfigurationChangeLineMasksSecrets) {
  auto f = family({"devices", "other", "devices"});
  f->start();
  ASSERT_TRUE(confstore().write_config({"devices", "other", "devices"},
                                       J(R"({"sw": {"community": "s3cret", "host": "h"}})")));
  // Without this flag the test would pass when no such line was logged at all.
  bool seen = false;
  for (const auto& r : log_->records()) {
    // rfind with position 0 can match only at the start, so this skips lines that do not begin
    // with the prefix.
    if (r.msg.rfind("configuration change ", 0) != 0) continue;
    seen = true;
    EXPECT_EQ(r.msg.find("s3cret"), std::string::npos) << r.msg;
  }
  EXPECT_TRUE(seen);
}

// The failure texts of the manager: each case sets up, acts, and names the log lines it
// must produce (level and text) and what must hold afterwards.
TEST_F(DeviceManagerTest, FailureTexts) {
  using host::log::DEBUG;
  using host::log::ERROR;
  using host::log::WARNING;
  struct Line {
    int level;
    std::string msg;
  };
  // act runs on a cleared log, lines is what it must have produced, and check looks at the family
  // afterwards.
  struct Case {
    const char* what;
    sentrel::ConfigPath path;
    std::function<void(FakeFamily&)> act;
    std::vector<Line> lines;
    std::function<void(FakeFamily&)> check;
  };
  // For cases whose log lines are the whole expectation.
  auto none = [](FakeFamily&) {};
  // The cases share one store, so their order matters: the one that removes d2 from the table
  // comes after those that need both devices.
  std::vector<Case> cases = {
      {"missing table", {"devices", "nope", "devices"}, [](FakeFamily& f) { f.create_devices(); },
       {{WARNING, "No devices for this driver"}}, [](FakeFamily& f) { EXPECT_TRUE(f.devices()->empty()); }},
      {"empty table", {"devices", "other", "devices"}, [](FakeFamily& f) { f.create_devices(); }, {},
       [](FakeFamily& f) { EXPECT_TRUE(f.devices()->empty()); }},
      {"one entry fails to build", kFamPath,
       [](FakeFamily& f) { f.fail_create = "d2"; f.start(); },
       {{ERROR, "error while updating devices d2"}},
       [](FakeFamily& f) { EXPECT_EQ(f.devices()->size(), 1u); EXPECT_EQ(f.fake("d1")->starts, 1); }},
      {"base create_device builds nothing", kFamPath,
       [](FakeFamily& f) { f.base_create = true; f.start(); },
       {{ERROR, "error while starting devices d1"}, {ERROR, "error while starting devices d2"}}, none},
      {"a device fails to start", kFamPath,
       [](FakeFamily& f) { f.create_devices(); f.fake("d1")->fail_start = true; f.start(); },
       {{ERROR, "error while starting devices d1"}},
       [](FakeFamily& f) { EXPECT_EQ(f.fake("d2")->starts, 1); }},
      {"a device fails to stop", kFamPath,
       [](FakeFamily& f) { f.start(); f.fake("d1")->fail_stop = true; f.stop(); },
       {{ERROR, "error while stoping devices d1"}},
       [](FakeFamily& f) { EXPECT_EQ(f.fake("d2")->stops, 1); }},
      {"stop of a manager never started", kFamPath, [](FakeFamily& f) { f.stop(); },
       {{DEBUG, "stopping DeviceManager"}}, none},
      {"register: hook fails on a missing key", kFamPath,
       [](FakeFamily& f) { f.start(); f.hook_failure = 1; f.register_sensor(std::make_shared<FakeSensor>("s", "d7", "v")); },
       {{ERROR, "device d7 not found"}}, [](FakeFamily& f) { EXPECT_TRUE(f.sensors().empty()); }},
      {"register: hook fails otherwise", kFamPath,
       [](FakeFamily& f) { f.start(); f.hook_failure = 2; f.register_sensor(std::make_shared<FakeSensor>("s", "d1", "v")); },
       {{ERROR, "exception in register_sensor"}}, [](FakeFamily& f) { EXPECT_TRUE(f.sensors().empty()); }},
      {"register: device refuses", kFamPath,
       [](FakeFamily& f) { f.start(); f.fake("d1")->refuse = true; f.register_sensor(std::make_shared<FakeSensor>("s", "d1", "v")); },
       {{WARNING, "Unable to register device id 'd1' for sensor with alias As"}},
       [](FakeFamily& f) { EXPECT_EQ(f.sensors().size(), 1u); }},
      {"unregister: never registered", kFamPath,
       [](FakeFamily& f) { f.start(); f.unregister_sensor(std::make_shared<FakeSensor>("s", "d1", "v")); },
       {{DEBUG, "unregister_sensor FakeSensor 's'"}}, none},
      {"unregister: hook fails on a missing key", kFamPath,
       [](FakeFamily& f) {
         f.start();
         auto s = std::make_shared<FakeSensor>("s", "d7", "v");
         f.register_sensor(s);
         // Set only after the registration, so the failure hits the unregister hook alone. The
         // first expected warning comes from registering a sensor for the absent d7.
         f.hook_failure = 1;
         f.unregister_sensor(s);
       },
       {{WARNING, "No device id 'd7' for sensor with alias As"}, {WARNING, "device d7 not found"}},
       [](FakeFamily& f) { EXPECT_TRUE(f.sensors().empty()); }},
      {"unregister: hook fails otherwise", kFamPath,
       [](FakeFamily& f) {
         f.start();
         auto s = std::make_shared<FakeSensor>("s", "d1", "v");
         f.register_sensor(s);
         // Here d1 exists and the registration is quiet, which leaves the unregister failure as
         // the only loud line.
         f.hook_failure = 2;
         f.unregister_sensor(s);
       },
       {{ERROR, "exception in unregister_sensor"}}, [](FakeFamily& f) { EXPECT_TRUE(f.sensors().empty()); }},
      {"remove_device of an unknown id", kFamPath,
       [](FakeFamily& f) { f.start(); f.remove_device("zz"); },
       {{WARNING, "device zz not found"}, {WARNING, "device zz not found"}},
       [](FakeFamily& f) { EXPECT_EQ(f.creates, 2); }},
      {"remove_device of an id only in the table", kFamPath,
       [](FakeFamily& f) { f.remove_device("d2"); },
       {{WARNING, "device d2 not found"}},
       [this](FakeFamily&) { EXPECT_FALSE(confstore().read_config(kFamPath).isMember("d2")); }},
      {"get_device_name of an unknown id", kFamPath,
       [](FakeFamily& f) { EXPECT_EQ(f.get_device_name("zz"), "?"); },
       {{ERROR, "can't get device name 'zz'"}}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = family(c.path);
    // Drops what the constructor logged.
    log_->clear();
    c.act(*f);
    // Taken before check and shutdown(), whose own lines would otherwise count. In the case with
    // null devices, for example, shutdown() logs an error for each entry.
    auto records = log_->records();
    for (const Line& want : c.lines) {
      size_t n = 0;
      for (const auto& r : records) n += (r.levelno == want.level && r.msg == want.msg);
      // A text may be listed more than once: the unknown id zz names the same warning twice, so
      // both passes expect 2 and must find 2.
      size_t expected = 0;
      for (const Line& w : c.lines) expected += (w.level == want.level && w.msg == want.msg);
      EXPECT_EQ(n, expected) << want.msg;
    }
    // The first line's level picks the check. A case that opens with DEBUG must stay below WARNING
    // throughout; in the others every named line is loud, so an empty list demands silence.
    if (c.lines.empty() || c.lines[0].level != DEBUG) {
      // Nothing at warning or above but the lines named.
      size_t loud = 0;
      for (const auto& r : records) loud += r.levelno >= WARNING;
      EXPECT_EQ(loud, c.lines.size());
    } else {
      for (const auto& r : records) EXPECT_LT(r.levelno, WARNING) << r.msg;
    }
    c.check(*f);
    // Withdraws this case's subscription, so that a write made by a later case does not rebuild
    // its devices.
    f->shutdown();
  }
}

}  // namespace
}  // namespace devices
