// fw_printenv: reads one variable of the boot loader's environment with the program
// "/usr/sbin/fw_printenv" (relocated under CTL_ROOT), run behind the privilege prefix
// (sudo_prefix.h) as "<prefix> /usr/sbin/fw_printenv <name>".
//
// The tool prints "<name>=<value>" and a line feed; the value is handed back without the
// prefix and that line feed, otherwise untouched. Every call runs the tool again (no
// cache). Any thread may call it; it blocks while the tool runs.
#pragma once

#include <stdexcept>
#include <string>

namespace host {

constexpr const char* FW_PRINTENV_PATH = "/usr/sbin/fw_printenv";

// The tool failed: a status other than 0, or an output that does not start with
// "<name>=". what() is the tool's whole output (or the system's text when the tool could
// not be started).
class FwEnvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string fw_printenv(const std::string& variable);

}  // namespace host
