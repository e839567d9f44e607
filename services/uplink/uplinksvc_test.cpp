// The server-connection service without a server: its data providers against a real
// configuration manager, sensor manager and history database on a temporary root (test
// sensors, a stand-in boot-loader tool), the connection monitor's countdown in virtual time,
// and the protocol states it publishes.
#include "services/uplink/uplinksvc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sentrel/events.h"
#include "host/fw_env_cache.h"
#include "services/history/testing/history_rig.h"
#include "base/testing/jsonrpc_test_client.h"
#include "base/pyvalue.h"

namespace {

using host::testing::parse_json;
using services::ConnectionMonitor;
using services::ServiceServerConnection;
using services::testing::HistoryRig;
using ::testing::ElementsAre;

// The six texts under "info" are all non-empty, which is what makes "filled" true in the full
// information record; emptying one of them turns it false.
constexpr const char* kConfig = R"({
  "db": {"sensorset": "selected"}, "syslog": {"sensorset": "selected"},
  "archive": {"enabled": false, "period": 10},
  "info": {"id": "site-7", "address": "Main St", "owner": "o", "installer": "i",
           "responsible": "r", "comments": "c"},
  "system": {"config_revision": 5},
  "server": {"enabled": true, "host": "127.0.0.1", "port": 1},
  "sensors": {}})";

// The countdown in virtual time: the monitor's timers are recorded, never run on their own;
// advance() fires the armed one once its delay has passed.
struct VirtualTimers {
  // A recorded timer falls due at virtual time `at` + `delay`; for example, one armed at 1001 with
  // a delay of 2 is due at 1003.
  struct Armed {
    double delay;
    double at;
    std::function<void()> action;
  };
  // Both lambdas hold `this`, so this object must stay in place and alive for as long as the
  // monitor may arm or fire. Install it before the monitor is started, or a timer of the default
  // factory is armed instead.
  void install(ConnectionMonitor& m) {
    monitor = &m;
    // The monitor gets a real timer object to own, but with a delay of 1e9 seconds and an empty
    // action. The true delay and action are kept in `armed`, where the test can check them and
    // advance() can run them.
    m.timer_factory = [this](double delay, std::function<void()> action) {
      armed.push_back({delay, now, std::move(action)});
      fired = false;
      return std::make_unique<host::OneShotTimer>(1e9, [] {});
    };
    m.reboot = [this] { ++reboots; };
  }
  // Runs a due action on the calling thread, so its effects can be checked as soon as this
  // returns. The due time itself counts as reached.
  void advance(double seconds) {
    now += seconds;
    // Only the newest timer can be the monitor's, and only while it still holds one.
    if (!fired && monitor->is_running() && !armed.empty() &&
        armed.back().at + armed.back().delay <= now) {
      // The monitor still reports itself running after its timer has fired, so this flag is what
      // keeps a later advance() from running the same action again. Arming a new timer clears it.
      fired = true;
      armed.back().action();
    }
  }
  ConnectionMonitor* monitor = nullptr;
  double now = 0;
  bool fired = false;
  int reboots = 0;
  std::vector<Armed> armed;
};

// The tests call the service's methods directly and do not call its start(), so the protocol
// states they need are fed in by hand through on_state_change().
class UplinkServiceTest : public ::testing::Test, public HistoryRig {
 protected:
  UplinkServiceTest() : HistoryRig(kConfig) {
    // A test sensor whose view and group are those of its record.
    sensor_reg.register_class(
        "SensorShown", "a sensor with a view and a group",
        [](sentrel::ConfigAccess& c, sentrel::SensorHub& h,
           const std::optional<std::string>& id) -> sentrel::SensorPtr {
          // The creator reads the record back from the configuration by id, so the record must be
          // written there before the sensor is loaded. It also needs an id, which it dereferences
          // unchecked.
          Json::Value rec = c.read_config({"sensors", *id}, true);
          auto s = std::make_shared<sentrel::testing::TestSensor>(
              "SensorShown", *id, rec["alias"].asString(), rec["group"], &h);
          s->set_view(rec["view"]);
          return s;
        });
  }

  void SetUp() override {
    logger().set_level(host::log::DEBUG);
    logger().add_handler(log);
    ASSERT_TRUE(conf->write_config({"system", "config_revision"}, 5));
    setenv("CTL_SUDO", "", 1);
    host::fw_printenv_clear_cache();
    sentrel::make_dirs(root.path("/usr/sbin"));
    sentrel::make_dirs(root.path("/etc"));
    boot_tool("");
    // The padding and the second line are there on purpose: the information record must give just
    // "r1234", the first line without its surrounding spaces.
    std::ofstream(root.path("/etc/svnbuild")) << "  r1234 \nsecond line\n";
    service = std::make_unique<ServiceServerConnection>(sm);
    // Loads the ['server'] node by hand, since start() is not called here. Tests that change the
    // node go through set_server(), which does the same again.
    service->update_config();
  }
  void TearDown() override {
    // The service goes first, because its destructor stops and joins its threads. After that
    // nothing of it can log or publish while the queue is drained and the log handler is removed.
    // The logger is shared by name across tests, so its level and handler must be put back.
    service.reset();
    drain();
    logger().remove_handler(log);
    logger().set_level(host::log::NOTSET);
    unsetenv("CTL_SUDO");
    host::fw_printenv_clear_cache();
  }
  static host::log::Logger& logger() { return host::log::get_logger("uplinksvc"); }

  // The boot-loader tool: answers active, fwinfo1, cid and boardno, except `failing`.
  void boot_tool(const std::string& failing) {
    const std::string path = root.path("/usr/sbin/fw_printenv");
    // The script fails for the name in `failing` and also for a name it does not know, so a test
    // can break one variable and leave the others readable.
    std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = '" << failing << "' ] && exit 1\n"
                        << "case \"$1\" in\n active) echo active=1;;\n fwinfo1) echo fwinfo1=fw-1.2;;\n"
                        << " cid) echo cid=CID-9;;\n boardno) echo boardno=4711;;\n *) exit 1;;\nesac\n";
    ::chmod(path.c_str(), 0755);
    // Values already read are cached. Without this, a tool rewritten to fail would go unnoticed,
    // because the earlier answer would still be given.
    host::fw_printenv_clear_cache();
  }

  // The node is replaced whole, not merged: the countdown cases depend on a key from the previous
  // case being gone. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void set_server(const std::string& json) {
    ASSERT_TRUE(conf->write_config({"server"}, parse_json(json)));
    service->update_config();
  }

  // A test sensor with a view (the record's "view") and a group; loaded at once.
  std::shared_ptr<sentrel::testing::TestSensor> add_sensor(const std::string& id, const std::string& alias,
                                            const std::string& view_json,
                                            const std::string& group = "") {
    Json::Value rec = sentrel::testing::record("SensorShown", alias, group);
    rec["view"] = parse_json(view_json);
    // The write comes before load_sensor(), because the creator registered in the constructor
    // takes alias, group and view from the configuration.
    EXPECT_TRUE(conf->write_config({"sensors", id}, rec, false));
    EXPECT_TRUE(hub->load_sensor(id, rec));
    conf->confirm_path({"sensors", id});
    return std::dynamic_pointer_cast<sentrel::testing::TestSensor>(hub->get_sensor_by_id(id));
  }

  // State 1, caption "cap" and the time are fixed, so a test can spell out a complete expected
  // row. The id returned is what get_history_server() takes as its starting point.
  std::int64_t add_row(int type, const std::string& name, const Json::Value& value = 1) {
    return db->add_record(type, name, value, 1, "cap", 1700000000);
  }

  // The records above debug level.
  std::vector<host::log::Record> notes() const {
    // SetUp() opens the logger down to DEBUG, so debug lines are recorded too and would upset
    // tests that expect an exact number of warnings or errors.
    std::vector<host::log::Record> out;
    for (const auto& r : log->records())
      if (r.levelno > host::log::DEBUG) out.push_back(r);
    return out;
  }

  std::shared_ptr<host::log::MemoryHandler> log = std::make_shared<host::log::MemoryHandler>();
  // Held by pointer so that TearDown() can destroy it at a chosen moment, while the queue and the
  // log handler still exist.
  std::unique_ptr<ServiceServerConnection> service;
};

// ---------------------------------------------------------------------------------------
// identity, state, information

TEST_F(UplinkServiceTest, ControllerStateCodeFromTheControllerCaption) {
  EXPECT_EQ(service->get_state(), 3) << "no controller sensor";
  EXPECT_EQ(log->count("can't get controller state"), 1u);
  auto cnt = add_sensor("cnt", "CNT", R"({"name": "Controller"})");
  hub->put_value_pair("cnt", parse_json(R"([1, "norm"])"));
  // "alarm" and an unknown caption both give code 3, so only the logged error tells them apart.
  // "Armed" counts as unknown: the comparison is case-sensitive.
  struct Case {
    const char* caption;
    int code;
    size_t errors;
  } cases[] = {{"armed", 1, 0}, {"disarmed", 1, 0}, {"alarm", 3, 0}, {"Armed", 3, 1}, {"fire", 3, 1}};
  for (const Case& c : cases) {
    // The sensor's value is 1, and captions are looked up by the value's text, hence the key "1".
    cnt->captions["1"] = c.caption;
    log->clear();
    EXPECT_EQ(service->get_state(), c.code) << c.caption;
    EXPECT_EQ(log->count("can't get controller state"), c.errors) << c.caption;
  }
  cnt->no_caption = true;  // the manager answers "n/a"
  log->clear();
  EXPECT_EQ(service->get_state(), 3);
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0].levelname, "ERROR");
  EXPECT_FALSE(notes()[0].exc_text.empty()) << "logged with the failure";
}

// Unlike get_info(), which leaves out what it cannot read, get_controller_id() lets the
// boot-loader failure reach its caller.
TEST_F(UplinkServiceTest, BoardNumberFromTheBootLoaderAndItsFailurePassesOn) {
  EXPECT_EQ(service->get_controller_id(), "4711");
  boot_tool("boardno");
  ServiceServerConnection fresh(sm);
  EXPECT_THROW(fresh.get_controller_id(), host::FwEnvError);
  // The reader is replaced after a failed call and the next call succeeds, so a failure is not
  // remembered and the reader is looked up at call time.
  fresh.read_board_number = [] { return std::string("B-1"); };
  EXPECT_EQ(fresh.get_controller_id(), "B-1");
}

TEST_F(UplinkServiceTest, DatabaseIdIsTheFilesOwn) {
  Json::Value id = service->get_db_id();
  ASSERT_TRUE(id.isString());
  EXPECT_EQ(id.asString().size(), 36u);
  EXPECT_EQ(id, db->get_db_settings()["db_id"]);
  // The service looks at the manager at each call, so clearing it here takes effect at once. The
  // id then fails with an exception, not a null answer.
  sm.dbman = nullptr;
  EXPECT_THROW(service->get_db_id(), std::runtime_error);
}

// Some keys differ from their source: the configuration's "comments" is sent as "comments_str",
// and "fw_name" is the tool's answer for "fwinfo1".
TEST_F(UplinkServiceTest, InformationRecordHasEveryAttribute) {
  Json::Value info = service->get_info();
  EXPECT_EQ(info, parse_json(R"({"id": "site-7", "address": "Main St", "owner": "o",
      "installer": "i", "responsible": "r", "comments_str": "c", "filled": true,
      "svn_revision": "r1234", "config_revision": 5, "fw_name": "fw-1.2",
      "crypto_id": "CID-9", "boardno": "4711"})"));
  EXPECT_TRUE(notes().empty());
}

TEST_F(UplinkServiceTest, AnUnreadableAttributeIsLeftOutWithAWarning) {
  boot_tool("cid");
  ASSERT_TRUE(conf->write_config({"info", "owner"}, ""));
  Json::Value info = service->get_info();
  EXPECT_FALSE(info.isMember("crypto_id"));
  // The full record has 12 attributes; only "crypto_id" is missing. The empty owner is still sent
  // and merely turns "filled" false.
  EXPECT_EQ(info.size(), 11u);
  EXPECT_EQ(info["filled"], false) << "an empty owner";
  EXPECT_EQ(info["boardno"], "4711");
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0].levelname, "WARNING");
  EXPECT_EQ(notes()[0].msg, "can't get info crypto_id");
}

// ---------------------------------------------------------------------------------------
// sensor list, current values, history rows

TEST_F(UplinkServiceTest, SensorListHasTheShownSensorsWithTheirDisplayAttributes) {
  // A view without a "hidden" key counts as hidden: this sensor is absent from the expected list,
  // and a sensor is shown only with an explicit false.
  add_sensor("a", "HID", R"({"name": "no hidden key"})");
  add_sensor("b", "T1", R"({"name": "Room", "hidden": false, "prefix": "t", "dim": "C"})", "Rooms");
  add_sensor("c", "T2", R"({"name": "Hidden", "hidden": true})");
  // For a sensor with a device, the group sent is the device name, and the record's own group
  // "Ignored" is dropped. Without a device name, as in D2, the group is null. D3 has no device and
  // keeps its record's group.
  add_sensor("d", "D1", R"({"hidden": false, "has_device": true, "device_name": "Meter 1"})",
             "Ignored");
  add_sensor("e", "D2", R"({"hidden": false, "has_device": true})");
  add_sensor("f", "D3", R"({"name": "Plain", "hidden": false, "has_device": false})");
  Json::Value list = service->get_sensors();
  EXPECT_EQ(list, parse_json(R"({
      "T1": {"name": "Room", "prefix": "t", "dim": "C", "group": "Rooms"},
      "D1": {"name": "", "prefix": "", "dim": "", "group": "Meter 1"},
      "D2": {"name": "", "prefix": "", "dim": "", "group": null},
      "D3": {"name": "Plain", "prefix": "", "dim": "", "group": ""}})"));
  EXPECT_TRUE(notes().empty());
  // Without a sensor manager the answer is an empty object and a logged error, whereas get_db_id()
  // throws when its manager is missing.
  sm.sensman = nullptr;
  EXPECT_EQ(service->get_sensors(), Json::Value(Json::objectValue));
  EXPECT_EQ(log->count("can't get sensors"), 1u);
}

// Hidden sensors are included here, unlike in the sensor list; of these five only B is shown.
TEST_F(UplinkServiceTest, CurrentValuesCoverEverySensorWithTheirStateCodes) {
  add_sensor("a", "A", R"({"name": "a"})");
  add_sensor("b", "B", R"({"name": "b", "hidden": false})");
  add_sensor("c", "C", R"({"name": "c"})");
  add_sensor("d", "D", R"({"name": "d"})");
  add_sensor("e", "E", R"({"name": "e"})");
  // The states norm, almin and almaj become 1, 2 and 3, while offline and an unknown state both
  // become 0. Values are sent as text in Python's spelling, so true is "True" and null is "None".
  hub->put_value_pair("a", parse_json(R"([21.5, "norm"])"));
  hub->put_value_pair("b", parse_json(R"(["open", "almin"])"));
  hub->put_value_pair("c", parse_json(R"([true, "almaj"])"));
  hub->put_value_pair("d", parse_json(R"([null, "offline"])"));
  hub->put_value_pair("e", parse_json(R"([7, "strange"])"));
  EXPECT_EQ(service->get_current_values(), parse_json(R"([
      ["A", "21.5", 1], ["B", "open", 2], ["C", "True", 3], ["D", "None", 0], ["E", "7", 0]])"));
}

TEST_F(UplinkServiceTest, HistoryRowsNameTheirSensorByAlias) {
  add_sensor("a", "T1", R"({"name": "Room"})");
  add_sensor("b", "T2", R"({"name": "Hall"})");
  add_sensor("c", "T3", R"({"name": "Hall"})");  // same name: the later view wins
  std::int64_t r1 = add_row(2, "Room", 21.5);
  add_row(1, "Room");  // value records are not offered by default
  add_row(16, "Room");
  add_row(11, "config");
  add_row(32, "anything");
  add_row(10, "trap");
  add_row(138, "Hall");
  // Starting from -1 gives the history from its beginning. Seven rows were added and six come
  // back, the type 1 row being left out.
  Json::Value rows = service->get_history_server(-1);
  ASSERT_EQ(rows.size(), 6u);
  // The columns are id, alias, value, state, caption, type and time, then a null.
  EXPECT_EQ(rows[0], parse_json("[" + std::to_string(r1) +
                                R"(, "T1", 21.5, 1, "cap", 2, 1700000000, null])"));
  std::vector<std::string> aliases;
  for (const Json::Value& r : rows) {
    EXPECT_EQ(r.size(), 8u);
    aliases.push_back(r[1].asString());
  }
  // Types 16, 32 and 10 give "_SYSTEM" whatever the name, even for "Room", which is a sensor's.
  // The type 11 row is looked up by name, and "config" matches no view, hence "UNKNOWN".
  EXPECT_THAT(aliases, ElementsAre("T1", "_SYSTEM", "UNKNOWN", "_SYSTEM", "_SYSTEM", "T3"));
  EXPECT_EQ(service->get_history_server(rows[5][0]), Json::Value(Json::arrayValue))
      << "nothing after the last row";
  EXPECT_EQ(log->count("get_history_server " + host::py_str(rows[5][0])), 1u);
}

TEST_F(UplinkServiceTest, HistoryRowsFollowTheConfiguredTypesAndLimit) {
  add_sensor("a", "T1", R"({"name": "Room"})");
  add_row(16, "Room");
  std::int64_t r2 = add_row(2, "Room");
  std::int64_t r3 = add_row(2, "Room");
  add_row(2, "Room");
  // Type 16 is filtered out and the limit then keeps the oldest two of the three type 2 rows, r2
  // and r3. The newest is left for a request that starts after r3.
  set_server(R"({"enabled": true, "history_record_types": [2], "history_max_records": 2})");
  Json::Value rows = service->get_history_server(-1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Json::Value(Json::Int64(r2)));
  EXPECT_EQ(rows[1][0], Json::Value(Json::Int64(r3)));
  // The types must be a list; a bare number makes the request throw and is not taken as a list of
  // one.
  set_server(R"({"enabled": true, "history_record_types": 2})");
  EXPECT_THROW(service->get_history_server(-1), std::runtime_error);
}

// The views are fetched only once there are rows to name, so the missing sensor manager matters as
// soon as one row exists.
TEST_F(UplinkServiceTest, AnEmptyHistoryNeedsNoViews) {
  sm.sensman = nullptr;  // the views would fail
  EXPECT_EQ(service->get_history_server(-1), Json::Value(Json::arrayValue));
  add_row(2, "Room");
  EXPECT_THROW(service->get_history_server(-1), std::runtime_error);
}

// ---------------------------------------------------------------------------------------
// connection monitor

TEST_F(UplinkServiceTest, CountdownSequences) {
  set_server(R"({"enabled": true, "connection_monitor": true, "no_connection_timeout": 2})");
  VirtualTimers t;
  auto& m = service->connection_monitor();
  t.install(m);

  // Never while identified, however long.
  m.start();
  ASSERT_EQ(t.armed.size(), 1u);
  EXPECT_EQ(t.armed[0].delay, 2);
  t.advance(1);
  m.on_state_change("CONNECTED");
  EXPECT_EQ(t.armed.size(), 1u) << "an armed countdown goes on, it does not restart";
  m.on_state_change("IDENTIFIED");
  EXPECT_FALSE(m.is_running());
  t.advance(1000);
  EXPECT_EQ(t.reboots, 0);

  // CLOSED re-arms; once after the timeout, once only.
  m.on_state_change("CLOSED");
  EXPECT_TRUE(m.is_running());
  m.on_state_change("CONNECTED");
  // CLOSED armed the timer at virtual time 1001, so it is due at 1003. This step reaches 1002.5,
  // and the next half second fires it.
  t.advance(1.5);
  EXPECT_EQ(t.reboots, 0);
  t.advance(0.5);
  EXPECT_EQ(t.reboots, 1);
  EXPECT_TRUE(m.is_running()) << "a fired timer counts until stopped";
  t.advance(100);
  EXPECT_EQ(t.reboots, 1);
  EXPECT_EQ(t.armed.size(), 2u);

  // Identified in time: nothing.
  m.on_state_change("IDENTIFIED");
  m.on_state_change("CLOSED");
  // Armed at 1103 and due at 1105; the clock stands at 1104.9 when the session is identified.
  t.advance(1.9);
  m.on_state_change("IDENTIFIED");
  t.advance(10);
  EXPECT_EQ(t.reboots, 1);
}

// A missing "enabled" counts as enabled, but "connection_monitor" must be given as true. A missing
// timeout takes the default silently, while 0, -5 and the text "60" take it with one warning each.
// A fraction such as 0.5 is valid.
TEST_F(UplinkServiceTest, CountdownIsArmedOnlyWhenEnabled) {
  struct Case {
    const char* server;
    bool armed;
    double delay;
    size_t warnings;
  } cases[] = {
      {R"({"enabled": true})", false, 0, 0},
      {R"({"enabled": true, "connection_monitor": false})", false, 0, 0},
      {R"({"enabled": false, "connection_monitor": true})", false, 0, 0},
      {R"({"connection_monitor": true})", true, 172800, 0},
      {R"({"connection_monitor": true, "no_connection_timeout": 0})", true, 172800, 1},
      {R"({"connection_monitor": true, "no_connection_timeout": -5})", true, 172800, 1},
      {R"({"connection_monitor": true, "no_connection_timeout": "60"})", true, 172800, 1},
      {R"({"connection_monitor": true, "no_connection_timeout": 0.5})", true, 0.5, 0},
  };
  for (const Case& c : cases) {
    set_server(c.server);
    VirtualTimers t;
    t.install(service->connection_monitor());
    log->clear();
    service->connection_monitor().on_state_change("CLOSED");
    EXPECT_EQ(service->connection_monitor().is_running(), c.armed) << c.server;
    if (c.armed) {
      ASSERT_EQ(t.armed.size(), 1u);
      EXPECT_EQ(t.armed[0].delay, c.delay) << c.server;
    }
    EXPECT_EQ(notes().size(), c.warnings) << c.server;
    // Disarms before `t` goes out of scope, and lets the next case begin without a running
    // countdown, which would otherwise be kept instead of arming a new one.
    service->connection_monitor().stop();
  }
}

TEST_F(UplinkServiceTest, AFailingRebootIsLogged) {
  set_server(R"({"connection_monitor": true})");
  VirtualTimers t;
  t.install(service->connection_monitor());
  // advance() calls the monitor's action directly, so an exception that the monitor did not catch
  // would end this test as a failure.
  service->connection_monitor().reboot = [] { throw std::runtime_error("refused"); };
  service->connection_monitor().start();
  t.advance(172800);
  EXPECT_EQ(log->count("reboot failed"), 1u);
}

// ---------------------------------------------------------------------------------------
// protocol states

TEST_F(UplinkServiceTest, EveryProtocolStateIsPublished) {
  std::vector<std::string> states;
  qe.subscribe("", "EventServerProtocol",
               sentrel::make_handler(this, "states", [&states](sentrel::Message& m) {
                 auto& e = dynamic_cast<sentrel::EventServerProtocol&>(m);
                 EXPECT_TRUE(m.sender().is_none());
                 states.push_back(e.state);
                 return Json::Value();
               }));
  set_server(R"({"connection_monitor": true})");
  VirtualTimers t;
  t.install(service->connection_monitor());
  for (const char* s : {"CONNECTED", "IDENTIFIED", "CLOSED"}) service->on_state_change(s);
  // The events travel through the queue, so the states are compared only after it has been
  // drained.
  drain();
  EXPECT_THAT(states, ElementsAre("CONNECTED", "IDENTIFIED", "CLOSED"));
  EXPECT_TRUE(service->connection_monitor().is_running()) << "re-armed by CLOSED";
  // The subscription is found again by owner and name, so a handler without a function will do. It
  // must be withdrawn here because the subscribed one refers to the local `states`.
  qe.unsubscribe("", "EventServerProtocol", sentrel::make_handler(this, "states", nullptr));
}

}  // namespace
