/*
 * Runs a callable on a pthread with a caller-chosen stack size; start() stores the callable in the
 * object and passes this to entry(), so the object must stay in place until join() returns.
 */
#include "tunnel/small_thread.h"

#include <exception>

#include "tunnel/log.h"

SmallThread::~SmallThread() {
  // A thread still running here would outlive what it uses: join rather than leak it.
  if (started_) join();
}

bool SmallThread::start(std::function<void()> body, size_t stackBytes) {
  if (started_) return false;
  body_ = std::move(body);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stackBytes);
  started_ = pthread_create(&thread_, &attr, &SmallThread::entry, this) == 0;
  pthread_attr_destroy(&attr);
  return started_;
}

void SmallThread::join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

void* SmallThread::entry(void* self) {
  // An exception leaving a thread's start routine would end the whole process.
  try {
    static_cast<SmallThread*>(self)->body_();
  } catch (const std::exception& e) {
    logMessage(1, "KTL thread ended by an error: %s", e.what());
  } catch (...) {
    logMessage(1, "KTL thread ended by an unknown error");
  }
  return nullptr;
}
