// Sender: the host's persistent sender base. A service's sender takes one kind of action
// message from the action queue, turns each into a job (a Sendable), keeps every job in a
// disk queue and calls its send() until a call returns normally.
//
// Disk queue: one JSON file per job under the sender's folder (created when missing),
// "<20-digit sequence>.json", holding the job's serialize() map; written atomically before
// the job is first tried and deleted once send() has returned. start() lists the files and
// the sender's thread reloads them in sequence order through deserialize(), ahead of any job
// queued meanwhile; a file that cannot be read back (not a regular file, a link, more than
// kMaxJobBytes, not a job) is renamed to "<name>.bad" (kept for inspection, never retried)
// and logged. No file is opened on the caller's thread, and none can block the thread. At most `max_jobs` jobs are
// kept: a new job beyond that drops the oldest one waiting, with an error line.
//
// Retries: each job keeps its own next attempt: a failed send() (SendException or any other
// failure, the latter logged with its details) waits `first_delay` seconds, each further
// failure doubles the wait up to `max_delay`, so one dead peer holds back no other job.
// Jobs are tried in queue order; a reloaded job is due at once.
//
// Threads: create_sendable() runs on the action queue's consumer thread; send() on the
// sender's own thread, which start() starts. stop() withdraws the subscription, waits for a
// handler in progress, wakes the thread and joins it (after a send() in progress returns);
// jobs not yet sent stay on disk. A derived sender must call stop() in its own destructor.
// A job whose file cannot be written is logged and kept in memory only.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/handler_gate.h"
#include "base/logging.h"
#include "sentrel/message.h"
#include "host/serviceman.h"
#include "base/small_thread.h"

namespace host {

// The one failure of send() that means "try again later".
class SendException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One job. The base keeps the creation time ("created", seconds since the epoch) of the
// map it is built from (now, when the map has none).
class Sendable {
 public:
  explicit Sendable(const Json::Value& serialized);
  virtual ~Sendable() = default;

  // One attempt; returns normally when the job is done.
  virtual void send() = 0;
  // The base's own keys; derived jobs add theirs.
  virtual Json::Value serialize() const;
  // The job's text form for log lines.
  virtual std::string text() const = 0;

  double created() const { return created_; }

 private:
  double created_;
};

class Sender {
 public:
  struct Options {
    double first_delay = 10;
    double max_delay = 300;
    size_t max_jobs = 1000;
  };

  // `db_dir` is a fixed path of the system (relocated by syspaths).
  Sender(ServiceManager& serviceman, std::string event_name, const std::string& db_dir,
         Options options);
  virtual ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The largest job file read back: a job is well under 1 KiB, a long message text a few.
  static constexpr std::size_t kMaxJobBytes = 64 * 1024;

  // Lists the disk queue, subscribes to the action queue and starts the thread, which
  // reloads the jobs listed before it sends anything; a second
  // call, or one after stop(), does nothing. Throws when the folder cannot be made or the thread not started.
  void start();
  void stop();

  // The bytes of a job's file: its serialize() map as compact JSON. Texts keep every byte as
  // it is (bytes that are not UTF-8 included), so read_stored_job() gives the same job back.
  static std::string stored_text(const Sendable& job);
  // The job of one stored job file's bytes (a JSON map, then deserialize()); throws
  // std::runtime_error for bytes that are no map and passes on deserialize()'s failures.
  // start() reads every file of the disk queue through it; it touches no state of the sender.
  std::unique_ptr<Sendable> read_stored_job(const std::string& bytes);

  // Jobs not yet sent.
  size_t pending() const;
  const std::string& db_dir() const { return db_dir_; }

  ServiceManager& serviceman;

 protected:
  // The job of one action message; a failure is logged by the base and the message dropped.
  virtual std::unique_ptr<Sendable> create_sendable(sentrel::Message& event) = 0;
  // A job read back from its stored map; a failure marks the file bad.
  virtual std::unique_ptr<Sendable> deserialize(const Json::Value& serialized) = 0;

 private:
  struct Job {
    std::string file;  // "" when kept in memory only
    std::unique_ptr<Sendable> item;
    double delay = 0;
    std::chrono::steady_clock::time_point next;
  };
  using JobPtr = std::shared_ptr<Job>;

  void on_event(sentrel::Message& event);
  // Queues the job at the end, or at position `at` of the queue when it is smaller.
  void add(std::unique_ptr<Sendable> item, const std::string& file, size_t at = SIZE_MAX);
  // The job files of the folder in sequence order; numbers new jobs after them and removes
  // the temporary files of unfinished writes. Opens no file.
  std::vector<std::string> list_stored();
  // Reads the listed files back (on the sender's thread); stops early on stop().
  void load(const std::vector<std::string>& names);
  void run();
  void attempt(const JobPtr& job);
  std::string next_file_name();

  const std::string event_name_;
  const std::string db_dir_;
  const Options options_;
  log::Logger& logger_;
  std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();
  sentrel::Handler handler_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::list<JobPtr> jobs_;  // guarded by mu_, queue order
  std::uint64_t next_seq_ = 1;  // guarded by mu_
  bool started_ = false;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  SmallThread thread_;
};

}  // namespace host
