// A one-shot timer: runs an action once on a thread of its own after a delay, unless
// cancelled first.
//
// start() starts the thread; cancel() keeps the action from running if it has not begun
// and wakes the thread at once. cancel() may be called from any thread, including from the
// action itself (it never joins its own thread). is_alive() tells whether the timer's
// thread is still running (waiting or running the action).
//
// The destructor cancels and joins the thread, except when it runs on the timer's own
// thread (an action that drops the last owner of its timer): then the thread is detached
// and finishes on its own, touching only state it shares.
// An exception thrown by the action is caught and logged on the root logger; the
// thread then ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace host {

class OneShotTimer {
 public:
  // `delay_seconds` below zero counts as zero.
  OneShotTimer(double delay_seconds, std::function<void()> action);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Starts the thread; a second call does nothing. Throws std::system_error when the
  // thread cannot be created.
  void start();
  void cancel();
  bool is_alive() const;
  // Whether the action has begun (or finished).
  bool fired() const;
  // Waits until the timer's thread has ended (no-op on the timer's own thread).
  void join();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool launched = false;
    bool cancelled = false;
    bool alive = false;
    bool fired = false;
  };

  const std::chrono::duration<double> delay_;
  std::function<void()> action_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace host
