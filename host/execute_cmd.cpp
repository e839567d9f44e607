/*
 * Runs a program to its end and returns its exit code with stdout and stderr merged in the order
 * written. The child gets the merged environment and an empty stdin; its output is drained before
 * it is waited for. Setup failures throw std::system_error, while a failing program is reported
 * only through the code.
 */
#include "execute_cmd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace host {

// Overridden names are left out first so none appears twice: A=1 and B=2 with {A: 3} give B=2,
// A=3.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) out.push_back(std::move(entry));
  }
  for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

// Exit status 3 gives 3; death by SIGKILL (9) gives -9.
int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1;
}

CmdResult execute_cmd(const std::vector<std::string>& argv_in,
                      const std::map<std::string, std::string>& env) {
  if (argv_in.empty()) throw std::system_error(EINVAL, std::generic_category(), "execute_cmd");
  // posix_spawn takes non-const pointers. They point into these strings, so args must not change
  // before the spawn.
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_s = environment_with(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec drops both pipe ends in the child; the dup2 copies on 1 and 2 lack the flag and
  // survive.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "execute_cmd: pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  // The path is used as given, without a PATH search. The error is returned, not set in errno.
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::system_error(rc, std::generic_category(), "execute_cmd: " + args[0]);
  }
  CmdResult res;
  char buf[4096];
  // Reading comes before waitpid, because a child blocked on a full pipe would never exit. End of
  // file needs the parent's write end closed, as done above.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      res.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "execute_cmd: waitpid");
  }
  res.code = exit_code_of(st);
  return res;
}

}  // namespace host
