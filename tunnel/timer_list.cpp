/*
 * Keeps one-shot timers in a doubly linked list sorted by time left until due, with a process-wide
 * millisecond clock behind it. Comparisons go through the cached now_, so updateNow has to run
 * before pollTimeout or a due check reflects real time. Timers are heap objects: schedule creates
 * and links one, and popFirst or cancel takes it out again. Each Timer records its list and
 * whether it is linked, which lets a directly deleted timer detach itself.
 */
#include "tunnel/timer_list.h"

#include <time.h>

#include <atomic>

namespace {
// Shared by the whole process: one failed read in nowMs switches later calls to the real-time
// clock.
std::atomic<clockid_t> g_clock_id{CLOCK_MONOTONIC};
}

// A reading of 5 s and 250000000 ns gives 5250; the result wraps about every 49.7 days.
uint32_t nowMs() {
  struct timespec ts;
  if (clock_gettime(g_clock_id.load(), &ts) != 0) {
    g_clock_id.store(CLOCK_REALTIME);
    clock_gettime(CLOCK_REALTIME, &ts);
  }
  // Unsigned arithmetic so the value wraps modulo 2^32 whatever the width of time_t.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

Timer::~Timer() {
  // popFirst and cancel clear linked beforehand, so their timers are not unlinked twice.
  if (linked && list) list->unlinkTimer(this);
}

TimerList::TimerList() : now_(nowMs()), clock_(nowMs) {}

TimerList::~TimerList() {
  while (Timer* t = popFirst()) delete t;
}

void TimerList::setClock(std::function<uint32_t()> clock) {
  clock_ = std::move(clock);
  updateNow();
}

// Relinks nothing: a new now_ shifts all differences equally, so the order holds while they stay
// within the signed 32-bit range.
void TimerList::updateNow() { now_ = clock_(); }

Timer* TimerList::schedule(uint32_t due, KTLTransportLayer* owner, void* data) {
  Timer* t = new Timer;
  t->owner = owner;
  t->data = data;
  insertTimer(t, due);
  return t;
}

void TimerList::insertTimer(Timer* timer, uint32_t due) {
  timer->due = due;
  // With now 1000 and timers due at 1050 and 1100, a new one due at 1100 passes both, because
  // equal differences are skipped too, and becomes the tail.
  const int32_t d = delta(due);
  Timer* at = head_;
  while (at && delta(at->due) <= d) at = at->next;
  if (at) {
    timer->next = at;
    timer->previous = at->previous;
    if (at->previous)
      at->previous->next = timer;
    else
      head_ = timer;
    at->previous = timer;
  } else {
    timer->next = nullptr;
    timer->previous = tail_;
    if (tail_)
      tail_->next = timer;
    else
      head_ = timer;
    tail_ = timer;
  }
  timer->list = this;
  timer->linked = true;
}

void TimerList::unlinkTimer(Timer* timer) {
  if (!timer || !timer->linked || timer->list != this) return;
  if (timer->previous)
    timer->previous->next = timer->next;
  else
    head_ = timer->next;
  if (timer->next)
    timer->next->previous = timer->previous;
  else
    tail_ = timer->previous;
  timer->previous = timer->next = nullptr;
  timer->linked = false;
}

void TimerList::reschedule(Timer* timer, uint32_t due) {
  if (!timer || !timer->linked || timer->list != this) return;
  const int32_t d = delta(due);
  const bool fitsBefore = !timer->previous || delta(timer->previous->due) <= d;
  const bool fitsAfter = !timer->next || d <= delta(timer->next->due);
  // If the new time still fits between the neighbours, the links stay untouched, even when it
  // equals the next timer's.
  if (fitsBefore && fitsAfter) {
    timer->due = due;
    return;
  }
  unlinkTimer(timer);
  insertTimer(timer, due);
}

void TimerList::cancel(Timer* timer) {
  if (!timer) return;
  unlinkTimer(timer);
  delete timer;
}

void TimerList::cancelOwnedBy(KTLTransportLayer* owner) {
  Timer* t = head_;
  while (t) {
    // Read the successor first, since cancel deletes t.
    Timer* next = t->next;
    if (t->owner == owner) cancel(t);
    t = next;
  }
}

Timer* TimerList::popFirst() {
  Timer* t = head_;
  if (t) unlinkTimer(t);
  return t;
}

int TimerList::pollTimeout() const {
  if (!head_) return -1;
  const int32_t d = delta(head_->due);
  return d < 0 ? 0 : static_cast<int>(d);
}
