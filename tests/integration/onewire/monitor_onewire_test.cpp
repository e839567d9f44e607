// The monitor program finds the devices of an owserver, creates their sensors with their
// aliases and serves their values; it stops cleanly while the bus is read.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "base/testing/jsonrpc_test_client.h"
#include "tests/integration/onewire/owserver_fixture.h"

namespace {

using namespace std::chrono_literals;
using host::testing::jsonrpc_call;

TEST(OneWireInMonitor, FindsDevicesAndServesTheirValues) {
  // The fixture's constructor returns only after owdir has listed a device, so the bus already
  // answers when the monitor starts.
  owtest::OwServer server("28,3A");
  std::string root = testsupport::make_temp_dir("onewire_monitor");
  sentrel::make_dirs(root + "/home/qx");
  sentrel::write_config_archive(root + "/home/qx/default_config.tar",
                                R"({"sensors": {}, "1w": {"enabled": true}})");
  int port = testsupport::free_tcp_port();
  testsupport::ChildProcess monitor(
      {testsupport::build_path("monitor/monitor")},
      {{"CTL_ROOT", root},
       {"CTL_OWSERVER", server.address()},
       {"CTL_PORT_CONFSTORE", std::to_string(testsupport::free_tcp_port())},
       {"CTL_PORT_SENSORHUB", std::to_string(port)}});
  ASSERT_TRUE(monitor.wait_for_output("monitor started", 20s)) << monitor.output();

  // Both devices get sensors with the 1-Wire alias form, and their values flow.
  Json::Value pairs;
  std::map<std::string, std::string> alias_of;
  // At most 200 rounds with 100 ms pauses, about 20 s plus the time of the calls, since sensors
  // and their first values appear some time after "monitor started".
  for (int i = 0; i < 200; ++i) {
    Json::Value views = jsonrpc_call(port, "get_all_sensors_views", Json::Value())["result"];
    Json::Value ids(Json::arrayValue);
    // Rebuilt each round, so the size counts the sensors of this round alone.
    alias_of.clear();
    for (const auto& id : views.getMemberNames()) {
      ids.append(id);
      alias_of[views[id]["alias"].asString()] = id;
    }
    // The id list is itself the one positional argument, hence an array within an array.
    Json::Value params(Json::arrayValue);
    params.append(ids);
    pairs = jsonrpc_call(port, "get_value_pairs", params)["result"];
    // The size is tested first because operator[] on the map adds a missing alias with an empty
    // id, which would falsify the count. In a pair, index 0 is the value and index 1 the state.
    if (alias_of.size() == 2 && pairs[alias_of["OW28.001"]][1] == "almaj" &&
        pairs[alias_of["OW3A.002"]][1] == "on")
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(alias_of.size(), 2u) << monitor.output();
  EXPECT_DOUBLE_EQ(pairs[alias_of["OW28.001"]][0].asDouble(), 4.0) << pairs.toStyledString();
  EXPECT_EQ(pairs[alias_of["OW3A.002"]][1], "on") << pairs.toStyledString();

  // The owserver is still up here: it is declared before the monitor and so destroyed after it.
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(15s), 0) << monitor.output();
  testsupport::remove_tree(root);
}

}  // namespace
