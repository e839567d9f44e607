// Rate-limited sending of the client's messages.
//
// SendCommand: one per kind of message, process-wide (shared by every connection). A
// request marks it pending and binds the action to the protocol object that asked; the
// command is due at a pass when it is pending and more than `delay` seconds (strictly)
// lie between now and the end of its last execution (absolute difference, so a clock set
// back makes it due at once). An execution that returns clears the mark and sets
// last_time to the clock after the send; one that throws leaves the mark and last_time,
// and the failure passes to the caller of process(). A recursive lock guards the fields
// and is held through the execution: a requester waits while the same command is sent.
//
// SendCommandBuffer: one thread per protocol object; every PERIOD (0.5 s) it runs
// process() of each command registered with it, logging "exception in command.process"
// for a failing one. stop() ends the thread promptly; the owner joins it (join()).
//
// The clock is process-wide and replaceable for tests (set_clock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/logging.h"
#include "base/small_thread.h"

namespace kv_protocol {

constexpr const char* LOGGER_NAME = "kv_protocol.client";

// Seconds since the epoch, fractional.
using Clock = std::function<double()>;
void set_clock(Clock clock);  // an empty clock restores the system clock
double now();

class SendCommandBuffer;

class SendCommand {
 public:
  explicit SendCommand(double delay = 0, std::string name = "") : delay(delay), name_(std::move(name)) {}

  // Marks the command pending with `action` (holding what it needs alive) and registers it
  // with `buffer`. The previous action is released after the lock.
  void request(std::function<void()> action, SendCommandBuffer& buffer);
  // Executes the command when due; a failure of the action passes on.
  void process();
  // "<name> <delay> <True|False> <last_time>".
  std::string text() const;

  bool pending() const;
  double last_time() const;
  const double delay;

 private:
  const std::string name_;
  mutable std::recursive_mutex lock_;
  std::function<void()> func_;
  bool need_to_execute_ = false;
  double last_time_ = 0;
};

class SendCommandBuffer {
 public:
  static constexpr double PERIOD = 0.5;
  SendCommandBuffer();
  ~SendCommandBuffer();  // stops and joins

  void start();
  void add_command(SendCommand* command);
  void stop();
  // Waits for the thread to end (no-op on the buffer's own thread).
  void join();
  // One pass, as the thread makes it (tests).
  void pass();

 private:
  void run();
  host::log::Logger& logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<SendCommand*> commands_;
  std::atomic<bool> stop_flag_{false};
  host::SmallThread thread_;
};

}  // namespace kv_protocol
