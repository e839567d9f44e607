// myThreadAttached: one named POSIX thread owned by an object (drivers, LED blinkers).
//
// Start() runs the object's functionThread() on a new thread with a small explicit
// stack; Stop() asks the thread to end and joins it. Nothing is cancelled: the thread
// body waits only through WaitUsec()/WaitUntil(), which return false as soon as a stop is
// asked for, and then returns. Stop() is called by the owner before the derived object is
// destroyed (the base destructor stops too, as a last resort).
//
// Start/Stop are called by the owning thread; WaitUsec/WaitUntil by the object's own
// thread; Wake() by any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

class myThreadAttached {
 public:
  // Small, but above every C library's minimum; the threads only format short texts
  // and write files.
  static const size_t kStackSize = 65536;

  myThreadAttached();
  virtual ~myThreadAttached();
  myThreadAttached(const myThreadAttached&) = delete;
  myThreadAttached& operator=(const myThreadAttached&) = delete;

  virtual void functionThread(myThreadAttached* self) = 0;

  // Returns false when the thread was already running or could not be created (both
  // are logged at Crit).
  bool Start(myThreadAttached* self, std::string name);
  void Stop();

  bool IsRunning() const { return m_running; }
  const std::string& ThreadName() const { return m_threadName; }

  // Wakes the thread's current wait so that it re-tests its condition.
  void Wake();

 protected:
  bool StopRequested() const { return m_stop.load(); }
  // Waits `usec` microseconds; false when a stop was asked for (at once or meanwhile).
  bool WaitUsec(long usec);
  // Waits until pred() holds (tested under the wait lock, again after each Wake());
  // false when a stop was asked for first.
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lk(m_waitMutex);
    m_waitCv.wait(lk, [&] { return m_stop.load() || pred(); });
    return !m_stop.load();
  }

  std::mutex m_waitMutex;

 private:
  static void* NewThreadAttached(void* arg);

  std::condition_variable m_waitCv;
  pthread_t m_thread{};
  pthread_attr_t m_attr;
  bool m_running = false;
  int m_pid = 0;
  std::string m_threadName;
  std::atomic<bool> m_stop{false};
};
