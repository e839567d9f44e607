/*
 * Runs a whole Monitor inside the test process, on a throwaway folder, and checks what start()
 * leaves running and what stop() clears. The fixture sets the root and the two manager ports
 * before a test builds its Monitor, because start() opens the history database and reads the
 * configuration below that root. A test that needs sensors writes the default configuration first,
 * then reaches the queues, the database and the sensors through the monitor's accessors. It calls
 * stop() before the fixture removes the folder.
 */
#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "sentrel/config_archive.h"
#include "sentrel/events.h"
#include "host/history_db.h"
#include "base/logging.h"
#include "common/syspaths.h"

namespace {

// A loopback port that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, which asks the kernel to choose an unused port;
  // getsockname() then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname() takes this as the buffer's size and overwrites it with the address's size, so it
  // must be set beforehand.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every fixed path under a fresh folder and both managers on free ports.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/monitor_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    syspaths::set_root(root_);
    syspaths::set_port("CONFSTORE", free_port());
    syspaths::set_port("SENSORHUB", free_port());
  }
  void TearDown() override {
    syspaths::set_root("");
    std::filesystem::remove_all(root_);
  }
  // Call this before Monitor::start(), which loads the archives once while it builds the
  // configuration manager. The folder is made first because the root starts out empty.
  void default_config(const std::string& json) {
    sentrel::make_dirs(syspaths::path("/home/qx"));
    sentrel::write_config_archive(syspaths::path("/home/qx/default_config.tar"), json);
  }
  std::string root_;
};

TEST_F(MonitorTest, StartsBothQueuesWithConsumersAndStopsCleanly) {
  // The handler goes on before start(), since the queues log their creation while start() runs.
  auto mem = std::make_shared<host::log::MemoryHandler>();
  host::log::get_logger("msgqueue").set_level(host::log::INFO);
  host::log::get_logger("msgqueue").add_handler(mem);
  host::Monitor m;
  m.start();
  EXPECT_EQ(mem->count("'events': creating message queue..."), 1u);
  EXPECT_EQ(mem->count("'actions': creating message queue..."), 1u);
  ASSERT_EQ(m.serviceman().queue_event, &m.queue_event());
  ASSERT_EQ(m.serviceman().queue_action, &m.queue_action());

  // Events go through the event consumer, actions through the action consumer.
  int owner = 0;
  // A default-constructed id belongs to no thread, so the checks below also show that each handler
  // ran.
  std::thread::id event_thread, action_thread;
  m.serviceman().subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "e", [&](sentrel::Message&) {
    event_thread = std::this_thread::get_id();
    return Json::Value();
  }));
  m.queue_action().subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "a", [&](sentrel::Message&) {
    action_thread = std::this_thread::get_id();
    return Json::Value();
  }));
  // The ids are read straight after these two calls with no lock, so the test relies on
  // put_waitable() returning only after the handler has run.
  m.queue_event().put_waitable(std::make_shared<sentrel::EventTest>());
  m.queue_action().put_waitable(std::make_shared<sentrel::EventTest>());
  EXPECT_NE(event_thread, std::thread::id());
  EXPECT_NE(action_thread, std::thread::id());
  EXPECT_NE(event_thread, action_thread);
  EXPECT_NE(event_thread, std::this_thread::get_id());

  // The first call empties the services and resets the managers, so the second skips their blocks
  // and returns where running_ is already false, before the joins.
  m.stop();
  m.stop();  // a second stop does nothing
  ASSERT_TRUE(sentrel::event_classes().find("EventSendTrap"));
}

TEST_F(MonitorTest, OpensTheHistoryDatabaseUnderTheRootAndMakesItsFolder) {
  host::Monitor m;
  m.start();
  ASSERT_NE(m.serviceman().dbman, nullptr);
  EXPECT_EQ(m.serviceman().dbman->file(), root_ + "/mnt/storage/history.db");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/mnt/storage/history.db"));
  EXPECT_TRUE(m.serviceman().dbman->get_db_settings()["db_id"].isString());
  m.stop();
  // stop() clears this pointer before it destroys the database object, so the service manager is
  // not left pointing at a dead one.
  EXPECT_EQ(m.serviceman().dbman, nullptr);
}

TEST_F(MonitorTest, LoadsAndStartsTheConfiguredSensors) {
  default_config(R"({"sensors": {
      "a": {"sensor_class": "SensorFixedValue", "alias": "A", "value": 5, "state": "norm",
            "param_rate": {"capture_type": "poll", "capture_period": 0.1}},
      "b": {"sensor_class": "SensorFixedValue", "alias": "B", "value": 1,
            "enabled": false, "security_type": "24h", "param_rate": {"capture_type": "none"}},
      "c": {"sensor_class": "SensorNoSuchClass", "alias": "C"}}})");
  host::Monitor m;
  m.start();
  sentrel::SensorHub& hub = m.sensorhub();
  // A record whose class is unknown is left out without ending the load: "c" is missing, while "a"
  // and "b" are there.
  EXPECT_EQ(hub.list_sensor_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(hub.scheduler("DEFAULT").started());
  EXPECT_TRUE(hub.scheduler("DEFAULT").is_registered(hub.get_sensor_by_id("a").get()));
  EXPECT_FALSE(hub.scheduler("DEFAULT").is_registered(hub.get_sensor_by_id("b").get()));
  // The polled sensor reports its pair; the passive one keeps the start-up default.
  for (int i = 0; i < 200 && hub.get_value_pair("a").first.isNull(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends at the first non-null value or after 200 sleeps of 10 ms, about 2 s, so a
  // sensor that is never polled fails here instead of hanging the test.
  EXPECT_EQ(hub.get_value_pair("a"), sentrel::ValuePair(5, "norm"));
  EXPECT_EQ(hub.get_value_pair("b"), sentrel::ValuePair());
  EXPECT_EQ(m.serviceman().get_sensor_by_alias("B")->id(), "b");
  // The views carry the records' enabled and security type, with a fresh record's defaults.
  EXPECT_EQ(hub.get_view_dict("b")["enabled"], false);
  EXPECT_EQ(hub.get_view_dict("b")["security_type"], "24h");
  EXPECT_EQ(hub.get_view_dict("a")["enabled"], true);
  EXPECT_EQ(hub.get_view_dict("a")["security_type"], "service");
  EXPECT_THROW(m.serviceman().get_sensor_by_alias("Z"), sentrel::SensorNotFound);
  m.stop();
}

}  // namespace
