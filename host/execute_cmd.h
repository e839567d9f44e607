// execute_cmd: runs one program as a child process and collects what it prints.
//
// The argument vector is passed unchanged (program path first, each element one argument,
// empty elements included); no shell is involved. Standard input is /dev/null; standard
// output and standard error go into one pipe that is read until the child closes it.
// `env` adds variables to (or replaces them in) the caller's environment for the child only.
//
// Returns the exit code (0..255), or the negated signal number when a signal ended the
// child, with everything it printed. Throws std::system_error when the child cannot be
// started (a missing program included). Blocks the calling thread until the child ends;
// any thread may call it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct CmdResult {
  int code = -1;
  std::string out;
};

CmdResult execute_cmd(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {});

// The environment of this process with `env` laid over it, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env);

// The exit code of a wait status: 0..255, or minus the signal that ended the process.
int exit_code_of(int wait_status);

}  // namespace host
