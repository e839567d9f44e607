/*
 * Holds outgoing jobs in a queue and in files until they have been sent. on_event() makes a job of
 * a message, writes its file and queues it; a single worker thread reloads the files of earlier
 * runs, then sends whatever is due, deleting the file on success and retrying after a growing,
 * capped delay on failure. mu_ guards the job list, the file numbering and the start and stop
 * flags, and is released while a job is sent or its file written. A sender starts once, and stop()
 * is final.
 */
#include "host/sender.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <json/value.h>

#include "common/json_read.h"
#include "common/json_text.h"
#include "sentrel/msgqueue.h"
#include "base/files.h"
#include "common/syspaths.h"

namespace host {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Twenty digits plus ".json" make 25 characters, the form next_file_name() gives, such as
// 00000000000000000007.json.
bool is_job_file(const std::string& name) {
  if (name.size() != 25 || name.compare(20, 5, ".json") != 0) return false;
  return std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Sendable::Sendable(const Json::Value& serialized)
    : created_(serialized.isObject() && serialized["created"].isNumeric()
                   ? serialized["created"].asDouble()
                   : now_seconds()) {}

Json::Value Sendable::serialize() const {
  Json::Value v(Json::objectValue);
  v["created"] = created_;
  return v;
}

Sender::Sender(ServiceManager& serviceman, std::string event_name, const std::string& db_dir,
               Options options)
    : serviceman(serviceman),
      event_name_(std::move(event_name)),
      db_dir_(syspaths::path(db_dir)),
      options_(options),
      logger_(log::get_logger("sender")) {
  // The handler shares ownership of the gate, so the gate still exists if the handler is called
  // after this object is gone.
  std::shared_ptr<HandlerGate> gate = gate_;
  handler_ = sentrel::make_handler(this, "Sender.on_event", [this, gate](sentrel::Message& m) {
    gate->enter([&] { on_event(m); });
    return Json::Value();
  });
}

Sender::~Sender() { stop(); }

void Sender::start() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (started_ || stopping_) return;  // a stopped sender stays stopped
    started_ = true;
  }
  base::make_dirs(db_dir_, 0755);
  // Must come before the subscription: a file written by on_event() could otherwise be listed and
  // loaded a second time, and its number could clash with a stored one.
  std::vector<std::string> names = list_stored();
  thread_ = SmallThread([this, names] {
    load(names);
    run();
  });
  // The action's sender is nothing ("NoneType") for the notification service, a text for
  // others: take it from any source.
  serviceman.queue_action->subscribe(".*", event_name_, handler_);
}

void Sender::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_ || stopping_) {
      stopping_ = true;
      return;
    }
    stopping_ = true;
  }
  // New events are shut out first, then the worker is woken and joined, which waits for a send in
  // progress. Jobs not yet sent keep their files for the next start.
  if (serviceman.queue_action) serviceman.queue_action->unsubscribe(".*", event_name_, handler_);
  gate_->close();
  wake_.notify_all();
  thread_.join();
}

size_t Sender::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return jobs_.size();
}

// The caller holds mu_, which guards next_seq_. Zero padding makes text order equal number order;
// unpadded, 10 would sort before 9.
std::string Sender::next_file_name() {
  char name[32];
  std::snprintf(name, sizeof name, "%020" PRIu64 ".json", next_seq_++);
  return name;
}

void Sender::on_event(sentrel::Message& event) {
  std::unique_ptr<Sendable> item;
  try {
    item = create_sendable(event);
  } catch (...) {
    logger_.exception("sender: " + event_name_ + " dropped, no job could be made of it");
    return;
  }
  if (!item) return;
  std::string file;
  {
    std::lock_guard<std::mutex> g(mu_);
    file = db_dir_ + "/" + next_file_name();
  }
  try {
    // The file is written before the job is queued; the other way round, the worker could send the
    // job first and the late file would be sent again after a restart.
    base::write_file_atomically(file, stored_text(*item), 0644);
  } catch (...) {
    logger_.exception("sender: job " + item->text() + " kept in memory only");
    // An empty name marks a job without a file, which add() and attempt() then do not try to
    // remove.
    file.clear();
  }
  add(std::move(item), file);
}

void Sender::add(std::unique_ptr<Sendable> item, const std::string& file, size_t at) {
  auto job = std::make_shared<Job>();
  job->file = file;
  job->item = std::move(item);
  job->next = std::chrono::steady_clock::now();
  JobPtr dropped;
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.insert(at < jobs_.size() ? std::next(jobs_.begin(), static_cast<std::ptrdiff_t>(at)) : jobs_.end(),
                 job);
    if (jobs_.size() > options_.max_jobs) {
      // The front job may be the one being sent; the worker's own JobPtr keeps it alive.
      dropped = jobs_.front();
      jobs_.pop_front();
    }
  }
  if (dropped) {
    logger_.error("sender: queue full (" + std::to_string(options_.max_jobs) +
                  " jobs), oldest job dropped: " + dropped->item->text());
    if (!dropped->file.empty()) ::unlink(dropped->file.c_str());
  }
  wake_.notify_all();
}

std::vector<std::string> Sender::list_stored() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(db_dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // For a twenty-digit N, N.json is loaded, N.json.bad is left alone and N.json.Ab12Cd is
      // deleted as a leftover.
      if (is_job_file(name)) {
        names.push_back(name);
      } else if (name.find(".json.") != std::string::npos && name.size() > 5 &&
                 name.compare(name.size() - 4, 4, ".bad") != 0) {
        // A temporary file of a write that never finished.
        ::unlink((db_dir_ + "/" + name).c_str());
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::lock_guard<std::mutex> g(mu_);
  // Numbering goes on past the highest stored file: 7 and 12 give 13. strtoull() stops at the dot.
  for (const std::string& name : names)
    next_seq_ = std::max<std::uint64_t>(next_seq_, std::strtoull(name.c_str(), nullptr, 10) + 1);
  return names;
}

void Sender::load(const std::vector<std::string>& names) {
  size_t loaded = 0;  // reloaded jobs go before those queued since start()
  for (const std::string& name : names) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
    }
    const std::string file = db_dir_ + "/" + name;
    try {
      add(read_stored_job(base::read_regular_file(file, kMaxJobBytes)), file, loaded++);
    } catch (...) {
      // With .bad added the name no longer passes is_job_file(), so the next start does not try it
      // again.
      logger_.exception("sender: stored job " + file + " cannot be read back, kept as .bad");
      ::rename(file.c_str(), (file + ".bad").c_str());
    }
  }
}

std::string Sender::stored_text(const Sendable& job) {
  // Escaping bytes of 0x80 and above as code points would turn a byte that is not part of
  // valid UTF-8 into another character, or take its neighbour along: copy them as they are.
  jsontext::Options options;
  options.emit_utf8 = true;
  return jsontext::write(job.serialize(), options);
}

std::unique_ptr<Sendable> Sender::read_stored_job(const std::string& bytes) {
  Json::Value stored;
  std::string errs;
  if (!jsontext::read(bytes, &stored, &errs) || !stored.isObject())
    throw std::runtime_error("not a stored job" + (errs.empty() ? "" : ": " + errs));
  std::unique_ptr<Sendable> item = deserialize(stored);
  if (!item) throw std::runtime_error("no job");
  return item;
}

void Sender::run() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    JobPtr due;
    auto earliest = std::chrono::steady_clock::time_point::max();
    // The first due job in list order is taken, so a job waiting for its retry does not hold up
    // those behind it.
    for (const JobPtr& j : jobs_) {
      if (j->next <= now) {
        due = j;
        break;
      }
      earliest = std::min(earliest, j->next);
    }
    if (!due) {
      if (earliest == std::chrono::steady_clock::time_point::max())
        wake_.wait(l);
      else
        wake_.wait_until(l, earliest);
      continue;
    }
    // Without this, on_event() and stop() would block for as long as send() takes.
    l.unlock();
    attempt(due);
    l.lock();
  }
}

void Sender::attempt(const JobPtr& job) {
  bool done = false;
  try {
    job->item->send();
    done = true;
  } catch (const SendException& e) {
    logger_.debug(std::string("sender: will try again: ") + e.what());
  } catch (...) {
    // Retried just like a SendException; only the logging differs.
    logger_.exception("sender: job " + job->item->text() + " failed");
  }
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find(jobs_.begin(), jobs_.end(), job);
  if (done) {
    // A job dropped for room while it was being sent has lost its file already.
    if (it != jobs_.end()) {
      jobs_.erase(it);
      if (!job->file.empty() && ::unlink(job->file.c_str()) != 0)
        logger_.error("sender: sent job's file " + job->file + " cannot be removed");
    }
    return;
  }
  // With a first delay of 10 and a maximum of 60 the waits are 10, 20, 40, 60, 60 seconds, counted
  // from the end of each attempt.
  job->delay = job->delay <= 0 ? options_.first_delay : std::min(job->delay * 2, options_.max_delay);
  job->next = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(job->delay));
}

}  // namespace host
