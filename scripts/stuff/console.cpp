/*
 * Provides line input and text output over the process's standard streams or over a given stream
 * pair, and turns an interrupt into an exception at well-defined points. A signal only raises a
 * flag; check_interrupt(), called by the reads and by the dialogs, throws for it. console()
 * creates the standard console on first use unless set_console() has installed another.
 */
#include "scripts/stuff/console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <istream>
#include <ostream>

namespace alertwizard {

namespace {

// A signal handler receives no object, so it finds the console through this pointer, set to the
// StdConsole constructed last.
Console* g_signal_console = nullptr;

// Throwing from a signal handler is not possible in a portable way, so the exception is left to
// the next check_interrupt().
void on_sigint(int) {
  if (g_signal_console) g_signal_console->interrupt();
}

std::shared_ptr<Console>& slot() {
  static std::shared_ptr<Console> c;
  return c;
}

}  // namespace

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool Console::pending_interrupt() const { return interrupted_; }

void Console::check_interrupt() {
  if (interrupted_) throw KeyboardInterrupt();
}

StdConsole::StdConsole() {
  g_signal_console = this;
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a waiting read ends with EINTR
  sigaction(SIGINT, &sa, nullptr);
}

// The handler is removed before the pointer is cleared, and both before the object is gone.
StdConsole::~StdConsole() {
  signal(SIGINT, SIG_DFL);
  g_signal_console = nullptr;
}

// One system call may take only part of the text, so the loop goes on from the bytes already
// written. An interrupt during output does not cut it short; its flag is noticed later.
void StdConsole::write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console: nothing more to show
    }
    done += static_cast<size_t>(n);
  }
}

void StdConsole::print(const std::string& text) { write(text + "\n"); }

std::string StdConsole::read_line() {
  for (;;) {
    check_interrupt();
    const size_t nl = pending_.find('\n');
    // One read may bring several lines: "1\n2\n" answers this call with "1" and the next with "2"
    // without reading again.
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return trim(line);
    }
    char buf[512];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;  // the interrupt, if that was it, is seen above
    if (n <= 0) {
      // End of input (on a terminal, Ctrl-D: later reads may bring more, so nothing sticks).
      if (pending_.empty()) throw EndOfInput();
      std::string line;
      line.swap(pending_);
      return trim(line);
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void StreamConsole::print(const std::string& text) { out_ << text << "\n"; }

void StreamConsole::write(const std::string& text) { out_ << text; }

std::string StreamConsole::read_line() {
  check_interrupt();
  // Reads count from 1, so the default interrupt_at_ of 0 never matches. The interrupted read
  // takes no line from the stream.
  if (++reads_ == interrupt_at_) {
    interrupt();
    throw KeyboardInterrupt();
  }
  std::string line;
  if (!std::getline(in_, line)) {
    if (line.empty()) throw EndOfInput();
  }
  return trim(line);
}

Console& console() {
  auto& c = slot();
  if (!c) c = std::make_shared<StdConsole>();
  return *c;
}

// Replacing the console may destroy the old one, so references from earlier console() calls should
// not be kept across this.
void set_console(std::shared_ptr<Console> c) { slot() = std::move(c); }

}  // namespace alertwizard
