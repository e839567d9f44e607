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
#include "host/logging.h"
#include "common/syspaths.h"

namespace sentrel {
namespace testutil {

// A fresh folder set as the root of every fixed path; removed with its content at the end.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = std::string(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp") + "/confstore.XXXXXX";
    dir_ = ::mkdtemp(&tmpl[0]);
    syspaths::set_root(dir_);
  }
  ~TempRoot() {
    syspaths::set_root("");
    ::nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
           16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& dir() const { return dir_; }
  // The relocated form of a fixed path.
  std::string path(const std::string& abs) const { return dir_ + abs; }

 private:
  std::string dir_;
};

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

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  std::string json = tree_to_json(tree);
  write_tar(path, {{"board_config.json", json}, {"board_config.json.md5", checksum_line(json)}}, filter);
}

// Captures the records of one logger while it lives, at DEBUG.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name)
      : logger_(host::log::get_logger(name)), handler_(std::make_shared<host::log::MemoryHandler>()) {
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
