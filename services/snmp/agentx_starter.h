// SNMPAgentXStarter (module snmpsvc): the thread that runs the AgentX sub-agent as a child of
// the monitor, starts it again `pause` seconds (10) after it ends for any reason, and keeps it
// current through one-line commands on its standard input:
//   "all\n"            a configuration change touched a path whose first key is "sensors" or
//                      "info" (once per change);
//   "sensor <alias>\n" a value or a state of that sensor changed (one line per event, the
//                      alias unchanged, UTF-8 as the monitor holds it).
// Nothing is written before the first child runs, after stop(), or for other paths.
//
// The child: `program` with the AgentX socket path as its one argument, niceness lowered by 9
// (ignored when not allowed), killed when the starter's thread ends (so never outliving the
// monitor), standard input a pipe, output and errors the monitor's, nothing else open.
//
// The pipe's write end never blocks: a stalled sub-agent must not stall the event thread. A
// line that does not fit (full pipe, or a line longer than the pipe's atomic size) is
// dropped, and "all\n" is written once there is room again (tried before the next line and
// by the starter's thread), so the sub-agent reads everything again. Room means the
// sub-agent has read the pipe down to half its size: a pipe too full for a line may still
// take the short "all\n", and the next line would then start a second stall with a second
// warning and a second full refresh.
//
// Threads: start() starts the starter's thread; the handlers run on the event consumer thread
// (subscribed for the life of the thread); stop() may be called on any thread: it sets the
// flag, kills the running child and wakes the pause, and returns at once; join() waits for
// the thread to end (the owner must call it before the starter goes). A starter runs once.
// Failures are logged through "snmpsvc": a child that cannot be started ("agentx process
// exception", then the pause), a child's end ("agentx process terminated with code N" at
// warning: the exit code, or minus the signal), handler failures at error (always logged).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/child_handle.h"
#include "base/handler_gate.h"
#include "base/logging.h"
#include "sentrel/message.h"
#include "host/serviceman.h"
#include "base/small_thread.h"

namespace services {

class SNMPAgentXStarter {
 public:
  struct Settings {
    std::string program;  // "" : the host setting CTL_AGENTXSVC
    double pause = 10;
    int nice_delta = -9;
  };

  SNMPAgentXStarter(host::ServiceManager& serviceman, std::string agent_socket,
                    Settings settings);
  ~SNMPAgentXStarter();
  SNMPAgentXStarter(const SNMPAgentXStarter&) = delete;
  SNMPAgentXStarter& operator=(const SNMPAgentXStarter&) = delete;

  void start();
  void stop();
  void join();

  // The event handlers (public for the benchmark and tests).
  void update_all(sentrel::Message& event);
  void update_values(sentrel::Message& event);

  // The running child's process id, or -1.
  pid_t child_pid();
  // How many children were started.
  unsigned starts() const { return starts_.load(); }

 private:
  void run();
  int run_agentx();
  void register_events();
  void unregister_events();
  // Writes `line`, a pending "all" first. Caller holds pipe_mu_.
  void write_line(const std::string& line);
  bool try_write(const std::string& line);
  // Whether the pipe holds at most half its size. Caller holds pipe_mu_.
  bool room_for_refresh() const;
  void flush_pending_all();
  bool paused_until_stop(double seconds);

  host::ServiceManager& serviceman_;
  const std::string agent_socket_;
  const Settings settings_;
  host::log::Logger& logger_;
  std::shared_ptr<host::HandlerGate> gate_ = std::make_shared<host::HandlerGate>();
  sentrel::Handler all_handler_;
  sentrel::Handler values_handler_;

  std::atomic<bool> stop_flag_{false};
  std::atomic<unsigned> starts_{0};
  std::mutex wait_mu_;
  std::condition_variable wake_;

  std::mutex child_mu_;
  std::shared_ptr<host::ChildHandle> child_;  // guarded by child_mu_

  std::mutex pipe_mu_;
  int pipe_fd_ = -1;          // guarded by pipe_mu_; write end, non-blocking
  bool pending_all_ = false;  // guarded by pipe_mu_

  std::mutex start_mu_;
  bool started_ = false;
  host::SmallThread thread_;
};

}  // namespace services
