#include "base/one_shot_timer.h"

#include <pthread.h>

#include "base/logging.h"

namespace host {

OneShotTimer::OneShotTimer(double delay_seconds, std::function<void()> action)
    : delay_(delay_seconds > 0 ? delay_seconds : 0.0),
      action_(std::move(action)),
      state_(std::make_shared<State>()) {}

OneShotTimer::~OneShotTimer() {
  cancel();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void OneShotTimer::start() {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard<std::mutex> g(st->mu);
    if (thread_.joinable() || st->alive) return;
    st->alive = true;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay_);
  // The thread owns a copy of the action and the shared state, so it never touches the
  // timer object itself: the object may be destroyed by the action.
  std::function<void()> action = action_;
  try {
    thread_ = std::thread([st, deadline, action]() {
      {
        std::unique_lock<std::mutex> l(st->mu);
        // Not before start() has stored the thread: the action may destroy the timer.
        st->cv.wait(l, [&] { return st->launched || st->cancelled; });
        st->cv.wait_until(l, deadline, [&] { return st->cancelled; });
        if (st->cancelled) {
          st->alive = false;
          st->cv.notify_all();
          return;
        }
        st->fired = true;
      }
      try {
        if (action) action();
      } catch (...) {
        // The thread ends cleanly; the failure is not lost.
        log::get_logger().exception("Exception in timer thread");
      }
      std::lock_guard<std::mutex> g(st->mu);
      st->alive = false;
      st->cv.notify_all();
    });
  } catch (...) {
    std::lock_guard<std::mutex> g(st->mu);
    st->alive = false;
    throw;
  }
  std::lock_guard<std::mutex> g(st->mu);
  st->launched = true;
  st->cv.notify_all();
}

void OneShotTimer::cancel() {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->cancelled = true;
  state_->cv.notify_all();
}

bool OneShotTimer::is_alive() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->alive;
}

bool OneShotTimer::fired() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->fired;
}

void OneShotTimer::join() {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

}  // namespace host
