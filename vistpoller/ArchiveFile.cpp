#include "vistpoller/ArchiveFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/output_files.h"
#include "common/archive_dates.h"
#include "common/stop_request.h"
#include "vistpoller/MeterTrees.h"

namespace {

std::atomic<long> gLockWaitMs{ArchiveFile::kDefaultLockWaitMs};
std::atomic<ArchiveFile::LockCall> gLockCall{&::flock};
std::atomic<ArchiveFile::SyncCall> gSyncCall{&::fdatasync};
// Between two tries: short, so that a lock given up is taken soon after.
const long kLockTryPauseMs = 20;

long long elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

void ArchiveFile::setLockWaitMs(long ms) { gLockWaitMs.store(ms); }
void ArchiveFile::setLockCall(LockCall call) { gLockCall.store(call ? call : &::flock); }
void ArchiveFile::setSyncCall(SyncCall call) { gSyncCall.store(call ? call : &::fdatasync); }
long ArchiveFile::lockWaitMs() { return gLockWaitMs.load(); }
ArchiveFile::LockCall ArchiveFile::lockCall() { return gLockCall.load(); }
ArchiveFile::SyncCall ArchiveFile::syncCall() { return gSyncCall.load(); }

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
  lockWaitEnded_ = false;
  // The folder is made at start-up; a link in its place, or anything but a regular file
  // at the archive's name, is refused (and logged once) rather than written through.
  const int fd = vistfiles::openArchiveFile(uuid_, rel_, name_, flags, &openFault_);
  if (fd < 0) return false;
  const int err = lockWithinWait(fd);
  if (err != 0) {
    ::close(fd);
    openFault_ = vistfiles::ArchiveOpenFault{outfiles::AppendResult::kFailed, err};
    lockWaitEnded_ = err == EWOULDBLOCK;
    return false;
  }
  fd_ = fd;
  return true;
}

int ArchiveFile::lockWithinWait(int fd) {
  const std::string key = path_ + " locked";
  const auto start = std::chrono::steady_clock::now();
  const long bound = gLockWaitMs.load();
  const LockCall lock = gLockCall.load();
  for (;;) {
    if (lock(fd, LOCK_EX | LOCK_NB) == 0) {
      vistfiles::clearReport(key);
      return 0;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // Any other fault of the lock is the file's, not another process's: waiting mends
    // nothing, and the write reports it.
    if (err != EWOULDBLOCK) return err;
    const long long left = bound - elapsedMs(start);
    if (left <= 0) {
      vistfiles::reportOnce(key, path_ + " stays locked by another process; left untouched this time.");
      return EWOULDBLOCK;
    }
    // A stop asked for meanwhile ends the wait: the record is not written, and the daemon's
    // next wait ends the pass.
    if (!stopreq::sleepMs(left < kLockTryPauseMs ? static_cast<long>(left) : kLockTryPauseMs)) return EWOULDBLOCK;
  }
}

bool ArchiveFile::openAppend() { return open(O_RDWR | O_CREAT | O_APPEND); }

bool ArchiveFile::openTruncate() {
  // Cut only once the lock is held: a writer holding it must not lose its line midway.
  if (!open(O_WRONLY | O_CREAT)) return false;
  // Synced before the lock goes, as a line is: a cut the disk did not take is no cut.
  if (::ftruncate(fd_, 0) != 0 || gSyncCall.load()(fd_) != 0) {
    close();
    return false;
  }
  return true;
}

void ArchiveFile::close() {
  if (fd_ < 0) return;
  // What was written is synced already (writeLine, openTruncate).
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

outfiles::AppendResult ArchiveFile::writeLine(struct tm when, double value, int quality) {
  if (fd_ < 0 && lockWaitEnded_) {
    return outfiles::AppendResult::kFailed;
  }
  // The line is synced before the close gives up the lock: the data service then reads
  // only what the disk holds, and a line the disk did not take is not written.
  return vistfiles::appendArchiveLine(uuid_, rel_, name_, fd_, openFault_, archive_dates::LocalSeconds(&when),
                                      quality, value, gSyncCall.load());
}
