// execute_cmd: runs a program as a child process, argv-style (never through a shell), and
// collects everything it writes.
//
// The child gets a pipe as its standard input (the given text is written to it, then it
// is closed; without text it is closed at once), one pipe for both standard output and
// standard error, and no other descriptor of the caller. Carriage-return line feeds and
// lone carriage returns of the output become line feeds.
//
// `env` adds variables to (or replaces them in) the caller's environment, for the child only.
//
// Any thread may call it; it blocks until the child has ended (there is no time limit).
// The caller must ignore SIGPIPE (the monitor's programs do), so that a child that ends
// without reading its input cannot end the caller.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct CmdResult {
  // The exit status, the negative signal number when a signal ended the child, or 127
  // when the program could not be started.
  int code = 0;
  // The child's output, or the operating system's error text when it could not be started.
  std::string output;
};

// `command`: the program's path, then its arguments. Throws std::invalid_argument for an
// empty command and std::system_error when the pipes cannot be made or reading fails.
CmdResult execute_cmd(const std::vector<std::string>& command,
                      const std::optional<std::string>& stdin_text = std::nullopt,
                      const std::map<std::string, std::string>& env = {});

// The environment of this process with `env` laid over it, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env);

// The exit code of a wait status: 0..255, or minus the signal that ended the process.
int exit_code_of(int wait_status);

// The error (an errno value) that executing the program at `path` fails with for the usual
// reasons, checked before it is started: it does not exist, is no regular file, or this
// process may not execute it; 0 when it can be started. posix_spawn reports these itself on
// the board, but POSIX lets it report a failed exec by an exit status of 127 alone (qemu-user
// does so: it runs the spawn's child as a plain fork), which a program that ran and ended
// with 127 gives too. Any thread.
int exec_error(const std::string& path);

}  // namespace host
