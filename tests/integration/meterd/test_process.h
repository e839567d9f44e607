// Test helper: runs a program argv-style with its own environment additions, standard
// output and error going to files; waits for it or stops it by process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_tempdir.h"

// Starts a child program with posix_spawn and lets a test follow it through its output files,
// signals and exit status. The constructor launches the child at once, and wait() polls for its
// end without blocking past the limit. Two free helpers read a link's target and poll a condition.
extern char** environ;

class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env_add, const std::string& out,
          const std::string& err)
      : out_(out), err_(err) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.push_back(*e);
    for (const std::string& e : env_add) env_store.push_back(e);
    // Pointers are taken only once env_store is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env_store) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The path is used as given, with no PATH search, so args must not be empty. A failed start
    // leaves pid_ at -1, which makes the destructor skip the kill.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0 && status_ < 0) {
      // SIGKILL cannot be caught, so the blocking waitpid after it returns soon and leaves no
      // zombie.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) { kill(pid_, sig); }
  // Exit status, or -1000 - signal number when killed by a signal, or -1 on time-out.
  int wait(int seconds = 30) {
    for (int i = 0; i < seconds * 100 && status_ < 0; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // Exit code 3 gives 3; death by SIGKILL (9) gives -1009.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1000 - WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_ < 0 ? -1 : status_;
  }
  bool running() {
    int st = 0;
    return status_ < 0 && waitpid(pid_, &st, WNOHANG) == 0;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

inline std::string readlink_target(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  // readlink writes no terminating zero, so the length has to come from n.
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Polls `cond` every 20 ms for at most `seconds`.
inline bool eventually(const std::function<bool()>& cond, int seconds = 20) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that came true during the final sleep, and is the only
  // check when seconds is 0.
  return cond();
}
