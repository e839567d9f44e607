// Test support for the sub-agent under a real SNMP daemon (net-snmp's snmpd): whether the
// daemon is ready to pass requests for every object of the module on to the sub-agent.
//
// The sub-agent opens its AgentX session ("AgentX subagent connected" in its output) and
// only then registers its objects, one by one, each after the daemon's answer to the one
// before. A request for an object the daemon has not yet taken into its registry gets
// "No Such Object" from the daemon itself, so a test's (or a benchmark's) first request
// waits until all_objects_registered() holds.
//
// Callers: the sub-agent's system test and benchmark, on their own thread. The caller sets
// SNMP_PERSISTENT_DIR for the manager tool and ignores SIGPIPE.
#pragma once

#include <string>
#include <vector>

#include "base/execute_cmd.h"
#include "services/agentx/agentx_mib.h"

namespace agentx::testing {

// Every object the sub-agent registers.
inline constexpr MibObject kServedObjects[] = {
    kControllerID,          kControllerAddress, kControllerOwner,      kControllerInstaller,
    kControllerResponsible, kControllerComments, kControllerSVNRevision, kControllerFW,
    kControllerCryptoID,    kControllerState,    kAllSensorTable};

// True when the daemon at 127.0.0.1:`port` has a row for every object of kServedObjects in
// its own registry, NET-SNMP-AGENT-MIB::nsModuleName (indexed by context name, registration
// point and priority, the first two each led by their length), in the default context.
// False while any is missing or when the daemon does not answer.
//
// One GETNEXT request with one variable per object: for a registered object it lands on
// that object's row. The daemon answers it from its own tables, so the sub-agent sees no
// request (its first refresh stays due for the caller's first request).
inline bool all_objects_registered(int port, const std::string& community) {
  const std::string column = ".1.3.6.1.4.1.8072.1.2.1.1.4.0.";
  std::vector<std::string> cmd = {"/usr/bin/snmpgetnext", "-v2c", "-c", community, "-m", "", "-On", "-t", "5",
                                  "-r", "0", "127.0.0.1:" + std::to_string(port)};
  std::vector<std::string> rows;
  for (const MibObject& o : kServedObjects) {
    const Oid oid = mib_oid(o);
    rows.push_back(column + std::to_string(oid.size()) + oid_text(oid));
    cmd.push_back(rows.back());
  }
  const host::CmdResult r = host::execute_cmd(cmd);
  if (r.code != 0) return false;
  // One line per variable (after any note of the tool's own); a row's name continues with
  // the priority after the registration point.
  const std::string lines = "\n" + r.output;
  for (const std::string& row : rows)
    if (lines.find("\n" + row + ".") == std::string::npos) return false;
  return true;
}

}  // namespace agentx::testing
