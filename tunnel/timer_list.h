// One-shot timers on a single ordered list with a 32-bit millisecond clock.
//
// The connection manager is a TimerList; sessions schedule their handshake, keepalive,
// dead-peer and retransmission deadlines on it, and the manager's main loop hands each
// due timer to its owner. The list never calls anyone: it orders, hands out and deletes.
// Ordering is by (due - now) as a signed 32-bit difference, so it survives the wrap of
// the clock; equal due times keep their insertion order.
//
// Main thread only (and the initial thread before/after it); no lock. The clock is
// injectable (setClock) so tests run in virtual time.
#pragma once

#include <cstdint>
#include <functional>

class KTLTransportLayer;
class TimerList;

// Current monotonic time in milliseconds, modulo 2^32. Falls back to the real-time
// clock for the rest of the process if the monotonic clock cannot be read.
uint32_t nowMs();

struct Timer {
  Timer* previous = nullptr;
  Timer* next = nullptr;
  TimerList* list = nullptr;
  uint32_t due = 0;
  bool linked = false;
  KTLTransportLayer* owner = nullptr;  // session whose onTimer handles it; null: the manager's
  void* data = nullptr;            // owner's record; never touched by the list

  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();  // unlinks itself if still linked
};

class TimerList {
 public:
  TimerList();
  virtual ~TimerList();  // deletes every remaining timer
  TimerList(const TimerList&) = delete;
  TimerList& operator=(const TimerList&) = delete;

  // Replaces the clock (tests); the default is nowMs. Also refreshes now.
  void setClock(std::function<uint32_t()> clock);

  void updateNow();
  uint32_t now() const { return now_; }

  Timer* schedule(uint32_t due, KTLTransportLayer* owner, void* data);
  void insertTimer(Timer* timer, uint32_t due);
  // Moves a timer linked into this list; any other timer is left alone.
  void reschedule(Timer* timer, uint32_t due);
  // Unlinks (if linked into this list) and deletes the timer.
  void cancel(Timer* timer);
  void cancelOwnedBy(KTLTransportLayer* owner);
  // Unlinks and returns the head; the caller owns it afterwards.
  Timer* popFirst();
  // -1 when empty, otherwise ms until the head is due (at least 0).
  int pollTimeout() const;

  Timer* head() const { return head_; }
  void unlinkTimer(Timer* timer);

 private:
  int32_t delta(uint32_t due) const { return static_cast<int32_t>(due - now_); }

  Timer* head_ = nullptr;
  Timer* tail_ = nullptr;
  uint32_t now_ = 0;
  std::function<uint32_t()> clock_;
};
