// ServiceSNMP (module snmpsvc): makes the controller an SNMP agent.
//
// From the configuration node ['snmp'] it writes the daemon's configuration file
// "/tmp/snmpd.conf", runs the net-snmp daemon (SnmpdDaemon), has the AgentX sub-agent run by a
// SNMPAgentXStarter, and owns the TrapSender. After start(), every change below ['snmp']
// and every switch of the low-memory mode runs update(): the daemon and the sub-agent are
// ended and, when `enabled` is true and the mode is off, started again. A missing node
// counts as {} (SNMP off); `readcom`/`writecom` default to the host's default communities.
//
// The file holds both communities and feeds a daemon that runs as root: it is written whole
// (0600, a new file renamed into place) before the old daemon ends, so a failed write leaves
// SNMP running. A community that community_refusal() refuses is logged (never shown) and the
// daemon stays stopped until the configuration is fixed. The six lines:
//   TRAPDRUN=yes / rocommunity  <readcom> / rwcommunity  <writecom> / master agentx /
//   agentXSocket <socket> / agentXTimeout 60
//
// Threads: update() runs on its caller's thread (the host's for start(), the event consumer's
// for a configuration change, the low-memory switch's) and is serialised by a lock; it
// launches the daemon and the starter and does not wait for them to come up. A failure
// leaves update() to its caller (see the .cpp). stop() (host only) ends the daemon, the
// sub-agent and the sender's thread; the destructor stops.
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "services/snmp/agentx_starter.h"
#include "base/logging.h"
#include "host/sensitivity_path_service.h"
#include "services/snmp/snmpd_daemon.h"
#include "services/snmp/trap_sender.h"

namespace services {

class ServiceSNMP : public host::SensitivityPathService {
 public:
  static constexpr const char* kLoggerName = "snmpsvc";
  static constexpr const char* AGENTX_SOCKET = "/tmp/snmpd-agentx.sock";
  static constexpr const char* SNMPD_PATH = "/usr/sbin/snmpd";
  static constexpr const char* NETSNMP_CONF_PATH = "/tmp/snmpd.conf";
  // The service's private folder: the daemon's pid file and persistent data, the trap tool's
  // configuration.
  static constexpr const char* PRIVATE_DIR = "/tmp/snmpsvc";

  struct Settings {
    std::string snmpd_program = SNMPD_PATH;
    double snmpd_grace = 5;
    SNMPAgentXStarter::Settings starter;
    TrapToolSettings trap_tool;
    host::Sender::Options sender;
  };

  explicit ServiceSNMP(host::ServiceManager& serviceman);
  ServiceSNMP(host::ServiceManager& serviceman, Settings settings);
  ~ServiceSNMP() override;

  // Follows ['snmp'], update(), then starts the trap sender (not when update() failed: the
  // failure goes to the caller, the subscription stays so a fixed configuration recovers).
  void start() override;
  void stop() override;
  void update();

  // Re-reads ['snmp'] into config() and returns it (null when there is no node).
  Json::Value read_config();
  void restart_netsnmp();
  // Writes the daemon file; false (logged) when a community is refused.
  bool write_netsnmp_conf(const Json::Value& snmp_conf);
  void restart_agentxsvc();

  void on_config_path_change_done(sentrel::EventConfigChangeDone& event) override;
  void set_low_memory_mode(bool state) override;

  // The node as last read: {} before the first read, null when there was no node.
  Json::Value config() const;
  // The file's text for a node.
  static std::string netsnmp_conf_text(const std::string& readcom, const std::string& writecom,
                                       const std::string& socket);

  TrapSender& trap_sender() { return *trap_sender_; }
  SnmpdDaemon& daemon() { return daemon_; }
  // The current starter, or null.
  std::shared_ptr<SNMPAgentXStarter> agent_thread();

 private:
  bool wanted(const Json::Value& conf) const;
  void stop_agent();

  const Settings settings_;
  host::log::Logger& logger_;
  mutable std::mutex config_mu_;
  Json::Value config_{Json::objectValue};  // guarded by config_mu_
  std::mutex update_mu_;
  bool stopped_ = false;                              // guarded by update_mu_
  SnmpdDaemon daemon_;                                // guarded by update_mu_
  std::shared_ptr<SNMPAgentXStarter> agent_thread_;  // guarded by update_mu_ and agent_mu_
  std::mutex agent_mu_;
  std::unique_ptr<TrapSender> trap_sender_;
};

}  // namespace services
