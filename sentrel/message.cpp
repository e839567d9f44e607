/*
 * Names a message's source, stamps its creation time and keeps its handler results. Recording
 * takes no lock, so it relies on readers waiting for completion or running on the consumer thread.
 */
#include "sentrel/message.h"

#include <sys/time.h>

namespace sentrel {

std::string Sender::source_name() const {
  switch (kind_) {
    case kText: return text_;
    case kObject: return object_->class_name();
    case kNone: break;
  }
  return "NoneType";
}

namespace {
double now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}
}  // namespace

Message::Message(Sender sender) : time(now_seconds()), sender_(std::move(sender)) {}

// Moves pending records over in order and empties them, so a later call adds just the newer ones:
// two read, then one recorded, gives three.
Results& Message::results() {
  std::lock_guard<std::mutex> g(results_mu_);
  if (!recorded_.empty()) {
    results_.reserve(results_.size() + recorded_.size());
    for (auto& r : recorded_)
      results_.emplace_back(*r.first, r.second ? std::move(*r.second) : Json::Value());
    recorded_.clear();
  }
  return results_;
}

// A null carrying JSON comments is stored whole, because the empty form would lose them.
void Message::record_result(const std::shared_ptr<const std::string>& text, Json::Value&& value) {
  bool plain_null = value.isNull() && !value.hasComment(Json::commentBefore) &&
                    !value.hasComment(Json::commentAfterOnSameLine) &&
                    !value.hasComment(Json::commentAfter);
  if (plain_null)
    recorded_.emplace_back(text, std::nullopt);
  else
    recorded_.emplace_back(text, std::move(value));
}

}  // namespace sentrel
