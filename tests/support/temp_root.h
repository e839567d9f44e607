// Test support: a fresh temporary folder set as the root of every fixed path of the system
// (common/syspaths), removed with its content at the end. One at a time per process.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common/syspaths.h"

namespace testsupport {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = std::string(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp") + "/ctl-root.XXXXXX";
    dir_ = ::mkdtemp(&tmpl[0]);
    syspaths::set_root(dir_);
  }
  ~TempRoot() {
    syspaths::set_root("");
    ::nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
           16, FTW_DEPTH | FTW_PHYS);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& dir() const { return dir_; }
  // The relocated form of a fixed path.
  std::string path(const std::string& abs) const { return dir_ + abs; }

 private:
  std::string dir_;
};

}  // namespace testsupport
