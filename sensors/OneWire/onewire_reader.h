// OneWireReader: the one thread through which every 1-Wire read of the process goes.
//
// Callers queue a read job for a device path ("/<owid>/<path...>") with read() and block
// until a reader cycle has dealt with it. Each cycle asks owpresent which queued devices
// answer (one run for all jobs), reads every answering device with owread, stores each
// job's value (or null for a device that did not answer) and wakes the callers, then
// pauses READ_DELAY. owread is run once per device path: the tool prints one-character
// values of several paths without separators, so one run for all could not keep them
// apart. A cycle whose tool outputs fail their checks changes no job.
//
// read() keeps the last good value of every path and answers with it while a device is
// absent for at most OFFLINE_TIMEOUT seconds. Every tool run has a time limit and every
// read() gives up after `read_limit` (a lost read: null), so neither a dead owserver nor
// failing cycles hang a caller; callers sleep on a condition variable, never spin.
//
// Threads: read() from any thread; the reader body on its own thread, started by start()
// and stopped promptly by stop() (also from the destructor). Tools run outside the lock,
// so a read can be queued while a cycle runs; such a job waits for the next cycle.
// The reader thread catches every failure of a cycle, logs it and goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "sensors/OneWire/ow_tools.h"
#include "base/small_thread.h"

namespace onewire {

class OneWireReader {
 public:
  using ToolRunner = std::function<ToolResult(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit)>;
  // Wall-clock seconds, for the age of cached values.
  using Clock = std::function<double()>;

  struct Settings {
    std::string cmd_owread = "/usr/bin/owread";
    std::string cmd_owpresent = "/usr/bin/owpresent";
    double offline_timeout = 30;  // seconds a cached value stands in for an absent device
    std::chrono::milliseconds error_delay{3000};  // pause after a failed cycle
    std::chrono::milliseconds read_delay{2000};   // pause after every cycle
    std::chrono::milliseconds tool_limit{5000};   // time limit of one tool run
    std::chrono::milliseconds read_limit{20000};  // longest wait of one read()
  };

  // Jobs done and not taken for this many cycles are dropped.
  static constexpr int kStalePasses = 10;

  struct Job {
    std::string uid;
    std::string device_path;
    bool done = false;
    int passes = 0;
    std::optional<std::string> result;
  };

  // kStopped: the reader was stopped (process exit) while the read waited.
  enum class Outcome { kDone, kLost, kTimedOut, kStopped };

  OneWireReader(Settings settings, host::log::Logger* logger, ToolRunner runner = run_tool,
                Clock clock = nullptr);
  ~OneWireReader();
  OneWireReader(const OneWireReader&) = delete;
  OneWireReader& operator=(const OneWireReader&) = delete;

  // Starts the reader thread (once; later calls do nothing). Throws when the thread cannot
  // be created.
  void start();
  // Stops the thread and wakes every waiting read(), which then gives up.
  void stop();
  bool running() const;

  // Queues a read of `device_path` and waits for it. The value, the cached value of a
  // device that is briefly absent, or null. `outcome` (optional) tells why.
  std::optional<std::string> read(const std::string& device_path, Outcome* outcome = nullptr);

  // One reader cycle on the calling thread, without the pause (tests, and the thread body).
  void run_cycle();

  // For tests and logs.
  std::vector<Job> jobs() const;
  uint64_t cycles() const;
  const Settings& settings() const { return settings_; }

 private:
  void thread_body();
  // Runs the tools for `paths`; the result per path, or nothing when a check failed.
  std::optional<std::vector<std::optional<std::string>>> read_bus(
      const std::vector<std::string>& paths);
  void pause(std::chrono::milliseconds d);

  const Settings settings_;
  host::log::Logger* logger_;
  ToolRunner runner_;
  Clock clock_;

  mutable std::mutex mu_;
  std::condition_variable cycle_cv_;  // a cycle ended, or stop
  std::deque<Job> queue_;
  std::map<std::string, std::pair<std::string, double>> results_cache_;
  uint64_t cycles_ = 0;
  bool stop_ = false;
  bool started_ = false;
  host::SmallThread thread_;
};

// Splits at runs of white space, dropping empty pieces.
std::vector<std::string> split_tokens(const std::string& text);

}  // namespace onewire
