#include "vistpoller/ArchiveFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/output_files.h"
#include "common/stop_request.h"
#include "vistpoller/MeterTrees.h"

namespace {

std::atomic<long> gLockWaitMs{ArchiveFile::kDefaultLockWaitMs};
// Between two tries: short, so that a lock given up is taken soon after.
const long kLockTryPauseMs = 20;

long long elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

void ArchiveFile::setLockWaitMs(long ms) { gLockWaitMs.store(ms); }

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
  const int fd = vistfiles::openArchiveFile(uuid_, rel_, name_, flags, &openFault_);
  if (fd < 0) return false;
  if (!lockWithinWait(fd)) {
    ::close(fd);
    openFault_ = vistfiles::ArchiveOpenFault{outfiles::AppendResult::kFailed, ENOLCK};
    return false;
  }
  fd_ = fd;
  return true;
}

bool ArchiveFile::lockWithinWait(int fd) {
  const std::string key = path_ + " locked";
  const auto start = std::chrono::steady_clock::now();
  const long bound = gLockWaitMs.load();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      vistfiles::clearReport(key);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const long long left = bound - elapsedMs(start);
    if (left <= 0) {
      vistfiles::reportOnce(key, path_ + " stays locked by another process; left untouched this time.");
      return false;
    }
    // A stop asked for meanwhile ends the wait: the record is not written, and the daemon's
    // next wait ends the pass.
    if (!stopreq::sleepMs(left < kLockTryPauseMs ? static_cast<long>(left) : kLockTryPauseMs)) return false;
  }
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

outfiles::AppendResult ArchiveFile::writeLine(struct tm when, double value, int quality) {
  const int64_t time = static_cast<int64_t>(::mktime(&when));
  return vistfiles::appendArchiveLine(uuid_, rel_, name_, fd_, openFault_, time, quality, value);
}
