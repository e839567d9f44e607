/*
 * Wraps two glibc allocator calls that do nothing elsewhere, and runs a periodic callback on a
 * thread whose timed wait doubles as its stop signal.
 */
#include "base/heap_release.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/logging.h"

namespace host {

bool limit_malloc_arenas(int arenas) {
#if defined(__GLIBC__)
  return mallopt(M_ARENA_MAX, arenas) == 1;
#else
  (void)arenas;
  return false;
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

HeapReleaser::HeapReleaser(std::chrono::milliseconds period, std::function<void()> release)
    : period_(period), release_(std::move(release)) {}

HeapReleaser::~HeapReleaser() { stop(); }

bool HeapReleaser::start() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Cleared before the thread exists, or a start after stop() would end at once.
    stopping_ = false;
  }
  // The thread only waits and trims: a small stack is plenty.
  return thread_.start([this] { run(); }, 64 * 1024);
}

void HeapReleaser::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under the lock, so the change cannot fall between run()'s check and its sleep and lose
    // the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HeapReleaser::run() {
  std::unique_lock<std::mutex> lock(mu_);
  // A time-out yields false, so the first release comes one full period after the start.
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    // Unlocked so stop() can set the flag meanwhile; its join still waits for this release to end.
    lock.unlock();
    try {
      release_();
    } catch (const std::exception& e) {
      log::get_logger("thread").error(std::string("heap release: ") + e.what());
    } catch (...) {
      log::get_logger("thread").error("heap release: unknown exception");
    }
    lock.lock();
  }
}

}  // namespace host
