// Test helpers of the low-level connector family: a private root for the debug files and
// a logger into a file, and a link clock whose sleeps only move its time.
#pragma once

#include <string>

#include "LinkClock.h"
#include "logger.h"
#include "syspaths.h"
#include "test_tempdir.h"

// Points the fixed paths at a temporary root with /mnt/storage, and logs at Debug into a
// file there; undone at the end.
class FamilyRoot {
 public:
  FamilyRoot() : log_((tmp_.path() + "/meterd.log").c_str(), false) {
    syspaths::set_root(tmp_.path());
    mkdir((tmp_.path() + "/mnt").c_str(), 0755);
    mkdir((tmp_.path() + "/mnt/storage").c_str(), 0755);
    mkdir((tmp_.path() + "/tmp").c_str(), 0755);
    log_.setTrimLevel(7);
    gl_pLog = &log_;
  }
  ~FamilyRoot() {
    gl_pLog = nullptr;
    syspaths::set_root("");
  }
  std::string path(const std::string& p) const { return tmp_.path() + p; }
  std::string log() const { return read_file(tmp_.path() + "/meterd.log"); }
  void clear_log() const { unlink((tmp_.path() + "/meterd.log").c_str()); }

 private:
  TempDir tmp_;
  logger log_;
};

class FakeLinkClock : public LinkClock {
 public:
  long long NowMs() override { return now; }
  void SleepMs(int ms) override {
    now += ms;
    slept += ms;
  }
  long long now = 1000000;
  long long slept = 0;
};

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
