/*
 * Runs a child process through posix_spawn and gathers its output in one poll loop on the calling
 * thread. execute_cmd first asks exec_error whether the program can be started, then makes two
 * pipes, spawns the child with the merged environment, and feeds input while draining output until
 * the output pipe reaches end of file. After that it waits for the child, turns the wait status
 * into a code and normalizes the line ends. No state is kept between calls; the environment is
 * read from environ each time.
 */
#include "base/execute_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/files.h"

extern char** environ;

namespace host {
namespace {


// Both ends are close-on-exec, so the child keeps just the copies that the dup2 actions put on its
// standard descriptors.
void make_pipe(base::UniqueFd& read_end, base::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// A carriage return gives one line feed and swallows a line feed right after it. "x\r\r\ny"
// becomes "x\n\ny": the first return stands alone, the second pairs with the line feed.
std::string normalize_newlines(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

// Inherited entries whose name is in `env` are dropped before the new ones are appended, so a
// replaced variable does not appear twice.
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

// Exit status 3 gives 3 and death by SIGTERM gives -15. The last return is for a status that is
// neither, such as a stopped child, which waitpid without WUNTRACED does not report.
int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1;
}

int exec_error(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;  // as execve answers for a folder or a device
  // AT_EACCESS checks with the effective user and group, as execve does; without it the real ones
  // would count.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

CmdResult execute_cmd(const std::vector<std::string>& command,
                      const std::optional<std::string>& stdin_text,
                      const std::map<std::string, std::string>& env) {
  if (command.empty()) throw std::invalid_argument("execute_cmd: empty command");
  auto not_started = [&](int error) {
    return CmdResult{127, std::string(std::strerror(error)) + ": '" + command[0] + "'"};
  };
  if (const int error = exec_error(command[0])) return not_started(error);
  base::UniqueFd in_read, in_write, out_read, out_write;
  make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_write.get(), STDERR_FILENO);
  // Descriptors the caller opened without close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The pointers in argv and envp lead into `command` and `env_texts`, which must stay alive and
  // unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = environment_with(env);
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return not_started(rc);
  // The parent gives up its copies of the child's ends. While it held out_write, the read below
  // would never see end of file and the loop would not end.
  in_read.reset();
  out_write.reset();
  // A blocking write of more than the pipe holds would wait for the child while the child
  // waits for us to read its output.
  ::fcntl(in_write.get(), F_SETFL, ::fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);

  // Feed the input and drain the output together, so that a child that writes much
  // before it reads cannot block both sides.
  const std::string input = stdin_text.value_or("");
  size_t written = 0;
  if (written == input.size()) in_write.reset();
  std::string output;
  char buf[4096];
  int read_error = 0;
  while (out_read.get() >= 0) {
    pollfd pfd[2];
    nfds_t n = 0;
    pfd[n++] = {out_read.get(), POLLIN, 0};
    if (in_write.get() >= 0) pfd[n++] = {in_write.get(), POLLOUT, 0};
    if (::poll(pfd, n, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    // When the child has closed its input, poll reports POLLERR; the write then fails with EPIPE
    // and the pipe is closed below.
    if (n > 1 && (pfd[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in_write.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that does not read its input (EPIPE) simply does not get the rest.
      if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written == input.size()) in_write.reset();
    }
    if (pfd[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t r = ::read(out_read.get(), buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        out_read.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        read_error = errno;
        break;
      }
    }
  }
  // After a read error both pipes may still be open; closing them keeps a child that is blocked on
  // one from holding up waitpid.
  in_write.reset();
  out_read.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // Thrown after waitpid, so the child is reaped even when reading its output failed.
  if (read_error != 0) throw std::system_error(read_error, std::generic_category(), "reading child output");
  return {exit_code_of(status), normalize_newlines(output)};
}

}  // namespace host
