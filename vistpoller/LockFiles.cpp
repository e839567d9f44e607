/*
 * Maps a meter and a kind to one path below /tmp and lets the existence of that path be the lock.
 * No state is held in the process, so each call asks the file system afresh.
 */
#include "vistpoller/LockFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "common/syspaths.h"
#include "vistpoller/MeterTrees.h"

LockFiles& LockFiles::instance() {
  static LockFiles files;
  return files;
}

std::string LockFiles::lockFileName(int kind) const {
  switch (kind) {
    case 0: return "DRV_LCK_";
    case 1: return "RPRT_LCK_";
    default: return "";
  }
}

// Kind 1 with uuid "a" gives /tmp/RPRT_LCK_a; kind 2 gives /tmp/a.
std::string LockFiles::pathOf(const std::string& uuid, int kind) const {
  return syspaths::path("/tmp/" + lockFileName(kind) + uuid);
}

bool LockFiles::isLocked(const std::string& uuid, int kind) const {
  struct stat st;
  return ::stat(pathOf(uuid, kind).c_str(), &st) == 0;
}

void LockFiles::lock(const std::string& uuid, int kind) const {
  // Only the name counts: a link or FIFO planted there is neither followed nor blocked on.
  const std::string path = pathOf(uuid, kind);
  // The descriptor closes on return and the file stays as the lock. Without O_TRUNC, existing
  // content is kept.
  base::UniqueFd fd = base::open_regular(path, O_RDWR | O_CREAT);
  if (!fd && base::is_planted_file_error(errno))
    vistfiles::reportOnce(path, path + " is a link or not a regular file; not used.");
}

void LockFiles::unlock(const std::string& uuid, int kind) const { ::unlink(pathOf(uuid, kind).c_str()); }
