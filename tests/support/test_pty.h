// Test helpers for serial lines: an openpty pair (the test holds the far end), and a
// socat pair of two linked pseudo-terminals for peers that need a device path of their own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

extern char** environ;

// The test writes and reads `master`; the code under test opens `slave_path`.
class PtyPair {
 public:
  PtyPair() {
    char name[256];
    openpty(&master, &slave_keep, name, nullptr, nullptr);
    slave_path = name;
    struct termios t;
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
  }
  ~PtyPair() {
    close(master);
    close(slave_keep);
  }
  void send(const std::vector<unsigned char>& bytes) {
    ssize_t n = write(master, bytes.data(), bytes.size());
    (void)n;
  }
  // Reads up to `len` bytes, waiting at most `ms` for each piece.
  std::vector<unsigned char> receive(size_t len, int ms = 2000) {
    std::vector<unsigned char> out;
    while (out.size() < len) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      unsigned char buf[512];
      ssize_t n = read(master, buf, std::min(sizeof buf, len - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  int master = -1;
  int slave_keep = -1;  // keeps the line up while the code under test reopens it
  std::string slave_path;
};

// socat with two linked pseudo-terminals `a` and `b`; stopped by its process id.
class SocatPair {
 public:
  explicit SocatPair(const std::string& dir) : a(dir + "/ttyA"), b(dir + "/ttyB") {
    std::string arg1 = "pty,raw,echo=0,link=" + a, arg2 = "pty,raw,echo=0,link=" + b;
    char* argv[] = {const_cast<char*>("socat"), &arg1[0], &arg2[0], nullptr};
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0) pid = -1;
    struct stat st;
    for (int i = 0; i < 500 && (stat(a.c_str(), &st) != 0 || stat(b.c_str(), &st) != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // socat (1.7.4) now and then stays in its poll after handling SIGTERM, so the wait for
  // it has a deadline; SIGKILL ends what is left, and its links are removed for it.
  ~SocatPair() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (testsupport::wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(2))) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink(a.c_str());
    unlink(b.c_str());
  }
  std::string a, b;
  pid_t pid = -1;
};
