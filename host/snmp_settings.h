// The host's settings of the SNMP service: built-in default communities and where the
// outside programs are.
//
// The communities are settings of the configuration node ['snmp']; these are the values used
// when a key is absent (kept here once, as the board has always shipped them).
//
// The environment can change the rest (tests and local runs):
// - CTL_SUDO: the privilege prefix the daemon starts under (host/sudo_prefix.h).
// - CTL_PORT_SNMPD: when set to a port, the daemon reads only our file (-C), serves
//   udp:127.0.0.1:<port> and keeps its persistent data under the root.
// - CTL_AGENTXSVC: the sub-agent program.
// Read at every call; any thread.
#pragma once

#include <string>

namespace host {
namespace snmp_settings {

constexpr const char* DEFAULT_READCOM = "tormel";
constexpr const char* DEFAULT_WRITECOM = "quenday";
constexpr const char* DEFAULT_TRAPCOM = "tormel";

constexpr const char* DEFAULT_AGENTXSVC = "/usr/local/sentrel2/services/agentxsvc";

// 0 when the daemon serves its configured addresses.
int snmpd_port();
std::string agentxsvc_path();

}  // namespace snmp_settings
}  // namespace host
