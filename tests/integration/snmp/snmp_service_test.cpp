/*
 * Runs the SNMP service against a real snmpd on loopback and checks how configuration, memory mode
 * and shutdown act on the daemon and its sub-agent. A test first calls configure(), which creates
 * the configuration store and hooks it into the service manager, and then start_service(), which
 * builds the service on that manager. From there it changes the store through write(), switches
 * the memory mode or calls the service directly. Answers to snmpget and snmpset show whether the
 * daemon serves, and the pids that the recorder script leaves behind show how many sub-agents
 * live.
 */
#include <signal.h>
#include <sys/stat.h>

#include "tests/integration/snmp/snmp_fixture.h"
#include "tests/support/wait_until.h"

namespace services {
namespace {

using testing::slurp;

class SnmpService : public testing::SnmpFixture {
 protected:
  std::string conf_path() const { return root.path("/tmp/snmpd.conf"); }
};

TEST_F(SnmpService, DaemonServesBothCommunitiesFromAPrivateFileAndTheSubAgentRuns) {
  Json::Value n = node(true);
  // A line break kept inside the community would end the directive early and turn the rest into a
  // line of its own in snmpd.conf.
  n["readcom"] = "rp\r\nub";  // written as one line
  configure(n);
  start_service();
  EXPECT_EQ(slurp(conf_path()),
            "TRAPDRUN=yes\nrocommunity  rpub\nrwcommunity  wpriv\nmaster agentx\n"
            "agentXSocket " + root.path("/tmp/snmpd-agentx.sock") + "\nagentXTimeout 60\n");
  struct stat st;
  ASSERT_EQ(::stat(conf_path().c_str(), &st), 0);
  // The file holds both communities in clear text, so nobody but its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(answers("rpub"));
  EXPECT_EQ(set_contact("wpriv", "ops desk").code, 0);
  EXPECT_NE(get("rpub").output.find("\"ops desk\""), std::string::npos);
  EXPECT_NE(set_contact("rpub", "nope").code, 0);  // the read community cannot write
  EXPECT_NE(get("wrong").code, 0);                 // an unknown community gets no answer
  EXPECT_TRUE(testsupport::wait_until([&] { return live_recorders() == 1; }));
  // The sub-agent got the AgentX socket as its argument and hears of sensor changes.
  write({"sensors", "T1"}, Json::Value(Json::objectValue));
  // The recorder appends its standard input to a file named after its first argument plus ".in",
  // so finding "all" in this file proves both the argument and the message.
  EXPECT_TRUE(testsupport::wait_until([&] { return slurp(root.path("/tmp/snmpd-agentx.sock.in")) == "all\n"; }));
}

TEST_F(SnmpService, DisabledMissingOrLowMemoryRunsNothing) {
  struct Case {
    const char* name;
    Json::Value node;
    bool low_memory;
  };
  const std::vector<Case> cases = {
      {"disabled", node(false), false},
      {"no node", Json::Value(), false},
      {"low memory", node(true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set before the service exists, so this covers the start in low memory; the
    // switch while running has its own test.
    sm.set_low_memory_mode(c.low_memory);
    configure(c.node);
    start_service();
    EXPECT_EQ(service->daemon().handle_pid(), -1);
    EXPECT_EQ(service->agent_thread(), nullptr);
    EXPECT_NE(get("rpub").code, 0);
    // The service goes before the store, because it works on the manager that points at the store,
    // and the next configure() replaces that store.
    service.reset();
    store.reset();
  }
  EXPECT_EQ(live_recorders(), 0);
  sm.set_low_memory_mode(false);
}

TEST_F(SnmpService, LowMemorySwitchStopsAndRestartsBoth) {
  configure(node(true));
  start_service();
  ASSERT_TRUE(answers("rpub"));
  sm.set_low_memory_mode(true);
  // Nothing is waited for here: both programs must be gone by the time the switch returns. Coming
  // back may take a moment, so that is polled below.
  EXPECT_EQ(service->daemon().handle_pid(), -1);
  EXPECT_EQ(service->agent_thread(), nullptr);
  EXPECT_NE(get("rpub").code, 0);
  EXPECT_EQ(live_recorders(), 0);
  sm.set_low_memory_mode(false);
  EXPECT_TRUE(answers("rpub"));
  EXPECT_TRUE(testsupport::wait_until([&] { return live_recorders() == 1; }));
}

TEST_F(SnmpService, TwoUpdatesLeaveOneOfEachAndATrapcomChangeRestartsBoth) {
  configure(node(true));
  start_service();
  ASSERT_TRUE(answers("rpub"));
  ASSERT_TRUE(testsupport::wait_until([&] { return live_recorders() == 1; }));
  const pid_t first_daemon = service->daemon().handle_pid();
  auto first_starter = service->agent_thread();
  service->update();
  service->update();
  ASSERT_TRUE(answers("rpub"));
  // Signal 0 merely tests whether the pid exists. It would still succeed for a zombie, so a
  // failure shows that the old daemon has ended and has been reaped.
  EXPECT_NE(::kill(first_daemon, 0), 0);
  EXPECT_NE(service->agent_thread(), first_starter);
  // The starts file lists the recorders of earlier starts too; live_recorders() counts those still
  // running, and one must be left.
  EXPECT_TRUE(testsupport::wait_until([&] { return live_recorders() == 1; }));

  const pid_t before = service->daemon().handle_pid();
  auto starter = service->agent_thread();
  write({"snmp", "trapcom"}, "other");  // read only by the trap sender, still a restart
  // The new pid is read straight after write(), so the restart has to happen within the write.
  EXPECT_NE(service->daemon().handle_pid(), before);
  EXPECT_NE(service->agent_thread(), starter);
  EXPECT_EQ(service->config()["trapcom"], "other");
  ASSERT_TRUE(answers("rpub"));
  EXPECT_TRUE(testsupport::wait_until([&] { return live_recorders() == 1; }));
}

TEST_F(SnmpService, RefusedCommunityKeepsTheDaemonStoppedUntilFixed) {
  Json::Value n = node(true);
  // In snmpd.conf a second word after the community is a source address, so a value with a space
  // would change the meaning of the directive.
  n["readcom"] = "rpub 10.9.9.9";
  configure(n);
  start_service();
  EXPECT_EQ(service->daemon().handle_pid(), -1);
  EXPECT_EQ(log.count("snmpd not started: community 'readcom' holds white space"), 1u);
  // The community acts as a password, so the log may name the key but not show the value.
  for (const auto& r : log.records->records()) EXPECT_EQ(r.msg.find("10.9.9.9"), std::string::npos);
  write({"snmp", "readcom"}, "rpub");
  EXPECT_TRUE(answers("rpub"));
}

TEST_F(SnmpService, DaemonLeftByAnEarlierRunIsEndedByItsPidFile) {
  configure(node(true));
  // An earlier monitor died and left its daemon serving the port.
  sentrel::testutil::make_parent(root.path("/tmp/snmpsvc/x"));
  ::chmod(root.path("/tmp/snmpsvc").c_str(), 0700);
  sentrel::testutil::write_file(root.path("/tmp/old.conf"), "rocommunity  old\n");
  testsupport::ChildProcess old({"/usr/sbin/snmpd", "-f", "-p", root.path("/tmp/snmpsvc/snmpd.pid"),
                                 "-C", "--persistentDir=" + root.path("/tmp/old"), "-c",
                                 root.path("/tmp/old.conf"), "udp:127.0.0.1:" + std::to_string(port)});
  // The old daemon must be serving before the service starts; only then does it hold the port that
  // the new daemon needs.
  ASSERT_TRUE(answers("old"));
  start_service();
  EXPECT_EQ(old.wait(std::chrono::seconds(10)), 0);  // ended by SIGTERM, cleanly
  EXPECT_TRUE(answers("rpub"));
  EXPECT_NE(get("old").code, 0);
}

TEST_F(SnmpService, StopEndsDaemonAndSubAgent) {
  configure(node(true));
  start_service();
  ASSERT_TRUE(answers("rpub"));
  ASSERT_TRUE(testsupport::wait_until([&] { return live_recorders() == 1; }));
  // The pid is saved first because the service no longer reports it after stop().
  const pid_t daemon = service->daemon().handle_pid();
  service->stop();
  EXPECT_NE(::kill(daemon, 0), 0);
  EXPECT_EQ(live_recorders(), 0);
  // A configuration change after stop() starts nothing again.
  write({"snmp", "readcom"}, "again");
  EXPECT_EQ(service->daemon().handle_pid(), -1);
}

}  // namespace
}  // namespace services
