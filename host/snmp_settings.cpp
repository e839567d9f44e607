/*
 * Looks up environment overrides, falling back to port 0 and a built-in path.
 */
#include "host/snmp_settings.h"

#include <cstdlib>

#include "common/syspaths.h"

namespace host {
namespace snmp_settings {

int snmpd_port() { return syspaths::port("SNMPD", 0); }

std::string agentxsvc_path() {
  const char* env = std::getenv("CTL_AGENTXSVC");
  // An empty variable counts as unset.
  return env && *env ? std::string(env) : std::string(DEFAULT_AGENTXSVC);
}

}  // namespace snmp_settings
}  // namespace host
