// Handing the free pages of every malloc arena back to the system.
//
// glibc keeps what a thread frees in that thread's arena and, on its own, gives back only
// the free top of each heap; small blocks (every node of a JSON tree) sit in bins that are
// merged only on demand. So the tens of thousands of nodes of a transient copy of a large
// tree (the configuration with every sensor record, every sensor's view for a table) stay
// resident in each arena that once held one, for good: a process with many threads that
// each build such copies keeps several times its live heap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/small_thread.h"

namespace host {

// Makes all threads that allocate from now on share at most `arenas` malloc arenas
// (mallopt M_ARENA_MAX): for a program whose many threads each build and free large
// transient trees, where an arena per thread keeps pages resident that one shared arena
// would reuse. Call from main before the program starts its threads (an arena a thread
// already uses is kept). False when the C library refused or has no such setting.
bool limit_malloc_arenas(int arenas);

// Returns the free pages of every arena (malloc_trim). Its cost is a walk of the arenas'
// free lists under each arena's lock: about a millisecond for ten megabytes. Callers run it
// after a large release (the configuration manager after a confirmed write that changed
// the running configuration). Any thread; does nothing where the C library has no such call.
void release_free_heap();

// Runs a release every `period` on a thread of its own, so that what request threads and
// consumers free between configuration writes is given back as well. Owned by the program
// (the monitor starts it with its services and stops it before it ends). `release` is the
// work to run (release_free_heap; tests give their own). stop() is prompt and joins; the
// destructor stops.
class HeapReleaser {
 public:
  explicit HeapReleaser(std::chrono::milliseconds period,
                        std::function<void()> release = &release_free_heap);
  ~HeapReleaser();
  HeapReleaser(const HeapReleaser&) = delete;
  HeapReleaser& operator=(const HeapReleaser&) = delete;

  // Starts the thread; false when it could not be created (nothing is released then).
  bool start();
  void stop();

 private:
  void run();

  const std::chrono::milliseconds period_;
  const std::function<void()> release_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  SmallThread thread_;
};

}  // namespace host
