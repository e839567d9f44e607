// SnmpdDaemon: the net-snmp master agent as the SNMP service runs it, ended by process id only.
//
// start() runs, argv-style, [<sudo>] <program> -f -p <pid file> [-C --persistentDir=<dir>]
// -c <conf> [udp:127.0.0.1:<port>] in a session of its own (the bracketed parts from the host
// settings, see snmp_settings.h; with a port the daemon reads only our file and keeps its
// persistent data in the private folder). "-f" keeps the daemon under the handle: sudo
// passes SIGTERM on to it.
//
// stop() ends what start() made: SIGTERM to the handle, SIGKILL after `grace` seconds, reaped.
// Then a daemon named by the pid file (left by an earlier run of the monitor, or orphaned
// by a killed sudo) is ended too, but only if that process still is snmpd (its name in
// /proc): SIGTERM (through sudo when the daemon belongs to another user), SIGKILL after the
// grace, and gone before stop() returns. Never signals by name.
//
// The pid file lives in a private folder (0700, ours). Not thread-safe: the SNMP service
// calls it under its update lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/child_handle.h"
#include "base/logging.h"

namespace services {

class SnmpdDaemon {
 public:
  // `private_dir` is a fixed path (relocated by syspaths).
  SnmpdDaemon(std::string program, const std::string& private_dir, double grace);
  ~SnmpdDaemon();
  SnmpdDaemon(const SnmpdDaemon&) = delete;
  SnmpdDaemon& operator=(const SnmpdDaemon&) = delete;

  // Throws when the program cannot be started.
  void start(const std::string& conf_path);
  void stop();
  // The handle's process id while it runs, else -1.
  pid_t handle_pid();
  std::string pid_file() const { return dir_ + "/snmpd.pid"; }

 private:
  void end_leftover();

  const std::string program_;
  const std::string dir_;
  const double grace_;
  host::log::Logger& logger_;
  std::unique_ptr<host::ChildHandle> handle_;
};

}  // namespace services
