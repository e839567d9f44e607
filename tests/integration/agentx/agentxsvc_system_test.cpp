// The sub-agent against its real peers: a net-snmp master agent (snmpd) on a free loopback
// port with an AgentX socket under the test's root, the monitor program as the
// configuration and sensor manager, the boot-loader tool on a file-backed environment, and
// the net-snmp managers snmpget, snmpwalk, snmpset and snmptranslate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "services/agentx/agentx_mib.h"
#include "services/agentx/testing/agentx_registry.h"
#include "tests/support/child_process.h"
#include "sentrel/config_archive.h"
#include "base/execute_cmd.h"
#include "base/testing/jsonrpc_test_client.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using host::testing::parse_json;

const std::string kMibDir = testsupport::source_path("services/agentx/mibs");

// The default configuration of the monitor: six sensors whose values the tests set, the
// controller pseudo-sensor, the information node without "owner", a one-second cache delay.
const char* kConfig = R"({
  "sensors": {
    "s-b":   {"sensor_class": "SensorFixedValue", "alias": "b", "view": {"name": "Boiler", "dim": "C"},
              "param_rate": {"capture_type": "none"}},
    "s-A":   {"sensor_class": "SensorFixedValue", "alias": "A", "view": {"name": "Alarm"},
              "enabled": false, "security_type": "24h", "param_rate": {"capture_type": "none"}},
    "s-a":   {"sensor_class": "SensorFixedValue", "alias": "a", "view": {"name": "Air", "dim": "%"},
              "param_rate": {"capture_type": "none"}},
    "s-T10": {"sensor_class": "SensorFixedValue", "alias": "T10", "view": {"name": "Ten"},
              "param_rate": {"capture_type": "none"}},
    "s-T2":  {"sensor_class": "SensorFixedValue", "alias": "T2", "view": {"name": "Two"},
              "param_rate": {"capture_type": "none"}},
    "cnt":   {"sensor_class": "SensorFixedValue", "alias": "CNT", "value": "armed", "state": "norm",
              "view": {"name": "Controller"}, "param_rate": {"capture_type": "poll", "capture_period": 0.2}}},
  "info": {"id": "QRV-7", "address": "Main St 1", "installer": "ACME", "responsible": "Bob",
           "comments": "test rig"},
  "snmp": {"cache_delay": 1}})";

class AgentXSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    root_ = testsupport::make_temp_dir("agentx");
    for (const char* d : {"/home/qx", "/tmp", "/etc", "/usr/sbin", "/usr/share/snmp/mibs", "/snmpd", "/client"})
      std::filesystem::create_directories(root_ + d);
    std::filesystem::copy_file(kMibDir + "/TARNIX-QRV-MIB.mib", root_ + "/usr/share/snmp/mibs/TARNIX-QRV-MIB.mib");
    sentrel::write_config_archive(root_ + "/home/qx/default_config.tar", kConfig);
    // The managers keep their state under the root, never in the machine's folders.
    setenv("SNMP_PERSISTENT_DIR", (root_ + "/client").c_str(), 1);
    snmp_port_ = testsupport::free_udp_port();
    confstore_port_ = testsupport::free_tcp_port();
    sensorhub_port_ = testsupport::free_tcp_port();
  }
  void TearDown() override {
    agent_.reset();
    monitor_.reset();
    snmpd_.reset();
    testsupport::remove_tree(root_);
  }

  // --- fixtures of the controller ---
  void svnbuild(const std::string& text) { std::ofstream(root_ + "/etc/svnbuild") << text; }
  // The boot-loader tool on a file-backed environment holding `vars`.
  void bootloader(const std::vector<std::pair<std::string, std::string>>& vars) {
    { std::ofstream(root_ + "/etc/fw_env.bin") << std::string(4096, '\0'); }
    std::ofstream(root_ + "/etc/fw_env.config") << root_ << "/etc/fw_env.bin 0x0 0x1000\n";
    std::ofstream(root_ + "/etc/fw_defaults") << "bootdelay=3\n";
    bool first = true;
    for (const auto& v : vars) {
      std::vector<std::string> cmd = {"/usr/bin/fw_setenv", "-c", root_ + "/etc/fw_env.config"};
      if (first) cmd.insert(cmd.end(), {"-f", root_ + "/etc/fw_defaults"});
      cmd.insert(cmd.end(), {v.first, v.second});
      ASSERT_EQ(host::execute_cmd(cmd).code, 0);
      first = false;
    }
    tool("#!/bin/sh\nexec /usr/bin/fw_printenv -c " + root_ + "/etc/fw_env.config \"$@\"\n");
  }
  // A boot-loader tool that fails for every variable.
  void failing_bootloader() { tool("#!/bin/sh\necho \"## Error: \\\"$1\\\" not defined\"\nexit 1\n"); }
  void tool(const std::string& script) {
    const std::string path = root_ + "/usr/sbin/fw_printenv";
    std::ofstream(path) << script;
    chmod(path.c_str(), 0755);
  }

  // --- the processes ---
  void start_snmpd() {
    // The daemon waits for the sub-agent's answers as the SNMP service configures it to (its
    // own default, a second, answers "No Such Object" for a sub-agent busy with a refresh on a
    // loaded machine), though not a whole minute: the managers below wait 15 s.
    std::ofstream(root_ + "/snmpd.conf") << "rocommunity public 127.0.0.1\nrwcommunity private 127.0.0.1\n"
                                         << "master agentx\nagentXSocket " << socket() << "\n"
                                         << "agentXTimeout 10\n";
    snmpd_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-C", "-c", root_ + "/snmpd.conf", "-Lo",
                                 "udp:127.0.0.1:" + std::to_string(snmp_port_)},
        std::map<std::string, std::string>{{"SNMP_PERSISTENT_DIR", root_ + "/snmpd"}, {"MIBS", ""}});
    testsupport::wait_until([&] { return std::filesystem::exists(socket()); }, 5s);
    ASSERT_TRUE(std::filesystem::exists(socket())) << snmpd_->output();
  }
  void start_monitor() {
    monitor_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{testsupport::build_path("monitor/monitor")},
        std::map<std::string, std::string>{{"CTL_ROOT", root_},
                                           {"CTL_PORT_CONFSTORE", std::to_string(confstore_port_)},
                                           {"CTL_PORT_SENSORHUB", std::to_string(sensorhub_port_)}});
    ASSERT_TRUE(monitor_->wait_for_output("monitor started", 20s)) << monitor_->output();
  }
  std::map<std::string, std::string> agent_env(const std::string& memory_limit = "") {
    std::map<std::string, std::string> env = {{"CTL_ROOT", root_},
                                              {"CTL_PORT_CONFSTORE", std::to_string(confstore_port_)},
                                              {"CTL_PORT_SENSORHUB", std::to_string(sensorhub_port_)},
                                              {"CTL_SUDO", ""},
                                              {"CTL_LOG_LEVEL", "DEBUG"}};
    if (!memory_limit.empty()) env["CTL_AGENTX_MEMORY_LIMIT"] = memory_limit;
    return env;
  }
  void start_agent() {
    agent_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{testsupport::build_path("services/agentx/agentxsvc"), socket()}, agent_env(), true);
    // It registers its objects only after its session has opened and after its last line
    // of the start-up: the first request waits until the daemon has taken all of them.
    const auto registered = [&] { return agentx::testing::all_objects_registered(snmp_port_, "public"); };
    testsupport::wait_until([&] { return !agent_->running() || registered(); }, 20s, 50ms);
    ASSERT_TRUE(registered()) << agent_->output() << snmpd_->output();
  }
  // All three, with the sensors' values set as the tests expect them; the sub-agent reads
  // its cache delay (seconds) from the configuration as it starts.
  void start_all(int cache_delay = kCacheDelay) {
    svnbuild("  r4242 \t\nsecond line\n");
    bootloader({{"active", "2"}, {"fwinfo1", "FW 1.0"}, {"fwinfo2", "FW 2.1 build 7"}, {"cid", "C0FFEE"}});
    start_snmpd();
    start_monitor();
    put("s-b", "[23.5, \"norm\"]");
    put("s-A", "[20.0, \"almaj\"]");
    put("s-a", "[-2147483648, \"offline\"]");
    put("s-T10", "[true, \"norm\"]");
    if (cache_delay != kCacheDelay) {
      Json::Value r = host::testing::jsonrpc_call(confstore_port_, "write_config",
                                                  parse_json("[[\"snmp\", \"cache_delay\"], " +
                                                             std::to_string(cache_delay) + "]"));
      ASSERT_EQ(r["result"], true) << r.toStyledString();
    }
    start_agent();
  }
  std::string socket() const { return root_ + "/tmp/ax.sock"; }

  // --- the sensor manager ---
  Json::Value rpc(const std::string& method, const std::string& params) {
    return host::testing::jsonrpc_call(sensorhub_port_, method, parse_json(params));
  }
  void put(const std::string& id, const std::string& pair) {
    Json::Value r = rpc("put_value_pair", "[\"" + id + "\", " + pair + "]");
    ASSERT_TRUE(r.isMember("result")) << r.toStyledString();
  }

  // --- the managers ---
  std::vector<std::string> manager_args(const char* tool) {
    return {std::string("/usr/bin/") + tool, "-v2c", "-c", "public", "-M", kMibDir, "-m", "TARNIX-QRV-MIB",
            "-t", "15", "-r", "0", "127.0.0.1:" + std::to_string(snmp_port_)};
  }
  // One GET; the value of a text object as snmpget shows it.
  std::string get(const std::string& object) {
    std::vector<std::string> cmd = manager_args("snmpget");
    cmd.push_back("TARNIX-QRV-MIB::" + object);
    host::CmdResult r = host::execute_cmd(cmd);
    EXPECT_EQ(r.code, 0) << r.output;
    return value_of(r.output);
  }
  static std::string value_of(const std::string& line) {
    const std::string marker = "STRING: ";
    const size_t at = line.find(marker);
    if (at == std::string::npos) return "<" + line + ">";
    std::string v = line.substr(at + marker.size());
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  // A walk of `object`: (object name without the module, value) in the order walked.
  std::vector<std::pair<std::string, std::string>> walk(const std::string& object) {
    std::vector<std::string> cmd = manager_args("snmpwalk");
    cmd.push_back("TARNIX-QRV-MIB::" + object);
    host::CmdResult r = host::execute_cmd(cmd);
    EXPECT_EQ(r.code, 0) << r.output;
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq);
      if (name.rfind("TARNIX-QRV-MIB::", 0) == 0) name.erase(0, 16);
      out.emplace_back(name, value_of(line));
    }
    return out;
  }
  std::vector<std::string> column(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& kv : walk(name)) out.push_back(kv.second);
    return out;
  }
  // Sends a command line and waits until the sub-agent has taken it.
  void command(const std::string& line) {
    const size_t before = count_in_log("received cmd line '" + line + "'");
    ASSERT_TRUE(agent_->write_stdin(line + "\n"));
    testsupport::wait_until([&] { return count_in_log("received cmd line '" + line + "'") > before; }, 5s);
    ASSERT_GT(count_in_log("received cmd line '" + line + "'"), before) << agent_->output();
  }
  size_t count_in_log(const std::string& text) {
    const std::string out = agent_->output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until more than the cache delay has passed since the sub-agent's last refresh.
  // The sub-agent handles one request at a time and refreshes after answering, so when
  // one more request has been answered every refresh before it has ended; the delay is
  // counted from then (a request that finds a refresh due runs it: the wait still holds).
  void wait_out_cache_delay() {
    get("qrvControllerID.0");
    const auto refreshed_by = std::chrono::steady_clock::now();
    const auto due = refreshed_by + std::chrono::seconds(kCacheDelay) + 100ms;
    testsupport::wait_until([&] { return std::chrono::steady_clock::now() > due; }, kCacheDelay * 1s + 1s);
  }

  // The cache delay of the configuration.
  static constexpr int kCacheDelay = 1;
  std::string root_;
  int snmp_port_ = 0, confstore_port_ = 0, sensorhub_port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> snmpd_, monitor_, agent_;
};

TEST_F(AgentXSystem, ScalarsAndTableAfterTheFirstRequest) {
  start_all();
  // Registered values until the first handled request has done the pending full refresh.
  EXPECT_EQ(get("qrvControllerOwner.0"), "");
  EXPECT_EQ(get("qrvControllerOwner.0"), "n/a");
  EXPECT_EQ(get("qrvControllerID.0"), "QRV-7");
  EXPECT_EQ(get("qrvControllerAddress.0"), "Main St 1");
  EXPECT_EQ(get("qrvControllerInstaller.0"), "ACME");
  EXPECT_EQ(get("qrvControllerResponsible.0"), "Bob");
  EXPECT_EQ(get("qrvControllerComments.0"), "test rig");
  EXPECT_EQ(get("qrvControllerSVNRevision.0"), "r4242");
  EXPECT_EQ(get("qrvControllerFW.0"), "FW 2.1 build 7");
  EXPECT_EQ(get("qrvControllerCryptoID.0"), "C0FFEE");
  EXPECT_EQ(get("qrvControllerState.0"), "armed");

  EXPECT_THAT(column("qrvSensorAlias"), ElementsAre("A", "CNT", "T10", "T2", "a", "b"));
  EXPECT_THAT(column("qrvSensorName"), ElementsAre("Alarm", "Controller", "Ten", "Two", "Air", "Boiler"));
  EXPECT_THAT(column("qrvSensorEnabled"), ElementsAre("False", "True", "True", "True", "True", "True"));
  EXPECT_THAT(column("qrvSensorSecurityType"),
              ElementsAre("24h", "service", "service", "service", "service", "service"));
  EXPECT_THAT(column("qrvSensorUnit"), ElementsAre("", "", "", "", "%", "C"));
  EXPECT_THAT(column("qrvSensorState"), ElementsAre("almaj", "norm", "norm", "None", "offline", "norm"));
  EXPECT_THAT(column("qrvSensorValue"), ElementsAre("20.0", "armed", "True", "None", "-2147483648", "23.5"));
  // The whole table walks column by column with row numbers from 1.
  auto table = walk("qrvAllSensorTable");
  ASSERT_EQ(table.size(), 42u);
  EXPECT_EQ(table.front().first, "qrvSensorAlias.1");
  EXPECT_EQ(table.back().first, "qrvSensorValue.6");
}

TEST_F(AgentXSystem, ObjectsAreReadOnly) {
  start_all();
  for (const char* object : {"qrvControllerID.0", "qrvSensorName.1"}) {
    std::vector<std::string> cmd = manager_args("snmpset");
    cmd[3] = "private";
    cmd.insert(cmd.end(), {std::string("TARNIX-QRV-MIB::") + object, "s", "changed"});
    host::CmdResult r = host::execute_cmd(cmd);
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("notWritable")) << object;
  }
  EXPECT_EQ(get("qrvControllerID.0"), "QRV-7");
}

// Within the cache delay nothing is refreshed, whatever the commands and however often
// managers ask. With a delay of an hour no request after the first can find one due, so
// this holds however slowly the machine runs.
TEST_F(AgentXSystem, WithinTheCacheDelayCommandsWaitAndRowsStayAsTheyWere) {
  start_all(3600);
  ASSERT_EQ(count_in_log("cache_delay = 3600"), 1u) << agent_->output();
  get("qrvControllerID.0");  // the first request: full refresh
  EXPECT_EQ(get("qrvSensorValue.6"), "23.5");
  put("s-b", "[24.5, \"almin\"]");
  rpc("apply_view_dict", R"(["s-b", {"name": "Boiler 2"}])");
  command("sensor b");
  command("all");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get("qrvSensorValue.6"), "23.5");
    EXPECT_EQ(get("qrvSensorName.6"), "Boiler");
  }
  EXPECT_THAT(column("qrvSensorState"), ElementsAre("almaj", "norm", "norm", "None", "offline", "norm"));
}

TEST_F(AgentXSystem, ChangedValueReachesItsRowAfterTheCommandTheDelayAndOneRequest) {
  start_all();
  get("qrvControllerID.0");  // the first request: full refresh
  EXPECT_EQ(get("qrvSensorValue.6"), "23.5");
  put("s-b", "[24.5, \"almin\"]");
  wait_out_cache_delay();
  // The delay has passed: the next request is answered from the cache, then the row is
  // refreshed.
  command("sensor b");
  EXPECT_EQ(get("qrvSensorValue.6"), "23.5");
  EXPECT_EQ(get("qrvSensorValue.6"), "24.5");
  EXPECT_EQ(get("qrvSensorState.6"), "almin");
  EXPECT_THAT(column("qrvSensorValue"), ElementsAre("20.0", "armed", "True", "None", "-2147483648", "24.5"));
  // No command: no refresh, however long and however often managers ask.
  put("s-b", "[25.5, \"norm\"]");
  wait_out_cache_delay();
  EXPECT_EQ(get("qrvSensorValue.6"), "24.5");
  EXPECT_EQ(get("qrvSensorValue.6"), "24.5");

  // A rename shows after "all", the delay and one request.
  rpc("apply_view_dict", R"(["s-b", {"name": "Boiler 2"}])");
  wait_out_cache_delay();
  EXPECT_EQ(get("qrvSensorName.6"), "Boiler");
  command("all");
  get("qrvSensorName.6");
  EXPECT_EQ(get("qrvSensorName.6"), "Boiler 2");
}

TEST_F(AgentXSystem, SensorManagerDownKeepsTheValuesAndTheRefreshPendingUntilItReturns) {
  start_all();
  get("qrvControllerID.0");
  EXPECT_EQ(get("qrvSensorValue.6"), "23.5");
  monitor_->signal(SIGTERM);
  ASSERT_EQ(monitor_->wait(10s), 0);
  command("sensor b");
  wait_out_cache_delay();
  EXPECT_EQ(get("qrvSensorValue.6"), "23.5");
  EXPECT_EQ(get("qrvSensorValue.6"), "23.5");
  EXPECT_GE(count_in_log("update exception"), 1u) << agent_->output();
  EXPECT_EQ(get("qrvControllerState.0"), "armed");

  start_monitor();
  put("s-b", "[30.5, \"norm\"]");
  wait_out_cache_delay();
  get("qrvSensorValue.6");
  EXPECT_EQ(get("qrvSensorValue.6"), "30.5");
}

// SIGTERM (the stop of a service manager, a shutdown) ends the sub-agent at once, also when
// whatever started it left SIGTERM ignored, which a program inherits; the daemon then drops
// the module's objects.
TEST_F(AgentXSystem, SigtermEndsTheSubAgentPromptly) {
  struct IgnoredWhileStarting {
    IgnoredWhileStarting() {
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGTERM, &ignore, &before);
    }
    ~IgnoredWhileStarting() { sigaction(SIGTERM, &before, nullptr); }
    struct sigaction before = {};
  };
  {
    IgnoredWhileStarting ignored;
    start_all();
  }
  get("qrvControllerID.0");  // it serves
  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->wait(10s), 128 + SIGTERM) << agent_->output();
  EXPECT_TRUE(testsupport::wait_until([&] { return !agentx::testing::all_objects_registered(snmp_port_, "public"); }, 10s))
      << snmpd_->output();
}

TEST_F(AgentXSystem, WithoutRevisionFileAndBootLoaderValuesTheScalarsReadNotAvailable) {
  failing_bootloader();
  start_snmpd();
  start_monitor();
  start_agent();
  EXPECT_EQ(get("qrvControllerSVNRevision.0"), "n/a");
  EXPECT_EQ(get("qrvControllerFW.0"), "n/a");
  EXPECT_EQ(get("qrvControllerCryptoID.0"), "n/a");
}

TEST_F(AgentXSystem, ExitStatusOneWithoutArgumentAndFiveAtTheMemoryLimit) {
  testsupport::ChildProcess bare({testsupport::build_path("services/agentx/agentxsvc")}, agent_env());
  EXPECT_EQ(bare.wait(10s), 1);
  EXPECT_THAT(bare.output(), HasSubstr("can't start agentx!"));

  start_snmpd();
  start_monitor();
  testsupport::ChildProcess small({testsupport::build_path("services/agentx/agentxsvc"), socket()}, agent_env("4096"),
                                  true);
  // The library's retry timer ends an idle wait at the latest after its ping interval.
  EXPECT_EQ(small.wait(30s), 5) << small.output();
  EXPECT_THAT(small.output(), HasSubstr("memory usage limit"));
}

TEST_F(AgentXSystem, ConfigurationManagerDownAtStartEndsWithOne) {
  start_snmpd();
  testsupport::ChildProcess agent({testsupport::build_path("services/agentx/agentxsvc"), socket()}, agent_env(), true);
  EXPECT_EQ(agent.wait(60s), 1) << agent.output();
  EXPECT_THAT(agent.output(), HasSubstr("can't read cache_delay variable"));
}

TEST(AgentXMib, ModuleLoadsCleanlyAndNamesTheRegisteredIdentifiers) {
  const std::string root = testsupport::make_temp_dir("agentx-mib");
  setenv("SNMP_PERSISTENT_DIR", root.c_str(), 1);
  // The first run creates the tool's state folder (and says so); the second must be quiet.
  host::execute_cmd({"/usr/bin/snmptranslate", "-M", kMibDir, "-m", "TARNIX-QRV-MIB", "-Tp"});
  host::CmdResult tree = host::execute_cmd({"/usr/bin/snmptranslate", "-M", kMibDir, "-m", "TARNIX-QRV-MIB", "-Tp"});
  EXPECT_EQ(tree.code, 0);
  EXPECT_THAT(tree.output, HasSubstr("+-- -R-- String    qrvSensorValue(8)"));
  EXPECT_THAT(tree.output, HasSubstr("+-- ---- Integer32 qrvSensorIndex(1)"));
  for (const char* complaint : {"Cannot", "Did not find", "Undefined", "Unlinked", "Bad ", "Expected", "rror", "arning"})
    EXPECT_THAT(tree.output, ::testing::Not(HasSubstr(complaint)));
  for (const agentx::MibObject& o : agentx::testing::kServedObjects) {
    host::CmdResult r =
        host::execute_cmd({"/usr/bin/snmptranslate", "-M", kMibDir, "-m", "TARNIX-QRV-MIB", "-On", o.name});
    EXPECT_EQ(r.output, agentx::oid_text(agentx::mib_oid(o)) + "\n") << o.name;
  }
  testsupport::remove_tree(root);
}

}  // namespace
