/*
 * Starts a program by fork and exec, learns over a close-on-exec pipe whether the exec worked, and
 * tracks the process until it is reaped. poll() holds the one waitpid call; wait_for(),
 * terminate() and the destructor loop over it, and spawn() uses wait_for() to collect a child
 * whose exec failed. The status poll() stores under the mutex is what signal() checks before it
 * sends anything.
 */
#include "base/child_handle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/execute_cmd.h"

namespace host {

namespace {

// Closes every descriptor from 3 up, except `keep`. Only system calls: runs between fork and
// exec of a threaded process.
void close_other_fds(int keep, long max_fd) {
  for (long fd = 3; fd < max_fd; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

}  // namespace

std::unique_ptr<ChildHandle> ChildHandle::spawn(const std::vector<std::string>& argv_in,
                                                const SpawnOptions& options) {
  if (argv_in.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn");
  // Everything the child needs is prepared before fork: after it, only system calls.
  std::vector<std::string> args = argv_in;
  // These pointers lead into the strings of args, so args must stay unchanged until the exec;
  // execv needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  rlimit lim{};
  long max_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    max_fd = static_cast<long>(lim.rlim_cur);
  // Bounds the child's closing loop, which makes one system call per number: a limit of 1048576
  // becomes 65536.
  if (max_fd > 65536) max_fd = 65536;
  errno = 0;
  const int base_nice = ::getpriority(PRIO_PROCESS, 0);
  const pid_t parent = ::getpid();

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "spawn: pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the two close calls may overwrite errno.
    const int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    throw std::system_error(e, std::generic_category(), "spawn: fork");
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A parent that ended before the prctl call triggers no death signal, so the id taken before
      // the fork is compared after it.
      if (::getppid() != parent) ::_exit(127);  // the parent is gone already
    }
    if (options.new_session) ::setsid();
    if (options.nice_delta != 0) (void)::setpriority(PRIO_PROCESS, 0, base_nice + options.nice_delta);
    // Must run before the closing loop, which closes stdin_fd itself.
    if (options.stdin_fd >= 0 && ::dup2(options.stdin_fd, STDIN_FILENO) < 0) {
      int e = errno;
      (void)!::write(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    close_other_fds(err_pipe[1], max_fd);
    ::execv(argv[0], argv.data());
    int e = errno;
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  // A successful exec closes the child's write end and the read gives 0 bytes; a failed step sends
  // its errno first. The parent's own write end has to be closed by now, or the read would never
  // see the end.
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  std::unique_ptr<ChildHandle> handle(new ChildHandle(pid));
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    handle->wait_for(5);
    throw std::system_error(child_errno, std::generic_category(), "cannot start " + args[0]);
  }
  return handle;
}

ChildHandle::~ChildHandle() {
  if (!poll()) {
    signal(SIGKILL);
    while (!poll()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ChildHandle::signal(int sig) {
  // Held across the kill, so poll() cannot reap the child between the check and the signal.
  std::lock_guard<std::mutex> g(mu_);
  if (status_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<int> ChildHandle::poll() {
  std::lock_guard<std::mutex> g(mu_);
  if (status_) return status_;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = exit_code_of(st);
  } else if (r < 0 && errno == ECHILD) {
    status_ = -1;  // reaped elsewhere: never signal it again
  }
  return status_;
}

std::optional<int> ChildHandle::wait_for(double seconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  for (;;) {
    // Polled before the clock is checked, so a wait of 0 seconds still looks once.
    if (auto code = poll()) return code;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildHandle::terminate(double grace) {
  signal(SIGTERM);
  if (auto code = wait_for(grace)) return *code;
  signal(SIGKILL);
  for (;;) {
    if (auto code = wait_for(1)) return *code;
  }
}

}  // namespace host
