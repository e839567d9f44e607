#include "sentrel/confstore.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>

#include "sentrel/config_settings.h"
#include "sentrel/config_storage_media.h"
#include "sentrel/events.h"
#include "base/heap_release.h"
#include "base/jsonrpc_server.h"
#include "sentrel/msgqueue.h"
#include "base/one_shot_timer.h"
#include "base/pyvalue.h"
#include "common/syspaths.h"

namespace sentrel {

namespace {

const char kRunning[] = "running";
const char kNew[] = "new";
const char kStartup[] = "startup";
const char kReserved[] = "reserved";
const char kDefault[] = "default";

// A storage name that the table does not hold; its text is the name in single quotes.
class NoSuchStorage : public std::out_of_range {
 public:
  explicit NoSuchStorage(const std::string& name) : std::out_of_range("'" + name + "'") {}
};

class HostTimer : public ConfirmationTimer {
 public:
  HostTimer(double seconds, std::function<void()> action) : timer_(seconds, std::move(action)) {}
  void start() override { timer_.start(); }
  void cancel() override {
    timer_.cancel();
    cancelled_ = true;
  }
  // A timer cancelled before its action began is over at once: its thread only has to
  // wake up and end, and a caller must not see the trial pending after confirm or revert.
  bool is_alive() const override {
    return timer_.is_alive() && !(cancelled_ && !timer_.fired());
  }

 private:
  host::OneShotTimer timer_;
  std::atomic<bool> cancelled_{false};
};

std::string local_stamp() {
  time_t now = ::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

void stamp(Json::Value& tree, const std::string& when) {
  if (!tree.isObject()) throw TreeError("TypeError: the stamp 'modified' needs a map at the root");
  tree["modified"] = when;
}

const ConfigPath& revision_path() {
  static const ConfigPath p{"system", "config_revision"};
  return p;
}

}  // namespace

const std::vector<std::string>& ConfigStore::storage_names() {
  static const std::vector<std::string> names{kRunning, kNew, kStartup, kReserved,
                                              kDefault, "usb", "tftp"};
  return names;
}

ConfigStore::ConfigStore(LogFacility* log) : ConfigStore(log, Options()) {}

ConfigStore::ConfigStore(LogFacility* log, Options options)
    : logger_(&host::log::get_logger("confstore")), options_(std::move(options)) {
  host::log::Logger& root = host::log::get_logger();
  root.info("Starting configuration manager...");
  not_updatable_ = options_.not_updatable_set ? options_.not_updatable
                                              : host::config_settings::NOT_UPDATABLE();
  try {
    // Every storage exists from here on: no thread ever races to create one.
    storage_[kRunning] = std::make_unique<ConfigRamStorage>(this);
    storage_[kNew] = std::make_unique<ConfigRamStorage>(this);
    storage_[kStartup] = std::make_unique<ConfigStartupStorage>(this);
    storage_[kReserved] = std::make_unique<ConfigReservedStorage>(this);
    storage_[kDefault] = std::make_unique<ConfigStorageDefault>(this);
    storage_["usb"] = std::make_unique<ConfigStorageUSB>(this);
    storage_["tftp"] = std::make_unique<ConfigStorageTFTP>(this);

    try {
      svnversion_ = get_svn_revision();
    } catch (...) {
      root.log_exception(host::log::ERROR, "");
      svnversion_ = Json::Value();
    }
    root.info("Configuration root svn revision: " + host::py_str(svnversion_));
    init_running();
    read_confirmation_timeout();
    root.info("confirmation timeout = '" + std::to_string(confirmation_timeout_) + "'");
    init_logger(log);
  } catch (...) {
    root.log_exception(host::log::ERROR, "Exception while starting configuration manager!");
  }

  if (options_.serve_rpc) {
    int port = options_.rpc_port >= 0 ? options_.rpc_port
                                      : syspaths::port("CONFSTORE", JSONRPC_SERVER_PORT);
    host::log::Logger* lg = logger_;
    rpc_ = std::make_unique<host::JsonRpcServer>(port, [lg](const std::string& line) {
      lg->error(line);
    });
    register_rpc_methods();
    rpc_->start();  // the last step: calls reach a fully built manager only
  }
}

ConfigStore::~ConfigStore() {
  if (rpc_) rpc_->stop();
  ++timer_generation_;  // an expiry not yet begun rolls nothing back any more
  std::shared_ptr<ConfirmationTimer> t;
  {
    std::lock_guard<std::mutex> g(timer_mu_);
    t = std::move(timer_);
  }
  if (t) t->cancel();
  t.reset();  // joins the timer's thread
}

int ConfigStore::rpc_port() const { return rpc_ ? rpc_->port() : 0; }

Sender ConfigStore::self_sender() {
  std::shared_ptr<ConfigStore> self = weak_from_this().lock();
  // A manager not owned by a shared pointer still sends itself, without ownership.
  if (!self) self = std::shared_ptr<ConfigStore>(std::shared_ptr<ConfigStore>(), this);
  return Sender(self);
}

// ------------------------------------------------------------------ start-up

Json::Value ConfigStore::get_svn_revision() {
  const std::string file = syspaths::path(SVNVERSION_FILE);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return Json::Value();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + file);
  return tree_from_json(text.str());
}

void ConfigStore::init_running() {
  host::log::Logger& root = host::log::get_logger();
  std::vector<std::string> copy_to{kRunning, kNew};
  bool update_flag = false;
  ConstTree candidate;
  for (const char* name : {kStartup, kReserved, kDefault}) {
    try {
      ConstTree tree = get_storage(name).get_shared();
      candidate = tree;
      const Json::Value& rev = tree_read(*tree, revision_path());
      if (host::py_equal(rev, svnversion_)) break;
      root.error("config skip cause wrong svn revision " + host::py_str(rev) +
                 " vs root revision " + host::py_str(svnversion_));
      copy_to.push_back(name);
      if (std::string(name) == kStartup) update_flag = true;
    } catch (const std::exception& e) {
      root.error(std::string("config storage ") + name + " error: " + e.what());
      copy_to.push_back(name);
    }
  }
  if (!candidate) throw ConfigStorageException("no configuration could be read");
  Json::Value config = *candidate;
  if (update_flag) {
    root.debug("merge configs");
    merge_configs(get_storage(kStartup).get_config(), config);
  }
  Json::Value rev;
  try {
    rev = tree_read(config, revision_path());
  } catch (const TreeError&) {
    rev = Json::Value();
  }
  if (!host::py_equal(rev, svnversion_)) {
    tree_write(config, revision_path(), svnversion_);
    logger_->error("invalid config revision");
  }
  auto shared = std::make_shared<const Json::Value>(std::move(config));
  for (const std::string& name : copy_to) get_storage(name).set_shared(shared);
}

void ConfigStore::read_confirmation_timeout() {
  Json::Value v = read_config({"system", "confirmation_timeout"});
  long long t = -1;
  try {
    t = host::py_int(v);
  } catch (const std::exception&) {
    t = -1;
  }
  if (t < MIN_CONFIRMATION_TIMEOUT) t = DEFAULT_CONFIRMATION_TIMEOUT;
  if (t > INT_MAX) t = INT_MAX;
  confirmation_timeout_ = static_cast<int>(t);
}

void ConfigStore::init_logger(LogFacility* log) {
  try {
    if (!log) throw std::runtime_error("the logging facility has no apply_settings");
    Json::Value settings = read_config({"system", "logsettings"});
    log->apply_settings(settings);
    logger_ = &host::log::get_logger("confstore");
  } catch (...) {
    host::log::get_logger().log_exception(host::log::ERROR, "Exception while start logger subsystem!");
  }
}

// ------------------------------------------------------------------ storages

ConfigStorage& ConfigStore::get_storage(const std::string& storage_type) {
  auto it = storage_.find(storage_type);
  if (it == storage_.end() || !it->second) throw NoSuchStorage(storage_type);
  return *it->second;
}

Json::Value ConfigStore::get_config(const std::string& storage_type) {
  return get_storage(storage_type).get_config();
}

void ConfigStore::copy_config(const std::string& storage_type_from,
                              const std::string& storage_type_to) {
  ConfigStorage& to = get_storage(storage_type_to);
  ConfigStorage& from = get_storage(storage_type_from);
  std::unique_lock<std::mutex> g = guard_store_into(storage_type_to);
  // Snapshots are immutable, so the destination may share the source's tree.
  to.set_shared(from.get_shared());
}

std::unique_lock<std::mutex> ConfigStore::guard_store_into(const std::string& storage_type) {
  // Writers change "running" (under lock_) and "startup" (under write_mu_) by
  // read-modify-store; a whole tree stored into either must not slip in between.
  if (storage_type == kRunning) return std::unique_lock<std::mutex>(lock_);
  if (storage_type == kStartup) return std::unique_lock<std::mutex>(write_mu_);
  return std::unique_lock<std::mutex>();
}

void ConfigStore::merge_configs(const Json::Value& old_config, Json::Value& new_config) {
  for (const ConfigPath& path : not_updatable_) {
    try {
      tree_write(new_config, path, tree_read(old_config, path));
    } catch (...) {
      logger_->exception("cant restore " + path_text(path));
    }
  }
}

// ------------------------------------------------------------------ tree access

Json::Value ConfigStore::read_config(const ConfigPath& path, bool new_, bool /*copy_*/) {
  HOST_LOG_DEBUG(*logger_, "read_config " + path_text(path));
  try {
    ConstTree tree = get_storage(new_ ? kNew : kRunning).get_shared();
    return tree_read(*tree, path);
  } catch (...) {
    logger_->log_exception(host::log::WARNING,
                           "Exception while reading configuration with path " + path_text(path));
    return Json::Value();
  }
}

namespace {
// The outcome of several removals as one: stored when any member went, else missing when
// any path missed a key on the way.
template <class Tree, class Remove>
WriteOutcome remove_each(Tree& tree, const std::vector<ConfigPath>& paths, Remove remove) {
  bool stored = false, missing = false;
  for (const ConfigPath& p : paths) {
    const WriteOutcome o = remove(tree, p);
    stored = stored || o == WriteOutcome::kStored;
    missing = missing || o == WriteOutcome::kMissing;
  }
  return stored ? WriteOutcome::kStored : missing ? WriteOutcome::kMissing : WriteOutcome::kUnchanged;
}
}  // namespace

WriteOutcome ConfigStore::TreeEdit::probe(const Json::Value& tree) const {
  if (value) return tree_write_probe(tree, path, *value);
  return remove_each(tree, *removals, &tree_remove_probe);
}

WriteOutcome ConfigStore::TreeEdit::apply(Json::Value& tree) const {
  if (value) return tree_write_outcome(tree, path, *value);
  return remove_each(tree, *removals, &tree_remove_outcome);
}

bool ConfigStore::write_storage_step(const std::string& name, const TreeEdit& edit,
                                     const std::string& when, WriteChain* chain) {
  const bool whole = edit.whole();
  if (whole && !edit.value->isObject()) {
    throw TreeError("TypeError: the stamp 'modified' needs a map at the root");
  }
  if (name == kNew) {
    std::lock_guard<std::mutex> g(write_mu_);
    ConfigRamStorage& st = static_cast<ConfigRamStorage&>(get_storage(kNew));
    ConstTree base = st.get_shared();
    // A write that would change nothing (a confirmation of what is stored already) must
    // not pay for a copy of the whole tree, which update() makes while readers share it.
    if (!whole) {
      WriteOutcome probe = edit.probe(*base);
      if (probe != WriteOutcome::kStored) return probe != WriteOutcome::kMissing;
    }
    // A confirmed write holds the starting tree through the change, so that update() works
    // on a copy and the running and startup trees, which usually are this very tree, can be
    // recognised by it; a pending edit alone lets update() change a tree nobody else holds
    // in place.
    if (!chain) base.reset();
    WriteOutcome outcome = WriteOutcome::kStored;
    const Json::Value* made = nullptr;
    st.update([&](Json::Value& tree) {
      if (whole) {
        tree = *edit.value;
      } else {
        outcome = edit.apply(tree);
        if (outcome != WriteOutcome::kStored) return false;
      }
      stamp(tree, when);
      made = &tree;
      return true;
    });
    if (chain && !whole && made) {
      ConstTree stored = st.get_shared();
      if (stored.get() == made && stored != base) *chain = WriteChain{std::move(base), std::move(stored)};
    }
    return outcome != WriteOutcome::kMissing;
  }
  if (name == kRunning) {
    if (!whole) {
      // Nothing to switch (and no events) when the write would change nothing.
      WriteOutcome probe = edit.probe(*get_storage(kRunning).get_shared());
      if (probe != WriteOutcome::kStored) return probe != WriteOutcome::kMissing;
    }
    // The change is made again under the switch lock, on the running tree in force then,
    // so a concurrent writer's change is never dropped.
    switch_running([&](const ConstTree& old) -> ConstTree {
      if (chain && chain->made && old == chain->base) return chain->made;
      auto tree = std::make_shared<Json::Value>(whole ? *edit.value : *old);
      if (!whole && edit.apply(*tree) != WriteOutcome::kStored) return old;
      stamp(*tree, when);
      return tree;
    });
    return true;
  }
  // startup: changed through a copy and saved.
  std::lock_guard<std::mutex> g(write_mu_);
  ConfigStorage& st = get_storage(name);
  const ConstTree current = st.get_shared();
  if (chain && chain->made && current == chain->base) {
    st.set_shared(chain->made);
    return true;
  }
  if (!whole) {
    WriteOutcome probe = edit.probe(*current);
    if (probe != WriteOutcome::kStored) return probe != WriteOutcome::kMissing;
  }
  auto tree = std::make_shared<Json::Value>(whole ? *edit.value : *current);
  if (!whole) {
    WriteOutcome outcome = edit.apply(*tree);
    if (outcome != WriteOutcome::kStored) return outcome != WriteOutcome::kMissing;
  }
  stamp(*tree, when);
  st.set_shared(std::move(tree));
  return true;
}

bool ConfigStore::write_config(const ConfigPath& path, const Json::Value& value, bool confirm,
                               bool /*copy_*/) {
  // Checked before any storage changes: a deeper tree could not be saved and read back.
  const size_t depth = path.size() + static_cast<size_t>(tree_depth(value));
  if (depth > static_cast<size_t>(kMaxTreeDepth)) {
    logger_->error("write_config refused: a path of " + std::to_string(path.size()) +
                   " keys and its value make a tree deeper than " +
                   std::to_string(kMaxTreeDepth) + " levels");
    return false;
  }
  HOST_LOG_DEBUG(*logger_, "write_config " + path_text(path) + " = " +
                               host::py_str(mask_secrets(path, value)));
  return edit_storages(TreeEdit{path, &value}, confirm, "write_config exception");
}

bool ConfigStore::remove_config(const ConfigPath& path, bool confirm) {
  return remove_configs({path}, confirm);
}

bool ConfigStore::remove_configs(const std::vector<ConfigPath>& paths, bool confirm) {
  static const ConfigPath kNoPath;
  const TreeEdit edit{kNoPath, nullptr, &paths};
  try {
    for (const ConfigPath& path : paths) {
      HOST_LOG_DEBUG(*logger_, "remove_config " + path_text(path));
      if (path.empty()) return false;
    }
    // Nothing anywhere changes when the tree it is checked against lacks every member.
    if (paths.empty() ||
        edit.probe(*get_storage(confirm ? kRunning : kNew).get_shared()) != WriteOutcome::kStored)
      return false;
  } catch (...) {
    logger_->exception("remove_config exception");
    return false;
  }
  return edit_storages(edit, confirm, "remove_config exception");
}

std::optional<std::vector<std::string>> ConfigStore::read_config_keys(const ConfigPath& path) {
  try {
    ConstTree tree = get_storage(kRunning).get_shared();
    const Json::Value& node = tree_read(*tree, path);
    if (!node.isObject()) return std::nullopt;
    return node.getMemberNames();
  } catch (...) {
    logger_->log_exception(host::log::WARNING,
                           "Exception while reading configuration with path " + path_text(path));
    return std::nullopt;
  }
}

bool ConfigStore::edit_storages(const TreeEdit& edit, bool confirm, const char* failure) {
  static const char* const kConfirmed[] = {kNew, kRunning, kStartup};
  const size_t steps = confirm ? 3 : 1;
  ConstTree running_before;
  try {
    if (confirm) running_before = get_storage(kRunning).get_shared();
  } catch (const ConfigStorageException&) {
    // Nothing running yet: the steps below report that.
  }
  // One stamp for the whole write: the storages it reaches hold equal trees afterwards.
  const std::string when = local_stamp();
  // Where all three storages hold the same tree (the usual case after a confirmed write),
  // the one copy the first step makes serves all three.
  WriteChain chain;
  bool all_found = true;
  for (size_t i = 0; i < steps; ++i) {
    try {
      if (!write_storage_step(kConfirmed[i], edit, when, confirm ? &chain : nullptr))
        all_found = false;
    } catch (...) {
      logger_->exception(failure);
      return false;
    }
  }
  // A confirmed write that changed the running tree has replaced whole trees in up to three
  // storages, and the services have handled the change: what that freed goes back to the
  // system now, or every arena that held a copy keeps its pages.
  if (confirm) {
    const ConstTree running = get_storage(kRunning).get_shared();  // set: the steps ran
    if (running != running_before) {
      // Storages that took the long way (they held different trees before) may now hold
      // equal copies: they share the running one instead, two copies of the whole
      // configuration fewer.
      {
        std::lock_guard<std::mutex> g(write_mu_);
        get_storage(kNew).share_if_equal(running);
        get_storage(kStartup).share_if_equal(running);
      }
      host::release_free_heap();
    }
  }
  return all_found;
}

void ConfigStore::confirm_path(const ConfigPath& path) {
  // The pending value is written from the snapshot itself: a copy of a node such as
  // ['sensors'] is most of the tree, and the write usually finds nothing to change.
  ConstTree pending;
  const Json::Value* value = nullptr;
  try {
    pending = get_storage(kNew).get_shared();
    value = &tree_read(*pending, path);
  } catch (...) {
    // Nothing pending there: writing null over the running value would lose it.
    logger_->log_exception(host::log::WARNING,
                           "Exception while reading configuration with path " + path_text(path));
    return;
  }
  write_config(path, *value, true);
}

// ------------------------------------------------------------------ switch and events

void ConfigStore::set_events_queue(MessageQueue* queue) {
  std::lock_guard<std::mutex> g(queue_mu_);
  event_queue_ = queue;
}

void ConfigStore::switch_running(
    const std::function<ConstTree(const ConstTree& old)>& make_tree) {
  logger_->debug("set running config");
  MessageQueue* queue;
  {
    std::lock_guard<std::mutex> g(queue_mu_);
    queue = event_queue_;
  }
  if (queue) {
    queue->put_waitable(std::make_shared<EventConfigChangeStart>(self_sender()),
                        MessageQueue::PRIOR_HIGHEST);
  }
  Json::Value diff;
  {
    std::lock_guard<std::mutex> g(lock_);
    ConfigStorage& running = get_storage(kRunning);
    ConstTree old = running.get_shared();
    ConstTree next = make_tree(old);
    if (!next) throw std::invalid_argument("set_running needs a tree or a storage name");
    diff = dict_diff(*old, *next);
    HOST_LOG_DEBUG(*logger_, "config diff = " + host::py_repr(mask_diff_secrets(diff)));
    running.set_shared(std::move(next));
  }
  if (queue) {
    queue->put_waitable(std::make_shared<EventConfigChangeDone>(self_sender(), std::move(diff)),
                        MessageQueue::PRIOR_HIGHEST);
  }
}

void ConfigStore::set_running(const std::string& storage_type) {
  switch_running([&](const ConstTree&) -> ConstTree {
    return std::make_shared<const Json::Value>(get_storage(storage_type).get_config());
  });
}

void ConfigStore::set_running(std::shared_ptr<const Json::Value> config) {
  switch_running([&](const ConstTree&) { return config; });
}

// ------------------------------------------------------------------ differences

Json::Value ConfigStore::get_diff(const Json::Value& config_old,
                                  const Json::Value& config_new) const {
  return dict_diff(config_old, config_new);
}

Json::Value ConfigStore::get_diff_storage(const std::string& storage_type_old,
                                          const std::string& storage_type_new) {
  Json::Value old_tree = get_config(storage_type_old);
  Json::Value new_tree = get_config(storage_type_new);
  return get_diff(old_tree, new_tree);
}

// ------------------------------------------------------------------ trial

void ConfigStore::apply() {
  std::shared_ptr<ConfirmationTimer> replaced;
  {
    std::lock_guard<std::mutex> g(trial_mu_);
    logger_->debug("apply");
    set_running(std::string(kNew));
    replaced = replace_confirmation_timer();
  }
}

void ConfigStore::start_confirmation_timer() {
  std::shared_ptr<ConfirmationTimer> replaced;
  {
    std::lock_guard<std::mutex> g(trial_mu_);
    replaced = replace_confirmation_timer();
  }
}

std::shared_ptr<ConfirmationTimer> ConfigStore::replace_confirmation_timer() {
  logger_->debug("start confirmation timer");
  stop_confirmation_timer();
  const unsigned generation = ++timer_generation_;
  auto action = [this, generation] {
    try {
      std::lock_guard<std::mutex> g(trial_mu_);
      // Stopped or replaced while this expiry waited for the lock: the trial it guarded
      // was confirmed, reverted or applied anew.
      if (timer_generation_ != generation) return;
      revert_locked(false);
    } catch (...) {
      // The rollback is not tried again; say so rather than fail in silence.
      logger_->exception("Exception in confirmation timer");
    }
  };
  std::shared_ptr<ConfirmationTimer> t =
      options_.timer_factory ? options_.timer_factory(confirmation_timeout_, action)
                             : std::make_unique<HostTimer>(confirmation_timeout_, action);
  std::shared_ptr<ConfirmationTimer> old;
  {
    std::lock_guard<std::mutex> g(timer_mu_);
    old = std::move(timer_);
    timer_ = t;
  }
  t->start();
  // `old` (cancelled above) goes back to the caller: its thread may be an expiry waiting
  // for the trial lock, so it is joined only after the lock is given up.
  return old;
}

void ConfigStore::stop_confirmation_timer() {
  std::shared_ptr<ConfirmationTimer> t;
  {
    std::lock_guard<std::mutex> g(timer_mu_);
    t = timer_;
  }
  if (!t) return;
  logger_->debug("stop confirmation timer");
  ++timer_generation_;
  t->cancel();
}

void ConfigStore::confirm() {
  std::lock_guard<std::mutex> g(trial_mu_);
  logger_->debug("confirm");
  // Save first: a trial stays guarded by its deadline until it really is permanent.
  copy_config(kRunning, kStartup);
  stop_confirmation_timer();
}

void ConfigStore::revert(bool revert_new_too) {
  std::lock_guard<std::mutex> g(trial_mu_);
  revert_locked(revert_new_too);
}

void ConfigStore::revert_locked(bool revert_new_too) {
  stop_confirmation_timer();
  set_running(std::string(kStartup));
  if (revert_new_too) revert_new();
}

void ConfigStore::revert_new() { copy_config(kRunning, kNew); }

Json::Value ConfigStore::is_confirmed() {
  try {
    std::lock_guard<std::mutex> g(timer_mu_);
    return Json::Value(!timer_ || !timer_->is_alive());
  } catch (...) {
    logger_->exception("");
    return Json::Value();
  }
}

// ------------------------------------------------------------------ administration

Json::Value ConfigStore::get_storage_info(const std::string& storage_type) {
  Json::Value info(Json::objectValue);
  try {
    ConfigStorage& st = get_storage(storage_type);
    ConstTree tree = st.get_shared();
    if (st.is_file_storage()) {
      auto size_md5 = static_cast<ConfigFileStorage&>(st).get_info();
      info["size"] = Json::Value(static_cast<Json::Int64>(size_md5.first));
      info["md5"] = size_md5.second;
    } else {
      std::string text = tree_to_json(*tree);
      info["size"] = Json::Value(static_cast<Json::UInt64>(text.size()));
      info["md5"] = md5_hex(text);
    }
    if (tree->isObject() && tree->isMember("modified")) info["modified"] = (*tree)["modified"];
  } catch (...) {
  }
  return info;
}

Json::Value ConfigStore::backup(const std::string& to) {
  try {
    copy_config(kStartup, to);
    return Json::Value();
  } catch (const std::exception& e) {
    return Json::Value(e.what());
  }
}

Json::Value ConfigStore::update_from(const std::string& storage_type,
                                     const std::string& updatable_storage_type,
                                     bool force_revision) {
  try {
    ConfigStorage& target = get_storage(updatable_storage_type);
    Json::Value old_tree = target.get_config();
    Json::Value new_tree = get_storage(storage_type).get_config();
    if (force_revision) {
      if (!new_tree.isObject() || !new_tree.isMember("system")) throw TreeError("KeyError: 'system'");
      tree_write(new_tree, revision_path(), svnversion_);
    } else {
      Json::Value rev;
      try {
        rev = tree_read(new_tree, revision_path());
      } catch (const TreeError&) {
        return Json::Value("Unknown config revision.");
      }
      if (!host::py_equal(rev, svnversion_)) {
        return Json::Value("Config revision mismatch. Current revision = " +
                           host::py_str(svnversion_) + ", new revision = " + host::py_str(rev));
      }
    }
    merge_configs(old_tree, new_tree);
    std::unique_lock<std::mutex> g = guard_store_into(updatable_storage_type);
    target.set_config(new_tree);
    return Json::Value();
  } catch (const std::exception& e) {
    return Json::Value(e.what());
  }
}

}  // namespace sentrel
