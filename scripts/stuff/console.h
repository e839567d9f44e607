// The operator's console as the notification wizard's dialogs use it: messages written as
// whole lines on standard output, answers read one line at a time from standard input.
//
// A line is the bytes up to "\n" (a last line without "\n" still counts), trimmed of ASCII
// white space; end of input with nothing read is end of input. Output is flushed before
// every read. The operator's interrupt key (SIGINT) makes a waiting read give up: the
// handler only sets a flag (installed without SA_RESTART, so a blocked read ends with
// EINTR). The flag is also looked at after every print and dialog step, and is cleared by
// the dialog that handles it, so no dialog further out sees it.
//
// One console per process (console() / set_console()); tests install a StreamConsole.
// Single-threaded: the operator's console thread.
#pragma once

#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

namespace alertwizard {

// Raised by read_line() and check_interrupt(); handled by the dialog loop.
struct KeyboardInterrupt {};
struct EndOfInput {};

class Console {
 public:
  virtual ~Console() = default;
  // Writes `text` and a line break.
  virtual void print(const std::string& text) = 0;
  // Writes `text` as it is (the input prompt).
  virtual void write(const std::string& text) = 0;
  // One trimmed line. Throws KeyboardInterrupt or EndOfInput.
  virtual std::string read_line() = 0;

  // The interrupt flag.
  void interrupt() { interrupted_ = true; }
  void clear_interrupt() { interrupted_ = false; }
  // Throws KeyboardInterrupt when an interrupt is pending (the flag stays set).
  void check_interrupt();

 protected:
  bool pending_interrupt() const;
  volatile bool interrupted_ = false;
};

// Standard output and input of the process, with a SIGINT handler that sets the flag.
class StdConsole : public Console {
 public:
  StdConsole();
  ~StdConsole() override;
  void print(const std::string& text) override;
  void write(const std::string& text) override;
  std::string read_line() override;

 private:
  std::string pending_;  // bytes read after the last line break
};

// A stream pair, for tests. interrupt_on_line(n) makes the n-th read (from 1) behave as if
// the interrupt key had been pressed while it waited.
class StreamConsole : public Console {
 public:
  StreamConsole(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  void print(const std::string& text) override;
  void write(const std::string& text) override;
  std::string read_line() override;
  void interrupt_on_read(int n) { interrupt_at_ = n; }

 private:
  std::istream& in_;
  std::ostream& out_;
  int reads_ = 0;
  int interrupt_at_ = 0;
};

Console& console();
void set_console(std::shared_ptr<Console> c);  // null: the process's standard console

// ASCII white space off both ends.
std::string trim(const std::string& s);

}  // namespace alertwizard
