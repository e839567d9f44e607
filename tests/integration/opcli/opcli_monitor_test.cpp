// The operator tools against a running monitor: opcli's commands change and show the
// stored notifications, groups and buzzer time-out; the test mail reaches a local SMTP
// sink; an SMS action reaches the monitor's action queue.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "host/opcli/email.h"
#include "host/opcli/host_services.h"
#include "base/testing/jsonrpc_test_client.h"
#include "scripts/stuff/notification_record_parser.h"
#include "scripts/stuff/notifications.h"
#include "common/syspaths.h"

namespace {

using namespace std::chrono_literals;
using host::testing::jsonrpc_call;
using host::testing::parse_json;
using testsupport::ChildProcess;

// The entries differ in type on purpose: n1 and n3 share the name "Hot" but only n1 is
// user_defined, n4 has no type, and g2 is a web group. The system section has no
// buzzer_alarm_time, so the buzzer test starts from an unset key.
const char* kConfig = R"({
  "system": {"timezone": "UTC"},
  "smtp": {"enabled": true, "server": "127.0.0.1", "port": 25, "from": "controller@test"},
  "notifications": {
    "groups": {
      "g1": {"name": "Duty", "sms": ["+4911111"], "email": ["a@x"], "trap": [], "inform": [],
             "type": "user_defined"},
      "g2": {"name": "Web", "sms": ["+4922222"], "type": "web"}
    },
    "notifications": {
      "n1": {"name": "Hot", "type": "user_defined", "trigger": ["sensor_value", "T1", "25", ">"],
             "receivers": [{"class": "group", "args": ["g1", "Too hot"], "condition": null}]},
      "n2": {"name": "Boot", "type": "user_defined", "trigger": ["boot"], "receivers": []},
      "n3": {"name": "Hot", "type": "web", "trigger": ["boot"], "receivers": []},
      "n4": {"name": "Untyped", "trigger": ["boot"], "receivers": []}
    }
  }})";

struct CliRun {
  int status;
  std::string out;
};

// Every test gets its own root folder, ports and monitor. The stored configuration is reached in
// three ways: by opcli as a child process, by direct JSON-RPC calls, and by the alerttool and
// opcli classes called inside the test process.
class OpcliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::make_temp_dir("opcli");
    sentrel::make_dirs(root + "/home/qx");
    sentrel::write_config_archive(root + "/home/qx/default_config.tar", kConfig);
    conf_port = testsupport::free_tcp_port();
    hub_port = testsupport::free_tcp_port();
    env = {{"CTL_ROOT", root},
           {"CTL_PORT_CONFSTORE", std::to_string(conf_port)},
           {"CTL_PORT_SENSORHUB", std::to_string(hub_port)},
           {"CTL_LOG_LEVEL", "DEBUG"}};
    monitor = std::make_unique<ChildProcess>(
        std::vector<std::string>{testsupport::build_path("monitor/monitor")}, env);
    ASSERT_TRUE(monitor->wait_for_output("monitor started", 20s)) << monitor->output();
    // `env` reaches child processes only; code that runs in the test process itself gets the ports
    // here.
    syspaths::set_port("CONFSTORE", conf_port);
    syspaths::set_port("SENSORHUB", hub_port);
  }
  void TearDown() override {
    // These settings outlive the fixture object, so they are set to 0 lest a later test inherit
    // the ports of a stopped monitor.
    syspaths::set_port("CONFSTORE", 0);
    syspaths::set_port("SENSORHUB", 0);
    // gtest runs TearDown even when SetUp failed, so the pointer is still null if a step before
    // the launch threw.
    if (monitor) {
      monitor->signal(SIGTERM);
      EXPECT_EQ(monitor->wait(10s), 0) << monitor->output();
    }
    testsupport::remove_tree(root);
  }

  // Runs one command to its end, for at most 30 s, and takes the output after that, so that it is
  // complete. The arguments exclude the program path, which is put in front here.
  CliRun opcli(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::build_path("standins/opcli/opcli"));
    ChildProcess p(args, env);
    int status = p.wait(30s);
    return {status, p.output()};
  }

  // `path` is the JSON text of a key list. It is wrapped once more because the list is the call's
  // single argument: ["system"] is sent as [["system"]].
  Json::Value stored(const char* path) {
    return jsonrpc_call(conf_port, "read_config", parse_json(std::string("[") + path + "]"))["result"];
  }

  std::string root;
  int conf_port = 0, hub_port = 0;
  std::map<std::string, std::string> env;
  std::unique_ptr<ChildProcess> monitor;
};

TEST_F(OpcliTest, ListsGroupsAndDeletesUserDefinedEntriesOnly) {
  CliRun list = opcli({"list"});
  EXPECT_EQ(list.status, 0) << list.out;
  // n3 and n4 are not listed, so "Boot" gets number 2. Its empty receiver list still prints a line
  // of two tabs.
  EXPECT_EQ(list.out,
            "1. Hot\n\tcondition:\n\t\t[ -> T1 value > 25 ]\n\treceivers:\n\t\tDuty: a@x, +4911111, "
            "text: 'Too hot'\n2. Boot\n\tcondition:\n\t\t[ -> controller boot ]\n\treceivers:\n\t\t\n");
  CliRun groups = opcli({"groups"});
  EXPECT_EQ(groups.status, 0);
  EXPECT_EQ(groups.out, "1. Duty: a@x, +4911111\n");

  // The whole section is compared before and after, so a change to any other entry would show too.
  const Json::Value before = stored(R"(["notifications","notifications"])");
  EXPECT_EQ(opcli({"delete", "Hot"}).status, 0);
  Json::Value after = stored(R"(["notifications","notifications"])");
  Json::Value expected = before;
  expected.removeMember("n1");  // the web "Hot" and the untyped entry stay
  EXPECT_EQ(after, expected);

  // The exit status is 0 although nothing is deleted, so only the stored groups below tell the two
  // calls apart.
  EXPECT_EQ(opcli({"delete-group", "Web"}).status, 0);  // another type: untouched
  EXPECT_EQ(opcli({"delete-group", "Duty"}).status, 0);
  EXPECT_EQ(stored(R"(["notifications","groups"])").getMemberNames(),
            (std::vector<std::string>{"g2"}));
  // The remaining receiver now names a missing group.
  EXPECT_EQ(opcli({"groups"}).out, "");
}

// Whoever writes the configuration chooses these texts; on the operator's terminal a line
// break would forge a listing line and an escape sequence would drive the terminal.
TEST_F(OpcliTest, ConfigurationTextsAreShownWithTheirControlCharactersEscaped) {
  Json::Value group = parse_json(R"({"sms": ["+49\u001b[2J"], "type": "user_defined"})");
  group["name"] = "Evil\r\nBcc: x@y";
  // U+009B is a control character beyond ASCII and takes two bytes in UTF-8. It is expected as the
  // single \x9b, so the escape shows the character and not its bytes.
  Json::Value note = parse_json(R"({"type": "user_defined", "receivers": [
      {"class": "relay", "args": ["R1\u0007", "1\t"], "condition": null},
      {"class": "event", "args": ["E\u009b1m"], "condition": null}]})");
  note["name"] = "Hot\n2. Fake";
  note["trigger"] = parse_json(R"(["sensor_state", "T1\u001b]0;x", "norm", "==\u0001"])");
  // The texts go straight to the configuration service, past opcli, and replace g1 and n1 as a
  // whole.
  for (const auto& w : {std::make_pair(R"(["notifications","groups","g1"])", group),
                        std::make_pair(R"(["notifications","notifications","n1"])", note)}) {
    Json::Value params(Json::arrayValue);
    params.append(parse_json(w.first));
    params.append(w.second);
    ASSERT_TRUE(jsonrpc_call(conf_port, "write_config", params)["result"].asBool());
  }
  EXPECT_EQ(opcli({"groups"}).out, "1. Evil\\r\\nBcc: x@y: +49\\x1b[2J\n");
  // Line feed, carriage return and tab become \n, \r and \t, other control characters \x and two
  // hex digits. The forged "2. Fake" stays on the first line, and the real second entry keeps its
  // number.
  EXPECT_EQ(opcli({"list"}).out,
            "1. Hot\\n2. Fake\n\tcondition:\n\t\t[ -> T1\\x1b]0;x state ==\\x01 NORM ]\n"
            "\treceivers:\n\t\tR1\\x07 sequence: [1\\t]\n\t\tevent: E\\x9b1m\n"
            "2. Boot\n\tcondition:\n\t\t[ -> controller boot ]\n\treceivers:\n\t\t\n");
}

TEST_F(OpcliTest, BuzzerReadsWritesAndRefuses) {
  CliRun read = opcli({"buzzer"});
  EXPECT_EQ(read.status, 0);
  // The value shown while the key is not stored.
  EXPECT_EQ(read.out, "120\n");
  struct Case {
    const char* value;
    int status;
    const char* shown;
  };
  // The cases build on each other, as a refused value leaves the previous one in place. 2.7 is cut
  // to 2 and -0.5 to 0, so -0.5 is accepted; -1 and abc are refused and the 0 stays; a quoted "30"
  // is taken as a number.
  for (const Case& c : std::vector<Case>{{"15", 0, "15\n"}, {"2.7", 0, "2\n"}, {"-0.5", 0, "0\n"},
                                         {"-1", 1, "0\n"}, {"abc", 1, "0\n"}, {"\"30\"", 0, "30\n"}}) {
    EXPECT_EQ(opcli({"buzzer", c.value}).status, c.status) << c.value;
    // A second process reads the value back, so it has to come from the store.
    EXPECT_EQ(opcli({"buzzer"}).out, c.shown) << c.value;
  }
  // The quoted 30 is stored as a number, and the timezone beside it is kept.
  EXPECT_EQ(stored(R"(["system"])"), parse_json(R"({"timezone": "UTC", "buzzer_alarm_time": 30})"))
      << "only the one key changes";
}

TEST_F(OpcliTest, RefusedStoredEntryAndUnreachableServiceExitWithTwo) {
  // Written directly to the service, which accepts the entry; it is the listing that has to refuse
  // its trigger.
  ASSERT_TRUE(jsonrpc_call(conf_port, "write_config",
                           parse_json(R"([["notifications","notifications","n5"],)"
                                      R"({"name":"Bad","type":"user_defined","trigger":["not",["boot"]],"receivers":[]}])"))
                  ["result"]
                      .asBool());
  CliRun list = opcli({"list"});
  EXPECT_EQ(list.status, 2);
  EXPECT_NE(list.out.find("unknown condition alias"), std::string::npos) << list.out;

  std::map<std::string, std::string> dead = env;
  // A port that was just found free has no listener, so the call fails while the monitor keeps
  // running on its own port.
  dead["CTL_PORT_CONFSTORE"] = std::to_string(testsupport::free_tcp_port());
  ChildProcess p({testsupport::build_path("standins/opcli/opcli"), "groups"}, dead);
  EXPECT_EQ(p.wait(30s), 2);
  // An unknown command gives 2 as well, whereas a refused buzzer value gives 1.
  EXPECT_EQ(opcli({"frobnicate"}).status, 2);
}

TEST_F(OpcliTest, WhatTheStoresWriteTheParserReadsBack) {
  alerttool::Groups groups;
  // The group has its id from here on; the receiver below refers to the group by that id, not by
  // its name.
  alerttool::Group g = groups.new_group("Night");
  g.phone.insert("+4912345");
  g.snmp_trap.insert("10.0.0.9");
  groups.save(g);
  alerttool::Notifications store;
  auto n = store.new_notification();
  n->name = "Night alarm";
  n->trigger = std::make_shared<alerttool::ControllerValueConditionData>("2");
  n->state_condition = std::make_shared<alerttool::SensorStateConditionData>("T1", "almaj", "!=");
  n->receivers.push_back(
      std::make_shared<alerttool::GroupNotificationDataReceiver>(g.id, "Alarm", "1.3.6.1.4.1.32473.5"));
  n->receivers.push_back(std::make_shared<alerttool::RelayNotificationDataReceiver>("BUZ", "1:500,0"));
  store.save(*n);

  // Joins to ["notifications","notifications","<id>"]. The temporary string lives until the call
  // returns, so the pointer passed stays valid.
  const Json::Value entry = stored((R"(["notifications","notifications",")" + n->id + "\"]").c_str());
  // The stored entry must equal the object's own form, and the parsed object must serialize to the
  // same entry again. A field lost by the writer or by the parser breaks one of the two
  // comparisons.
  EXPECT_EQ(entry, n->serialize());
  auto back = alerttool::NotificationConfParser(n->id, entry).parse();
  EXPECT_EQ(back->serialize(), entry);
  EXPECT_TRUE(store.is_name_exist("Night alarm"));
  EXPECT_EQ(groups.get_group(g.id)->str(), "Night: +4912345, SNMP trap: 10.0.0.9");
}

TEST_F(OpcliTest, SmsActionReachesTheActionQueue) {
  opcli::create_action("EventGSM_SendSMS", parse_json(R"(["+4911111", "test message"])"));
  // The monitor's output is the evidence here; the fixture runs it at the DEBUG log level.
  EXPECT_TRUE(monitor->wait_for_output("EventGSM_SendSMS", 10s)) << monitor->output();
}

// Names of the files a Maildir received.
std::vector<std::string> mails(const std::string& maildir) {
  // A folder that does not exist yet gives an empty list. Maildir moves a message into "new" once
  // it is fully written, so each name stands for a whole mail.
  std::vector<std::string> names;
  if (DIR* d = opendir((maildir + "/new").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

TEST_F(OpcliTest, TestMailReachesTheSmtpSink) {
  const int smtp_port = testsupport::free_tcp_port();
  const std::string maildir = root + "/mail";
  ChildProcess sink({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l",
                     "127.0.0.1:" + std::to_string(smtp_port), "-c", "aiosmtpd.handlers.Mailbox",
                     maildir});
  // Replaces port 25 of the seeded configuration while the monitor runs; the mail code has to pick
  // up the new port from the store.
  ASSERT_TRUE(jsonrpc_call(conf_port, "write_config",
                           parse_json("[[\"smtp\",\"port\"]," + std::to_string(smtp_port) + "]"))
                  ["result"].asBool());
  opcli::SMTPConfig settings;
  EXPECT_TRUE(settings.read_config()["enabled"].asBool());
  // The sink takes a moment to listen.
  bool sent = false;
  // Up to 50 tries, 100 ms apart. Only EmailError leads to another try, and the loop ends with the
  // first success, so exactly one mail is expected.
  for (int i = 0; i < 50 && !sent; ++i) {
    try {
      opcli::Email::send_test_mail("operator@example.org");
      sent = true;
    } catch (const opcli::EmailError&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(sent) << sink.output();
  std::vector<std::string> got = mails(maildir);
  ASSERT_EQ(got.size(), 1u);
  std::ifstream f(maildir + "/new/" + got[0]);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("To: <operator@example.org>"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Subject: Test message"), std::string::npos);

  // A space, a line break that would add a header, an empty text and a missing @ are each refused.
  for (const char* bad : {"a b@x", "a@x\r\nBcc: c@x", "", "nobody"})
    EXPECT_THROW(opcli::Email::send_test_mail(bad), opcli::EmailError) << bad;
  // Still one mail: the refused addresses led to no delivery.
  EXPECT_EQ(mails(maildir).size(), 1u);
}

}  // namespace
