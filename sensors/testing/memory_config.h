// MemoryConfig: an in-memory configuration tree for sensor tests, with the path rules of
// the configuration manager: a pending ("new") and a running tree; a write or a removal
// changes nothing when a key on the way is missing; confirm_path copies the pending value
// to the running tree. Thread-safe. Records every confirmed path.
#pragma once

#include <json/value.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/config_access.h"

namespace sensors {
namespace testing {

// Holds two full trees and walks them key by key under one mutex. Reads pick one tree and return a
// copy; writes and removals go to the pending tree and, when confirmed, to the running one as
// well. Methods built on read_config or write_config must not hold the mutex while calling them,
// since std::mutex is not recursive.
class MemoryConfig : public sentrel::ConfigAccess {
 public:
  explicit MemoryConfig(Json::Value tree = Json::Value(Json::objectValue))
      : new_(tree), running_(tree) {}

  Json::Value read_config(const sentrel::ConfigPath& path, bool new_tree = false,
                          bool = false) override {
    std::lock_guard<std::mutex> g(mu_);
    const Json::Value* node = new_tree ? &new_ : &running_;
    for (const auto& k : path) {
      // The type tests come first because isMember and asString are only valid on an object and a
      // text key.
      if (!node->isObject() || !k.isString() || !node->isMember(k.asString())) return Json::Value();
      node = &(*node)[k.asString()];
    }
    return *node;
  }

  bool write_config(const sentrel::ConfigPath& path, const Json::Value& value, bool confirm = true,
                    bool = false) override {
    std::lock_guard<std::mutex> g(mu_);
    bool ok = write(new_, path, value);
    // The running tree is written even when the pending write failed; the result is true only if
    // both succeeded, so false can still mean that one tree changed.
    if (confirm) ok = write(running_, path, value) && ok;
    return ok;
  }

  bool remove_configs(const std::vector<sentrel::ConfigPath>& paths, bool confirm = true) override {
    std::lock_guard<std::mutex> g(mu_);
    using sentrel::WriteOutcome;
    // Everything is checked before anything is removed: an empty path anywhere in the list refuses
    // the whole call, and at least one member must exist.
    bool any = false;
    for (const auto& p : paths) {
      if (p.empty()) return false;
      any = any || sentrel::tree_remove_probe(confirm ? running_ : new_, p) == WriteOutcome::kStored;
    }
    // With no member found the loop runs over an empty list, so both trees stay as they are.
    for (const auto& p : any ? paths : std::vector<sentrel::ConfigPath>()) {
      sentrel::tree_remove_outcome(new_, p);
      if (confirm) sentrel::tree_remove_outcome(running_, p);
    }
    return any;
  }

  std::optional<std::vector<std::string>> read_config_keys(const sentrel::ConfigPath& path) override {
    Json::Value node = read_config(path);
    if (!node.isObject()) return std::nullopt;
    return node.getMemberNames();
  }

  void confirm_path(const sentrel::ConfigPath& path) override {
    Json::Value v = read_config(path, true);
    write_config(path, v, true);
    // Locked only now because the two calls above take the mutex themselves. The path is recorded
    // whatever write_config returned.
    std::lock_guard<std::mutex> g(mu_);
    confirmed_.push_back(path);
  }

  std::vector<sentrel::ConfigPath> confirmed() const {
    std::lock_guard<std::mutex> g(mu_);
    return confirmed_;
  }

 private:
  // Parents must exist, but the last key may be new: {"sensors", "a"} is stored once "sensors" is
  // an object, and fails while that key is missing. An empty path replaces the whole tree.
  static bool write(Json::Value& tree, const sentrel::ConfigPath& path, const Json::Value& value) {
    if (path.empty()) {
      tree = value;
      return true;
    }
    Json::Value* node = &tree;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      if (!node->isObject() || !path[i].isString() || !node->isMember(path[i].asString()))
        return false;
      node = &(*node)[path[i].asString()];
    }
    if (!node->isObject() || !path.back().isString()) return false;
    (*node)[path.back().asString()] = value;
    return true;
  }

  mutable std::mutex mu_;
  Json::Value new_;
  Json::Value running_;
  std::vector<sentrel::ConfigPath> confirmed_;
};

}  // namespace testing
}  // namespace sensors
