/*
 * Passes log records from the logging threads to the event queue through a bounded buffer and one
 * worker thread. emit() filters and stores a record, then wakes run(), which takes records out in
 * order. The lock guards the buffer, the drop count and the stop flag.
 */
#include "host/log_record_forwarder.h"

#include "sentrel/events.h"
#include "sentrel/msgqueue.h"

namespace host {

LogRecordForwarder::LogRecordForwarder(sentrel::MessageQueue& queue,
                                       std::vector<std::string> excluded_loggers)
    : queue_(queue), excluded_(std::move(excluded_loggers)) {
  set_level(log::WARNING);
}

LogRecordForwarder::~LogRecordForwarder() { stop(); }

void LogRecordForwarder::start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = SmallThread([this] { run(); }, 64 * 1024);
}

void LogRecordForwarder::stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    buffer_.clear();
  }
  wake_.notify_all();
  // Joined after the lock is released, because run() needs that lock to see the flag and return.
  thread_.join();
}

bool LogRecordForwarder::excluded(const std::string& name) const {
  for (const std::string& e : excluded_) {
    if (name == e) return true;
    // The dot matters: "historysvc" covers "historysvc.archive" but not "historysvc2".
    if (name.size() > e.size() && name.compare(0, e.size(), e) == 0 && name[e.size()] == '.')
      return true;
  }
  return false;
}

void LogRecordForwarder::emit(const log::Record& r) {
  if (r.levelno < log::WARNING || excluded(r.name)) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_ || !thread_.joinable()) return;
    if (buffer_.size() >= kCapacity) {
      ++dropped_;
      return;
    }
    buffer_.push_back(r);
  }
  wake_.notify_one();
}

std::size_t LogRecordForwarder::dropped() const {
  std::lock_guard<std::mutex> lock(lock_);
  return dropped_;
}

void LogRecordForwarder::run() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !buffer_.empty(); });
    if (stopping_) return;
    log::Record r = std::move(buffer_.front());
    buffer_.pop_front();
    // put() may log, and that record can come back to emit() on this same thread, which would
    // deadlock if the lock were still held.
    lock.unlock();
    // put() never raises; what it logs of a failure comes back here at most through the
    // bounded buffer.
    queue_.put(std::make_shared<sentrel::EventLogRecord>(sentrel::Sender(), std::move(r)));
    lock.lock();
  }
}

}  // namespace host
