#include "services/snmp/agentx_starter.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "sentrel/testing/confstore_test_util.h"
#include "sentrel/events.h"
#include "sentrel/testing/sensorhub_testing.h"
#include "services/snmp/testing/snmp_test_support.h"
#include "tests/support/wait_until.h"

namespace services {
namespace {

using testing::slurp;

Json::Value changes(std::initializer_list<std::vector<const char*>> paths) {
  Json::Value list(Json::arrayValue);
  for (const auto& p : paths) {
    Json::Value rec(Json::objectValue);
    rec["status"] = "M";
    rec["path"] = Json::Value(Json::arrayValue);
    for (const char* k : p) rec["path"].append(k);
    list.append(rec);
  }
  return list;
}

// The host around one starter: the event queue with its consumer, and a recorder child
// (a script that copies what it reads to "<socket>.in" and notes each start in "starts").
class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sentrel::testutil::make_parent(root.path("/bin/x"));
    sentrel::testutil::make_parent(socket);
    testing::write_script(root.path("/bin/recorder"),
                          "echo \"$$ $1\" >> \"$(dirname \"$0\")/starts\"\nexec cat >> \"$1.in\"\n");
    testing::write_script(root.path("/bin/slow"),
                          "echo \"$$\" >> \"$(dirname \"$0\")/starts\"\n"
                          "while [ ! -e \"$1.go\" ]; do sleep 0.01; done\nexec cat >> \"$1.in\"\n");
    testing::write_script(root.path("/bin/deaf"),
                          "echo \"$$\" >> \"$(dirname \"$0\")/starts\"\nexec sleep 60\n");
    sm.queue_event = &events;
  }
  void TearDown() override {
    if (starter) {
      starter->stop();
      starter->join();
    }
  }
  SNMPAgentXStarter& start(const std::string& program = "recorder", double pause = 0.2) {
    SNMPAgentXStarter::Settings s;
    s.program = root.path("/bin/" + program);
    s.pause = pause;
    starter = std::make_unique<SNMPAgentXStarter>(sm, socket, s);
    starter->start();
    EXPECT_TRUE(testsupport::wait_until([&] { return starter->child_pid() > 0 && started() >= 1; }));
    return *starter;
  }
  size_t started() const {
    std::istringstream in(slurp(root.path("/bin/starts")));
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  std::string lines() const { return slurp(socket + ".in"); }
  // Puts an event and waits until the consumer has handled it.
  void put(sentrel::MessagePtr m) { events.put_waitable(std::move(m)); }
  void value_change(const std::shared_ptr<sentrel::testing::TestSensor>& s) {
    put(std::make_shared<sentrel::EventValueChange>(s, 1, 2, "norm"));
  }
  void state_change(const std::shared_ptr<sentrel::testing::TestSensor>& s) {
    put(std::make_shared<sentrel::EventStateChange>(s, "norm", "almin", 2));
  }
  void config_change(Json::Value diff) {
    put(std::make_shared<sentrel::EventConfigChangeDone>(sentrel::Sender(store), std::move(diff)));
  }
  std::shared_ptr<sentrel::testing::TestSensor> sensor(const std::string& alias) {
    return std::make_shared<sentrel::testing::TestSensor>("SensorAnalog", "id-" + alias, alias,
                                                          Json::Value(), nullptr);
  }

  // The configuration manager's events name it by class.
  struct Store : sentrel::Named {
    std::string class_name() const override { return "ConfigStore"; }
  };
  std::shared_ptr<Store> store = std::make_shared<Store>();
  sentrel::testutil::TempRoot root;
  std::string socket = root.path("/tmp/snmpd-agentx.sock");
  testing::SnmpLog log;
  sentrel::MessageQueue events{"events"};
  host::ServiceManager sm;
  testing::Consumer consumer{events};
  std::unique_ptr<SNMPAgentXStarter> starter;
};

TEST_F(StarterTest, OneLinePerValueOrStateChange) {
  start();
  auto t1 = sensor("T1");
  value_change(t1);
  // Value and state changing together are two events: two lines.
  value_change(t1);
  state_change(t1);
  value_change(sensor("CNT"));
  value_change(sensor(""));
  value_change(sensor("Kessel \xC3\xBC"));
  const std::string want = "sensor T1\nsensor T1\nsensor T1\nsensor CNT\nsensor \nsensor Kessel \xC3\xBC\n";
  EXPECT_TRUE(testsupport::wait_until([&] { return lines() == want; })) << lines();
}

TEST_F(StarterTest, FullRefreshOnceForSensorsOrInfoNothingForOtherPaths) {
  start();
  struct Case {
    Json::Value diff;
    bool all;
  };
  const std::vector<Case> cases = {
      {changes({{"snmp", "readcom"}}), false},
      {changes({{"server"}}), false},
      {changes({{"notifications", "n1"}}), false},
      {changes({{}}), false},                        // an empty key path is skipped
      {changes({{"sensorsx"}}), false},              // whole keys, not prefixes
      {changes({{"sensors", "id1", "alias"}}), true},
      {changes({{}, {"info", "owner"}}), true},
      {changes({{"sensors", "a"}, {"info"}, {"sensors", "b"}}), true},  // still once
  };
  std::string want;
  for (const auto& c : cases) {
    config_change(c.diff);
    if (c.all) want += "all\n";
  }
  // Marks the end of what the changes wrote.
  value_change(sensor("end"));
  want += "sensor end\n";
  EXPECT_TRUE(testsupport::wait_until([&] { return lines() == want; })) << lines();
}

TEST_F(StarterTest, ChildKilledFromOutsideIsStartedAgainAfterThePause) {
  start();
  const pid_t first = starter->child_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return started() == 2 && starter->child_pid() > 0; }));
  EXPECT_NE(starter->child_pid(), first);
  EXPECT_EQ(log.count("agentx process terminated with code -9"), 1u);
  // Same command line: the socket path again.
  EXPECT_NE(slurp(root.path("/bin/starts")).find(" " + socket + "\n"), std::string::npos);
  value_change(sensor("T1"));
  EXPECT_TRUE(testsupport::wait_until([&] { return lines() == "sensor T1\n"; })) << lines();
}

TEST_F(StarterTest, NothingIsWrittenAfterStopAndTheChildIsGone) {
  start();
  const pid_t child = starter->child_pid();
  starter->stop();
  value_change(sensor("late"));
  config_change(changes({{"sensors"}}));
  starter->join();
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_EQ(lines(), "");
  // The handlers went with the thread.
  for (const auto& pattern : events.subscribers()) EXPECT_TRUE(pattern.second.empty()) << pattern.first;
  starter.reset();
}

TEST_F(StarterTest, ProgramThatCannotStartIsReportedAndTriedAgain) {
  SNMPAgentXStarter::Settings s;
  s.program = root.path("/bin/missing");
  s.pause = 0.05;
  starter = std::make_unique<SNMPAgentXStarter>(sm, socket, s);
  starter->start();
  ASSERT_TRUE(testsupport::wait_until([&] { return log.count("agentx process exception") >= 2; }));
  value_change(sensor("T1"));  // no child, no pipe: nothing happens
}

TEST_F(StarterTest, ChildThatNeverReadsBlocksNoEventAndGetsAFullRefreshOnceThereIsRoom) {
  start("deaf");
  auto t1 = sensor("T1");
  // Far more than a pipe holds: every put must still return.
  for (int i = 0; i < 20000; ++i) value_change(t1);
  EXPECT_GE(log.count("agentx input full: update dropped, a full refresh follows"), 1u);
  // The child reads nothing, so handlers still return.
  value_change(t1);
}

TEST_F(StarterTest, LinesDroppedWhileThePipeWasFullAreFollowedByOneFullRefresh) {
  start("slow");
  auto t1 = sensor("T1");
  for (int i = 0; i < 20000; ++i) value_change(t1);
  // One stall, one warning: the room a full pipe still has for the short "all\n" is no
  // end of it.
  ASSERT_EQ(log.count("agentx input full: update dropped, a full refresh follows"), 1u);
  std::ofstream(socket + ".go").flush();
  // The starter's thread writes the refresh once the child reads again, with no further event.
  ASSERT_TRUE(testsupport::wait_until([&] {
    const std::string l = lines();
    return l.size() >= 4 && l.compare(l.size() - 4, 4, "all\n") == 0;
  }));
  const std::string l = lines();
  EXPECT_EQ(l.find("all\n"), l.size() - 4);  // once
  // Every line before it is whole.
  std::istringstream in(l);
  std::string line;
  while (std::getline(in, line)) EXPECT_TRUE(line == "sensor T1" || line == "all") << line;
}

}  // namespace
}  // namespace services
