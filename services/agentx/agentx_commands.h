// The sub-agent update commands that the SNMP service writes to the sub-agent's standard
// input, one per line: "all" (refresh everything) and "sensor <alias>" (refresh that
// sensor's row; the alias "CNT" also refreshes the controller state).
//
// A command raises the pending refresh, which is none or one of three ranked flags; a
// higher flag covers every lower one. Only a successful refresh clears it, never a command.
// Pure functions; the caller holds the lock that guards the flag and the row marks.
#pragma once

#include <functional>
#include <string>

namespace agentx {

constexpr int FLAG_NONE = 0;
constexpr int FLAG_UPDATE_VALUES = 1;     // the marked rows of the sensor table
constexpr int FLAG_UPDATE_CNT_STATE = 2;  // the controller state, then the marked rows
constexpr int FLAG_UPDATE_ALL = 3;        // the information scalars, the whole table, the state

// The alias of the controller pseudo-sensor.
constexpr const char* CONTROLLER_ALIAS = "CNT";

// Applies one command line (white space at both ends already stripped) to the pending
// flag `flag` and returns the new one. The line is split at every single blank: the first
// field is the command, the second the alias (missing: the empty alias, which sensors may
// have), further fields are ignored. "sensor" calls `mark(alias)` unless a full refresh is
// pending. Commands and aliases are compared exactly; any other command changes nothing.
int apply_update_command(const std::string& line, int flag,
                         const std::function<void(const std::string&)>& mark);

// The flag as log lines show it: its number, or "None".
std::string flag_text(int flag);

}  // namespace agentx
