// The line loop of metersim: one serial line (a tty, or a pseudo-terminal in tests) with
// one or more meters on it, of one make or of several.
//
// Bytes received are cut into requests by the framings of the line's makes; bytes that
// cannot start a request of any of them are dropped, and a half request is forgotten after
// a quiet second. Each request goes to the meter of its make and address (none: no answer),
// then through the fault rules. On a line of several makes a request is the first complete
// frame, in the order the makes were added, that one of their meters is addressed by; so
// a meter hears only frames of its own protocol and address and stays silent on the
// others, as meters of different makes on one bus do. While one make still waits for more
// bytes, a complete addressed frame of another make further on is served and the bytes
// before it dropped: a real driver sends its next request only after the last one ended.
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
  // else the host's), the address, the command name, whether it was answered, the make.
  std::string log;
  const Clock* clock = nullptr;
};

class Line {
 public:
  // `fd` is the simulator's end of the line; not owned. The first constructor's make is
  // the line's first; the second starts a line whose makes come with their meters.
  Line(const Make& make, int fd, LineOptions options);
  Line(int fd, LineOptions options);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // A meter of the line's first make.
  void AddMeter(int address, std::unique_ptr<Meter> meter);
  // A meter of `make` (which must outlive the line), added to the line's makes if new.
  void AddMeter(const Make& make, int address, std::unique_ptr<Meter> meter);
  void AddFault(const FaultRule& rule);
  Meter* MeterAt(int address);
  Meter* MeterAt(const Make& make, int address);

  void Run(const std::atomic<bool>& stop);
  void Start();
  void Stop();

  // Requests taken from the line, and those answered with a fault.
  uint64_t Requests() const { return m_requests; }
  uint64_t Faults() const { return m_faults; }

 private:
  // The meters of one make.
  struct Station {
    const Make* make;
    std::map<int, std::unique_ptr<Meter>> meters;
  };
  // What the framings see at one offset: the first make whose complete request there is
  // addressed to one of its meters, else the first with any complete request; whether a
  // make waits for more bytes; the fewest bytes a make says cannot start a request.
  struct Look {
    const Station* addressed = nullptr;
    size_t addressedLength = 0;
    const Station* other = nullptr;
    size_t otherLength = 0;
    bool waiting = false;
    size_t drop = static_cast<size_t>(-1);
  };
  // The next step at the front of the received bytes: `skip` bytes to drop, then (with a
  // station) a request of `length` bytes; neither: wait for more.
  struct Cut {
    const Station* station = nullptr;
    size_t skip = 0;
    size_t length = 0;
  };
  // `final`: no more bytes will come for what is there (a quiet line), so no make waits.
  Look LookAt(const Bytes& pending, size_t at, bool final) const;
  Cut CutRequest(const Bytes& pending, bool final) const;
  // Serves every request the received bytes hold and drops what starts none.
  void Take(Bytes& pending, bool final);
  Station& StationOf(const Make& make);
  void Serve(const Station& station, const Bytes& request);
  void Send(const Bytes& answer, size_t requestBytes, bool slow);
  void Log(const Make& make, const Bytes& request, int address, bool answered);

  std::vector<Station> m_stations;
  int m_fd;
  LineOptions m_options;
  FILE* m_log = nullptr;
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
