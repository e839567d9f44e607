// The line loop of metersim: one serial line (a tty, or a pseudo-terminal in tests) with
// one or more meters of one make on it.
//
// Bytes received are cut into requests by the make's framing; bytes that cannot start a
// request are dropped, and a half request is forgotten after a quiet second. Each request
// goes to the meter of its address (none: no answer), then through the fault rules.
// With pacing, an answer leaves only after the request's and its own wire time at the
// line's baud rate (10 bits a byte), in pieces as a real line delivers it.
//
// Run() serves until the stop flag is set (it looks at it at least every 100 ms); Start()
// and Stop() run it on a thread of its own for tests in one process. The counters may be
// read from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "standins/metersim/sim_faults.h"
#include "standins/metersim/sim_make.h"

namespace metersim {

class Clock;

struct LineOptions {
  int baud = 9600;
  bool pace = false;
  // The line gives every request back before its answer (a two-wire line that hears
  // itself), whether or not a meter answers.
  bool echo = false;
  // When set, one line per request received: the meter clock's local time (`clock`,
  // else the host's), the address, the command name, whether it was answered.
  std::string log;
  const Clock* clock = nullptr;
};

class Line {
 public:
  // `fd` is the simulator's end of the line; not owned.
  Line(const Make& make, int fd, LineOptions options);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void AddMeter(int address, std::unique_ptr<Meter> meter);
  void AddFault(const FaultRule& rule);
  Meter* MeterAt(int address);

  void Run(const std::atomic<bool>& stop);
  void Start();
  void Stop();

  // Requests taken from the line, and those answered with a fault.
  uint64_t Requests() const { return m_requests; }
  uint64_t Faults() const { return m_faults; }

 private:
  void Serve(const Bytes& request);
  void Send(const Bytes& answer, size_t requestBytes, bool slow);
  void Log(const Bytes& request, int address, bool answered);

  const Make& m_make;
  int m_fd;
  LineOptions m_options;
  FILE* m_log = nullptr;
  std::map<int, std::unique_ptr<Meter>> m_meters;
  std::vector<FaultRule> m_faultRules;
  unsigned m_seed = 12345;
  std::atomic<uint64_t> m_requests{0};
  std::atomic<uint64_t> m_faults{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Sets raw mode and the speed of a tty; false when it is no tty or the baud rate unknown.
bool SetRawLine(int fd, int baud);

}  // namespace metersim
