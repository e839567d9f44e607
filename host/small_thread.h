// SmallThread: a joinable thread with an explicit small stack (the board has little
// memory). Used by the monitor's own threads (sensors, services, the JSON-RPC server). The body must catch its own failures; anything that still escapes is dropped
// so it cannot end the process. The owner joins it (the destructor joins too).
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <system_error>

namespace host {

class SmallThread {
 public:
  static constexpr std::size_t kStackBytes = 256 * 1024;

  SmallThread() = default;
  // Throws std::system_error when the thread cannot be created.
  explicit SmallThread(std::function<void()> body, std::size_t stack_bytes = kStackBytes)
      : body_(std::make_unique<std::function<void()>>(std::move(body))) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    int rc = pthread_create(&thread_, &attr, &SmallThread::run, body_.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
    started_ = true;
  }
  ~SmallThread() { join(); }
  SmallThread(SmallThread&& o) noexcept { *this = std::move(o); }
  SmallThread& operator=(SmallThread&& o) noexcept {
    if (this != &o) {
      join();
      body_ = std::move(o.body_);
      thread_ = o.thread_;
      started_ = o.started_;
      o.started_ = false;
    }
    return *this;
  }

  bool joinable() const { return started_; }
  bool is_self() const { return started_ && pthread_equal(thread_, pthread_self()); }
  void join() {
    if (!started_ || is_self()) return;
    pthread_join(thread_, nullptr);
    started_ = false;
  }

 private:
  static void* run(void* arg) {
    try {
      (*static_cast<std::function<void()>*>(arg))();
    } catch (...) {
    }
    return nullptr;
  }
  std::unique_ptr<std::function<void()>> body_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace host
