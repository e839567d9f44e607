// ArchiveFile: one archive file opened for one write and closed after it, under an
// exclusive flock that the outside data service honours; the write makes its line durable
// (fdatasync) before the close unlocks. Made on the stack by the archive holder.
//
// openAppend/openTruncate wait for the lock while another process holds it, but never
// for ever: any process that can open an archive file could otherwise hold the meter's
// polling and the daemon's stop. The wait tries the lock without blocking, pausing briefly
// between tries through the daemon's stop wait (common/stop_request.h); it gives up, and
// the open fails, when a stop is asked for meanwhile or the lock is still held after the
// lock wait (30 s; one line naming the file in the daemon's files log per episode). A lock
// that fails otherwise (a filesystem without locks: ENOLCK) fails the open at once, and the
// line for it is reported with that error like any failed write. openTruncate cuts the
// file only once it holds the lock, and syncs the cut. Paths are whole, never cut. The
// file is opened through the shared writer's tree (no link followed, a regular file only,
// without blocking). Failures show as false from the open; a line to a file that is not
// open is dropped, as is a value that is not a finite number (logged).
//
// A line goes in whole or not at all (outfiles::AppendWholeLine under the held lock): a
// write cut short by a full disk, or whose sync fails, leaves the file as it was, and a
// file that ends in a partial line from an earlier fault is cut back to its last whole line
// first. What became of the line is the result of writeLine, and is reported through the
// meter's tree: a file refused at its name once, a failing one (a failed open, lock, write
// or sync, with its error) once until a line reaches it again, each cut.
#pragma once

#include <ctime>
#include <string>

#include "base/output_files.h"
#include "vistpoller/MeterTrees.h"

class ArchiveFile {
 public:
  ArchiveFile() = default;
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // /mnt/storage/<uuid>/<n>/tc_archives/<name>, or tmp_archives with `toTmp` (CTL_ROOT first).
  void init(const std::string& uuid, int n, const std::string& name, bool toTmp);
  bool openAppend();
  bool openTruncate();
  // Unlock, close; harmless when nothing is open.
  void close();
  // Appends the archive line of (archive_dates::LocalSeconds of `when`, the same reckoning
  // as the record's date check, right past 2038 where time_t is 32-bit; quality, value) and
  // syncs it. kWritten: the line is in the file, synced; kRefused: passed over for good
  // (something other than a regular file stands at the name, or the value is not a finite
  // number); kFailed: not written (the open, the write or its sync failed; the file is as
  // before).
  outfiles::AppendResult writeLine(struct tm when, double value, int quality);

  const std::string& path() const { return path_; }
  bool isOpen() const { return fd_ >= 0; }

  // How long an open waits for a lock that another process holds; tests shorten it.
  static constexpr long kDefaultLockWaitMs = 30000;
  static void setLockWaitMs(long ms);
  // Stand-ins for flock(2) (the lock's tries) and fdatasync(2), for tests whose faults the
  // system will not give on demand; nullptr: the system's again.
  using LockCall = int (*)(int fd, int operation);
  using SyncCall = int (*)(int fd);
  static void setLockCall(LockCall call);
  static void setSyncCall(SyncCall call);
  // The lock wait and the stand-ins as set, for the writers of the walks.
  static long lockWaitMs();
  static LockCall lockCall();
  static SyncCall syncCall();

 private:
  bool open(int flags);
  // 0 once the lock is held; EWOULDBLOCK when it was not had within the wait (a stop, or
  // held past the bound: reported here); else the error of the lock.
  int lockWithinWait(int fd);

  std::string uuid_;
  std::string rel_;
  std::string name_;
  std::string path_;
  int fd_ = -1;
  // Why the last open failed, for a line to a file that is not open.
  vistfiles::ArchiveOpenFault openFault_;
  // The last open ended in the lock wait, which has told whatever there was to tell.
  bool lockWaitEnded_ = false;
};
