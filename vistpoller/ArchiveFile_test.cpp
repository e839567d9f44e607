// The archive files' flock as the outside data service meets it: a lock held by someone
// else neither stalls the daemon for ever nor holds up its stop, and a file is written or
// emptied only under the lock.
#include "vistpoller/ArchiveFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "base/files.h"
#include "common/stop_request.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"
#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/MeterTrees.h"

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
  void flush(int value) {
    holder.addInt("A1", value);
    struct tm when = {};
    when.tm_year = 117;
    when.tm_mon = 2;
    when.tm_mday = 14;
    when.tm_hour = 16;
    when.tm_isdst = -1;
    holder.flushPending(&when, 0, 192, 1, false);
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

// The integrity check empties only what it holds the lock on.
TEST_F(ArchiveLockTest, TruncationWithoutTheLockCutsNothing) {
  ArchiveFile::setLockWaitMs(100);
  write_file(file("A4"), "1489503600,192,2.000000\n");
  hold("A4");
  testing::internal::CaptureStderr();
  std::future<int64_t> check =
      std::async(std::launch::async, [this] { return holder.checkArchiveIntegrity({"A1", "A4"}, 1, false); });
  if (check.wait_for(seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the check waited past its bound";
    release();
  }
  EXPECT_EQ(check.get(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(file("A1")), "");
  EXPECT_EQ(read_file(file("A4")), "1489503600,192,2.000000\n");
  // Under the lock it is emptied.
  release();
  write_file(file("A1"), kOldLine);
  EXPECT_EQ(holder.checkArchiveIntegrity({"A1", "A4"}, 1, false), 0);
  EXPECT_EQ(read_file(file("A4")), "");
}

}  // namespace
