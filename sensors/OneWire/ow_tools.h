// Runs the OWFS command-line tools (owread, owwrite, owpresent, owdir) as child processes,
// argv-style and never through a shell, with a time limit.
//
// The tools reach the bus through an owserver. Its address is a setting: the environment
// variable CTL_OWSERVER ("host:port"), or set_server_address(); empty means the tools'
// own default. When set, it is passed as "-s <address>". Data arguments follow "--", so
// no device path can be taken for an option.
//
// Any thread may call run_tool(); a call never outlives its time limit by more than the
// time to reap a killed child. Standard error of the tool is discarded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace onewire {

// The owserver address in force ("" for the tools' default).
std::string server_address();
// Overrides CTL_OWSERVER for this process ("" goes back to the environment).
void set_server_address(const std::string& address);

struct ToolResult {
  bool started = false;    // the program could be started
  bool timed_out = false;  // killed at the time limit
  int status = -1;         // exit status, or 128 + signal
  std::string out;         // everything written to standard output
};

// Runs `program` with `args` and collects its standard output until it ends or `limit`
// passes (the child is then killed). A program that cannot be started gives started false
// and empty output.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit);

// The command line as log lines show it: the program and each argument after a blank.
std::string command_text(const std::string& program, const std::vector<std::string>& args);

}  // namespace onewire
