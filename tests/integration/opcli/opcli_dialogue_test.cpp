// Golden transcripts of opcli's console dialogues against a running monitor: each case feeds
// golden/<case>.in to `opcli wizard` or `opcli group` and compares standard output byte for
// byte with golden/<case>.out, and the stored ['notifications'] with golden/<case>.json (new
// identifiers shown as NEW-1, NEW-2, ... in the order of their keys). With
// CTL_GOLDEN_UPDATE=1 in the environment the files are written instead (review them!).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "base/testing/jsonrpc_test_client.h"
#include "tests/integration/opcli/opcli_test_support.h"

namespace {

using namespace std::chrono_literals;
using host::testing::jsonrpc_call;
using host::testing::parse_json;
using testsupport::ChildProcess;

using opclitest::kGolden;
using opclitest::read_file;

// Keys that are not in the seeded configuration become NEW-1, NEW-2, ...
Json::Value normalised(const Json::Value& node, const Json::Value& seeded) {
  Json::Value out(Json::objectValue);
  int n = 0;
  for (const std::string& k : node.getMemberNames())
    out[seeded.isMember(k) ? k : "NEW-" + std::to_string(++n)] = node[k];
  return out;
}

struct Case {
  const char* name;
  const char* command;  // "wizard" or "group"
  int status;
};

class OpcliDialogue : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    root = testsupport::make_temp_dir("opcli_dialogue");
    sentrel::make_dirs(root + "/home/qx");
    seeded = parse_json(read_file(kGolden + "config.json"));
    sentrel::write_config_archive(root + "/home/qx/default_config.tar", read_file(kGolden + "config.json"));
    conf_port = testsupport::free_tcp_port();
    env = {{"CTL_ROOT", root},
           {"CTL_PORT_CONFSTORE", std::to_string(conf_port)},
           {"CTL_PORT_SENSORHUB", std::to_string(testsupport::free_tcp_port())},
           {"CTL_LOG_LEVEL", "DEBUG"},
           {"TZ", "UTC"},
           // Tuesday 5 March 2024, 14:02:11 UTC: the test SMS's date.
           {"CTL_OPCLI_NOW", "1709647331"}};
    monitor = std::make_unique<ChildProcess>(
        std::vector<std::string>{testsupport::build_path("monitor/monitor")}, env);
    ASSERT_TRUE(monitor->wait_for_output("monitor started", 20s)) << monitor->output();
  }
  void TearDown() override {
    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->wait(10s), 0);
    testsupport::remove_tree(root);
  }

  std::string root;
  Json::Value seeded;
  int conf_port = 0;
  std::map<std::string, std::string> env;
  std::unique_ptr<ChildProcess> monitor;
};

TEST_P(OpcliDialogue, MatchesItsGoldenTranscript) {
  const Case& c = GetParam();
  ChildProcess opcli({testsupport::build_path("standins/opcli/opcli"), c.command}, env,
                     kGolden + c.name + ".in");
  EXPECT_EQ(opcli.wait(30s), c.status);
  EXPECT_EQ(opcli.output(), read_file(kGolden + c.name + ".out"));
  const Json::Value stored = jsonrpc_call(conf_port, "read_config", parse_json(R"([["notifications"]])"))["result"];
  Json::Value got(Json::objectValue);
  got["groups"] = normalised(stored["groups"], seeded["notifications"]["groups"]);
  got["notifications"] = normalised(stored["notifications"], seeded["notifications"]["notifications"]);
  const std::string expected_path = kGolden + c.name + ".json";
  if (std::getenv("CTL_GOLDEN_UPDATE")) {
    std::ofstream(kGolden + c.name + ".out") << opcli.output();
    if (got != seeded["notifications"]) std::ofstream(expected_path) << got.toStyledString();
    return;
  }
  const Json::Value expected = std::ifstream(expected_path).good()
                                   ? parse_json(read_file(expected_path))
                                   : seeded["notifications"];  // no file: nothing changed
  EXPECT_EQ(got, expected) << got.toStyledString();
  if (std::string(c.name) == "group_sms_test") {
    // The monitor's action journal, where the host keeps one; else its debug log.
    const std::string journal = read_file(root + "/tmp/actions.jsonl");
    if (!journal.empty())
      EXPECT_NE(journal.find("Tarnix test sms Tue Mar  5 14:02:11  2024"), std::string::npos) << journal;
    else
      EXPECT_TRUE(monitor->wait_for_output("EventGSM_SendSMS", 5s)) << monitor->output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Golden, OpcliDialogue,
    ::testing::Values(Case{"new_boot", "wizard", 0}, Case{"edit_no_condition", "wizard", 0},
                      Case{"value_chain", "wizard", 0}, Case{"dying_gasp", "wizard", 0},
                      Case{"relays", "wizard", 0}, Case{"everyone_oid", "wizard", 0},
                      Case{"snmp_only_group", "wizard", 0}, Case{"oid_back", "wizard", 0},
                      Case{"back_tables", "wizard", 0}, Case{"first_menu_errors", "wizard", 1},
                      Case{"abort", "wizard", 1}, Case{"group_sms_test", "group", 0},
                      Case{"group_remove", "group", 0}, Case{"group_dash_name", "group", 0}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
