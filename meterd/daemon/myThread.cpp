/*
 * Runs one joinable pthread per object: Start launches it, the thread body paces itself with
 * WaitUsec, and Stop sets a flag, wakes that wait and joins.
 */
#include "meterd/daemon/myThread.h"

#include <unistd.h>

#include "meterd/daemon/logger.h"

myThreadAttached::myThreadAttached() {
  pthread_attr_init(&m_attr);
  pthread_attr_setstacksize(&m_attr, kStackSize);
}

myThreadAttached::~myThreadAttached() {
  Stop();
  pthread_attr_destroy(&m_attr);
}

bool myThreadAttached::Start(myThreadAttached* self, std::string name) {
  if (m_running) {
    METERD_LOG(addCritical, "\033[1;31m\t====> Attempting to restart thread \"%s\"!\033[0m\n",
                           m_threadName.c_str());
    return false;
  }
  m_threadName = std::move(name);
  // Cleared before the thread exists, so a restart after Stop does not see the old request.
  m_stop = false;
  if (pthread_create(&m_thread, &m_attr, &myThreadAttached::NewThreadAttached, self) != 0) {
    METERD_LOG(addCritical, "\033[1;31m\t====> Error while thread \"%s\" creation!\033[0m\n",
                           m_threadName.c_str());
    return false;
  }
  // Stays true even when the body returns by itself; until Stop has joined the thread, Start
  // refuses.
  m_running = true;
  return true;
}

void myThreadAttached::Stop() {
  if (!m_running) return;
  {
    // Under the mutex the flag cannot change between a waiter's test and its sleep, so the notify
    // is not missed.
    std::lock_guard<std::mutex> g(m_waitMutex);
    m_stop = true;
  }
  m_waitCv.notify_all();
  pthread_join(m_thread, nullptr);
  m_running = false;
}

void myThreadAttached::Wake() {
  { std::lock_guard<std::mutex> g(m_waitMutex); }
  m_waitCv.notify_all();
}

// Returns true after the full time, false on a stop: with 500000, a Stop after 100 ms ends it
// then. Wake alone does not shorten it.
bool myThreadAttached::WaitUsec(long usec) {
  std::unique_lock<std::mutex> lk(m_waitMutex);
  m_waitCv.wait_for(lk, std::chrono::microseconds(usec), [this] { return m_stop.load(); });
  return !m_stop.load();
}

void* myThreadAttached::NewThreadAttached(void* arg) {
  myThreadAttached* self = static_cast<myThreadAttached*>(arg);
  // This is the process id, the same for all threads.
  self->m_pid = getpid();
  METERD_LOG(addCritical, "\033[1;35mA new thread \"%s\" has been STARTED with PID = %d.\033[0m\n",
                         self->m_threadName.c_str(), self->m_pid);
  // An exception that left the thread would end the whole process.
  try {
    self->functionThread(self);
  } catch (const std::exception& e) {
    METERD_LOG(addCritical, "myThreadAttached::NewThreadAttached %s", e.what());
  } catch (...) {
    METERD_LOG(addCritical, "myThreadAttached::NewThreadAttached unknown exception");
  }
  METERD_LOG(addCritical, "\033[1;35mThread \"%s\" (PID = %d) has been STOPED.\033[0m\n",
                         self->m_threadName.c_str(), self->m_pid);
  return nullptr;
}
