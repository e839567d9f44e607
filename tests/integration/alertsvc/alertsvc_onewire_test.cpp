// Notification rules on real 1-Wire sensors: a rule written before the bus monitor found
// its thermometer comes alive once the sensor exists, and its relay receiver switches the
// relay through the host's relay taker (owwrite).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "tests/integration/alertsvc/journal.h"
#include "base/testing/jsonrpc_test_client.h"
#include "tests/integration/onewire/owserver_fixture.h"

namespace {

using namespace std::chrono_literals;
using host::testing::parse_json;

using alerttest::journal;

TEST(NotificationsOnOneWire, ARuleOnADeviceFoundLaterFiresAndSwitchesTheRelay) {
  owtest::OwServer server("28,3A");
  std::string root = testsupport::make_temp_dir("alertsvc_onewire");
  sentrel::make_dirs(root + "/home/qx");
  // The tester's thermometer reads 4.0; the relay, OW3A.002 once found, senses "on". The
  // rule holds once both exist and have been read, whichever comes last.
  sentrel::write_config_archive(root + "/home/qx/default_config.tar", R"({
    "sensors": {"cnt": {"sensor_class": "SensorFixedValue", "alias": "CNT", "value": "armed",
                        "param_rate": {"capture_type": "none"}}},
    "1w": {"enabled": true},
    "notifications": {"groups": {"ops": {"sms": ["+100"]}}, "notifications": {
      "warm": {"name": "Warm", "trigger": ["and", ["sensor_value", "OW28.001", 0, ">"],
                                         ["sensor_state", "OW3A.002", "on"]],
               "receivers": [{"class": "relay", "args": ["OW3A.002", "0"]},
                             {"class": "group", "args": ["ops", "%sa %ss"]}]}}}})");
  testsupport::ChildProcess monitor(
      {testsupport::build_path("monitor/monitor")},
      {{"CTL_ROOT", root},
       {"CTL_OWSERVER", server.address()},
       {"CTL_PORT_CONFSTORE", std::to_string(testsupport::free_tcp_port())},
       {"CTL_PORT_SENSORHUB", std::to_string(testsupport::free_tcp_port())}});
  ASSERT_TRUE(monitor.wait_for_output("monitor started", 20s)) << monitor.output();

  std::vector<Json::Value> lines;
  for (int i = 0; i < 300 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    lines = journal(root);
  }
  ASSERT_EQ(lines.size(), 2u) << monitor.output();
  EXPECT_EQ(lines[0]["action"], "EventRelay");
  EXPECT_EQ(lines[0]["sender"], "SensorW1relay");
  EXPECT_EQ(lines[0]["relay"], "OW3A.002");
  EXPECT_EQ(lines[0]["state"], 0);
  EXPECT_EQ(lines[1]["action"], "EventGSM_SendSMS");
  const std::string text = lines[1]["text"].asString();
  EXPECT_TRUE(text == "OW3A.002 on" || text == "OW28.001 almaj") << text;
  EXPECT_TRUE(monitor.wait_for_output("relay OW3A.002 switched off", 10s)) << monitor.output();

  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(15s), 0) << monitor.output();
  testsupport::remove_tree(root);
}

}  // namespace
