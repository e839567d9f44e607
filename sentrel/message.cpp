#include "message.h"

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

}  // namespace sentrel
