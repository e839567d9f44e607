/*
 * Keeps configuration trees in memory and, for the file storages, in an archive on disk. Trees are
 * handed around as shared pointers to constant data, so readers need a lock only while copying the
 * pointer. In the file storages one mutex serialises archive work and a second guards the pointer;
 * when both are needed, the archive mutex is taken first. A load replaces the pointer only after
 * the whole archive has been accepted.
 */
#include "sentrel/config_storage.h"

#include "common/syspaths.h"
#include "sentrel/confstore_tree.h"

namespace sentrel {

namespace {

// The first word of the checksum member; a member without one is a damaged archive, not a
// checksum mismatch.
std::string checksum_word(const std::string& member) {
  std::string word = first_word(member);
  if (word.empty()) throw ArchiveError("IndexError: the checksum member holds no word");
  return word;
}

}  // namespace

ConstTree ConfigRamStorage::get_shared() {
  std::lock_guard<std::mutex> g(mu_);
  if (!tree_) throw ConfigStorageException("config not set");
  return tree_;
}

void ConfigRamStorage::set_shared(ConstTree tree) {
  std::lock_guard<std::mutex> g(mu_);
  tree_ = std::move(tree);
  // The caller may still hold this tree, so it must not be changed in place.
  owned_ = false;
}

bool ConfigRamStorage::share_if_equal(const ConstTree& tree) {
  std::lock_guard<std::mutex> g(mu_);
  // True only when an equal but separate tree was swapped for the given one, which lets the
  // duplicate be freed. The pointer test comes before the deep comparison because it is cheap.
  if (!tree || !tree_ || tree_ == tree || !tree_equal(*tree_, *tree)) return false;
  tree_ = tree;
  owned_ = false;  // shared from now on: the next update() changes a copy
  return true;
}

ConfigFileStorage::ConfigFileStorage(ConfigStore* confman, std::string file_path)
    : ConfigStorage(confman), file_path_(std::move(file_path)) {}

ConstTree ConfigFileStorage::current() const {
  std::lock_guard<std::mutex> g(copy_mu_);
  return config_;
}

void ConfigFileStorage::replace(ConstTree tree) {
  std::lock_guard<std::mutex> g(copy_mu_);
  config_ = std::move(tree);
}

void ConfigFileStorage::load() { load_archive(); }
void ConfigFileStorage::save() { save_archive(); }
std::pair<std::int64_t, std::string> ConfigFileStorage::get_info() { return info_archive(); }

void ConfigFileStorage::load_archive() {
  std::lock_guard<std::mutex> g(lock_);
  ArchiveContent content = read_config_archive(file_path_, no_follow_);
  // The checksum is compared before parsing, and the copy is replaced last, so any throw leaves
  // the previous tree in use.
  if (md5_hex(content.config) != checksum_word(content.checksum)) {
    throw ConfigStorageException("check sum error");
  }
  replace(std::make_shared<const Json::Value>(tree_from_json(content.config)));
}

void ConfigFileStorage::save_archive() {
  std::lock_guard<std::mutex> g(lock_);
  // Takes a pointer to the tree once; a replace during the slow write does not alter what is being
  // saved.
  ConstTree tree = current();
  if (!tree) throw ConfigStorageException("save error: config not set");
  size_t slash = file_path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs(file_path_.substr(0, slash));
  const std::string tmp = file_path_ + ".tmp";
  // Written beside the target, in the same folder, so that the rename stays within one file system
  // and a failed write leaves the old archive untouched.
  write_config_archive(tmp, tree_to_json(*tree));
  replace_file(tmp, file_path_);
}

std::pair<std::int64_t, std::string> ConfigFileStorage::info_archive() {
  std::lock_guard<std::mutex> g(lock_);
  ArchiveContent content = read_config_archive(file_path_, no_follow_);
  // Reports the stored size and checksum as they stand, without computing the checksum again.
  return {content.config_size, checksum_word(content.checksum)};
}

ConstTree ConfigFileStorage::get_shared(bool reload) {
  // Reads the medium on request or when nothing has been loaded yet; a failed load throws from
  // here even if an older copy exists.
  if (reload || !current()) load();
  ConstTree tree = current();
  if (!tree) throw ConfigStorageException("config not set");
  return tree;
}

bool ConfigFileStorage::share_if_equal(const ConstTree& tree) {
  // A storage that rereads its medium by default gains nothing from sharing a copy.
  if (reload_by_default()) return false;
  std::lock_guard<std::mutex> g(copy_mu_);
  if (!tree || !config_ || config_ == tree || !tree_equal(*config_, *tree)) return false;
  config_ = tree;
  return true;
}

void ConfigFileStorage::set_shared(ConstTree tree, bool save_it) {
  ConstTree previous = current();
  // An equal tree causes no write to the medium, even with save_it set.
  if (previous && tree && tree_equal(*previous, *tree)) return;
  if (!previous && !tree) return;
  // The copy is replaced before saving because save() takes its tree from there; the handler below
  // undoes this on failure.
  replace(tree);
  if (!save_it) return;
  try {
    save();
  } catch (...) {
    // Keep the copy the medium really holds, unless someone replaced it meanwhile.
    std::lock_guard<std::mutex> g(copy_mu_);
    if (config_ == tree) config_ = previous;
    throw;
  }
}

ConfigStartupStorage::ConfigStartupStorage(ConfigStore* confman)
    : ConfigFileStorage(confman, syspaths::path(FILE_PATH)) {}

ConfigReservedStorage::ConfigReservedStorage(ConfigStore* confman)
    : ConfigFileStorage(confman, syspaths::path(FILE_PATH)) {}

ConfigStorageDefault::ConfigStorageDefault(ConfigStore* confman)
    : ConfigFileStorage(confman, syspaths::path(FILE_PATH)) {}

}  // namespace sentrel
