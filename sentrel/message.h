// The message contract of the monitor's queues.
//
// A message's event name is the name of its class (`EventValueChange`), given by the
// virtual class_name(), never by typeid. Its sender is a text, an object that names its
// class, or nothing; the source name that subscriptions match is the text itself, the
// object's class name, or "NoneType". Dispatch appends one (handler text, result) pair to
// `results` per handler that returned and sets `waitable_event` when it is done.
//
// Messages are made on the producer's thread and shared (std::shared_ptr) with the queue;
// after put, only `results` and `waitable_event` change, and only on the consumer thread,
// which is done with `results` before it sets `waitable_event`.
//
// Most messages are never asked for their results, so dispatch records each one cheaply
// (the handler's shared text, the returned value) and results() builds the list of
// (text, value) pairs on its first call after a handler returned. Readers see the same
// list either way; they may call results() from any thread once `waitable_event` is set,
// or from a handler on the consumer thread during the dispatch.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/manual_reset_event.h"

namespace sentrel {

class Sensor;

// An object that can send messages: it names its class as the system knows it
// ("ConfigStore", "SensorHub", a sensor's class).
class Named {
 public:
  virtual ~Named() = default;
  virtual std::string class_name() const = 0;
  // This object as a sensor, or null. One virtual call, where a cross-cast walks the type
  // names of the bases: handlers that many subscribers run per event ask this.
  virtual const Sensor* as_sensor() const { return nullptr; }
};

// Who sent a message: nothing, a text, or an object (kept alive while the message lives).
class Sender {
 public:
  Sender() = default;                                          // nothing
  Sender(const char* text) : kind_(kText), text_(text) {}      // NOLINT: implicit on purpose
  Sender(std::string text) : kind_(kText), text_(std::move(text)) {}  // NOLINT
  template <class T, class = std::enable_if_t<std::is_base_of<Named, T>::value>>
  Sender(std::shared_ptr<T> object)                            // NOLINT
      : kind_(object ? kObject : kNone), object_(std::move(object)) {}

  bool is_none() const { return kind_ == kNone; }
  bool is_text() const { return kind_ == kText; }
  bool is_object() const { return kind_ == kObject; }
  const std::string& text() const { return text_; }
  const std::shared_ptr<Named>& object() const { return object_; }
  // The object as T, or null when the sender is not a T.
  template <class T>
  std::shared_ptr<T> as() const { return std::dynamic_pointer_cast<T>(object_); }
  // The object as a sensor, or null; it lives as long as this sender.
  const Sensor* sensor() const { return object_ ? object_->as_sensor() : nullptr; }

  // The text, the object's class name, or "NoneType".
  std::string source_name() const;

 private:
  enum Kind { kNone, kText, kObject };
  Kind kind_ = kNone;
  std::string text_;
  std::shared_ptr<Named> object_;
};

// One entry of `results`: the handler's text form and what it returned (null for nothing).
using Result = std::pair<std::string, Json::Value>;
using Results = std::vector<Result>;

class Message {
 public:
  explicit Message(Sender sender);
  virtual ~Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // The event name: the class name of the message.
  virtual std::string class_name() const = 0;
  // The same name as a text that lives as long as the program, or null for a class that
  // makes its name on each call. The queue's dispatch compares it with every subscription
  // of the message's source, and a name of more than 15 characters would be a heap copy
  // per message.
  virtual const std::string* fixed_class_name() const { return nullptr; }
  virtual const Sender& sender() const { return sender_; }
  virtual Results& results();
  virtual host::ManualResetEvent& waitable_event() { return waitable_event_; }

  // For the queue's dispatch, on the consumer thread only: appends (text, value) to
  // `results`. The text is shared, not copied, until results() is read.
  void record_result(const std::shared_ptr<const std::string>& text, Json::Value&& value);

  // Creation time, seconds since the epoch on the system clock.
  double time;

 private:
  Sender sender_;
  // Recorded results not yet turned into `results_` pairs; `results_mu_` serializes the
  // turning, which several reading threads may ask for at once.
  // A plain null value (what most handlers return) is kept as nothing.
  std::vector<std::pair<std::shared_ptr<const std::string>, std::optional<Json::Value>>> recorded_;
  std::mutex results_mu_;
  Results results_;
  host::ManualResetEvent waitable_event_;
};

using MessagePtr = std::shared_ptr<Message>;

// A subscriber's callable. Handlers are equal when they have the same owner object and
// the same name; the name is also the handler's text form ("SensorHub.on_config_change").
struct Handler {
  const void* owner = nullptr;
  std::string name;
  std::function<Json::Value(Message&)> fn;

  bool operator==(const Handler& o) const { return owner == o.owner && name == o.name; }
  bool operator!=(const Handler& o) const { return !(*this == o); }
  const std::string& text() const { return name; }
};

// A handler that calls `fn` on behalf of `owner`.
inline Handler make_handler(const void* owner, std::string name,
                            std::function<Json::Value(Message&)> fn) {
  return Handler{owner, std::move(name), std::move(fn)};
}

}  // namespace sentrel
