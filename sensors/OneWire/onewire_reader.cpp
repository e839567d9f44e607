/*
 * Serves device reads from a shared queue guarded by mu_. read() appends a job and sleeps on
 * cycle_cv_; run_cycle() copies the queued ids and paths, runs the tools without the lock, then
 * writes the results back by job id and wakes the sleepers. The waiting read() removes its own job
 * and is the one that consults and updates the value cache. The same condition variable ends
 * pauses and waits when stop() sets stop_.
 */
#include "sensors/OneWire/onewire_reader.h"

#include <algorithm>

#include "base/uuid4.h"

namespace onewire {

namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string job_text(const OneWireReader::Job& j) {
  return "['" + j.uid + "', '" + j.device_path + "', " + (j.done ? "True" : "False") + ", " +
         std::to_string(j.passes) + ", " + (j.result ? "'" + *j.result + "'" : "None") + "]";
}

template <class Jobs>
std::string queue_text(const Jobs& jobs) {
  std::string t = "[";
  for (const auto& j : jobs) {
    // The text starts as one bracket, so a size above 1 means an entry is already there and needs
    // a comma.
    if (t.size() > 1) t += ", ";
    t += job_text(j);
  }
  return t + "]";
}

std::string list_text(const std::vector<std::string>& v) {
  std::string t = "[";
  for (const auto& s : v) {
    if (t.size() > 1) t += ", ";
    t += "'" + s + "'";
  }
  return t + "]";
}

}  // namespace

std::vector<std::string> split_tokens(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // token.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Text that does not end in white space still holds its last token here.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

OneWireReader::OneWireReader(Settings settings, host::log::Logger* logger, ToolRunner runner,
                             Clock clock)
    : settings_(std::move(settings)),
      logger_(logger),
      runner_(std::move(runner)),
      clock_(clock ? std::move(clock) : Clock(wall_seconds)) {}

OneWireReader::~OneWireReader() { stop(); }

void OneWireReader::start() {
  std::lock_guard<std::mutex> g(mu_);
  if (started_) return;
  stop_ = false;
  thread_ = host::SmallThread([this] { thread_body(); });
  started_ = true;
}

// Sets stop_ under the lock, so a waiter cannot test the flag and then miss the notification. The
// lock is released before join(), because the reader thread needs mu_ to see the flag and finish.
void OneWireReader::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cycle_cv_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  started_ = false;
}

bool OneWireReader::running() const {
  std::lock_guard<std::mutex> g(mu_);
  return started_ && !stop_;
}

std::vector<OneWireReader::Job> OneWireReader::jobs() const {
  std::lock_guard<std::mutex> g(mu_);
  return {queue_.begin(), queue_.end()};
}

uint64_t OneWireReader::cycles() const {
  std::lock_guard<std::mutex> g(mu_);
  return cycles_;
}

std::optional<std::string> OneWireReader::read(const std::string& device_path, Outcome* outcome) {
  const std::string uid = base::new_uuid4();
  const auto deadline = std::chrono::steady_clock::now() + settings_.read_limit;
  std::unique_lock<std::mutex> l(mu_);
  queue_.push_back(Job{uid, device_path, false, 0, std::nullopt});
  for (;;) {
    // Searched again after each wake: while the wait released the lock, other reads and cycles may
    // have changed the deque, which invalidates iterators.
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return j.uid == uid; });
    if (it == queue_.end()) {
      if (outcome) *outcome = Outcome::kLost;
      return std::nullopt;
    }
    if (it->done) {
      std::optional<std::string> result = it->result;
      const double now = clock_();
      if (result) {
        results_cache_[it->device_path] = {*result, now};
      } else {
        auto c = results_cache_.find(it->device_path);
        // The stored time is that of the last good read and is not renewed here, so repeated reads
        // of an absent device cannot prolong a value's life. With a 30 second limit, a value read
        // at 1000 is served up to and including 1030.
        if (c != results_cache_.end() && now - c->second.second <= settings_.offline_timeout)
          result = c->second.first;
      }
      queue_.erase(it);
      if (outcome) *outcome = Outcome::kDone;
      return result;
    }
    // A wake before the deadline only repeats the loop, which looks at the job again; that covers
    // cycles that left the job undone. stop_ is tested first, so a stopped reader is not waited
    // for.
    if (stop_ || cycle_cv_.wait_until(l, deadline) == std::cv_status::timeout) {
      // Re-check once: the cycle may have ended right at the deadline.
      it = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return j.uid == uid; });
      if (it != queue_.end() && it->done) continue;
      if (it != queue_.end()) queue_.erase(it);
      if (outcome) *outcome = stop_ ? Outcome::kStopped : Outcome::kTimedOut;
      return std::nullopt;
    }
  }
}

std::optional<std::vector<std::optional<std::string>>> OneWireReader::read_bus(
    const std::vector<std::string>& paths) {
  // The check relies on one output character per path, in order: three paths may give "101",
  // meaning the second is absent. A trailing line end alone makes the length wrong and fails the
  // check.
  ToolResult pres = runner_(settings_.cmd_owpresent, paths, settings_.tool_limit);
  if (pres.out.size() != paths.size()) {
    logger_->error(
        "Processing OneWire Reader thread - integrity fail while check sensors present! Command '" +
        command_text(settings_.cmd_owpresent, paths) + "', result '" + pres.out + "'");
    return std::nullopt;
  }
  std::vector<std::optional<std::string>> values(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // The entry stays null, which run_cycle() stores as a finished job without a value.
    if (pres.out[i] != '1') continue;
    std::vector<std::string> t =
        split_tokens(runner_(settings_.cmd_owread, {paths[i]}, settings_.tool_limit).out);
    // A value holds no white space: anything but one token is a failed read.
    if (t.size() != 1) {
      logger_->error(
          "Processing OneWire Reader thread - integrity fail while sensors read! Command '" +
          command_text(settings_.cmd_owread, {paths[i]}) + "', result '" + list_text(t) + "'");
      // One bad value also discards those read earlier in this cycle; the jobs stay queued and the
      // next cycle tries them again.
      return std::nullopt;
    }
    values[i] = t[0];
  }
  return values;
}

void OneWireReader::run_cycle() {
  HOST_LOG_DEBUG(*logger_, "Processing OneWire Reader thread...");
  std::vector<std::string> uids, paths;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Counted before the tools run, so a job finished in its first cycle has 1 pass and is dropped
    // at the start of the cycle that raises it to 10. Unfinished jobs are kept whatever their
    // count.
    for (auto& j : queue_) ++j.passes;
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [](const Job& j) { return j.done && j.passes >= kStalePasses; }),
                 queue_.end());
    // Both lists are filled in queue order, so uids[i], paths[i] and later values[i] belong to the
    // same job.
    for (const auto& j : queue_) {
      uids.push_back(j.uid);
      paths.push_back(j.device_path);
    }
    if (!queue_.empty())
      HOST_LOG_DEBUG(*logger_, "OneWire Reader thread CMD_QUEUE_READ: " + queue_text(queue_));
  }
  if (!paths.empty()) {
    auto values = read_bus(paths);
    std::lock_guard<std::mutex> g(mu_);
    if (values) {
      for (size_t i = 0; i < uids.size(); ++i) {
        // Matched by id, not position: reads that gave up have erased their jobs meanwhile and new
        // ones may have been appended. An id that is gone matches nothing.
        for (auto& j : queue_) {
          if (j.uid != uids[i]) continue;
          j.done = true;
          j.result = (*values)[i];
        }
      }
    }
    HOST_LOG_DEBUG(*logger_, "Processing OneWire Reader thread result: " + queue_text(queue_));
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    ++cycles_;
  }
  cycle_cv_.notify_all();
}

void OneWireReader::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate makes this wait ignore cycle-end notifications on the shared condition variable;
  // only stop_ cuts the pause short.
  cycle_cv_.wait_for(l, d, [this] { return stop_; });
}

void OneWireReader::thread_body() {
  logger_->info("Started OneWire Reader thread...");
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) break;
    }
    try {
      run_cycle();
    } catch (...) {
      // Logging may throw as well; that is swallowed so the loop goes on and the waiting reads are
      // still woken.
      try {
        logger_->exception("Exception while executing OneWire Reader thread");
      } catch (...) {
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        ++cycles_;
      }
      cycle_cv_.notify_all();
      // The regular pause follows too, so with the default settings a failed cycle is followed by
      // 3000 + 2000 ms.
      pause(settings_.error_delay);
    }
    pause(settings_.read_delay);
  }
}

}  // namespace onewire
