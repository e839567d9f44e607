/*
 * Requests mark a command pending and put it in a buffer's set; the buffer's thread copies that
 * set on each pass and runs what is due by one shared clock. Locks are taken in one order, the
 * command's and then the buffer's, so a pass lets go of the buffer's mutex before it touches a
 * command.
 */
#include "services/kv_protocol/send_command.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kv_protocol {

namespace {
std::mutex clock_mu;
Clock& clock_ref() {
  static Clock* c = new Clock();
  return *c;
}
}  // namespace

void set_clock(Clock clock) {
  std::lock_guard<std::mutex> lock(clock_mu);
  clock_ref() = std::move(clock);
}

double now() {
  {
    std::lock_guard<std::mutex> lock(clock_mu);
    // The installed clock runs under clock_mu, which is not recursive, so it must not call now()
    // or set_clock() itself.
    if (clock_ref()) return clock_ref()();
  }
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SendCommand::request(std::function<void()> action, SendCommandBuffer& buffer) {
  std::function<void()> old;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    need_to_execute_ = true;
    old.swap(func_);
    func_ = std::move(action);
    buffer.add_command(this);
  }
  // `old` may hold the last reference to another protocol object; it goes here, outside
  // the lock, since that object's destructor joins its buffer thread.
}

void SendCommand::process() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // With a delay of 5 and a last run at 1000, 1005 is too early and 1005.001 is due. last_time_
  // starts at 0, so by the system clock a first request is normally due at once.
  if (!func_ || !need_to_execute_ || !(std::fabs(now() - last_time_) > delay)) return;
  func_();
  need_to_execute_ = false;
  last_time_ = now();
}

std::string SendCommand::text() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  char t[64];
  std::snprintf(t, sizeof t, "%.12g", last_time_);
  char d[32];
  std::snprintf(d, sizeof d, "%.12g", delay);
  return name_ + " " + d + " " + (need_to_execute_ ? "True" : "False") + " " + t;
}

bool SendCommand::pending() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return need_to_execute_;
}

double SendCommand::last_time() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return last_time_;
}

// ---------------------------------------------------------------------------------------

SendCommandBuffer::SendCommandBuffer() : logger_(host::log::get_logger(LOGGER_NAME)) {}

SendCommandBuffer::~SendCommandBuffer() {
  stop();
  join();
}

void SendCommandBuffer::start() {
  thread_ = host::SmallThread([this] { run(); });
}

void SendCommandBuffer::add_command(SendCommand* command) {
  // request() already holds the command's lock here and text() takes it again, hence the recursive
  // mutex.
  logger_.debug("add_command " + command->text());
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated registration changes nothing, and entries are not removed, so a command must
  // outlive the buffer's last pass.
  commands_.insert(command);
}

void SendCommandBuffer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that it cannot fall between run()'s check of the flag and its wait, which
    // would lose the wakeup.
    stop_flag_ = true;
  }
  cv_.notify_all();
}

void SendCommandBuffer::join() { thread_.join(); }

void SendCommandBuffer::pass() {
  std::vector<SendCommand*> commands;
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands.assign(commands_.begin(), commands_.end());
  }
  for (SendCommand* c : commands) {
    try {
      c->process();
    } catch (...) {
      logger_.exception("exception in command.process");
    }
  }
}

void SendCommandBuffer::run() {
  while (!stop_flag_) {
    try {
      pass();
    } catch (...) {
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(PERIOD), [this] { return stop_flag_.load(); });
  }
}

}  // namespace kv_protocol
