// Test fixtures of the configuration manager's tests: a temporary root for the system's
// fixed paths, hand-made configuration archives, and captured log lines.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/config_archive.h"
#include "sentrel/confstore_tree.h"
#include "base/logging.h"
#include "common/syspaths.h"
#include "tests/support/temp_root.h"

namespace sentrel {
namespace testutil {

using TempRoot = testsupport::TempRoot;

// Builds the parent folders one prefix at a time: for "/tmp/a/b.txt" it tries "/", "/tmp/" and
// "/tmp/a/". Results of mkdir are ignored, so folders that are already there do no harm and a real
// failure only shows when the file is opened. The path needs a folder part.
inline void make_parent(const std::string& file) {
  std::string dir = file.substr(0, file.find_last_of('/'));
  std::string cur;
  std::stringstream ss(dir);
  std::string part;
  while (std::getline(ss, part, '/')) {
    cur += part + "/";
    ::mkdir(cur.c_str(), 0755);
  }
}

inline void write_file(const std::string& path, const std::string& content) {
  make_parent(path);
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one needs exists() as well.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A tar archive with the given members in order; `filter` "gzip", "bzip2" or "".
inline void write_tar(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members,
                      const std::string& filter = "") {
  make_parent(path);
  archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  else if (filter == "bzip2") archive_write_add_filter_bzip2(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.first.c_str());
    // The ustar header carries the member's size, so it has to be set before the header is written
    // and must match the data that follows.
    archive_entry_set_size(e, static_cast<la_int64_t>(m.second.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, m.second.data(), m.second.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A valid configuration archive of `tree` at `path`.
inline void write_config_tar(const std::string& path, const Json::Value& tree,
                             const std::string& filter = "") {
  // Serialized once, so that the checksum member covers exactly the bytes stored in the first
  // member.
  std::string json = tree_to_json(tree);
  write_tar(path, {{"board_config.json", json}, {"board_config.json.md5", checksum_line(json)}}, filter);
}

// Captures the records of one logger while it lives, at DEBUG.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name)
      : logger_(host::log::get_logger(name)), handler_(std::make_shared<host::log::MemoryHandler>()) {
    // The level is saved before it is changed, because the logger is looked up by name and
    // outlives this object. Captures of the same logger must end in reverse order for the first
    // level to come back.
    old_level_ = logger_.level();
    logger_.set_level(host::log::DEBUG);
    logger_.add_handler(handler_);
  }
  ~LogCapture() {
    logger_.remove_handler(handler_);
    logger_.set_level(old_level_);
  }
  host::log::MemoryHandler& operator*() { return *handler_; }
  host::log::MemoryHandler* operator->() { return handler_.get(); }

 private:
  host::log::Logger& logger_;
  std::shared_ptr<host::log::MemoryHandler> handler_;
  int old_level_;
};

}  // namespace testutil
}  // namespace sentrel
