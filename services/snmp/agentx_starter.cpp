/*
 * Keeps one sub-agent process alive and tells it what to read again. The starter's thread in run()
 * subscribes the two event handlers, then repeats a cycle of spawning the child, polling it until
 * it ends and pausing. The handlers turn events into lines on the child's standard input, and the
 * polling loop helps out by retrying a refresh that did not fit. Both sides meet at pipe_fd_ and
 * pending_all_, which are touched only under pipe_mu_. stop_flag_ ends the cycle and silences the
 * handlers.
 */
#include "services/snmp/agentx_starter.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "sentrel/events.h"
#include "base/pyvalue.h"
#include "sentrel/sensor.h"
#include "host/snmp_settings.h"

namespace services {

namespace {

constexpr const char* kLoggerName = "snmpsvc";
// First keys of configuration paths whose change needs a full refresh.
const char* const CONFIG_SENSITIVITY_LIST[] = {"sensors", "info"};
const char* const VALUE_STATE_CHANGE_EVENTS[] = {"EventValueChange", "EventStateChange"};
constexpr const char* kSensorSource = "\\w+";
constexpr const char* kConfigSource = "ConfigStore";
constexpr const char* kConfigEvent = "EventConfigChangeDone";
// How often the thread looks at a running child (and at a pending "all").
constexpr auto kChildPoll = std::chrono::milliseconds(200);

}  // namespace

SNMPAgentXStarter::SNMPAgentXStarter(host::ServiceManager& serviceman, std::string agent_socket,
                                     Settings settings)
    : serviceman_(serviceman),
      agent_socket_(std::move(agent_socket)),
      settings_(std::move(settings)),
      logger_(host::log::get_logger(kLoggerName)) {
  // The handlers share ownership of the gate instead of reaching it through `this`, so a call that
  // comes in after the starter has gone still finds a live gate, which run() has closed by then.
  std::shared_ptr<host::HandlerGate> gate = gate_;
  all_handler_ = sentrel::make_handler(this, "SNMPAgentXStarter.update_all",
                                       [this, gate](sentrel::Message& m) {
                                         gate->enter([&] { update_all(m); });
                                         return Json::Value();
                                       });
  values_handler_ = sentrel::make_handler(this, "SNMPAgentXStarter.update_values",
                                          [this, gate](sentrel::Message& m) {
                                            gate->enter([&] { update_values(m); });
                                            return Json::Value();
                                          });
}

// The pipe is closed only after the join, because the thread and, until the gate closes, the
// handlers still use it.
SNMPAgentXStarter::~SNMPAgentXStarter() {
  stop();
  join();
  std::lock_guard<std::mutex> g(pipe_mu_);
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
}

void SNMPAgentXStarter::start() {
  std::lock_guard<std::mutex> g(start_mu_);
  if (started_) return;
  // Never reset, so a start() after stop() does nothing.
  started_ = true;
  thread_ = host::SmallThread([this] { run(); });
}

void SNMPAgentXStarter::stop() {
  // Set before child_mu_ is taken. run_agentx() does the reverse, publishing the child and then
  // reading the flag, so at least one side sees the other and the child is killed in either order.
  stop_flag_ = true;
  {
    std::lock_guard<std::mutex> g(child_mu_);
    if (child_) child_->signal(SIGKILL);
  }
  // Taking wait_mu_ closes the gap in which a waiter has found the flag unset but is not yet
  // asleep; a notify in that gap would be lost and the full pause would run.
  std::lock_guard<std::mutex> g(wait_mu_);
  wake_.notify_all();
}

void SNMPAgentXStarter::join() {
  std::lock_guard<std::mutex> g(start_mu_);
  thread_.join();
}

pid_t SNMPAgentXStarter::child_pid() {
  std::lock_guard<std::mutex> g(child_mu_);
  // child_ keeps the handle of an ended child until the next one replaces it, so the poll is
  // needed to tell a running process from a finished one.
  if (!child_ || child_->poll()) return -1;
  return child_->pid();
}

bool SNMPAgentXStarter::paused_until_stop(double seconds) {
  std::unique_lock<std::mutex> l(wait_mu_);
  return wake_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return stop_flag_.load(); });
}

void SNMPAgentXStarter::run() {
  try {
    register_events();
    while (!stop_flag_) {
      logger_.debug("starting agentx");
      // A failed spawn is treated like a child that ended: it is logged, followed by the pause and
      // tried again. After a stop() the pause returns at once, as its condition already holds.
      try {
        const int status = run_agentx();
        logger_.warning("agentx process terminated with code " + std::to_string(status));
      } catch (...) {
        logger_.exception("agentx process exception");
      }
      paused_until_stop(settings_.pause);
    }
    unregister_events();
  } catch (...) {
    logger_.exception("");
  }
  // No handler runs after this, so the owner may drop the starter once joined.
  gate_->close();
}

int SNMPAgentXStarter::run_agentx() {
  int fds[2];
  // Close-on-exec keeps both ends from leaking into other programs the process starts. Only the
  // write end is made non-blocking, so the child reads an ordinary blocking input.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  const std::string program =
      settings_.program.empty() ? host::snmp_settings::agentxsvc_path() : settings_.program;
  host::SpawnOptions opts;
  opts.die_with_parent = true;
  opts.nice_delta = settings_.nice_delta;
  opts.stdin_fd = fds[0];
  std::shared_ptr<host::ChildHandle> child;
  try {
    child = host::ChildHandle::spawn({program, agent_socket_}, opts);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[0]);
  // Counts successful spawns only. With the parent's copy of the read end closed just above, the
  // child is the pipe's reader, and a write after its end fails instead of filling a pipe nobody
  // reads.
  ++starts_;
  {
    // The old descriptor is closed and replaced under one lock, so a handler cannot write to a
    // number that is already closed or reused.
    std::lock_guard<std::mutex> g(pipe_mu_);
    if (pipe_fd_ >= 0) ::close(pipe_fd_);
    pipe_fd_ = fds[1];
    pending_all_ = false;  // a new sub-agent reads everything at its start
  }
  {
    std::lock_guard<std::mutex> g(child_mu_);
    child_ = child;
  }
  // A stop() that came before the handle was published must still end this child.
  if (stop_flag_) child->signal(SIGKILL);
  // The wait has no condition: a stray wakeup just polls early, and a missed one costs at most
  // kChildPoll. The flush runs before wait_mu_ is taken, so the two locks are never nested.
  for (;;) {
    if (auto status = child->poll()) return *status;
    flush_pending_all();
    std::unique_lock<std::mutex> l(wait_mu_);
    wake_.wait_for(l, kChildPoll);
  }
}

void SNMPAgentXStarter::register_events() {
  logger_.debug("agentx register_events");
  serviceman_.subscribe(kConfigSource, kConfigEvent, all_handler_);
  for (const char* event : VALUE_STATE_CHANGE_EVENTS)
    serviceman_.subscribe(kSensorSource, event, values_handler_);
}

void SNMPAgentXStarter::unregister_events() {
  logger_.debug("agentx unregister_events");
  // Must mirror register_events(): an event kind added there has to be removed here with the same
  // source and handler.
  serviceman_.unsubscribe(kConfigSource, kConfigEvent, all_handler_);
  for (const char* event : VALUE_STATE_CHANGE_EVENTS)
    serviceman_.unsubscribe(kSensorSource, event, values_handler_);
}

bool SNMPAgentXStarter::try_write(const std::string& line) {
  // With Linux's PIPE_BUF of 4096, a line of 5000 bytes is refused even when the pipe is empty,
  // and the caller then falls back to a full refresh.
  if (line.size() > PIPE_BUF) return false;  // could not go in one piece
  for (;;) {
    const ssize_t n = ::write(pipe_fd_, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    // Writes of at most PIPE_BUF bytes are whole or nothing; anything else is a failure
    // (the sub-agent has ended: EPIPE).
    throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "writing to agentx");
  }
}

bool SNMPAgentXStarter::room_for_refresh() const {
  int queued = 0;
  const int size = ::fcntl(pipe_fd_, F_GETPIPE_SZ);
  // Unknown: let the write itself find out.
  if (::ioctl(pipe_fd_, FIONREAD, &queued) != 0 || size <= 0) return true;
  // For a pipe of 65536 bytes, 32768 queued bytes count as room and 32769 do not.
  return queued <= size / 2;
}

void SNMPAgentXStarter::write_line(const std::string& line) {
  // While a refresh is owed, lines that find no room return here without a log entry, which keeps
  // a stall down to one warning. Once "all" goes through, the current line is still sent after it,
  // unless it is "all" itself.
  if (pending_all_) {
    // Still no room: the line is covered by "all" later.
    if (!room_for_refresh() || !try_write("all\n")) return;
    pending_all_ = false;
    if (line == "all\n") return;
  }
  if (!try_write(line)) {
    // Logged once per episode: a stalled sub-agent must not also flood the log.
    if (!pending_all_) logger_.warning("agentx input full: update dropped, a full refresh follows");
    pending_all_ = true;
  }
}

// Called from the polling loop so that an owed refresh does not have to wait for the next event. A
// write error is caught here because it must not end run_agentx(); the child's end is reported by
// the poll.
void SNMPAgentXStarter::flush_pending_all() {
  std::lock_guard<std::mutex> g(pipe_mu_);
  if (!pending_all_ || pipe_fd_ < 0 || stop_flag_) return;
  try {
    if (room_for_refresh() && try_write("all\n")) pending_all_ = false;
  } catch (...) {
    logger_.exception("update_all");
  }
}

void SNMPAgentXStarter::update_all(sentrel::Message& event) {
  try {
    std::lock_guard<std::mutex> g(pipe_mu_);
    if (pipe_fd_ < 0 || stop_flag_) return;
    // Despite its name, the event's `path` holds the list of change records, each with a key path
    // of its own. An event of another type makes the cast throw, which is logged below.
    const Json::Value& changes = dynamic_cast<sentrel::EventConfigChangeDone&>(event).path;
    if (!changes.isArray()) throw std::invalid_argument("configuration difference is not a list");
    for (const Json::Value& rec : changes) {
      const Json::Value& path = rec["path"];
      if (!path.isArray()) throw std::invalid_argument("change record without a key path");
      if (path.empty()) continue;
      bool sensitive = false;
      // Only the first key decides: a path starting with "sensors" counts at any depth, while
      // ["1w", "enabled"] does not.
      for (const char* key : CONFIG_SENSITIVITY_LIST)
        if (path[0].isString() && path[0].asString() == key) sensitive = true;
      if (!sensitive) continue;
      HOST_LOG_DEBUG(logger_, "update_all " + event.class_name() + " " + host::py_repr(changes));
      write_line("all\n");
      // One refresh covers the whole event, however many of its records match.
      break;
    }
  } catch (...) {
    logger_.exception("update_all");
  }
}

void SNMPAgentXStarter::update_values(sentrel::Message& event) {
  try {
    std::lock_guard<std::mutex> g(pipe_mu_);
    if (pipe_fd_ < 0 || stop_flag_) return;
    const auto sensor = event.sender().as<sentrel::Sensor>();
    // The exception goes no further than the catch below, so a wrong sender costs a log entry and
    // does not disturb the event thread.
    if (!sensor) throw std::invalid_argument("sender of " + event.class_name() + " is not a sensor");
    const std::string alias = sensor->alias();
    HOST_LOG_DEBUG(logger_, "update_values " + alias);
    write_line("sensor " + alias + "\n");
  } catch (...) {
    logger_.exception("update_values");
  }
}

}  // namespace services
