// The monitor program's notification service end to end: rules written over JSON-RPC,
// an authorization event created through the sensor manager, the actions journaled.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "tests/integration/alertsvc/journal.h"
#include "base/testing/jsonrpc_test_client.h"

namespace {

using namespace std::chrono_literals;
using host::testing::jsonrpc_call;
using host::testing::parse_json;

using alerttest::journal;

// Reads the journal up to 200 times, 50 ms apart, so it waits about ten seconds at most. It
// returns as soon as at least `n` lines are there, so the result can hold more than `n`; after a
// timeout it holds fewer and no failure is raised. Callers must check the size before they index.
std::vector<Json::Value> wait_for_lines(const std::string& root, size_t n) {
  for (int i = 0; i < 200; ++i) {
    auto lines = journal(root);
    if (lines.size() >= n) return lines;
    std::this_thread::sleep_for(50ms);
  }
  // One more read, for lines that arrived during the last sleep.
  return journal(root);
}

// The login rule; `text` is its message template.
Json::Value rules(const std::string& text) {
  // `text` is spliced between two raw strings without escaping, so it must already be valid inside
  // a JSON string: a bare quote or backslash would break the document.
  return parse_json(R"({
    "groups": {
      "ops": {"name": "Ops", "sms": ["+100"]},
      "sec": {"name": "Security", "trap": ["192.0.2.50"], "inform": ["192.0.2.51:10162"],
              "email": ["sec@example.org"], "sms": ["+200"]}},
    "notifications": {
      "boot": {"name": "Boot", "trigger": ["boot"],
               "receivers": [{"class": "group", "args": ["ops", "%sn: %id"]}]},
      "login": {"name": "Failed login", "type": "user_defined",
                "trigger": ["and", ["auth", false], ["boot"]], "condition": null,
                "receivers": [{"class": "group", "args": ["sec", ")" + text + R"(",
                               "1.3.6.1.4.1.32473.1.1"], "condition": null}]}}})");
}

TEST(NotificationServiceInMonitor, RulesWrittenTwiceAndAFailedLoginGiveExactlyTheExpectedActions) {
  std::string root = testsupport::make_temp_dir("alertsvc_monitor");
  sentrel::make_dirs(root + "/home/qx");
  // These values come back in the expected messages: the value of "cnt" for %cs, the id for %id
  // and the address for %ad.
  Json::Value config = parse_json(R"({
    "sensors": {"cnt": {"sensor_class": "SensorFixedValue", "alias": "CNT", "value": "armed",
                        "param_rate": {"capture_type": "poll", "capture_period": 0.1}}},
    "info": {"id": "site-7", "address": "1 Main St"},
    "notifications": {"groups": {"ops": {"sms": ["+100"]}}, "notifications": {
      "boot": {"name": "Boot", "trigger": ["boot"],
               "receivers": [{"class": "group", "args": ["ops", "%sn: %id"]}]}}}})");
  Json::StreamWriterBuilder w;
  // The archive has to be in place before the monitor starts, because the boot rule checked first
  // comes from it.
  sentrel::write_config_archive(root + "/home/qx/default_config.tar", Json::writeString(w, config));
  int conf_port = testsupport::free_tcp_port();
  int hub_port = testsupport::free_tcp_port();
  testsupport::ChildProcess monitor({testsupport::build_path("monitor/monitor")},
                                    {{"CTL_ROOT", root},
                                     {"CTL_PORT_CONFSTORE", std::to_string(conf_port)},
                                     {"CTL_PORT_SENSORHUB", std::to_string(hub_port)}});
  ASSERT_TRUE(monitor.wait_for_output("monitor started", 20s)) << monitor.output();

  // The boot event reached the boot rule of the start-up configuration.
  auto lines = wait_for_lines(root, 1);
  // Stops the test here if the journal is empty, since the next lines index its first entry.
  ASSERT_EQ(lines.size(), 1u) << monitor.output();
  EXPECT_EQ(lines[0]["action"], "EventGSM_SendSMS");
  EXPECT_EQ(lines[0]["number"], "+100");
  EXPECT_EQ(lines[0]["text"], "Controller boot: site-7");

  // Written twice: the second rebuild replaces the first, so the rule acts once.
  for (const char* text : {"first %ss", "%ss from %sv (%cs, %ad)"}) {
    // The parameters are a path and the new value, so each call replaces the whole "notifications"
    // section.
    Json::Value params(Json::arrayValue);
    params.append(parse_json(R"(["notifications"])"));
    params.append(rules(text));
    EXPECT_EQ(jsonrpc_call(conf_port, "write_config", params)["result"], true);
  }
  // The sensor manager's create_event puts the events (sender "WebAuth"): a success, which
  // the rule does not follow, then a failure.
  EXPECT_TRUE(jsonrpc_call(hub_port, "create_event",
                           parse_json(R"(["EventAuth", "WebAuth", true, "192.0.2.1", "admin"])"))
                  .isMember("result"));
  EXPECT_TRUE(jsonrpc_call(hub_port, "create_event",
                           parse_json(R"(["EventAuth", "WebAuth", false, "192.0.2.9", "mallory"])"))
                  .isMember("result"));

  // Five lines are the boot SMS plus one action for each of the four receivers of "sec". If the
  // first rule set were still active too, its login rule would add four more, and a boot rule
  // fired again by the rewrite would add another SMS.
  lines = wait_for_lines(root, 5);
  // The wait above ends at the fifth line, so a surplus action shows only in a later read.
  std::this_thread::sleep_for(300ms);  // nothing more may follow
  lines = journal(root);
  ASSERT_EQ(lines.size(), 5u) << monitor.output();
  std::vector<std::string> kinds;
  for (const auto& l : lines) kinds.push_back(l["action"].asString());
  // The trap and the inform are both journaled as EventSendTrap; the "inform" member tells them
  // apart.
  EXPECT_EQ(kinds, (std::vector<std::string>{"EventGSM_SendSMS", "EventSendTrap", "EventSendTrap",
                                             "EventSendEmail", "EventGSM_SendSMS"}));
  const std::string text = "bad authorization attempt from 192.0.2.9 (armed, 1 Main St)";
  EXPECT_EQ(lines[1]["recipient"], "192.0.2.50");
  EXPECT_EQ(lines[1]["inform"], false);
  EXPECT_EQ(lines[2]["recipient"], "192.0.2.51:10162");
  EXPECT_EQ(lines[2]["inform"], true);
  EXPECT_EQ(lines[3]["address"], "sec@example.org");
  EXPECT_EQ(lines[3]["subject"], "Failed login");
  EXPECT_EQ(lines[3]["text"], text);
  EXPECT_EQ(lines[3]["sender"], "ServiceEmail");
  EXPECT_EQ(lines[4]["number"], "+200");
  EXPECT_EQ(lines[4]["text"], text);

  // The four members of each trap, exactly; the date and time by their form.
  const std::string e = "1.3.6.1.4.1.32473.3.1.3.";
  // The trap and the inform must carry the same values.
  for (int i : {1, 2}) {
    EXPECT_EQ(lines[i]["oid"], "1.3.6.1.4.1.32473.1.1");
    EXPECT_EQ(lines[i]["sender"], "NoneType");
    Json::Value values = lines[i]["values"];
    ASSERT_EQ(values.size(), 10u);
    EXPECT_TRUE(std::regex_match(values[8]["value"].asString(), std::regex(R"(\d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(values[9]["value"].asString(), std::regex(R"(\d\d\.\d\d\.\d{4})")));
    // The clock values differ on every run, so once their form is checked they are overwritten
    // with fixed marks in this copy, and the whole array can be compared at once.
    values[8]["value"] = "TT";
    values[9]["value"] = "TD";
    // Array comparison is sensitive to order, so this also pins the sequence of the entries, which
    // does not follow the numbers at the end of their identifiers.
    EXPECT_EQ(values, parse_json(R"([
        {"oid": ")" + e + R"(2", "type": "s", "value": "Failed login"},
        {"oid": ")" + e + R"(3", "type": "s", "value": "1"},
        {"oid": ")" + e + R"(5", "type": "s", "value": "armed"},
        {"oid": ")" + e + R"(4", "type": "s", "value": "site-7"},
        {"oid": ")" + e + R"(9", "type": "s", "value": "bad authorization attempt"},
        {"oid": ")" + e + R"(8", "type": "s", "value": "192.0.2.9"},
        {"oid": ")" + e + R"(7", "type": "s", "value": "authorization monitor"},
        {"oid": ")" + e + R"(6", "type": "s", "value": "EventAuth"},
        {"oid": ")" + e + R"(11", "type": "s", "value": "TT"},
        {"oid": ")" + e + R"(10", "type": "s", "value": "TD"}])"));
  }

  // Exit status 0 means the monitor handles SIGTERM and ends in order, instead of being killed by
  // it. The tree is removed only after that, as the process works in it.
  monitor.signal(SIGTERM);
  EXPECT_EQ(monitor.wait(10s), 0) << monitor.output();
  testsupport::remove_tree(root);
}

}  // namespace
