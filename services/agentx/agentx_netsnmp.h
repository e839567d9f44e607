// NetSnmpAgent: the AgentLibrary of the sub-agent, built on net-snmp's agent library in
// AgentX sub-agent mode.
//
// The constructor sets the library up (sub-agent role, the master's AgentX socket, the
// persistent-data folder, only the one MIB file) and initialises it under the application
// name; registrations follow; start() connects to the master. When the master cannot be
// reached, or goes away later, the library tries again every `ping_interval` seconds and
// registers everything anew once it is back; those retries also end an otherwise
// endless wait of process_step().
//
// Scalars and table cells hold at most kDisplayStringMax bytes of text (the limit of a
// DisplayString); longer texts are cut at a character boundary. Sets of any object are
// refused as not writable. process_step() counts the requests that reached the registered
// objects (answers to the library's own pings are no requests).
//
// net-snmp keeps global state: one NetSnmpAgent per process, used from one thread. The
// MIB settings are passed through the MIBS, MIBDIRS and MIBFILES variables of this
// process's environment.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "services/agentx/agentx_library.h"

namespace agentx {

constexpr size_t kDisplayStringMax = 255;

// `text` cut to at most kDisplayStringMax bytes without splitting a UTF-8 sequence.
std::string display_string(const std::string& text);

class NetSnmpAgent : public AgentLibrary {
 public:
  struct Settings {
    std::string app_name;        // "TarnixAgentX"
    std::string master_socket;   // the master agent's AgentX socket
    std::string persistent_dir;  // the library's persistent-data folder
    std::string mib_file;        // the one MIB file to load
    int ping_interval = 5;       // seconds between tries to reach a lost master
  };
  // Throws std::logic_error for a second agent in one process.
  explicit NetSnmpAgent(const Settings& settings);
  ~NetSnmpAgent() override;
  NetSnmpAgent(const NetSnmpAgent&) = delete;
  NetSnmpAgent& operator=(const NetSnmpAgent&) = delete;

  SnmpScalar& register_scalar(const std::string& name, const Oid& oid,
                              const std::string& initial) override;
  SnmpTable& register_table(const std::string& name, const Oid& oid, int first_column,
                            int last_column) override;
  void start() override;
  int process_step() override;

 private:
  Settings settings_;
  std::list<std::unique_ptr<SnmpScalar>> scalars_;
  std::list<std::unique_ptr<SnmpTable>> tables_;
};

}  // namespace agentx
