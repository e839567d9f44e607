/*
 * Keeps the SNMP daemon and its sub-agent in step with the ['snmp'] configuration and the
 * low-memory mode. Start, a configuration change and a mode switch all lead to update(), which
 * reads the node afresh, rewrites the daemon's file, replaces the daemon and then replaces the
 * sub-agent. update_mu_ is the outer lock; config_mu_ and agent_mu_ are held only for short copies
 * or moves, so readers on other threads need not wait for a restart.
 */
#include "services/snmp/snmp_service.h"

#include <stdexcept>

#include "sentrel/confstore.h"
#include "base/files.h"
#include "base/pyvalue.h"
#include "services/snmp/snmp_community.h"
#include "host/snmp_settings.h"
#include "common/syspaths.h"

namespace services {

ServiceSNMP::ServiceSNMP(host::ServiceManager& serviceman) : ServiceSNMP(serviceman, Settings()) {}

ServiceSNMP::ServiceSNMP(host::ServiceManager& serviceman, Settings settings)
    : SensitivityPathService(serviceman, {{"snmp"}}),
      settings_(std::move(settings)),
      logger_(host::log::get_logger(kLoggerName)),
      daemon_(settings_.snmpd_program, PRIVATE_DIR, settings_.snmpd_grace) {
  logger_.debug("ServiceSNMP init");
  // The sender asks for the configuration through this callback, so it sees the node last stored
  // by read_config() and must not outlive the service.
  trap_sender_ = std::make_unique<TrapSender>(
      serviceman, [this] { return config(); }, settings_.trap_tool, settings_.sender);
}

ServiceSNMP::~ServiceSNMP() {
  try {
    stop();
  } catch (...) {
    logger_.exception("ServiceSNMP stop");
  }
}

void ServiceSNMP::start() {
  logger_.info("SNMP service start...");
  SensitivityPathService::start();
  update();
  trap_sender_->start();
}

void ServiceSNMP::stop() {
  SensitivityPathService::stop();
  trap_sender_->stop();
  // The subscription and the sender have ended by now; taking update_mu_ waits for a running
  // update() to finish, so whatever it started is ended below.
  std::lock_guard<std::mutex> g(update_mu_);
  stopped_ = true;
  stop_agent();
  daemon_.stop();
}

Json::Value ServiceSNMP::config() const {
  std::lock_guard<std::mutex> g(config_mu_);
  return config_;
}

std::shared_ptr<SNMPAgentXStarter> ServiceSNMP::agent_thread() {
  std::lock_guard<std::mutex> a(agent_mu_);
  return agent_thread_;
}

void ServiceSNMP::update() {
  std::lock_guard<std::mutex> g(update_mu_);
  // A configuration event already on its way when stop() ran must not start anything again.
  if (stopped_) return;
  logger_.debug("ServiceSNMP update");
  restart_netsnmp();
  restart_agentxsvc();
}

Json::Value ServiceSNMP::read_config() {
  Json::Value node;
  try {
    if (!serviceman.confman) throw std::runtime_error("no configuration manager");
    node = serviceman.confman->read_config({"snmp"});
  } catch (const std::exception& e) {
    const std::string msg = std::string("read config error - ") + e.what();
    logger_.error(msg);
    throw std::runtime_error(msg);
  }
  // Only a successful read replaces config_; after a failure config() still returns the earlier
  // node.
  std::lock_guard<std::mutex> g(config_mu_);
  config_ = node;
  return node;
}

bool ServiceSNMP::wanted(const Json::Value& conf) const {
  return conf.isObject() && host::py_truth(conf.get("enabled", Json::Value())) &&
         !is_low_memory_mode();
}

// Inserts the values as they are, so callers must pass communities that were cleaned and accepted;
// a line break in one would add a directive.
std::string ServiceSNMP::netsnmp_conf_text(const std::string& readcom, const std::string& writecom,
                                           const std::string& socket) {
  return "TRAPDRUN=yes\n"
         "rocommunity  " + readcom + "\n"
         "rwcommunity  " + writecom + "\n"
         "master agentx\n"
         "agentXSocket " + socket + "\n"
         "agentXTimeout 60\n";
}

bool ServiceSNMP::write_netsnmp_conf(const Json::Value& snmp_conf) {
  // A null node becomes an empty map, because both lookups below need an object; the default
  // communities then apply.
  const Json::Value conf = snmp_conf.isObject() ? snmp_conf : Json::Value(Json::objectValue);
  const std::string readcom =
      clean_community(conf.get("readcom", Json::Value(host::snmp_settings::DEFAULT_READCOM)));
  const std::string writecom =
      clean_community(conf.get("writecom", Json::Value(host::snmp_settings::DEFAULT_WRITECOM)));
  for (const auto& c : {std::make_pair("readcom", &readcom), std::make_pair("writecom", &writecom)}) {
    const std::string refusal = community_refusal(*c.second);
    if (!refusal.empty()) {
      logger_.error(std::string("snmpd not started: community '") + c.first + "' " + refusal);
      return false;
    }
  }
  const std::string path = syspaths::path(NETSNMP_CONF_PATH);
  base::make_dirs(path.substr(0, path.find_last_of('/')), 0755);
  base::write_file_atomically(
      path, netsnmp_conf_text(readcom, writecom, syspaths::path(AGENTX_SOCKET)), 0600);
  return true;
}

void ServiceSNMP::restart_netsnmp() {
  const Json::Value conf = read_config();
  // The new file goes in place first: a failed write leaves the running daemon alone.
  const bool start = wanted(conf) && write_netsnmp_conf(conf);
  logger_.debug("kill snmpd");
  // The old daemon ends even when nothing is started afterwards, which is how switching SNMP off
  // takes effect.
  daemon_.stop();
  if (!start) return;
  logger_.debug("start snmpd");
  daemon_.start(syspaths::path(NETSNMP_CONF_PATH));
}

void ServiceSNMP::stop_agent() {
  std::shared_ptr<SNMPAgentXStarter> old;
  {
    std::lock_guard<std::mutex> a(agent_mu_);
    // Moving leaves agent_thread_ null, so a second call finds nothing to do, and stop() and
    // join() run without agent_mu_, which agent_thread() callers need.
    old = std::move(agent_thread_);
  }
  if (old) {
    // The thread ends promptly: the child is killed and the pause cut short; the old
    // starter's handlers are gone before the new one subscribes.
    old->stop();
    old->join();
  }
}

void ServiceSNMP::restart_agentxsvc() {
  stop_agent();
  if (!wanted(read_config())) return;
  auto starter = std::make_shared<SNMPAgentXStarter>(serviceman, syspaths::path(AGENTX_SOCKET),
                                                     settings_.starter);
  // Published only once start() has returned: if it throws, agent_thread_ stays null.
  starter->start();
  std::lock_guard<std::mutex> a(agent_mu_);
  agent_thread_ = std::move(starter);
}

void ServiceSNMP::on_config_path_change_done(sentrel::EventConfigChangeDone& event) {
  (void)event;
  logger_.debug("ServiceSNMP configuration change");
  update();
}

void ServiceSNMP::set_low_memory_mode(bool state) {
  (void)state;
  // The argument goes unused; wanted() asks is_low_memory_mode() during the update.
  update();
}

}  // namespace services
