// LogRecordForwarder: the host's producer of EventLogRecord. A logging handler (attach it to
// the root logger) that turns every record at WARNING and above into an EventLogRecord with no
// sender on the event queue, so services can follow the errors the process logs (the history
// service journals them, the low-memory service counts them).
//
// Records are not put from emit(): the queue logs under its own lock, and a put from inside
// a log call made under that lock would deadlock. emit() copies the record into a bounded
// buffer (kCapacity records; when full the record is dropped and counted) and the
// forwarder's own thread puts it on the queue.
//
// Records of the excluded loggers (and of their children, "name.child") are never forwarded:
// the services that handle EventLogRecord log their own errors, and forwarding those would
// feed them for ever.
//
// emit() may be called from any thread. start() and stop() belong to the owner (the monitor);
// stop() joins the thread and drops what is still buffered. The queue must outlive stop().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/small_thread.h"

namespace sentrel {
class MessageQueue;
}

namespace host {

class LogRecordForwarder : public log::Handler {
 public:
  static constexpr std::size_t kCapacity = 256;

  LogRecordForwarder(sentrel::MessageQueue& queue, std::vector<std::string> excluded_loggers);
  ~LogRecordForwarder() override;

  void start();
  void stop();

  void emit(const log::Record& r) override;

  // Records dropped because the buffer was full.
  std::size_t dropped() const;

 private:
  bool excluded(const std::string& name) const;
  void run();

  sentrel::MessageQueue& queue_;
  const std::vector<std::string> excluded_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<log::Record> buffer_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  SmallThread thread_;
};

}  // namespace host
