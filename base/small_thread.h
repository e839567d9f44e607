// SmallThread: a joinable thread with an explicit small stack (the board has little memory),
// for every thread of the monitor and the programs. The body should catch its own failures;
// one that still escapes ends the thread and is reported, never swallowed: by default as an
// error of the logger "thread", or through the reporter the owner gives (a program with a log
// of its own). The owner joins it; the destructor joins too (never from the thread itself).
// Not copyable; movable while no other thread uses the object.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

namespace host {

class SmallThread {
 public:
  static constexpr std::size_t kStackBytes = 256 * 1024;
  // Gets the text of the exception that ended the body, or nullptr for one that is not a
  // std::exception.
  using EscapeReporter = void (*)(const char* what);
  // Logs at ERROR on the logger "thread".
  static void log_escape(const char* what);

  SmallThread() = default;
  // Throws std::system_error when the thread cannot be created.
  explicit SmallThread(std::function<void()> body, std::size_t stack_bytes = kStackBytes,
                       EscapeReporter report = &SmallThread::log_escape) {
    const int rc = create(std::move(body), stack_bytes, report);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  ~SmallThread() { join(); }
  SmallThread(SmallThread&& o) noexcept { *this = std::move(o); }
  SmallThread& operator=(SmallThread&& o) noexcept {
    if (this != &o) {
      join();
      start_ = std::move(o.start_);
      thread_ = o.thread_;
      started_ = o.started_;
      o.started_ = false;
    }
    return *this;
  }

  // The same as the constructor for an object made empty; false (nothing started) when the
  // thread cannot be created or one was started already.
  bool start(std::function<void()> body, std::size_t stack_bytes = kStackBytes,
             EscapeReporter report = &SmallThread::log_escape) {
    if (started_) return false;
    return create(std::move(body), stack_bytes, report) == 0;
  }

  bool joinable() const { return started_; }
  bool is_self() const { return started_ && pthread_equal(thread_, pthread_self()); }
  void join() {
    if (!started_ || is_self()) return;
    pthread_join(thread_, nullptr);
    started_ = false;
  }

 private:
  struct Start {
    std::function<void()> body;
    EscapeReporter report;
  };

  int create(std::function<void()> body, std::size_t stack_bytes, EscapeReporter report) {
    start_ = std::make_unique<Start>(Start{std::move(body), report});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    const int rc = pthread_create(&thread_, &attr, &SmallThread::run, start_.get());
    pthread_attr_destroy(&attr);
    started_ = rc == 0;
    return rc;
  }

  static void* run(void* arg) {
    Start* s = static_cast<Start*>(arg);
    try {
      s->body();
    } catch (const std::exception& e) {
      if (s->report) s->report(e.what());
    } catch (...) {
      if (s->report) s->report(nullptr);
    }
    return nullptr;
  }

  std::unique_ptr<Start> start_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace host
