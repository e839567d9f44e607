// The history service in the running monitor: what the JSON-RPC calls of the two managers
// cause is read back from the history database with the sqlite3 tool, and the system-log
// lines from a socat datagram receiver on the relocated /dev/log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "base/testing/jsonrpc_test_client.h"

namespace {

using namespace std::chrono_literals;
using host::testing::jsonrpc_call;
using host::testing::parse_json;
using testsupport::ChildProcess;

// Only t1 starts with history flags; cnt has none until a test writes them. The tests expect the
// view names, Room and Controller, in the name column, not the ids t1 and cnt. Archiving starts
// disabled, so a test that wants archive rows must switch it on.
const char* const kConfig = R"({
  "db": {"sensorset": "selected"}, "syslog": {"sensorset": "selected"},
  "archive": {"enabled": false, "period": 10}, "1w": {"enabled": false},
  "server": {"enabled": false},
  "sensors": {
    "cnt": {"sensor_class": "SensorFixedValue", "alias": "CNT", "value": "armed",
            "state": "norm", "view": {"name": "Controller"},
            "param_rate": {"capture_type": "none"}},
    "t1": {"sensor_class": "SensorFixedValue", "alias": "T001", "value": 21.5,
           "state": "norm", "view": {"name": "Room"},
           "history": {"state": true, "value": true, "archive": true, "syslog": true},
           "param_rate": {"capture_type": "none"}}}})";

// Each test gets its own root, ports, monitor and log receiver, so the row counts start from a
// fresh database and no test sees another's records.
class HistoryInMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::make_temp_dir("history_monitor");
    sentrel::make_dirs(root + "/home/qx");
    sentrel::make_dirs(root + "/dev");
    sentrel::write_config_archive(root + "/home/qx/default_config.tar", kConfig);
    // The receiver starts before the monitor so that the socket exists when the first line is
    // sent. It copies datagrams to its standard output, which syslog_priority searches.
    syslog = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/socat", "-u", "UNIX-RECV:" + root + "/dev/log", "STDOUT"});
    struct stat st;
    // Waits at most 100 times 20 ms, about 2 s. A socket that never appears does not fail here; it
    // shows later as a priority of -1.
    for (int i = 0; i < 100 && ::stat((root + "/dev/log").c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(20ms);
    conf_port = testsupport::free_tcp_port();
    hub_port = testsupport::free_tcp_port();
    monitor = std::make_unique<ChildProcess>(
        std::vector<std::string>{testsupport::build_path("monitor/monitor")},
        std::map<std::string, std::string>{{"CTL_ROOT", root},
                                           {"CTL_PORT_CONFSTORE", std::to_string(conf_port)},
                                           {"CTL_PORT_SENSORHUB", std::to_string(hub_port)}});
    // A fatal failure here skips the test body, but TearDown still runs and stops the monitor.
    ASSERT_TRUE(monitor->wait_for_output("monitor started", 20s)) << monitor->output();
  }
  void TearDown() override {
    // Every test thus also checks that SIGTERM ends the monitor with status 0 within 10 s. The
    // receiver goes only after the monitor has exited, and the tree last, since both use it.
    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->wait(10s), 0) << monitor->output();
    syslog.reset();
    testsupport::remove_tree(root);
  }

  // The rows the sqlite3 tool gives for `sql`, as a JSON list of objects.
  Json::Value query(const std::string& sql) {
    ChildProcess q({"/usr/bin/sqlite3", "-json", root + "/mnt/storage/history.db", sql});
    EXPECT_EQ(q.wait(10s), 0) << q.output();
    std::string out = q.output();
    // With -json the tool prints nothing at all for an empty result, which is not valid JSON, so
    // blank output becomes an empty list.
    return out.find_first_not_of(" \n") == std::string::npos ? Json::Value(Json::arrayValue)
                                                             : parse_json(out);
  }
  // The rows of one type as [name, value, state, caption], waiting up to `limit` for `n`.
  Json::Value rows_of(int type, size_t n, std::chrono::seconds limit = 10s) {
    Json::Value rows;
    auto until = std::chrono::steady_clock::now() + limit;
    // The query runs at least once, so n = 0 returns the present rows without waiting. On a
    // timeout the rows found so far come back, and the caller's comparison reports the shortage.
    do {
      // Each pass reads the whole set again, so the list is emptied first or earlier rows would
      // appear twice.
      rows = Json::Value(Json::arrayValue);
      for (const Json::Value& r : query("select name, value, state, caption, description from "
                                        "history where type = " + std::to_string(type) +
                                        " order by id")) {
        Json::Value row(Json::arrayValue);
        for (const char* c : {"name", "value", "state", "caption"}) row.append(r[c]);
        rows.append(row);
        // The description is kept apart because its text is not fixed. After the loop this holds
        // the one from the row with the highest id, or the old value if there were no rows.
        last_description = r["description"];
      }
      if (rows.size() >= n) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return rows;
  }
  // The priority of the system-log datagram that carries `text`, or -1 when none came.
  int syslog_priority(const std::string& text, std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      std::string out = syslog->output();
      // The text must directly follow the "]: " that closes the process id, but only its beginning
      // has to be given.
      size_t at = out.find("]: " + text);
      if (at != std::string::npos) {
        // Searching backwards finds the bracket that opens this datagram's priority, not an
        // earlier one. For "<28>...[77]: Room almin" with the bracket at 0 and its close at 3, two
        // characters are taken, giving 28.
        size_t lt = out.rfind('<', at);
        return std::stoi(out.substr(lt + 1, out.find('>', lt) - lt - 1));
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return -1;
  }

  std::string root;
  int conf_port = 0, hub_port = 0;
  std::unique_ptr<ChildProcess> syslog;
  std::unique_ptr<ChildProcess> monitor;
  Json::Value last_description;
};

TEST_F(HistoryInMonitor, SensorTrapAuthorizationErrorAndConfigurationRecords) {
  // From 21.5 and norm to 30.5 and almin both value and state change, so one call must give a row
  // of type 1 and one of type 2. In the rows almin reads as 2 and norm as 1.
  jsonrpc_call(hub_port, "put_value_pair", parse_json(R"(["t1", [30.5, "almin"]])"));
  EXPECT_EQ(rows_of(1, 1), parse_json(R"([["Room", 30.5, 2, "30.5"]])"));
  EXPECT_EQ(rows_of(2, 1), parse_json(R"([["Room", 30.5, 2, "30.5"]])"));
  // A syslog priority is the facility times 8 plus the severity: 24 is facility 3, daemon, and 4
  // is warning, together 28. The sums below add 2 for critical and 3 for error.
  EXPECT_EQ(syslog_priority("Room almin"), 24 + 4);

  // Quotes, a closing parenthesis and a semicolon would end an SQL statement early if the text
  // were pasted into it. The row must hold the string unchanged, and the count at the end needs
  // the table to be there still.
  const std::string evil = "it's \"q\"'); DROP TABLE history; --";
  Json::Value trap(Json::arrayValue);
  trap.append("EventIncomingTrap");
  trap.append(Json::Value());
  trap.append("10.0.0.7");
  trap.append(evil);
  jsonrpc_call(hub_port, "create_event", trap);
  Json::Value want_trap(Json::arrayValue);
  want_trap.append(parse_json(R"(["10.0.0.7", "", 1, "-"])"));
  // Setting the element directly avoids escaping the quotes inside a JSON literal.
  want_trap[0][1] = evil;
  EXPECT_EQ(rows_of(10, 1), want_trap);
  EXPECT_EQ(syslog_priority("Incoming trap: \"" + evil + "\" from: 10.0.0.7"), 24 + 4);

  jsonrpc_call(hub_port, "create_event",
               parse_json(R"(["EventAuth", null, false, "10.1.1.1", "mallory"])"));
  EXPECT_EQ(rows_of(16, 1), parse_json(R"([["Controller", "10.1.1.1", 3, "Fail"]])"));
  EXPECT_EQ(syslog_priority("Bad authorization attempt from 10.1.1.1"), 24 + 2);

  // Other services may log warnings of their own meanwhile (an absent ['snmp'] node, say):
  // the record of this read is the one to look at.
  const size_t before = rows_of(32, 0).size();
  jsonrpc_call(conf_port, "read_config", parse_json(R"([["no_such_key"]])"));
  Json::Value errors(Json::arrayValue);
  for (const Json::Value& row : rows_of(32, before + 1))
    if (row[1].asString().find("no_such_key") != std::string::npos) errors.append(row);
  // Fatal, because the checks below index the first element.
  ASSERT_EQ(errors.size(), 1u) << errors.toStyledString();
  EXPECT_EQ(errors[0][0], "confstore");
  EXPECT_EQ(errors[0][1], "Exception while reading configuration with path ['no_such_key']");
  EXPECT_EQ(errors[0][2], 2);
  EXPECT_EQ(errors[0][3], "WARNING");
  EXPECT_TRUE(last_description.isString() && !last_description.asString().empty());
  // The row's caption says WARNING, yet the system log line is expected at severity error.
  EXPECT_EQ(syslog_priority("System error confstore: Exception while reading configuration"),
            24 + 3);

  jsonrpc_call(conf_port, "write_config", parse_json(R"([["archive"], {"enabled": false, "period": 5}])"));
  EXPECT_EQ(rows_of(11, 1), parse_json(R"([["config", "", 1, "Modified"]])"));

  // The table is intact and every id grew by one.
  Json::Value ids = query("select count(*) as n, min(id) as lo, max(id) as hi from history");
  // With no gaps the span of ids equals the number of rows: ids 1 to 8 give 8 - 1 + 1 = 8, while a
  // lost id would make the span larger.
  EXPECT_EQ(ids[0]["hi"].asInt() - ids[0]["lo"].asInt() + 1, ids[0]["n"].asInt());
}

TEST_F(HistoryInMonitor, ArchivePeriodOneWritesRowsAtTheNextMinute) {
  jsonrpc_call(hub_port, "put_value_pair", parse_json(R"(["t1", [22.5, "norm"]])"));
  jsonrpc_call(conf_port, "write_config", parse_json(R"([["archive"], {"enabled": true, "period": 1}])"));
  // The next whole minute can be almost 60 s away, so the default limit of 10 s is too short; 15 s
  // remain for the write itself.
  Json::Value rows = rows_of(138, 1, std::chrono::seconds(75));
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(rows[0], parse_json(R"(["Room", 22.5, 1, "22.5"])"));
  Json::Value ts = query("select timestamp from history where type = 138 order by id limit 1");
  EXPECT_LT(ts[0]["timestamp"].asInt64() % 60, 5);  // just after a whole minute
}

// History flags changed at run time: the view shows them at once and the service journals
// by them, without a restart.
TEST_F(HistoryInMonitor, ChangedFlagsShowInTheViewAndTakeEffect) {
  // The sensor has no history node at the start, so this write creates it. The view is read right
  // after the reply without polling, so the hub must already have the flags by then.
  Json::Value reply = jsonrpc_call(
      conf_port, "write_config",
      parse_json(R"([["sensors", "cnt", "history"], {"state": true, "value": true, "archive": false, "syslog": false}])"));
  ASSERT_EQ(reply["result"], true) << reply.toStyledString();
  Json::Value view = jsonrpc_call(hub_port, "get_view_dict_by_alias", parse_json(R"(["CNT"])"))["result"];
  EXPECT_EQ(view["history"], parse_json(R"({"state": true, "value": true, "archive": false, "syslog": false})"));
  // The state stays norm and only the value changes from armed, so the test looks for a type 2
  // row.
  jsonrpc_call(hub_port, "put_value_pair", parse_json(R"(["cnt", ["disarmed", "norm"]])"));
  EXPECT_EQ(rows_of(2, 1), parse_json(R"([["Controller", "disarmed", 1, "disarmed"]])"));
  // The view handed back as it came is taken.
  Json::Value params(Json::arrayValue);
  params.append("cnt");
  params.append(view);
  EXPECT_EQ(jsonrpc_call(hub_port, "apply_view_dict", params)["result"], true);
}

// A sensor added while the monitor runs (its record written and confirmed, then loaded,
// started, the sensors confirmed) is journalled by its flags from its first value on.
TEST_F(HistoryInMonitor, ASensorAddedAtRunTimeIsJournalledByItsFlags) {
  // The same record goes to the configuration store and to load_sensor, so both sides hold equal
  // settings for t2.
  const Json::Value record = parse_json(R"({"sensor_class": "SensorFixedValue", "alias": "T002",
      "value": 19.5, "state": "norm", "view": {"name": "Hall"},
      "history": {"state": true, "value": true, "archive": false, "syslog": false},
      "param_rate": {"capture_type": "none"}})");
  Json::Value params(Json::arrayValue);
  params.append(parse_json(R"(["sensors", "t2"])"));
  params.append(record);
  ASSERT_EQ(jsonrpc_call(conf_port, "write_config", params)["result"], true);
  params = Json::Value(Json::arrayValue);
  params.append("t2");
  params.append(record);
  ASSERT_FALSE(jsonrpc_call(hub_port, "load_sensor", params).isMember("error"));
  ASSERT_FALSE(jsonrpc_call(hub_port, "start_sensor", parse_json(R"(["t2"])")).isMember("error"));
  ASSERT_FALSE(jsonrpc_call(hub_port, "confirm_sensors", Json::Value(Json::arrayValue)).isMember("error"));
  // The first call changes only the value, the second also moves the state to almin. That makes at
  // least two rows of type 2 and one of type 1.
  jsonrpc_call(hub_port, "put_value_pair", parse_json(R"(["t2", [23.5, "norm"]])"));
  jsonrpc_call(hub_port, "put_value_pair", parse_json(R"(["t2", [24.5, "almin"]])"));
  Json::Value values = rows_of(2, 2);
  // Fatal, since size() - 1 on an empty list would wrap round to a huge index.
  ASSERT_GE(values.size(), 2u) << values.toStyledString();
  EXPECT_EQ(values[values.size() - 1], parse_json(R"(["Hall", 24.5, 2, "24.5"])"));
  Json::Value states = rows_of(1, 1);
  ASSERT_GE(states.size(), 1u) << monitor->output();
  EXPECT_EQ(states[states.size() - 1], parse_json(R"(["Hall", 24.5, 2, "24.5"])"));
}

}  // namespace
