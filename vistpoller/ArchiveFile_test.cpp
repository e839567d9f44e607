// The archive files' flock as the outside data service meets it: a lock held by someone
// else neither stalls the daemon for ever nor holds up its stop, and a file is written only
// under the lock. A lock or a sync that fails is a failed write, told with its
// error; and a line's time is right past 2038 where time_t is 32-bit.
#include "vistpoller/ArchiveFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>

#include "base/files.h"
#include "common/stop_request.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"
#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/VistClock.h"

namespace {

using std::chrono::seconds;

const char kOldLine[] = "1489500000,192,1.000000\n";

class ArchiveLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::make_dirs(root.path("/mnt/storage/m/1/tc_archives"));
    write_file(file("A1"), kOldLine);
    holder.uuid = "m";
    vistfiles::setFilesLog(nullptr);  // refusals on standard error
  }
  void TearDown() override {
    release();
    ArchiveFile::setLockWaitMs(ArchiveFile::kDefaultLockWaitMs);
    ArchiveFile::setLockCall(nullptr);
    ArchiveFile::setSyncCall(nullptr);
    stopreq::resetForTest();
  }
  std::string file(const std::string& name) const { return root.path("/mnt/storage/m/1/tc_archives/" + name); }
  // The data service's side: the lock on its own descriptor.
  void hold(const std::string& name) {
    other = ::open(file(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  }
  // How many descriptors of this process are open on `path`.
  static int openCount(const std::string& path) {
    int count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return 0;
    while (struct dirent* e = ::readdir(fds)) {
      char target[4096];
      const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) ++count;
    }
    ::closedir(fds);
    return count;
  }
  void release() {
    if (other < 0) return;
    ::close(other);
    other = -1;
  }
  // True when the record counts as written (ArchiveHolder::flushPending).
  bool flush(int value) {
    holder.addInt("A1", value);
    struct tm when = {};
    when.tm_year = 117;
    when.tm_mon = 2;
    when.tm_mday = 14;
    when.tm_hour = 16;
    when.tm_isdst = -1;
    return holder.flushPending(&when, 0, 192, 1, false);
  }
  // Flushes on another thread, `meanwhile` running on this one; true when the flush ended
  // within `limit`. A writer still blocked then is freed by letting the lock go, so the
  // test ends either way.
  bool flushEndsWithin(int value, seconds limit, const std::function<void()>& meanwhile = [] {}) {
    std::future<void> done = std::async(std::launch::async, [this, value] { flush(value); });
    meanwhile();
    const bool ended = done.wait_for(limit) == std::future_status::ready;
    if (!ended) release();
    done.get();
    return ended;
  }
  testsupport::TempRoot root;
  ArchiveHolder holder;
  int other = -1;
};

// The service manager's stop must not wait on a lock someone else keeps. (The request may
// come just before the writer's first try or during its wait: it ends the wait either way.)
TEST_F(ArchiveLockTest, StopEndsTheWaitWithoutWriting) {
  ASSERT_TRUE(stopreq::install());
  ArchiveFile::setLockWaitMs(3600 * 1000);
  hold("A1");
  EXPECT_TRUE(flushEndsWithin(7, seconds(5), [] { stopreq::request(); }))
      << "the writer was still waiting for the lock after the stop";
  EXPECT_EQ(read_file(file("A1")), kOldLine);
}

TEST_F(ArchiveLockTest, LockHeldPastTheBoundFailsTheWriteAndNamesTheFileOnce) {
  ArchiveFile::setLockWaitMs(100);
  hold("A1");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(flushEndsWithin(7, seconds(10)));
  EXPECT_TRUE(flushEndsWithin(8, seconds(10)));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(file("A1")), kOldLine);
  const std::string line = file("A1") + " stays locked by another process; left untouched this time.\n";
  EXPECT_EQ(said, line) << "logged once while the lock stays held";
  // Once the lock is free the next record goes in at once, and a new episode is told again.
  release();
  testing::internal::CaptureStderr();
  flush(9);
  hold("A1");
  EXPECT_TRUE(flushEndsWithin(10, seconds(10)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  const std::string content = read_file(file("A1"));
  EXPECT_EQ(content.substr(0, sizeof kOldLine - 1), kOldLine);
  EXPECT_EQ(content.substr(content.find('\n') + 1).substr(10), ",192,9.000000\n");
}

// A file another process keeps locked fails every record like any failing file: once the
// walk's records went on for more than a day from the first it refused, it is passed over
// (told once), whatever the board's clock says, and then tried once a record without
// waiting for the lock, while the record's other file takes every record once. Free again,
// it takes the next record.
TEST_F(ArchiveLockTest, AFileKeptLockedForADayIsPassedOverWhileTheOthersTakeTheRecord) {
  ArchiveFile::setLockWaitMs(20);
  int64_t board = 1796083200 + 10 * 86400;  // the board's clock stands still
  vist::setClock([&board] { return board; });
  hold("A1");
  testing::internal::CaptureStderr();
  constexpr int64_t first = 1489503600;  // the hour after kOldLine's
  // One walk of one hourly record, as a driver makes it.
  const auto walk = [this](int64_t t) {
    holder.beginWalk("hourly", 1, 3600, first - 3600);
    struct tm when;
    const time_t at = static_cast<time_t>(t);
    localtime_r(&at, &when);
    holder.addInt("A1", 5);
    holder.addInt("A4", 5);
    holder.stagePending(&when, 192, 1, false);
    const bool all = holder.offerRecord(t);
    holder.endWalk();
    return all;
  };
  const std::string passed = file("A1") + " has failed for more than a day; records it cannot take are passed over.";
  int64_t t = first;
  for (; t <= first + 86400; t += 3600) EXPECT_FALSE(walk(t)) << (t - first) / 3600;
  EXPECT_FALSE(walk(t)) << "a day and an hour after the first: passed over at the walk's end";
  // Passed over: tried once, without the lock's wait.
  ArchiveFile::setLockWaitMs(60 * 1000);
  t += 3600;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(walk(t));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30)) << "waited for the lock";
  release();
  t += 3600;
  EXPECT_TRUE(walk(t));
  const std::string said = testing::internal::GetCapturedStderr();
  vist::setClock(nullptr);
  EXPECT_NE(said.find(passed), std::string::npos) << said;
  EXPECT_EQ(said.find(passed), said.rfind(passed)) << said;
  EXPECT_EQ(read_file(file("A1")), kOldLine + std::to_string(t) + ",192,5.000000\n");
  std::string a4;
  for (int64_t at = first; at <= t; at += 3600) a4 += std::to_string(at) + ",192,5.000000\n";
  EXPECT_EQ(read_file(file("A4")), a4);
}

// The lock is tried again and again: once the holder lets go, the record goes in long
// before the bound.
TEST_F(ArchiveLockTest, LockGivenUpIsTakenSoon) {
  ArchiveFile::setLockWaitMs(3600 * 1000);
  hold("A1");
  EXPECT_TRUE(flushEndsWithin(7, seconds(5), [this] {
    // Once the writer has the file open it is trying for the lock, or pausing between tries.
    EXPECT_TRUE(testsupport::wait_until([this] { return openCount(file("A1")) > 1; }));
    release();
  }));
  EXPECT_EQ(read_file(file("A1")).substr(sizeof kOldLine - 1 + 10), ",192,7.000000\n");
}

// The integrity check reads the files as they are and cuts none: a file another process
// keeps locked costs it no wait, and a file that lacks the newest record (A1) is read again
// from its line.
TEST_F(ArchiveLockTest, IntegrityCheckCutsNothingAndWaitsForNoLock) {
  ArchiveFile::setLockWaitMs(60000);
  write_file(file("A4"), "1489503600,192,2.000000\n");
  hold("A4");
  holder.beginWalk("hourly", 1, 3600, 1489503600);
  std::future<int64_t> check =
      std::async(std::launch::async, [this] { return holder.checkArchiveIntegrity({"A1", "A4"}, 1, false); });
  if (check.wait_for(seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the check waited for the lock";
    release();
  }
  EXPECT_EQ(check.get(), 1489500000);
  holder.endWalk();
  EXPECT_EQ(read_file(file("A1")), kOldLine);
  EXPECT_EQ(read_file(file("A4")), "1489503600,192,2.000000\n");
}

// The stand-ins' side of the faults: set by the test, read by the stand-in calls.
int gFaultErrno = 0;
std::string gSyncPath;  // the file the stand-in sync looks at
struct SyncSeen {
  int calls = 0;
  std::string content;  // the file as the sync found it
  bool locked = false;  // the writer held the file's lock then
};
SyncSeen gSeen;

int failingLock(int fd, int operation) {
  if (operation & LOCK_UN) return ::flock(fd, operation);
  errno = gFaultErrno;
  return -1;
}

// What the sync meets: the file's content, and whether another descriptor is kept from its lock.
void noteSync() {
  ++gSeen.calls;
  gSeen.content = read_file(gSyncPath);
  const int other = ::open(gSyncPath.c_str(), O_RDONLY | O_CLOEXEC);
  gSeen.locked = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (other >= 0) ::close(other);
}
int seenSync(int fd) {
  noteSync();
  return ::fdatasync(fd);
}
int failingSync(int) {
  noteSync();
  errno = gFaultErrno;
  return -1;
}

// A lock that fails for another reason than another process's hold (a filesystem without
// locks, a bad descriptor) fails the write at once, told once per episode with the file and
// the error, not as a lock held by someone.
TEST_F(ArchiveLockTest, ALockFaultFailsTheWriteAndIsToldWithItsError) {
  ArchiveFile::setLockWaitMs(100);
  for (const int err : {ENOLCK, EBADF, EINVAL}) {
    SCOPED_TRACE(std::strerror(err));
    gFaultErrno = err;
    ArchiveFile::setLockCall(&failingLock);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(flush(7));
    EXPECT_FALSE(flush(8));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              file("A1") + ": " + std::strerror(err) + "; the line is not written.\n");
    EXPECT_EQ(read_file(file("A1")), kOldLine);
    // Once the lock works again the record goes in, and the next fault is a new episode.
    ArchiveFile::setLockCall(nullptr);
    EXPECT_TRUE(flush(9));
    EXPECT_EQ(read_file(file("A1")).substr(sizeof kOldLine - 1 + 10), ",192,9.000000\n");
    write_file(file("A1"), kOldLine);
  }
}

// The line is synced while the lock is still held, and a sync that fails is a failed write:
// the line comes off again (a torn tail before it stays cut), the record is not done, and
// the fault is told once per episode.
TEST_F(ArchiveLockTest, ALineIsSyncedUnderTheLockAndAFailedSyncTakesItBack) {
  gSyncPath = file("A1");
  gSeen = SyncSeen();
  ArchiveFile::setSyncCall(&seenSync);
  EXPECT_TRUE(flush(7));
  const std::string written = read_file(file("A1"));
  EXPECT_EQ(written.substr(sizeof kOldLine - 1 + 10), ",192,7.000000\n");
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.content, written) << "synced with the line in";
  EXPECT_TRUE(gSeen.locked) << "synced before the lock was given up";

  const std::string torn = std::string(kOldLine) + "1489503600,192,2";
  write_file(file("A1"), torn);
  gFaultErrno = EIO;
  ArchiveFile::setSyncCall(&failingSync);
  gSeen = SyncSeen();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(flush(8));
  EXPECT_FALSE(flush(9));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            file("A1") + " ended in a partial line; cut back to its last whole line.\n" + file("A1") + ": " +
                std::strerror(EIO) + "; the line is not written.\n");
  EXPECT_EQ(gSeen.calls, 2);
  EXPECT_EQ(read_file(file("A1")), kOldLine);
  ArchiveFile::setSyncCall(nullptr);
  EXPECT_TRUE(flush(10));
  EXPECT_EQ(read_file(file("A1")).substr(sizeof kOldLine - 1 + 10), ",192,10.000000\n");
}

// The integrity check's cut is synced under the lock too; a failed sync is no success.
TEST_F(ArchiveLockTest, ATruncationIsSyncedUnderTheLock) {
  gSyncPath = file("A1");
  gSeen = SyncSeen();
  ArchiveFile::setSyncCall(&seenSync);
  ArchiveFile f;
  f.init("m", 1, "A1", false);
  EXPECT_TRUE(f.openTruncate());
  f.close();
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.content, "");
  EXPECT_TRUE(gSeen.locked);
  gFaultErrno = EIO;
  ArchiveFile::setSyncCall(&failingSync);
  EXPECT_FALSE(f.openTruncate());
  EXPECT_FALSE(f.isOpen());
}

// The line's time is the one the record's date check reckons: past 2038 too, where a
// 32-bit mktime gives -1. Local time, summer time honoured.
TEST_F(ArchiveLockTest, ALinePast2038IsStampedWithItsTime) {
  struct Case {
    const char* zone;
    int y, mo, d, h, mi, s;
    const char* line;
  } cases[] = {
      {"UTC0", 2038, 1, 19, 3, 14, 8, "2147483648,192,1.500000\n"},  // a 32-bit time_t's first second past
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2040, 1, 15, 12, 0, 0, "2210238000,192,1.500000\n"},  // winter: UTC+1
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2040, 7, 1, 12, 0, 0, "2224749600,192,1.500000\n"},   // summer: UTC+2
  };
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.y));
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    struct tm when = {};
    when.tm_year = c.y - 1900;
    when.tm_mon = c.mo - 1;
    when.tm_mday = c.d;
    when.tm_hour = c.h;
    when.tm_min = c.mi;
    when.tm_sec = c.s;
    when.tm_isdst = -1;
    write_file(file("A7"), "");
    ArchiveFile f;
    f.init("m", 1, "A7", false);
    ASSERT_TRUE(f.openAppend());
    EXPECT_EQ(f.writeLine(when, 1.5, 192), outfiles::AppendResult::kWritten);
    f.close();
    EXPECT_EQ(read_file(file("A7")), c.line);
  }
  if (before)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
