// ChildHandle: one child process that the monitor started and must end itself, by process id.
//
// spawn() forks and executes `argv` (no shell). In the child, before the program runs: the
// signal mask is emptied and SIGPIPE goes back to its default (the monitor ignores it);
// with `new_session` the child starts a session of its own (setsid); with `die_with_parent`
// it is killed when the thread that spawned it ends (PR_SET_PDEATHSIG), so it never outlives
// the monitor; `nice_delta` is added to its niceness (a failure, such as lacking the right
// to raise the priority, is ignored); `stdin_fd` (>= 0) becomes its standard input; standard
// output and error are the monitor's; every other descriptor is closed. A program that cannot
// be executed makes spawn() throw std::system_error (the child's errno), with nothing left.
//
// The handle reaps the child exactly once; after that it never signals the process id again
// (it may name another process by then). The destructor kills (SIGKILL) and reaps a child
// still running. poll(), signal() and wait_for() may be called from different threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct SpawnOptions {
  bool new_session = false;
  bool die_with_parent = false;
  int nice_delta = 0;
  int stdin_fd = -1;
};

class ChildHandle {
 public:
  static std::unique_ptr<ChildHandle> spawn(const std::vector<std::string>& argv,
                                            const SpawnOptions& options);
  ~ChildHandle();
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` unless the child was reaped; false when it was (or the call failed).
  bool signal(int sig);
  // Reaps the child if it has ended: its exit code (0..255, or minus the signal that ended
  // it); nothing while it runs.
  std::optional<int> poll();
  // Polls until the child ends or `seconds` pass.
  std::optional<int> wait_for(double seconds);
  // SIGTERM, up to `grace` seconds, then SIGKILL; reaped on return. The exit code.
  int terminate(double grace);

 private:
  explicit ChildHandle(pid_t pid) : pid_(pid) {}
  const pid_t pid_;
  std::mutex mu_;
  std::optional<int> status_;  // guarded by mu_; set once reaped
};

}  // namespace host
