// The monitor program serves the views and pairs of its configured sensors on its
// sensor-manager port.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "base/testing/jsonrpc_test_client.h"

namespace {

using namespace std::chrono_literals;
using host::testing::jsonrpc_call;
using host::testing::parse_json;

// Every name the program could otherwise share with another run, its root and both ports, is set
// through its environment before it starts.
TEST(SensorHubInMonitor, ServesViewsAndPairsOfTheDefaultConfiguration) {
  std::string root = testsupport::make_temp_dir("sensorhub_monitor");
  sentrel::make_dirs(root + "/home/qx");
  // The two sensors differ in capture: t1 is polled every 0.2 s, while cnt has capture type none,
  // so its configured value "armed" must not turn up as a pair.
  sentrel::write_config_archive(root + "/home/qx/default_config.tar", R"({"sensors": {
      "t1": {"sensor_class": "SensorFixedValue", "alias": "T001", "value": 21.5,
             "state": "norm", "param_rate": {"capture_type": "poll", "capture_period": 0.2}},
      "cnt": {"sensor_class": "SensorFixedValue", "alias": "CNT", "value": "armed",
              "param_rate": {"capture_type": "none"}}}})");
  int port = testsupport::free_tcp_port();
  testsupport::ChildProcess monitor(
      {testsupport::build_path("monitor/monitor")},
      {{"CTL_ROOT", root},
       {"CTL_PORT_CONFSTORE", std::to_string(testsupport::free_tcp_port())},
       {"CTL_PORT_SENSORHUB", std::to_string(port)}});
  ASSERT_TRUE(monitor.wait_for_output("monitor started", 20s)) << monitor.output();

  // JsonCpp returns member names sorted, so "cnt" comes first although the archive lists t1 first.
  Json::Value views = jsonrpc_call(port, "get_all_sensors_views", Json::Value())["result"];
  EXPECT_EQ(views.getMemberNames(), (std::vector<std::string>{"cnt", "t1"}));
  EXPECT_EQ(views["t1"]["alias"], "T001");
  Json::Value pairs;
  // A sensor has a view before its first poll has produced a value, so this asks up to 100 times,
  // 50 ms apart, about 5 s in all.
  for (int i = 0; i < 100; ++i) {
    pairs = jsonrpc_call(port, "get_value_pairs", parse_json(R"([["t1", "cnt"]])"))["result"];
    if (!pairs["t1"][0].isNull()) break;
    std::this_thread::sleep_for(50ms);
  }
  // The loop ended on t1 alone; cnt stays at two nulls.
  EXPECT_EQ(pairs, parse_json(R"({"t1": [21.5, "norm"], "cnt": [null, null]})"));

  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(10s), 0) << monitor.output();
  testsupport::remove_tree(root);
}

}  // namespace
