// Test helper: a private temporary folder, removed with everything in it at the end.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

class TempDir {
 public:
  // mkdtemp writes the final name into its argument, hence the writable array.
  TempDir() {
    char tmpl[] = "/tmp/meterd_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // FTW_DEPTH visits a folder's content before the folder, which remove needs to find empty;
  // FTW_PHYS keeps the walk from following symbolic links out of the tree.
  ~TempDir() {
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  // A copy would remove the same folder a second time.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat also finds a symbolic link whose target is missing.
inline bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
