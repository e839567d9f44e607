#include "vistpoller/ArchiveFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/output_files.h"
#include "vistpoller/MeterTrees.h"

ArchiveFile::~ArchiveFile() { close(); }

void ArchiveFile::init(const std::string& uuid, int n, const std::string& name, bool toTmp) {
  close();
  uuid_ = uuid;
  rel_ = std::to_string(n) + (toTmp ? "/tmp_archives" : "/tc_archives");
  name_ = name;
  path_ = vistfiles::tree(uuid).Path(outfiles::MeterTree::kArchive, rel_ + "/" + name);
}

bool ArchiveFile::open(int flags) {
  if (fd_ >= 0) return true;
  // The folder is made at start-up; a link in its place, or anything but a regular file
  // at the archive's name, is refused (and logged once) rather than written through.
  const int dir = vistfiles::tree(uuid_).OpenDir(outfiles::MeterTree::kArchive, rel_, false);
  if (dir < 0) return false;
  const int fd = base::open_regular_at(dir, name_, flags, 0666).release();
  const int err = errno;
  ::close(dir);
  if (fd < 0) {
    if (base::is_planted_file_error(err)) vistfiles::reportOnce(path_, path_ + " is a link or not a regular file; not used.");
    return false;
  }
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
  const std::string line = vistfiles::archiveLineFor(path_, time, quality, value);
  if (line.empty()) return;
  base::write_all(fd_, line.data(), line.size());
}
