// SNMP sensors in the running monitor: a device of the configuration polls a real snmpd,
// update_snmp_sensor on the sensor manager's JSON-RPC reads a sensor at once through the
// SNMP device manager, and a view with "set_value" writes the device and reads it back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "base/testing/jsonrpc_test_client.h"
#include "tests/integration/devices/snmpd_fixture.h"

namespace {

using namespace std::chrono_literals;
using host::testing::jsonrpc_call;
using host::testing::parse_json;
using testsupport::ChildProcess;

const std::string kBase = snmptest::kBase;
std::string oid(int n) { return "." + kBase + "." + std::to_string(n) + ".0"; }

// The device polls once at start and then once an hour: any later change the sensors show
// came through update_snmp_sensor or the read-back of a SET.
std::string config(const std::string& host) {
  return R"({"1w": {"enabled": false}, "server": {"enabled": false},
    "archive": {"enabled": false, "period": 10},
    "devices": {"snmp_manager": {"devices": {"ups1": {"host": ")" + host + R"(",
      "polling_period": 3600, "timeout": 2, "retries": 1, "varlist": 2},
      "ups2": {"host": ")" + host + R"(", "polling_period": 0.3, "timeout": 2}}}},
    "sensors": {
      "load": {"sensor_class": "SensorSNMP", "alias": "UPSLOAD", "deviceID": "ups1",
               "view": {"name": "UPS load"},
               "ifaceSpec": {"snmp_var": {"tag": ")" + kBase + R"(.1", "iid": "0", "type": "INTEGER"}}},
      "limit": {"sensor_class": "SensorSNMP", "alias": "UPSLIMIT", "deviceID": "ups1",
                "view": {"name": "UPS limit"},
                "ifaceSpec": {"snmp_var": {"tag": ")" + kBase + R"(.2", "iid": "0", "type": "INTEGER"}}}}})";
}

class SnmpInMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::make_temp_dir("snmp_monitor");
    sentrel::make_dirs(root + "/home/qx");
    sentrel::write_config_archive(root + "/home/qx/default_config.tar", config(agent.host()));
    hub_port = testsupport::free_tcp_port();
    monitor = std::make_unique<ChildProcess>(
        std::vector<std::string>{testsupport::build_path("monitor/monitor")},
        std::map<std::string, std::string>{
            {"CTL_ROOT", root},
            {"CTL_PORT_CONFSTORE", std::to_string(conf_port = testsupport::free_tcp_port())},
            {"CTL_PORT_SENSORHUB", std::to_string(hub_port)}});
    ASSERT_TRUE(monitor->wait_for_output("monitor started", 20s)) << monitor->output();
  }
  void TearDown() override {
    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->wait(10s), 0) << monitor->output();
    testsupport::remove_tree(root);
  }

  // The value of the sensor's pair (the state depends on the class's default thresholds).
  Json::Value value(const std::string& id) {
    Json::Value params(Json::arrayValue);
    params.append(id);
    return jsonrpc_call(hub_port, "get_value_pair", params)["result"][0];
  }
  // Waits up to `limit` for the sensor's value to be `want`; returns the last value.
  Json::Value wait_value(const std::string& id, const Json::Value& want,
                         std::chrono::seconds limit = 10s) {
    Json::Value got;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      got = value(id);
      if (got == want) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return got;
  }

  snmptest::Snmpd agent{{"-rw " + oid(1) + " integer 10", "-rw " + oid(2) + " integer 80"}};
  std::string root;
  int hub_port = 0;
  int conf_port = 0;
  std::unique_ptr<ChildProcess> monitor;
};

// Values reach SNMP sensors as the texts the bindings render.
TEST_F(SnmpInMonitor, UpdateSnmpSensorReadsAtOnceAndASetReadsBack) {
  ASSERT_EQ(wait_value("load", "10"), "10") << monitor->output();
  ASSERT_EQ(wait_value("limit", "80"), "80");

  // The next cycle is an hour away: only the immediate update can bring the new value, and
  // it has done so by the time the call returns.
  agent.set(oid(1), 'i', "42");
  agent.set(oid(2), 'i', "81");
  Json::Value reply = jsonrpc_call(hub_port, "update_snmp_sensor", parse_json(R"(["load"])"));
  EXPECT_FALSE(reply.isMember("error")) << reply.toStyledString();
  EXPECT_EQ(value("load"), "42");
  EXPECT_EQ(value("limit"), "80");  // only the sensor named is read

  // A write returns at once; the agent holds it and the read-back reaches the sensor.
  // A view that is the write alone answers true and leaves no error or refusal in the log;
  // a range table beside the write is judged as any view's, the write done all the same.
  const Json::Value table = parse_json(R"([
      {"ValueMin": "-inf", "ValueMax": "+inf", "state": "norm", "caption": "", "flag": 0}])");
  struct Case {
    const char* what;
    Json::Value view;
    Json::Value answer;
    const char* written;
  } cases[] = {
      {"the write alone", parse_json(R"({"set_value": 65})"), true, "65"},
      {"with a range table", parse_json(R"({"set_value": 66})"), true, "66"},
      {"with an empty range table", parse_json(R"({"set_value": 67, "states": []})"), false, "67"},
  };
  cases[1].view["states"] = table;
  for (const Case& c : cases) {
    const std::size_t log_before = monitor->output().size();
    Json::Value params(Json::arrayValue);
    params.append("limit");
    params.append(c.view);
    reply = jsonrpc_call(hub_port, "apply_view_dict", params);
    EXPECT_EQ(reply["result"], c.answer) << c.what << ": " << reply.toStyledString();
    EXPECT_EQ(wait_value("limit", c.written), c.written) << c.what;
    EXPECT_EQ(agent.get(oid(2)), c.written) << c.what;
    const std::string log = monitor->output().substr(log_before);
    if (c.answer == true) {
      EXPECT_EQ(log.find(" ERROR "), std::string::npos) << c.what << ":\n" << log;
      EXPECT_EQ(log.find("apply_view_dict"), std::string::npos) << c.what << ":\n" << log;
    }
  }
}

// A sensor loaded while the monitor runs, the way the host adds one (its record written
// and confirmed, loaded, started, the sensors confirmed), is polled by its device.
TEST_F(SnmpInMonitor, ASensorLoadedAtRunTimeIsPolled) {
  const Json::Value record = parse_json(R"({"sensor_class": "SensorSNMP", "alias": "UPSTEMP",
      "deviceID": "ups2", "view": {"name": "UPS temperature"},
      "ifaceSpec": {"snmp_var": {"tag": ")" + kBase + R"(.1", "iid": "0", "type": "INTEGER"}}})");
  Json::Value params(Json::arrayValue);
  params.append(parse_json(R"(["sensors", "late"])"));
  params.append(record);
  Json::Value reply = jsonrpc_call(conf_port, "write_config", params);
  ASSERT_EQ(reply["result"], true) << reply.toStyledString();
  params = Json::Value(Json::arrayValue);
  params.append("late");
  params.append(record);
  reply = jsonrpc_call(hub_port, "load_sensor", params);
  ASSERT_FALSE(reply.isMember("error")) << reply.toStyledString();
  reply = jsonrpc_call(hub_port, "start_sensor", parse_json(R"(["late"])"));
  ASSERT_FALSE(reply.isMember("error")) << reply.toStyledString();
  reply = jsonrpc_call(hub_port, "confirm_sensors", Json::Value(Json::arrayValue));
  ASSERT_FALSE(reply.isMember("error")) << reply.toStyledString();
  EXPECT_EQ(wait_value("late", "10"), "10") << monitor->output();
  agent.set(oid(1), 'i', "12");
  EXPECT_EQ(wait_value("late", "12"), "12");  // the next cycles too
}

}  // namespace
