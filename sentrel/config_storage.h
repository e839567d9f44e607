// The storages of the configuration tree: one whole copy of the tree each, reached by
// the manager through a storage name (see ConfigStore::get_storage).
//
// ConfigRamStorage keeps the tree in memory ("running", "new"). ConfigFileStorage keeps an
// in-memory copy and a configuration archive: an uncompressed ustar file with the members
// "board_config.json" (the tree's JSON text) and "board_config.json.md5" (the md5sum
// line of it); see config_archive.h. The fixed file storages differ only in their path.
//
// Trees are held as immutable snapshots (std::shared_ptr<const Json::Value>): a reader
// keeps a consistent tree while another thread replaces it. get_config() hands out a copy.
//
// Threads: every operation is safe from any thread. A file storage serialises its own
// archive access with its lock (load, save and get_info each hold it for their run).
// Failures are thrown: ConfigStorageException ("config not set", "check sum error",
// "load error ...", "save error ..."), ArchiveError for a damaged archive or missing
// member, TreeError for JSON that cannot be decoded.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "sentrel/config_archive.h"

namespace sentrel {

class ConfigStore;

class ConfigStorageException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ConstTree = std::shared_ptr<const Json::Value>;

class ConfigStorage {
 public:
  explicit ConfigStorage(ConfigStore* confman) : confman_(confman) {}
  virtual ~ConfigStorage() = default;
  ConfigStorage(const ConfigStorage&) = delete;
  ConfigStorage& operator=(const ConfigStorage&) = delete;

  // The stored tree itself, read-only; loads it first where the storage does so.
  virtual ConstTree get_shared() = 0;
  // Keeps `tree` itself as the stored tree (a file storage compares and saves first).
  virtual void set_shared(ConstTree tree) = 0;

  // When the stored tree is equal to `tree` (and `tree` is not null), keeps `tree` itself
  // in its place, so that storages holding equal configurations share one tree instead of
  // a copy each; nothing is saved. Returns whether it did. Storages that re-read their
  // medium on every access keep what they have.
  virtual bool share_if_equal(const ConstTree& tree) = 0;

  // A deep copy of the stored tree.
  Json::Value get_config() { return *get_shared(); }
  // Stores a copy of `config`.
  void set_config(const Json::Value& config) {
    set_shared(std::make_shared<const Json::Value>(config));
  }

  virtual bool is_file_storage() const { return false; }

 protected:
  ConfigStore* const confman_;  // the owner; never null in the manager, may be in tests
};

class ConfigRamStorage : public ConfigStorage {
 public:
  explicit ConfigRamStorage(ConfigStore* confman) : ConfigStorage(confman) {}

  // Throws ConfigStorageException "config not set" while nothing is stored.
  ConstTree get_shared() override;
  // Always replaces the stored tree, without comparing.
  void set_shared(ConstTree tree) override;
  bool share_if_equal(const ConstTree& tree) override;

  // Changes the stored tree with `change`, in place when no reader holds the current
  // snapshot, otherwise on a copy that then replaces it. `change` returns whether it
  // changed anything; a failure of `change` leaves the stored tree as it was only when
  // `change` threw before changing anything. Throws "config not set" while nothing is stored.
  template <class F>
  bool update(F&& change) {
    std::lock_guard<std::mutex> g(mu_);
    if (!tree_) throw ConfigStorageException("config not set");
    if (owned_ && tree_.use_count() == 1) {
      return change(*const_cast<Json::Value*>(tree_.get()));
    }
    auto copy = std::make_shared<Json::Value>(*tree_);
    bool changed = change(*copy);
    if (changed) {
      tree_ = std::move(copy);
      owned_ = true;
    }
    return changed;
  }

 private:
  std::mutex mu_;
  ConstTree tree_;
  bool owned_ = false;  // tree_ was made here as a mutable object (update may change it)
};

class ConfigFileStorage : public ConfigStorage {
 public:
  static constexpr const char* CONFIG_NAME = "board_config.json";
  static constexpr const char* CHECKSUM_NAME = "board_config.json.md5";

  // `file_path` is the archive's real path (already relocated through syspaths).
  ConfigFileStorage(ConfigStore* confman, std::string file_path);

  const std::string& file_path() const { return file_path_; }

  // Reads and checks the archive and makes its tree the in-memory copy. On failure the
  // in-memory copy is unchanged.
  virtual void load();
  // Writes the in-memory copy as a new archive (temporary file, fsync, rename, fsync of
  // the folder). Throws ConfigStorageException "save error ..." when any step fails; the
  // archive then keeps its previous content.
  virtual void save();
  // (size of the JSON member from its header, first word of the checksum member), both as
  // stored, unverified.
  virtual std::pair<std::int64_t, std::string> get_info();

  // The in-memory copy; loads the archive first when there is none or `reload`.
  ConstTree get_shared(bool reload);
  Json::Value get_config(bool reload) { return *get_shared(reload); }
  // When `tree` differs from the in-memory copy: makes it the copy and, with `save`,
  // saves. A failed save puts the previous in-memory copy back before it throws, so the
  // storage never claims a tree it could not save.
  void set_shared(ConstTree tree, bool save);

  ConstTree get_shared() override { return get_shared(reload_by_default()); }
  void set_shared(ConstTree tree) override { set_shared(std::move(tree), true); }
  bool share_if_equal(const ConstTree& tree) override;
  using ConfigStorage::get_config;
  using ConfigStorage::set_config;
  bool is_file_storage() const override { return true; }

 protected:
  // Whether get_shared() re-reads the medium on every call (USB, TFTP).
  virtual bool reload_by_default() const { return false; }
  // Open the archive and its temporary file without following a symbolic link (files in
  // world-writable folders).
  void set_no_follow(bool v) { no_follow_ = v; }

  // The archive steps on file_path(), each under the storage's lock.
  void load_archive();
  void save_archive();
  std::pair<std::int64_t, std::string> info_archive();

 private:
  ConstTree current() const;
  void replace(ConstTree tree);

  const std::string file_path_;
  bool no_follow_ = false;
  std::mutex lock_;             // archive access
  mutable std::mutex copy_mu_;  // the in-memory copy pointer
  ConstTree config_;
};

class ConfigStartupStorage : public ConfigFileStorage {
 public:
  static constexpr const char* FILE_PATH = "/mnt/config/startup_config.tar";
  explicit ConfigStartupStorage(ConfigStore* confman);
};

class ConfigReservedStorage : public ConfigFileStorage {
 public:
  static constexpr const char* FILE_PATH = "/mnt/config/reserved_config.tar";
  explicit ConfigReservedStorage(ConfigStore* confman);
};

class ConfigStorageDefault : public ConfigFileStorage {
 public:
  static constexpr const char* FILE_PATH = "/home/qx/default_config.tar";
  explicit ConfigStorageDefault(ConfigStore* confman);
};

}  // namespace sentrel
