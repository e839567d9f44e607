// Test support: runs a program as a child process (argv-style, no shell), with its
// standard output and error collected in a file, and stops it by process id.
//
// For tests only. Not thread-safe; one owner per object. The destructor kills (SIGKILL)
// and reaps a child that is still running, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // `env` entries are added to (or replace in) the test's own environment. With
  // `pipe_stdin` the child's standard input is a pipe that write_stdin() feeds; otherwise
  // the child shares the test's.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               bool pipe_stdin = false);
  // The child reads its standard input from the file `stdin_path`.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               const std::string& stdin_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the child to end; its exit status (or 128 + signal), or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  // Writes to the child's standard input pipe; false when there is none or it broke.
  bool write_stdin(const std::string& text);
  // Closes the pipe: the child reads the end of its input.
  void close_stdin();
  // The test's end of that pipe (-1 when none).
  int stdin_fd() const { return stdin_fd_; }
  // Everything the child wrote so far to standard output and error.
  std::string output() const;
  // Waits until output() contains `text`; false on time-out or when the child ended first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void start(std::vector<std::string> argv, std::map<std::string, std::string> env,
             bool pipe_stdin, const std::string& stdin_path);

  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_fd_ = -1;
  std::string out_path_;
};

// A fresh empty folder under the system's temporary folder; removed by remove_tree().
std::string make_temp_dir(const std::string& tag);
void remove_tree(const std::string& path);
// A TCP (UDP) port on 127.0.0.1 that was free a moment ago and that no other test process
// has been handed and still holds (reserve_port); it stays this process's, for the test to
// bind or to hand to a child, while the process lives or until 64 later ones are handed out.
int free_tcp_port();
int free_udp_port();
// Reserves the port number for this process as above, for TCP and UDP alike; false when a
// test process (this one included) holds it already. Throws std::runtime_error when the
// reservation cannot be made. Any thread.
bool reserve_port(int port);
// The build folder joined with `rel`.
std::string build_path(const std::string& rel);
// The source tree joined with `rel` (fixtures checked in beside the tests).
std::string source_path(const std::string& rel);

}  // namespace testsupport
