#include "devices/thread_reaper.h"

#include "base/logging.h"

namespace devices {

ThreadReaper& ThreadReaper::instance() {
  // Never destroyed: drivers may still hand threads over while statics are torn down.
  static ThreadReaper* reaper = new ThreadReaper();
  return *reaper;
}

void ThreadReaper::adopt(host::SmallThread thread, std::shared_ptr<const void> keep_alive) {
  std::unique_lock<std::mutex> lock(mu_);
  items_.push_back(Item{std::move(thread), std::move(keep_alive)});
  if (!running_ && !stopping_) start_worker_locked();
  cv_.notify_all();
}

void ThreadReaper::start_worker_locked() {
  running_ = true;
  try {
    worker_ = host::SmallThread([this] { run(); }, 64 * 1024);
  } catch (...) {
    running_ = false;  // the next adopt() or drain() takes what is left
    host::log::get_logger("legacydriver").exception("can't start the thread reaper");
  }
}

void ThreadReaper::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;  // stopping, all done
    Item item = std::move(items_.front());
    items_.pop_front();
    ++in_hand_;
    lock.unlock();
    item.thread.join();
    item.keep_alive.reset();  // may destroy the driver: not under the lock
    lock.lock();
    --in_hand_;
  }
}

void ThreadReaper::drain() {
  std::lock_guard<std::mutex> one(drain_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
  // What arrived while the worker was ending, or when it could not start.
  std::deque<Item> rest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rest.swap(items_);
  }
  for (Item& item : rest) {
    item.thread.join();
    item.keep_alive.reset();
  }
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = false;
  running_ = false;
  // Handed over while this drain was ending: the next worker takes them.
  if (!items_.empty()) start_worker_locked();
}

size_t ThreadReaper::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size() + in_hand_;
}

}  // namespace devices
