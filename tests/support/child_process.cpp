/*
 * Runs programs for tests as child processes, and hands out temporary folders and port numbers
 * that test processes running side by side do not share. A child's output goes to a file, not a
 * pipe, so the child cannot block on an unread pipe and the text can still be read after it ends.
 * running() is the one place that reaps the child and stores its status; signalling, waiting and
 * destruction all go through it. For ports, the kernel proposes a number and reserve_port() then
 * claims it through a socket name, held in a queue that the process's threads share under a mutex.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           bool pipe_stdin) {
  start(std::move(argv), std::move(env), pipe_stdin, "");
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           const std::string& stdin_path) {
  start(std::move(argv), std::move(env), false, stdin_path);
}

void ChildProcess::start(std::vector<std::string> argv, std::map<std::string, std::string> env,
                         bool pipe_stdin, const std::string& stdin_path) {
  char tmpl[] = "/tmp/ctl-child-XXXXXX";
  // mkstemp() writes the final name into tmpl, which is why that is an array and is copied to
  // out_path_ only afterwards.
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  out_path_ = tmpl;
  int in[2] = {-1, -1};
  // Without O_CLOEXEC the child would keep a write end of its own input and never see its end
  // after close_stdin(). The copy that dup2() makes on descriptor 0 does not carry the flag.
  if (pipe_stdin && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (in[0] >= 0) dup2(in[0], 0);
    if (!stdin_path.empty()) {
      int file = open(stdin_path.c_str(), O_RDONLY);
      if (file >= 0) {
        dup2(file, 0);
        close(file);
      }
    }
    // Both descriptors share one file offset, so output and error text follow each other instead
    // of overwriting.
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv() does not search PATH, so argv[0] must be a path. It returns only on failure.
    execv(args[0], args.data());
    // _exit() skips the exit handlers and stdio buffers copied from the test. A program that could
    // not be started thus shows up as status 127.
    _exit(127);
  }
  close(fd);
  if (in[0] >= 0) close(in[0]);
  stdin_fd_ = in[1];
}

bool ChildProcess::write_stdin(const std::string& text) {
  if (stdin_fd_ < 0) return false;
  size_t done = 0;
  // write() may take only part of the text, so the loop goes on from what was taken.
  while (done < text.size()) {
    ssize_t w = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // The -1 makes a second call, such as the destructor's, do nothing.
  stdin_fd_ = -1;
}

ChildProcess::~ChildProcess() {
  close_stdin();
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(5000));
  }
  if (!out_path_.empty()) unlink(out_path_.c_str());
}

bool ChildProcess::running() {
  // Once the child is reaped its process id may be given to another process, so a stored status
  // ends all further use of it.
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // Exit status 3 is stored as 3, an end by SIGKILL as 128 + 9 = 137.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The child is checked before the deadline, so even a zero time-out reports one that has already
  // ended.
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ChildProcess::output() const {
  std::ifstream in(out_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    // The child may have written the text and ended after the read above, so the file is read once
    // more.
    if (!running()) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string make_temp_dir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("ctl-" + tag + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

void remove_tree(const std::string& path) {
  // With an error code the removal does not throw on a file system error; what cannot be removed
  // is left.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {
// A port the kernel had free for `type` a moment ago (it picks among its ephemeral ports).
int kernel_free_port(int type) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    throw std::runtime_error("bind failed");
  }
  // From here the number is free for anyone again; only the reservation made by free_port() keeps
  // other test processes off it.
  close(s);
  return ntohs(a.sin_port);
}

// The reservations this process holds, oldest first: sockets bound to the ports' names.
constexpr size_t kHeldReservations = 64;
std::mutex reservations_mutex;
std::deque<int> reservations;

int free_port(int type) {
  // The kernel hands a port that was just closed to the next asker as readily as any other,
  // and tests side by side ask it all the time; each takes only a port no other holds.
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = kernel_free_port(type);
    if (reserve_port(port)) return port;
  }
  throw std::runtime_error("no free port that no other test process holds");
}
}  // namespace

bool reserve_port(int port) {
  // The name lives in the abstract namespace of local sockets: it is unique on the machine
  // (in one network namespace), and the kernel frees it when its socket closes, also when
  // the process ends in any way, so nothing is left behind to clean up.
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket failed");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "ctl-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // The zero byte at the start marks an abstract name, and in such a name every byte within the
  // length counts. For port 40000 that is 1 + 19 bytes; passing the whole structure's size would
  // bind a different name.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    // close() may change errno, so it is saved first.
    const int err = errno;
    close(s);
    if (err == EADDRINUSE) return false;
    throw std::runtime_error(std::string("cannot reserve a port: ") + std::strerror(err));
  }
  std::lock_guard<std::mutex> g(reservations_mutex);
  reservations.push_back(s);
  // The 65th reservation closes the oldest socket, which lets that port be handed out again.
  if (reservations.size() > kHeldReservations) {
    close(reservations.front());
    reservations.pop_front();
  }
  return true;
}

// The type only decides which protocol the kernel is asked about. The reserved name leaves it out,
// so a number held for TCP is not handed out for UDP.
int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

std::string build_path(const std::string& rel) {
  return std::string(CTL_BINARY_DIR) + "/" + rel;
}

std::string source_path(const std::string& rel) {
  return std::string(CTL_SOURCE_DIR) + "/" + rel;
}

}  // namespace testsupport
