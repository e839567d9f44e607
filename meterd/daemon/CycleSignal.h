// CycleSignal: how driver threads tell the scheduler that something changed (a driver is
// now waiting for a cycle, or has given its cycle back). A generation counter under one
// mutex, so that a change made between the scheduler's test and its wait is not lost.
//
// Notify() from any thread; the waits from the scheduler thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CycleSignal {
 public:
  static CycleSignal& Instance() {
    static CycleSignal s;
    return s;
  }

  void Notify() {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      ++m_generation;
    }
    m_cv.notify_all();
  }

  uint64_t Generation() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_generation;
  }

  // Returns when the generation differs from `seen` or after `ms`.
  void WaitChange(uint64_t seen, int ms) {
    std::unique_lock<std::mutex> lk(m_mutex);
    m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_generation != seen; });
  }

  // Returns when pred() holds (tested after each Notify) or after `ms`.
  template <class Pred>
  bool WaitFor(Pred pred, int ms) {
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  uint64_t m_generation = 0;
};
