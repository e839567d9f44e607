#include "vistpoller/LockFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/syspaths.h"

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

std::string LockFiles::pathOf(const std::string& uuid, int kind) const {
  return syspaths::path("/tmp/" + lockFileName(kind) + uuid);
}

bool LockFiles::isLocked(const std::string& uuid, int kind) const {
  struct stat st;
  return ::stat(pathOf(uuid, kind).c_str(), &st) == 0;
}

void LockFiles::lock(const std::string& uuid, int kind) const {
  const int fd = ::open(pathOf(uuid, kind).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void LockFiles::unlock(const std::string& uuid, int kind) const { ::unlink(pathOf(uuid, kind).c_str()); }
