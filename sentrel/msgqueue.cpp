#include "sentrel/msgqueue.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "base/pattern.h"

namespace sentrel {

using host::log::DEBUG;

// Debug line that is always handed to the logger; its text is built only when a debug
// record would pass, which writes the same lines.
#define MQ_DEBUG(text_expr)                                        \
  do {                                                             \
    if (logger_.is_enabled_for(DEBUG)) logger_.debug(text_expr);   \
  } while (0)
// Debug line built only when the logger's own level is debug or unset.
#define MQ_DEBUG_LAZY(text_expr) HOST_LOG_DEBUG(logger_, text_expr)

MessageQueue::MessageQueue(std::string _logcaption)
    : logcaption_(std::move(_logcaption)),
      subscribers_(std::make_shared<const SubscriberMap>()),
      logger_(host::log::get_logger("msgqueue")) {
  logger_.info(prefix("': creating message queue..."));
}

void MessageQueue::subscribe(const std::string& _class, const std::string& _event,
                             const Handler& _handler) {
  MQ_DEBUG(prefix("': subscribing, wait for lock..."));
  {
    std::lock_guard<std::mutex> g(lock_);
    try {
      auto next = std::make_shared<SubscriberMap>(*subscribers_);
      SubscriptionList& list = (*next)[_class];
      bool present = std::any_of(list.begin(), list.end(), [&](const Subscription& s) {
        return s.event == _event && s.handler == _handler;
      });
      if (!present)
        list.push_back(
            Subscription{_event, _handler, std::make_shared<const std::string>(_handler.text())});
      subscribers_ = std::move(next);
    } catch (...) {
      logger_.exception(prefix("': exception while subscribing in message queue"));
    }
  }
  MQ_DEBUG(prefix("': subscribing done"));
}

void MessageQueue::unsubscribe(const std::string& _class, const std::string& _event,
                               const Handler& _handler) {
  MQ_DEBUG(prefix("': unsubscribing, wait for lock..."));
  {
    std::lock_guard<std::mutex> g(lock_);
    try {
      if (subscribers_->find(_class) == subscribers_->end()) return;
      auto next = std::make_shared<SubscriberMap>(*subscribers_);
      SubscriptionList& list = (*next)[_class];
      auto pos = std::find_if(list.begin(), list.end(), [&](const Subscription& s) {
        return s.event == _event && s.handler == _handler;
      });
      if (pos == list.end()) {
        MQ_DEBUG("no such subscriber");
      } else {
        list.erase(pos);
        subscribers_ = std::move(next);
      }
    } catch (...) {
      logger_.exception(prefix("': exception while unsubscribing in message queue"));
    }
  }
  MQ_DEBUG(prefix("': unsubscribing done"));
}

void MessageQueue::put(MessagePtr msg, int priority) {
  MQ_DEBUG_LAZY(prefix("': putting element, wait for lock..."));
  {
    std::lock_guard<std::mutex> g(lock_);
    try {
      MQ_DEBUG_LAZY(prefix("': put element with priority ") + std::to_string(priority));
      // A null message could never be dispatched nor signal its completion.
      if (!msg) throw std::invalid_argument("no message to put");
      messages_[priority].push_back(std::move(msg));
      event_.set();
      if (!over_logged_ && held_locked() >= kHeldBound) {
        over_logged_ = true;
        logger_.warning(prefix("': more than ") + std::to_string(kHeldBound) +
                        " messages waiting; calls from outside are refused until fewer wait");
      }
    } catch (...) {
      logger_.exception(prefix("': exception while put element in message queue"));
    }
  }
  MQ_DEBUG(prefix("': putting element done."));
}

void MessageQueue::wait() {
  if (event_.wait_for(std::chrono::seconds(1))) consume();
}

void MessageQueue::consume(bool do_one) {
  std::unique_lock<std::mutex> l(lock_);
  process_thread_.store(std::this_thread::get_id());
  MessagePtr current;
  int current_priority = 0;
  try {
    bool fOneDone = false;
    // The priorities present now, in order: a few fit without an allocation per call.
    int few[8];
    std::vector<int> many;
    int* priorities = few;
    if (messages_.size() > sizeof few / sizeof few[0]) {
      many.resize(messages_.size());
      priorities = many.data();
    }
    std::size_t count = 0;
    for (const auto& kv : messages_) priorities[count++] = kv.first;
    for (std::size_t p = 0; p < count; ++p) {
      const int priority = priorities[p];
      // Lists are never removed, so the reference stays valid while the lock is released.
      std::deque<MessagePtr>& list = messages_[priority];
      while (!list.empty()) {
        MQ_DEBUG(prefix("': processing message with priority ") + std::to_string(priority) +
                 ", " + std::to_string(list.size()) + " total");
        current = list.front();
        current_priority = priority;
        process_message(current, true);
        // Others may have put into this list meanwhile; ours is still at the head.
        if (!list.empty() && list.front() == current) list.pop_front();
        current.reset();
        fOneDone = true;
        if (do_one) break;
      }
      if (do_one && fOneDone) break;
    }
  } catch (...) {
    logger_.exception(prefix("': exception while process message consumption"));
    // A message whose dispatch keeps failing would otherwise head its list for ever and
    // hold up every later message: drop it, and release anyone waiting for it.
    if (current) {
      auto& list = messages_[current_priority];
      auto pos = std::find(list.begin(), list.end(), current);
      if (pos != list.end()) list.erase(pos);
      try {
        current->waitable_event().set();
      } catch (...) {
      }
    }
  }
  bool fHasMessages = false;
  for (const auto& kv : messages_)
    if (!kv.second.empty()) {
      fHasMessages = true;
      break;
    }
  if (!fHasMessages) event_.clear();
  if (over_logged_ && held_locked() < kWarnAgainBelow) over_logged_ = false;
}

namespace {
// Releases a held lock and takes it back on leaving the scope, however it is left.
class Unlocked {
 public:
  explicit Unlocked(std::mutex* held) : held_(held) {
    if (held_) held_->unlock();
  }
  ~Unlocked() {
    if (held_) held_->lock();
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  std::mutex* held_;
};
}  // namespace

void MessageQueue::process_message(const MessagePtr& msg, bool release_locks) {
  std::string source;
  try {
    if (!msg) throw std::invalid_argument("no message to dispatch");
    source = msg->sender().source_name();
    // The pattern set is taken once per dispatch; patterns added meanwhile wait for the
    // next message.
    std::shared_ptr<const SubscriberMap> subs;
    if (release_locks) {
      subs = subscribers_;
    } else {
      subs = subscribers_snapshot();
    }
    // Asked once per dispatch: the per-pair lines below follow the level as it was here.
    const bool debug_text = logger_.debug_text_wanted();
    if (debug_text) {
      logger_.debug(prefix("': processing message from source ") + source);
      std::string list = "[";
      bool first = true;
      for (const auto& kv : *subs) {
        if (!first) list += ", ";
        list += "'" + kv.first + "'";
        first = false;
      }
      list += "]";
      logger_.debug(prefix("': message consumers: ") + list);
    }
    std::string made_name;
    const std::string* fixed_name = msg->fixed_class_name();
    if (!fixed_name) {
      made_name = msg->class_name();
      fixed_name = &made_name;
    }
    const std::string& event_name = *fixed_name;
    // The snapshot never changes under the walk, so the lock is not needed until the end;
    // it is taken back before anything below leaves this block, a failure included.
    Unlocked unlocked(release_locks ? &lock_ : nullptr);
    // Left first: the last call's texts are copied while the snapshot still lives.
    struct Settle {
      MessageQueue* q;
      const SubscriberMap* snapshot;
      ~Settle() { q->settle_last_process(snapshot); }
    } settle{this, subs.get()};
    const std::shared_ptr<MatchRow> row = match_row(subs, source);
    std::size_t index = 0;
    for (const auto& entry : *subs) {
      const std::string& pattern = entry.first;
      std::atomic<signed char>& cell = (*row)[index++];
      if (entry.second.empty()) continue;
      signed char known = cell.load(std::memory_order_relaxed);
      if (known == 0) {
        known = host::match_start(pattern, source) ? 2 : 1;  // a failure is not remembered
        cell.store(known, std::memory_order_relaxed);
      }
      if (known != 2) continue;
      for (const Subscription& sub : entry.second) {
        if (debug_text)
          logger_.debug(prefix("': try consumed event '") + sub.event + "' against " + event_name);
        if (sub.event != event_name) continue;
        try {
          {
            std::lock_guard<std::mutex> g(last_mu_);
            live_snapshot_ = subs.get();
            live_pattern_ = &pattern;
            live_sub_ = &sub;
            if (last_processes_.msg != msg) last_processes_.msg = msg;
          }
          if (debug_text) logger_.debug(prefix("': calling handler ") + sub.handler.text());
          Json::Value result = sub.handler.fn(*msg);
          msg->record_result(sub.text ? sub.text : std::make_shared<const std::string>(sub.handler.text()),
                             std::move(result));
        } catch (...) {
          logger_.exception(prefix("': exception while process message for event ") + sub.event);
        }
      }
    }
  } catch (...) {
    logger_.exception(prefix("': exception while search subscribers for message"));
  }
  MQ_DEBUG(prefix("': processing message from source ") + source + " done");
  if (msg) msg->waitable_event().set();
}

std::shared_ptr<MessageQueue::MatchRow> MessageQueue::match_row(
    const std::shared_ptr<const SubscriberMap>& subs, const std::string& source) {
  // Source names are class names and a few texts; texts from outside could be many, so
  // the cache starts again past this many rather than grow without end.
  static constexpr std::size_t kMaxRows = 1024;
  std::lock_guard<std::mutex> g(match_mu_);
  if (match_snapshot_.lock() != subs) {
    match_rows_.clear();
    match_snapshot_ = subs;
  }
  auto it = match_rows_.find(source);
  if (it != match_rows_.end()) return it->second;
  if (match_rows_.size() >= kMaxRows) match_rows_.clear();
  auto row = std::make_shared<MatchRow>(subs->size());
  match_rows_.emplace(source, row);
  return row;
}

Results MessageQueue::put_waitable(MessagePtr msg, int priority) {
  MQ_DEBUG_LAZY(prefix("': processing waitable element"));
  if (process_thread_.load() == std::this_thread::get_id()) {
    MQ_DEBUG(prefix("': same thread execution. Force this message to be processed."));
    process_message(msg, false);
  } else {
    put(msg, priority);
    if (!msg) return Results();  // refused by put(): nothing will ever complete it
    MQ_DEBUG_LAZY(prefix("': wait for waitable element"));
    msg->waitable_event().wait();
  }
  MQ_DEBUG_LAZY(prefix("': waitable element done"));
  return msg ? msg->results() : Results();
}

std::map<int, size_t> MessageQueue::message_counts() const {
  std::lock_guard<std::mutex> g(lock_);
  std::map<int, size_t> out;
  for (const auto& kv : messages_) out[kv.first] = kv.second.size();
  return out;
}

std::size_t MessageQueue::held_locked() const {
  std::size_t n = 0;
  for (const auto& kv : messages_) n += kv.second.size();
  return n;
}

std::size_t MessageQueue::held() const {
  std::lock_guard<std::mutex> g(lock_);
  return held_locked();
}

MessageQueue::SubscriberMap MessageQueue::subscribers() const { return *subscribers_snapshot(); }

std::shared_ptr<const MessageQueue::SubscriberMap> MessageQueue::subscribers_snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return subscribers_;
}

bool MessageQueue::has_process_thread() const {
  return process_thread_.load() != std::thread::id();
}

MessageQueue::LastProcess MessageQueue::last_processes() const {
  std::lock_guard<std::mutex> g(last_mu_);
  LastProcess out = last_processes_;
  if (live_sub_) {
    // The dispatch that wrote these still runs and holds their snapshot.
    out.pattern = *live_pattern_;
    out.event = live_sub_->event;
    out.handler = live_sub_->handler.text();
  }
  return out;
}

void MessageQueue::settle_last_process(const SubscriberMap* snapshot) noexcept {
  std::lock_guard<std::mutex> g(last_mu_);
  if (!live_sub_ || live_snapshot_ != snapshot) return;  // not written by this dispatch
  try {
    last_processes_.pattern = *live_pattern_;
    last_processes_.event = live_sub_->event;
    last_processes_.handler = live_sub_->handler.text();
  } catch (...) {
    // Out of memory: the record keeps its older texts.
  }
  live_snapshot_ = nullptr;
  live_pattern_ = nullptr;
  live_sub_ = nullptr;
}

}  // namespace sentrel
