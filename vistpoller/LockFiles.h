// Lock files in /tmp through which the daemon and outside programs keep out of each
// other's way while a meter's archive is read: kind 0 "DRV_LCK_<uuid>" (the driver's own,
// present while it downloads an archive), kind 1 "RPRT_LCK_<uuid>" (made by an outside
// report program). Only a file's existence counts; these are not flock locks.
//
// `lock` creates the file without following a link, without blocking and without touching
// an existing file's content (a link or non-regular file there is logged once, see
// MeterTrees.h); `unlock` of a missing file is no error. Nothing is reported; `isLocked`
// is false when stat fails for any reason. One stateless process-wide instance.
#pragma once

#include <string>

class LockFiles {
 public:
  static LockFiles& instance();

  // "DRV_LCK_" for 0, "RPRT_LCK_" for 1, "" for any other kind.
  std::string lockFileName(int kind) const;
  bool isLocked(const std::string& uuid, int kind) const;
  void lock(const std::string& uuid, int kind) const;
  void unlock(const std::string& uuid, int kind) const;

 private:
  LockFiles() = default;
  std::string pathOf(const std::string& uuid, int kind) const;
};
