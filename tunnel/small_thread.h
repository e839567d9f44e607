// A joinable thread with an explicit, small stack (the board has little memory).
//
// Same use as std::thread: start(), joinable(), join(). The body must catch its own
// exceptions; one escaping is caught here, logged at level 1, and ends the thread.
// Owned and joined by one thread; not copyable.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

class SmallThread {
 public:
  SmallThread() = default;
  ~SmallThread();  // the owner must have joined
  SmallThread(const SmallThread&) = delete;
  SmallThread& operator=(const SmallThread&) = delete;

  // False when the thread could not be created.
  bool start(std::function<void()> body, size_t stackBytes);
  bool joinable() const { return started_; }
  void join();

 private:
  static void* entry(void* self);

  pthread_t thread_{};
  bool started_ = false;
  std::function<void()> body_;
};
