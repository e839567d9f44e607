// Registry of plug-in classes: factories keyed by class name, each with a description.
//
// Event classes and sensor classes are found by name at run time (create_event("EventX"),
// a sensor record's "sensor_class"). Each kind has one ClassRegistry whose Factory type
// is the kind's constructor signature, for example
//   ClassRegistry<std::function<EventPtr(const std::vector<Json::Value>&)>>.
// Classes are registered explicitly at start-up (never by static initialisers, which a
// static library drops); the registry keeps the order of registration, which is the order
// class_by_regexp() and names() report.
//
// Thread-safe: lookups run concurrently from any thread and may overlap a registration.
// Readers work on an immutable snapshot that register_class() replaces whole, so a lookup
// never sees a half-added class. find() is a hash lookup; class_by_regexp() results are
// cached per pattern until the next registration, because both run on every sensor change.
// generation() tells a caller that keeps a result of its own whether a registration came
// since it looked.
//
// Failures: register_class() throws std::invalid_argument for an empty name, an empty
// factory or a name already registered; class_by_regexp() throws PatternError for an
// invalid pattern or one that exceeds kCallerLimits.
#pragma once

#include "base/pattern.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace host {

template <typename Factory>
class ClassRegistry {
 public:
  struct Class {
    std::string name;
    std::string description;
    Factory factory;
  };
  using ClassPtr = std::shared_ptr<const Class>;

  ClassRegistry() : snapshot_(std::make_shared<Snapshot>()) {}
  ClassRegistry(const ClassRegistry&) = delete;
  ClassRegistry& operator=(const ClassRegistry&) = delete;

  void register_class(std::string name, std::string description, Factory factory) {
    if (name.empty()) throw std::invalid_argument("class name is empty");
    if (!factory) throw std::invalid_argument("class '" + name + "' has no factory");
    auto cls = std::make_shared<const Class>(
        Class{std::move(name), std::move(description), std::move(factory)});
    std::lock_guard<std::mutex> lock(write_mu_);
    std::shared_ptr<const Snapshot> old = load();
    if (old->by_name.count(cls->name))
      throw std::invalid_argument("class '" + cls->name + "' is already registered");
    auto next = std::make_shared<Snapshot>();
    next->order = old->order;
    next->by_name = old->by_name;
    next->order.push_back(cls);
    next->by_name.emplace(cls->name, cls);
    {
      std::lock_guard<std::mutex> swap(snapshot_mu_);
      snapshot_ = std::move(next);
    }
    generation_.fetch_add(1, std::memory_order_release);
  }

  // Changes with every registration, after the new class is visible: a look-up made after
  // reading a generation equal to the current one saw every class registered so far.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The class registered under exactly `name`, or nullptr.
  ClassPtr find(const std::string& name) const {
    std::shared_ptr<const Snapshot> s = load();
    auto it = s->by_name.find(name);
    return it == s->by_name.end() ? nullptr : it->second;
  }

  // The classes whose names `pattern` matches at their start (add `\Z` to match whole
  // names), in registration order.
  std::vector<ClassPtr> class_by_regexp(const std::string& pattern) const {
    std::shared_ptr<const Snapshot> s = load();
    {
      std::lock_guard<std::mutex> lock(s->cache_mu);
      auto it = s->cache.find(pattern);
      if (it != s->cache.end()) return it->second;
    }
    check_pattern(pattern);  // an invalid pattern fails also when no class is registered
    std::vector<ClassPtr> found;
    for (const ClassPtr& cls : s->order)
      if (match_start(pattern, cls->name, kCallerLimits)) found.push_back(cls);
    std::lock_guard<std::mutex> lock(s->cache_mu);
    if (s->cache.size() < kResultCacheSize) s->cache.emplace(pattern, found);
    return found;
  }

  std::vector<std::string> names() const {
    std::shared_ptr<const Snapshot> s = load();
    std::vector<std::string> out;
    out.reserve(s->order.size());
    for (const ClassPtr& cls : s->order) out.push_back(cls->name);
    return out;
  }

 private:
  static constexpr std::size_t kResultCacheSize = 256;

  struct Snapshot {
    std::vector<ClassPtr> order;
    std::unordered_map<std::string, ClassPtr> by_name;
    // Results of class_by_regexp over this snapshot; dropped with it.
    mutable std::mutex cache_mu;
    mutable std::unordered_map<std::string, std::vector<ClassPtr>> cache;
  };

  std::shared_ptr<const Snapshot> load() const {
    std::lock_guard<std::mutex> lock(snapshot_mu_);
    return snapshot_;
  }

  std::mutex write_mu_;             // serialises registrations
  mutable std::mutex snapshot_mu_;  // guards the pointer only, held for a copy
  std::shared_ptr<const Snapshot> snapshot_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace host
