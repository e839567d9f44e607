// ConfigStore: the configuration manager, the one owner of the monitor's JSON
// configuration tree and of its copies in named storages ("running", "new", "startup",
// "reserved", "default", "usb", "tftp").
//
// Modules read and write single values by key path (read_config, write_config,
// confirm_path). Every switch of the running tree goes through set_running, which puts
// EventConfigChangeStart and EventConfigChangeDone (carrying the difference, see
// confstore_tree.h) on the event queue and waits until their handlers have run. The
// constructor chooses the running tree from the stored copies with a revision check; a
// pending tree can be applied for trial and is rolled back unless confirmed in time.
// The operations are also served by JSON-RPC on 127.0.0.1, port 4664 by default.
//
// Threads: every public operation may be called from any thread, including from a handler
// on the event queue's consumer thread (a write made there dispatches its own change
// events at once, nested). Writers are serialised so two concurrent writes never lose one
// another; no lock is held while the change handlers run.
//
// The running and pending trees are immutable snapshots replaced whole: read_config
// always hands back a value of its own, so callers can never change a stored tree behind
// the manager's back.
//
// Failures: read_config and write_config absorb theirs (null, false) and log them through
// the "confstore" logger; set_running, the storages and get_storage throw (see each).
#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/config_storage.h"
#include "sentrel/confstore_tree.h"
#include "base/logging.h"
#include "sentrel/message.h"

namespace host {
class JsonRpcServer;
}

namespace sentrel {

class MessageQueue;

// The host's logging facility as the manager sees it: it hands the node
// ['system', 'logsettings'] of the running tree over once, at construction.
class LogFacility {
 public:
  virtual ~LogFacility() = default;
  // `settings` is null when the node is missing. May throw to reject it.
  virtual void apply_settings(const Json::Value& settings) = 0;
};

// A cancellable one-shot timer as the confirmation timer needs it (host::OneShotTimer by
// default; tests inject their own to run in virtual time).
class ConfirmationTimer {
 public:
  virtual ~ConfirmationTimer() = default;
  virtual void start() = 0;
  // Safe from any thread, also from inside the timer's own action.
  virtual void cancel() = 0;
  // Whether the timer's thread still runs (counting down or running its action).
  virtual bool is_alive() const = 0;
};
using TimerFactory =
    std::function<std::unique_ptr<ConfirmationTimer>(double seconds, std::function<void()> action)>;

class ConfigStore : public Named, public std::enable_shared_from_this<ConfigStore> {
 public:
  static constexpr const char* kClassName = "ConfigStore";
  static constexpr const char* JSONRPC_SERVER_HOST = "127.0.0.1";
  static constexpr int JSONRPC_SERVER_PORT = 4664;  // overridable by CTL_PORT_CONFSTORE
  static constexpr int DEFAULT_CONFIRMATION_TIMEOUT = 1200;
  static constexpr int MIN_CONFIRMATION_TIMEOUT = 300;
  static constexpr const char* SVNVERSION_FILE = "/home/qx/board_config.json.rev";
  // The storage names, in table order.
  static const std::vector<std::string>& storage_names();

  struct Options {
    // Paths whose local values survive when a tree from another storage replaces the
    // local one; the host's list (config_settings.h) unless `not_updatable_set`.
    std::vector<ConfigPath> not_updatable;
    bool not_updatable_set = false;
    // Serve JSON-RPC (on `rpc_port`; 0 picks a free port, -1 the configured one).
    bool serve_rpc = true;
    int rpc_port = -1;
    // Makes the confirmation timer; null: host::OneShotTimer.
    TimerFactory timer_factory;
  };

  // Runs the start-up steps (choice of the running tree, confirmation time-out, logging
  // settings) and then starts the JSON-RPC server. Start-up failures are logged, not
  // thrown; throws only when the JSON-RPC server cannot be started. `log` may be null
  // (nothing is handed over, which is logged as a failure of the hand-over).
  explicit ConfigStore(LogFacility* log);
  ConfigStore(LogFacility* log, Options options);
  ~ConfigStore() override;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  std::string class_name() const override { return kClassName; }

  // --- tree access ---
  // The value at `path` of the running tree (of the pending tree with `new_`), null when
  // it cannot be read (logged as a warning). `copy_` is accepted for callers' sake: the
  // result is always the caller's own value.
  Json::Value read_config(const ConfigPath& path, bool new_ = false, bool copy_ = false);
  // Writes `value` at `path` of "new", and with `confirm` of "running" (with change events)
  // and "startup" (saved). True when every step ran without failure, also when nothing
  // changed; false after a failure (logged) or when the path misses a key on the way.
  bool write_config(const ConfigPath& path, const Json::Value& value, bool confirm = true,
                    bool copy_ = false);
  // Removes the member at `path` (every key a text) from "new", and with `confirm` from
  // "running" (with change events) and "startup" (saved), as write_config writes a value:
  // a storage that lacks the member keeps its tree. False, with nothing changed, when the
  // running tree (the pending one without `confirm`) has no such member or the path is
  // empty; false after a failure (logged).
  bool remove_config(const ConfigPath& path, bool confirm = true);
  // Removes the members at all `paths` in one write, as remove_config removes one (one
  // switch of the running tree, one pair of change events, one save). Paths whose member
  // the tree lacks are skipped; false, with nothing changed, when the running tree (the
  // pending one without `confirm`) has none of them, or when `paths` is empty or holds an
  // empty path; false after a failure (logged).
  bool remove_configs(const std::vector<ConfigPath>& paths, bool confirm = true);
  // The keys of the map at `path` of the running tree, in its order: which records a node
  // such as ['sensors'] holds, without a copy of the node. Nullopt when the path holds no
  // map (a failed read is logged as read_config logs it).
  std::optional<std::vector<std::string>> read_config_keys(const ConfigPath& path);
  // Makes the pending value at `path` running and permanent; a path missing from the
  // pending tree changes nothing.
  void confirm_path(const ConfigPath& path);

  // --- switch and events ---
  void set_events_queue(MessageQueue* queue);
  // Makes the tree of `storage_type` running (a copy), with change events; throws on
  // failure (an unknown name, a storage without a tree, a tree that is not a map).
  void set_running(const std::string& storage_type);
  // Makes `config` itself running, with change events.
  void set_running(std::shared_ptr<const Json::Value> config);

  // --- differences ---
  Json::Value get_diff(const Json::Value& config_old, const Json::Value& config_new) const;
  Json::Value get_diff_storage(const std::string& storage_type_old,
                               const std::string& storage_type_new);

  // --- storages ---
  // Throws std::out_of_range for a name that is not a storage name.
  ConfigStorage& get_storage(const std::string& storage_type);
  // A copy of the named storage's tree (a file storage loads per its own default).
  Json::Value get_config(const std::string& storage_type);
  void copy_config(const std::string& storage_type_from, const std::string& storage_type_to);
  void merge_configs(const Json::Value& old_config, Json::Value& new_config);

  // --- trial, confirmation and rollback ---
  // For JSON-RPC clients. apply, confirm and revert are serialised with the rollback at
  // expiry, which waits for its change handlers: never call them from such a handler.
  void apply();
  void confirm();
  void revert(bool revert_new = false);
  void revert_new();
  void start_confirmation_timer();
  void stop_confirmation_timer();
  // True when no trial is pending; null when that cannot be told (logged).
  Json::Value is_confirmed();

  // --- storage administration ---
  Json::Value get_storage_info(const std::string& storage_type);
  // Null on success, else the failure's text.
  Json::Value backup(const std::string& to = "reserved");
  Json::Value update_from(const std::string& storage_type,
                          const std::string& updatable_storage_type = "new",
                          bool force_revision = false);

  // --- start-up state ---
  const Json::Value& svnversion() const { return svnversion_; }
  int confirmation_timeout() const { return confirmation_timeout_; }
  // The JSON-RPC port in use (0 when not serving).
  int rpc_port() const;
  // The JSON-RPC server, null without one; its request handling may be called directly
  // (the fuzz target does, without HTTP).
  const host::JsonRpcServer* rpc_server() const { return rpc_.get(); }

  // Path operations on trees outside the storages (see confstore_tree.h).
  static const Json::Value& _read_config(const Json::Value& config, const ConfigPath& path) {
    return tree_read(config, path);
  }
  static bool _write_config(Json::Value& config, const ConfigPath& path,
                            const Json::Value& value) {
    return tree_write(config, path, value);
  }

 private:
  Json::Value get_svn_revision();
  void init_running();
  void init_logger(LogFacility* log);
  void read_confirmation_timeout();
  void register_rpc_methods();
  Sender self_sender();
  // Switches the running tree to what `make_tree` returns (called under `lock_` with the
  // old running tree), with the change events around the switch.
  void switch_running(const std::function<std::shared_ptr<const Json::Value>(
                          const std::shared_ptr<const Json::Value>& old)>& make_tree);
  std::unique_lock<std::mutex> guard_store_into(const std::string& storage_type);
  // start_confirmation_timer without the trial lock; returns the replaced timer, to be
  // released once the lock is given up (releasing joins its thread).
  std::shared_ptr<ConfirmationTimer> replace_confirmation_timer();
  void revert_locked(bool revert_new_too);
  // What the first step of a confirmed write made: the "new" tree it started from and the
  // tree it stored. A later step whose storage still holds that same starting tree stores
  // the made tree itself (equal by construction: same start, same change, same stamp).
  struct WriteChain {
    ConstTree base;
    ConstTree made;
  };
  // One change of the trees: `value` stored at `path`, or without a value the members at
  // `removals` taken out (those a tree lacks are skipped). An empty path with a value
  // replaces the whole tree.
  struct TreeEdit {
    const ConfigPath& path;
    const Json::Value* value;
    const std::vector<ConfigPath>* removals = nullptr;
    bool whole() const { return value && path.empty(); }
    // A removal is kStored when it takes out at least one member, else kMissing when a
    // key on the way of one path is missing, else kUnchanged.
    WriteOutcome probe(const Json::Value& tree) const;
    WriteOutcome apply(Json::Value& tree) const;
  };
  bool write_storage_step(const std::string& name, const TreeEdit& edit,
                          const std::string& when, WriteChain* chain);
  // The steps of a write on "new", and with `confirm` on "running" and "startup"; a
  // failure is logged with the text `failure`.
  bool edit_storages(const TreeEdit& edit, bool confirm, const char* failure);

  host::log::Logger* logger_;
  Options options_;
  std::vector<ConfigPath> not_updatable_;
  std::map<std::string, std::unique_ptr<ConfigStorage>> storage_;
  Json::Value svnversion_;
  int confirmation_timeout_ = DEFAULT_CONFIRMATION_TIMEOUT;

  std::mutex timer_mu_;  // guards timer_
  std::shared_ptr<ConfirmationTimer> timer_;
  // Serialises apply, confirm, revert and the rollback at expiry, so a rollback whose
  // deadline passed while one of them ran cannot undo it afterwards. Never held while a
  // replaced timer is joined.
  std::mutex trial_mu_;
  // Counts starts and stops of the timer: an expiry of an older count rolls nothing back.
  std::atomic<unsigned> timer_generation_{0};

  std::mutex queue_mu_;  // guards event_queue_
  MessageQueue* event_queue_ = nullptr;
  // Serialises each read-modify-switch of the running tree (never held while handlers run).
  std::mutex lock_;
  // Serialises the read-modify-store steps of writers on "new" and "startup".
  std::mutex write_mu_;

  // Last member: destroyed (stopped) first, so no call reaches a half-destroyed manager.
  std::unique_ptr<host::JsonRpcServer> rpc_;
};

}  // namespace sentrel
