/*
 * Starts a command-line tool, gathers what it prints through a pipe and waits for it to end. One
 * deadline covers both the reading and the waiting, and a child that passes it is killed. The
 * server address is shared state behind a mutex; each run takes a copy of it while building its
 * arguments, so a later change does not touch a run under way.
 */
#include "sensors/OneWire/ow_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/execute_cmd.h"

extern char** environ;

namespace onewire {

namespace {

std::mutex g_address_mu;
std::string g_address_override;
bool g_address_set = false;

// Folds a wait status into one number as a shell does: exit code 3 gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

std::string server_address() {
  {
    std::lock_guard<std::mutex> g(g_address_mu);
    if (g_address_set) return g_address_override;
  }
  const char* env = std::getenv("CTL_OWSERVER");
  return env ? std::string(env) : std::string();
}

void set_server_address(const std::string& address) {
  std::lock_guard<std::mutex> g(g_address_mu);
  g_address_override = address;
  // An empty address clears the flag, so server_address() looks at the environment again.
  g_address_set = !address.empty();
}

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const auto& a : args) text += " " + a;
  return text;
}

ToolResult run_tool(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) {
  ToolResult res;
  // Tested before the pipe exists, so this return has nothing to close and leaves started false.
  if (host::exec_error(program) != 0) return res;
  std::vector<std::string> argv_s{program};
  const std::string addr = server_address();
  if (!addr.empty()) {
    argv_s.push_back("-s");
    argv_s.push_back(addr);
  }
  argv_s.push_back("--");
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_s, which must not change from here until the
  // spawn. The closing null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both ends out of children that other threads spawn meanwhile; one holding
  // the write end would delay the end of output. The dup2 copy on standard output does not carry
  // the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or read() would never report the end of output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return res;
  }
  res.started = true;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;  // the deadline test above ends the loop
    ssize_t r = read(fds[0], buf, sizeof buf);
    if (r > 0) {
      res.out.append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      break;  // end of output
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  close(fds[0]);
  if (res.timed_out) kill(pid, SIGKILL);
  int st = 0;
  // The output is closed; a child that keeps running without it is stopped at the limit.
  for (;;) {
    // After a timeout the child has been sent SIGKILL, so a blocking wait is short. Otherwise the
    // child is checked every 2 ms until the deadline.
    pid_t w = waitpid(pid, &st, res.timed_out ? 0 : WNOHANG);
    if (w == pid) {
      res.status = decode_status(st);
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        // Also turns the next waitpid() into a blocking one, which reaps the killed child.
        res.timed_out = true;
      } else {
        usleep(2000);
      }
    }
  }
  return res;
}

}  // namespace onewire
