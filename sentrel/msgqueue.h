// MessageQueue: the monitor's in-process publish/subscribe priority queue.
//
// Producers on any thread put messages with a priority (smaller number first, first in,
// first out within one priority). Handlers subscribe under a source pattern (a Perl-style
// regular expression matched at the start of the sender's source name) and an event name
// (the message's class name). One consumer thread, owned by the host, calls wait() in a
// loop; every handler runs on that thread with the queue's lock released, so handlers may
// put, subscribe, unsubscribe and put_waitable on their own queue. The subscriptions are
// copied on write, so one dispatch walks an unchanging snapshot: the lock is released once
// for the whole walk, not around each handler, and taken again before the dispatch ends.
//
// put_waitable() blocks until every handler of the message has run and returns its
// results; called on the consumer thread itself (from inside a handler) it dispatches the
// message at once, nested.
//
// A queue holds at most about kHeldBound messages from outside the process: the JSON-RPC
// door of the sensor manager refuses calls that would queue more while over_bound() holds.
// Producers inside the process are never refused (a sensor's alarm is never lost to a flood
// from outside); the queue logs one warning when it reaches the bound and no other in the
// same episode. An episode ends only once the queue has drained to half the bound: a flood
// holds the queue at the bound, where every message taken and put again would otherwise
// start a new one, and each warning is also a history row.
//
// No operation reports a failure to its caller: failures are logged through the
// "msgqueue" logger, each line starting with the caption in single quotes.
// A message whose dispatch fails outside the handlers is completed and dropped, never
// left at the head of its list. A null message is refused by put() and put_waitable()
// (logged), so it can neither crash nor block the consumer.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/manual_reset_event.h"
#include "sentrel/message.h"

namespace sentrel {

class MessageQueue {
 public:
  static constexpr int PRIOR_HIGHEST = 0;
  static constexpr int PRIOR_HIGH = 10;
  static constexpr int PRIOR_MEDIUM = 50;
  static constexpr int PRIOR_LOWEST = 100;
  // Messages a queue holds before calls from outside are refused: far more than a burst of
  // the monitor's own events, a few megabytes at most.
  static constexpr std::size_t kHeldBound = 10000;
  // Below this many waiting messages the next crossing of kHeldBound is warned again.
  static constexpr std::size_t kWarnAgainBelow = kHeldBound / 2;

  // A subscription: the pair (event name, handler). `text` is the handler's text form,
  // made once at subscribe time and shared by the results of every call.
  struct Subscription {
    std::string event;
    Handler handler;
    std::shared_ptr<const std::string> text;
  };
  using SubscriptionList = std::vector<Subscription>;
  // Pattern -> its subscriptions in subscription order.
  using SubscriberMap = std::map<std::string, SubscriptionList>;

  // The record of the handler call started last.
  struct LastProcess {
    std::string pattern;
    std::string event;
    std::string handler;
    MessagePtr msg;
  };

  explicit MessageQueue(std::string _logcaption);
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  void subscribe(const std::string& _class, const std::string& _event, const Handler& _handler);
  void unsubscribe(const std::string& _class, const std::string& _event, const Handler& _handler);
  void put(MessagePtr msg, int priority = PRIOR_LOWEST);
  // Returns a copy of the message's results (the message itself holds the list).
  Results put_waitable(MessagePtr msg, int priority = PRIOR_LOWEST);

  // Consumer side: wait() is the body of the consumer thread's loop (blocks at most 1 s).
  void wait();
  void consume(bool do_one = true);
  // With release_locks the caller holds the queue's lock, released while the handlers run
  // and held again on return; without, the caller must not hold it.
  void process_message(const MessagePtr& msg, bool release_locks = true);

  // Read-only views for the host and for tests.
  const std::string& logcaption() const { return logcaption_; }
  std::map<int, size_t> message_counts() const;
  // The messages waiting now, of every priority; any thread.
  std::size_t held() const;
  bool over_bound() const { return held() >= kHeldBound; }
  SubscriberMap subscribers() const;
  bool has_process_thread() const;
  std::thread::id process_thread() const { return process_thread_.load(); }
  LastProcess last_processes() const;
  host::ManualResetEvent& event() { return event_; }

 private:
  std::string prefix(const char* text) const { return "'" + logcaption_ + text; }

  mutable std::mutex lock_;
  host::ManualResetEvent event_;
  const std::string logcaption_;
  std::map<int, std::deque<MessagePtr>> messages_;
  std::size_t held_locked() const;
  // Set from the warning at kHeldBound until fewer than kWarnAgainBelow messages wait.
  bool over_logged_ = false;
  // Replaced whole on every change (copy on write): a dispatch walks a snapshot that never
  // changes under it, even while a handler subscribes or unsubscribes.
  std::shared_ptr<const SubscriberMap> subscribers_;
  std::shared_ptr<const SubscriberMap> subscribers_snapshot() const;
  std::atomic<std::thread::id> process_thread_{};
  // Whether a pattern matches a source is asked once per (snapshot, source, pattern): a
  // row per source name holds one cell per pattern of the snapshot, in map order (0: not
  // asked yet, 1: no match, 2: match). A new snapshot starts an empty cache, so a change of
  // the subscriptions never meets an old answer. Rows are shared so that a dispatch keeps
  // its row while another thread starts a new cache; cells are atomic because two
  // dispatches (a nested or a direct one) may fill the same row.
  using MatchRow = std::vector<std::atomic<signed char>>;
  std::shared_ptr<MatchRow> match_row(const std::shared_ptr<const SubscriberMap>& subs,
                                      const std::string& source);
  std::mutex match_mu_;
  std::weak_ptr<const SubscriberMap> match_snapshot_;
  std::unordered_map<std::string, std::shared_ptr<MatchRow>> match_rows_;
  // The last-call record. During a dispatch only pointers into its snapshot are stored per
  // call (`live_*`); the texts are copied into `last_processes_` once, when that dispatch
  // ends (settle_last_process), before its snapshot can go. Readers combine the two.
  void settle_last_process(const SubscriberMap* snapshot) noexcept;
  mutable std::mutex last_mu_;
  LastProcess last_processes_;
  const SubscriberMap* live_snapshot_ = nullptr;
  const std::string* live_pattern_ = nullptr;
  const Subscription* live_sub_ = nullptr;
  host::log::Logger& logger_;
};

}  // namespace sentrel
