// The host around one SNMP service for tests against the real net-snmp programs: a
// configuration manager on a temporary root, both queues with consumers, the daemon on a free
// loopback port without sudo, a recorder script as the sub-agent, and the managers' calls.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "sentrel/confstore.h"
#include "sentrel/testing/confstore_test_util.h"
#include "base/execute_cmd.h"
#include "sentrel/msgqueue.h"
#include "tests/support/queue_consumer.h"
#include "services/snmp/snmp_service.h"
#include "services/snmp/testing/snmp_test_support.h"
#include "common/syspaths.h"
#include "tests/support/wait_until.h"

namespace services {
namespace testing {

class NoLogFacility : public sentrel::LogFacility {
 public:
  void apply_settings(const Json::Value&) override {}
};

class SnmpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs run by the tests and the service read these; no MIB noise, no files of
    // the tools outside the root.
    ::setenv("MIBS", "", 1);
    ::setenv("SNMP_PERSISTENT_DIR", root.path("/mgr").c_str(), 1);
    ::setenv("CTL_SUDO", "", 1);
    syspaths::set_port("SNMPD", port);
    sentrel::testutil::make_parent(root.path("/bin/x"));
    sentrel::testutil::make_parent(root.path("/tmp/x"));
    write_script(root.path("/bin/recorder"),
                 "echo \"$$\" >> \"$(dirname \"$0\")/starts\"\nexec cat >> \"$1.in\"\n");
    sentrel::testutil::write_file(root.path(sentrel::ConfigStore::SVNVERSION_FILE), "5");
  }
  void TearDown() override {
    service.reset();
    store.reset();
    syspaths::set_port("SNMPD", 0);
    ::unsetenv("CTL_SUDO");
  }

  // Starts the configuration manager on a startup tree with this ['snmp'] node (null: none).
  void configure(const Json::Value& snmp) {
    Json::Value tree(Json::objectValue);
    tree["system"]["config_revision"] = 5;
    tree["system"]["confirmation_timeout"] = 600;
    tree["sensors"] = Json::Value(Json::objectValue);
    tree["info"] = Json::Value(Json::objectValue);
    if (!snmp.isNull()) tree["snmp"] = snmp;
    sentrel::testutil::write_config_tar(root.path("/mnt/config/startup_config.tar"), tree);
    sentrel::ConfigStore::Options o;
    o.serve_rpc = false;
    store = std::make_unique<sentrel::ConfigStore>(&logs, o);
    store->set_events_queue(&events);
    sm.confman = store.get();
    sm.queue_event = &events;
    sm.queue_action = &actions;
  }
  ServiceSNMP& make_service() {
    ServiceSNMP::Settings s;
    s.starter.program = root.path("/bin/recorder");
    s.starter.pause = 0.2;
    s.sender.first_delay = 0.2;
    s.sender.max_delay = 0.4;
    service = std::make_unique<ServiceSNMP>(sm, s);
    return *service;
  }
  ServiceSNMP& start_service() {
    make_service().start();
    return *service;
  }
  void write(const sentrel::ConfigPath& path, const Json::Value& v) {
    ASSERT_TRUE(store->write_config(path, v));
  }

  // snmpget of sysContact.0: exit code 0 and the value, or the failure.
  host::CmdResult get(const std::string& community) const {
    return host::execute_cmd({"/usr/bin/snmpget", "-v2c", "-c", community, "-t", "0.5", "-r", "0",
                              "-On", "127.0.0.1:" + std::to_string(port), "1.3.6.1.2.1.1.4.0"});
  }
  host::CmdResult set_contact(const std::string& community, const std::string& value) const {
    return host::execute_cmd({"/usr/bin/snmpset", "-v2c", "-c", community, "-t", "0.5", "-r", "0",
                              "-On", "127.0.0.1:" + std::to_string(port), "1.3.6.1.2.1.1.4.0", "s",
                              value});
  }
  bool answers(const std::string& community) const {
    return testsupport::wait_until([&] { return get(community).code == 0; });
  }
  // Recorder children still running.
  int live_recorders() const {
    std::ifstream in(root.path("/bin/starts"));
    int n = 0;
    pid_t pid;
    while (in >> pid)
      if (::kill(pid, 0) == 0) ++n;
    return n;
  }
  static Json::Value node(bool enabled) {
    Json::Value n(Json::objectValue);
    n["enabled"] = enabled;
    n["readcom"] = "rpub";
    n["writecom"] = "wpriv";
    n["trapcom"] = "tcom";
    return n;
  }

  sentrel::testutil::TempRoot root;
  const int port = testsupport::free_udp_port();
  SnmpLog log;
  NoLogFacility logs;
  sentrel::MessageQueue events{"events"};
  sentrel::MessageQueue actions{"actions"};
  Consumer event_consumer{events};
  Consumer action_consumer{actions};
  host::ServiceManager sm;
  std::unique_ptr<sentrel::ConfigStore> store;
  std::unique_ptr<ServiceSNMP> service;
};

}  // namespace testing
}  // namespace services
