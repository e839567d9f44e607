#include "vistpoller/ArchiveFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "common/syspaths.h"
#include "vistpoller/ArchiveLines.h"

ArchiveFile::~ArchiveFile() { close(); }

void ArchiveFile::init(const std::string& uuid, int n, const std::string& name, bool toTmp) {
  close();
  path_ = syspaths::path("/mnt/storage/" + uuid + "/" + std::to_string(n) +
                         (toTmp ? "/tmp_archives/" : "/tc_archives/") + name);
}

bool ArchiveFile::open(int flags) {
  if (fd_ >= 0) return true;
  const int fd = ::open(path_.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool ArchiveFile::openAppend() { return open(O_RDWR | O_CREAT | O_APPEND); }

bool ArchiveFile::openTruncate() {
  // Cut only once the lock is held: a writer holding it must not lose its line midway.
  if (!open(O_WRONLY | O_CREAT)) return false;
  if (::ftruncate(fd_, 0) != 0) {
    close();
    return false;
  }
  return true;
}

void ArchiveFile::close() {
  if (fd_ < 0) return;
  ::fdatasync(fd_);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

void ArchiveFile::writeLine(struct tm when, double value, int quality) {
  if (fd_ < 0) return;
  const int64_t time = static_cast<int64_t>(::mktime(&when));
  const std::string line = formatArchiveLine(time, quality, value);
  base::write_all(fd_, line.data(), line.size());
}
