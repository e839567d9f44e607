// ConfigAccess: the configuration manager as the sensor manager and the sensors use it.
//
// The sensor manager and every sensor reach the one configuration tree only through these
// calls: read a value by key path (or the keys of a map), write one or remove some (with or
// without confirmation), and confirm a pending path. The monitor hands the real configuration
// manager in through an adapter; tests hand in a small in-memory tree.
//
// Paths are lists of keys from the root of the tree (`{"sensors", id}`), as the
// configuration manager takes them (confstore_tree.h).
// Calls come from any thread (start-up, scheduler and capture threads, JSON-RPC request
// threads, queue consumer threads); implementations are thread-safe.
// Failures: read_config() gives null and write_config() false instead of throwing, as the
// configuration manager itself does; confirm_path() may throw.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "sentrel/confstore_tree.h"

namespace sentrel {

class ConfigStore;

class ConfigAccess {
 public:
  virtual ~ConfigAccess() = default;

  // The value at `path` in the running tree (the pending one with `new_`); null when a
  // key on the path is missing. The result is always a copy: Json::Value copies deeply.
  virtual Json::Value read_config(const ConfigPath& path, bool new_ = false,
                                  bool copy_ = false) = 0;

  // Writes `value` at `path` into the pending tree, and with `confirm` also into the
  // running and startup trees (raising the change events; the caller waits for their
  // handlers). True unless the write failed.
  virtual bool write_config(const ConfigPath& path, const Json::Value& value,
                            bool confirm = true, bool copy_ = false) = 0;

  // Removes the member at `path` from the pending tree, and with `confirm` also from the
  // running and startup trees (raising the change events as write_config does). False,
  // with nothing changed, when the running tree (the pending one without `confirm`) has no
  // such member; false when the removal failed.
  bool remove_config(const ConfigPath& path, bool confirm = true) {
    return remove_configs({path}, confirm);
  }
  // Removes the members at all `paths` in one write (one set of change events), as
  // remove_config removes one; members the tree lacks are skipped. False, with nothing
  // changed, when the tree lacks all of them or a path is empty; false when the removal
  // failed.
  virtual bool remove_configs(const std::vector<ConfigPath>& paths, bool confirm = true) = 0;

  // The keys of the map at `path` in the running tree; nullopt when the path holds no map.
  // Tells which records a node holds without the copy read_config makes of it.
  virtual std::optional<std::vector<std::string>> read_config_keys(const ConfigPath& path) = 0;

  // Makes the pending value at `path` the running and startup value.
  virtual void confirm_path(const ConfigPath& path) = 0;
};

// The monitor's configuration manager behind this interface.
class ConfigStoreAccess : public ConfigAccess {
 public:
  explicit ConfigStoreAccess(ConfigStore& store) : store_(store) {}
  Json::Value read_config(const ConfigPath& path, bool new_ = false, bool copy_ = false) override;
  bool write_config(const ConfigPath& path, const Json::Value& value, bool confirm = true,
                    bool copy_ = false) override;
  bool remove_configs(const std::vector<ConfigPath>& paths, bool confirm = true) override;
  std::optional<std::vector<std::string>> read_config_keys(const ConfigPath& path) override;
  void confirm_path(const ConfigPath& path) override;
  ConfigStore& store() { return store_; }

 private:
  ConfigStore& store_;
};

}  // namespace sentrel
