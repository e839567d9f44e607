// SNMPAgentX: the AgentX sub-agent process (program agentxsvc). It serves the MIB module
// "TARNIX-QRV-MIB" through the SNMP master agent's AgentX socket: ten controller scalars
// and the sensor table (agentx_sensor_table.h). All data comes over JSON-RPC from the
// configuration manager (read_config) and the sensor manager (get_controller_state,
// get_all_sensors_views, get_value_pairs), plus the revision file "/etc/svnbuild" and the
// boot-loader environment (host::fw_printenv), read once at start.
//
// Refreshes are lazy. The SNMP service writes update commands to standard input
// (agentx_commands.h); a reader thread turns them into the pending refresh flag and row
// marks. The main thread runs the agent library's processing steps; after a step that
// handled requests, a pending refresh runs when more than cache_delay seconds have passed
// since the last one (the first handled request after start does a full refresh). A
// failed refresh is logged ("update exception") and stays pending. After a step that
// handled none, the process's private resident memory (resident minus shared pages) is
// checked against the limit.
//
// run() returns the exit status: 1 when start-up or the loop fails (logged with its
// trace), 5 at the memory limit ("memory usage limit"). It stops and joins the reader
// before it returns. The persistent-data folder of the agent library is the private folder
// PERSISTENT_DIR (mode 0700, ours, not a link), made when missing.
//
// Threads: construction and run() on the main thread; the reader thread shares the flag
// and the table's marks under `lock`, which the main thread holds for a whole refresh.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "services/agentx/agentx_commands.h"
#include "services/agentx/agentx_library.h"
#include "services/agentx/agentx_sensor_table.h"
#include "jsonrpc/jsonrpc_proxy.h"
#include "base/logging.h"

namespace agentx {

// What the sub-agent reaches outside itself. default_environment() gives the real ones;
// tests replace any of them.
struct Environment {
  std::function<std::unique_ptr<Json::Rpc::Proxy>()> make_confman;
  std::function<std::unique_ptr<Json::Rpc::Proxy>()> make_sensorhub;
  // Sets up the agent library for the master socket (the library is not started yet).
  std::function<std::unique_ptr<AgentLibrary>(const std::string& socket)> make_agent;
  std::function<std::string(const std::string&)> fw_printenv;
  std::function<double()> wall_clock;                  // seconds
  std::function<std::int64_t()> private_memory;        // bytes
  std::int64_t memory_limit = 0;                       // bytes
  int stdin_fd = 0;
};

// The real environment: JSON-RPC at 127.0.0.1 on the ports CONFSTORE (4664) and
// SENSORHUB (4665), net-snmp, host::fw_printenv, the wall clock, /proc/self/statm, the
// limit MAX_MEMORY_USAGE (or CTL_AGENTX_MEMORY_LIMIT, bytes), standard input.
Environment default_environment();

// Makes `path` a folder that only this user may use: created with mode 0700 when missing;
// an existing one must be a folder (not a link) owned by this user and closed to others.
// Throws std::runtime_error otherwise.
void ensure_private_dir(const std::string& path);

// Resident minus shared memory of this process, from /proc/self/statm, in bytes.
std::int64_t private_resident_memory();

class SNMPAgentX {
 public:
  static constexpr const char* MIB_PATH = "/usr/share/snmp/mibs/TARNIX-QRV-MIB.mib";
  static constexpr const char* APP_NAME = "TarnixAgentX";
  static constexpr const char* PERSISTENT_DIR = "/tmp/agentxsvc";
  static constexpr const char* SVNBUILD_PATH = "/etc/svnbuild";
  static constexpr std::int64_t DEFAULT_CACHE_DELAY = 10;
  static constexpr std::int64_t MAX_MEMORY_USAGE = 13631488;  // bytes of private resident memory
  static constexpr int EXIT_FAILED = 1;
  static constexpr int EXIT_MEMORY = 5;

  // Reads ['snmp', 'cache_delay'] from the configuration manager (DEFAULT_CACHE_DELAY and
  // the warning "can't read cache_delay variable" when that fails or gives no whole
  // number). Fails only when a proxy cannot be made.
  explicit SNMPAgentX(std::string agent_socket, Environment env = default_environment());
  ~SNMPAgentX();
  SNMPAgentX(const SNMPAgentX&) = delete;
  SNMPAgentX& operator=(const SNMPAgentX&) = delete;

  int run();

  // --- the refreshes (main thread; run() holds `lock` around the three updates) ---
  void init_values();
  void update_all();
  void update_values();
  void update_controller_state();
  // Never fail: "n/a" instead, logged with an empty message and the trace.
  std::string get_svn_revision();
  std::string get_fw_info();
  std::string get_crypto_id();
  std::string get_controller_state();

  // --- the reader's side ---
  // One line of standard input, as the reader thread handles it: stripped, logged,
  // applied under `lock`. Returns how long the reader pauses before the next line
  // (cache_delay seconds after a blank line or a failure, else 0).
  std::int64_t handle_command_line(const std::string& raw_line);

  std::int64_t cache_delay() const { return cache_delay_; }
  int update_flag() const { return update_flag_.load(); }
  SensorsTable* sensor_table() { return sensor_table_.get(); }
  // The scalars (registered by init_values).
  SnmpScalar* info_value(const std::string& key);
  SnmpScalar* controller_state_value() { return controller_state_value_; }

 private:
  class Reader;
  Json::Value read_info();
  // One pass of the request loop after a processing step that gave `handled`; returns an
  // exit status to end with, or 0 to go on.
  int after_step(int handled, double& last_refresh);

  Environment env_;
  std::unique_ptr<Json::Rpc::Proxy> confman_;
  std::unique_ptr<Json::Rpc::Proxy> sensorhub_;
  std::string socket_;
  SnmpScalar* controller_state_value_ = nullptr;
  std::map<std::string, SnmpScalar*> values_;
  std::unique_ptr<AgentLibrary> agent_;
  std::unique_ptr<SensorsTable> sensor_table_;
  std::atomic<int> update_flag_{FLAG_UPDATE_ALL};
  std::mutex lock_;
  host::log::Logger& logger_;
  std::int64_t cache_delay_ = DEFAULT_CACHE_DELAY;
};

}  // namespace agentx
