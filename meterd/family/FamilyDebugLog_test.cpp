// The debug files: byte-exact lines and dumps, and the size limit.
#include "meterd/family/FamilyDebugLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "meterd/daemon/logger.h"
#include "meterd/testing/test_family.h"
#include "tests/support/planted_fifo.h"

namespace {

// Zone and clock are fixed so that whole lines can be compared byte for byte. The clock is global
// to the process, so TearDown has to put the system time back for later tests.
class DebugFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    familylog::SetClock([] { return static_cast<time_t>(1496480647); });  // 2017-06-03 09:04:07 UTC
  }
  void TearDown() override { familylog::SetClock(nullptr); }
  FamilyRoot root_;
};

TEST_F(DebugFiles, ErrorLineAndDumpAreByteExact) {
  // The 77 must not show up in the line, while the 3 given to funcWriteLog must appear as its
  // packet type.
  CMTR06funcWriteLog(2, 77, 131, "GetModel");
  CTM3EfuncWriteLog(210, 0, 1, "FindArchRecNum");
  funcWriteLog(131, 3, 5, "GetData");
  EXPECT_EQ(read_file(root_.path("/mnt/storage/MTR06.debug.log")),
            "117-5-3 9:4:7 CMTR06LowLevelConnector::CheckResult - Error on return answer. Code error 2. function 131 "
            "Func name - GetModel\n");
  EXPECT_EQ(read_file(root_.path("/mnt/storage/TM3E.debug.log")),
            "117-5-3 9:4:7 CTM3ELowLevelConnector::CheckResult - Error on return answer. Code error 210. function 1 "
            "Func name - FindArchRecNum\n");
  EXPECT_EQ(read_file(root_.path("/mnt/storage/vkt7.debug.log")),
            "117-5-3 9:4:7 CVKT7LowLevelConnector::CheckResult - Error on return answer. Code error 131. Type packet "
            "- 3. function 5 Func name - GetData\n");
  const unsigned char bytes[] = {0x00, 0xAB, 0x0F};
  familylog::AppendDump(FamilyMake::TM3E, bytes, 3, "TimeOfWork");
  // A second dump to the same file shows that dumps are appended, not written over.
  familylog::AppendDump(FamilyMake::TM3E, bytes, 1, "TimeOfFailure");
  EXPECT_EQ(read_file(root_.path("/mnt/storage/TM3Elog.log")),
            "TimeOfWork\n0x00 0xAB 0x0F \n\nTimeOfFailure\n0x00 \n\n");
}

TEST_F(DebugFiles, AFileLeftAboveTheLimitIsRemovedOneAtTheLimitStays) {
  const std::string line =
      "117-5-3 9:4:7 CVKT9LowLevelConnector::CheckResult - Error on return answer. Code error 1. function 2 Func name "
      "- X\n";
  const std::string file = root_.path("/mnt/storage/VKT9.debug.log");
  for (long extra : {0L, 1L}) {
    // The filler leaves room for exactly one line: with `extra` 0 the write ends at the limit and
    // the file stays, with 1 it ends one byte above and the file goes. `line` must therefore match
    // the written text in length.
    write_file(file, std::string(familylog::kMaxBytes - line.size() + extra, 'x'));
    CVKT9funcWriteLog(1, 0, 2, "X");
    if (extra == 0)
      EXPECT_EQ(read_file(file).size(), static_cast<size_t>(familylog::kMaxBytes));
    else
      EXPECT_FALSE(path_exists(file));
  }
  // This relies on the loop ending with the case that removes the file.
  CVKT9funcWriteLog(1, 0, 2, "X");  // the next write starts a new file
  EXPECT_EQ(read_file(file), line);
}

TEST_F(DebugFiles, NoFolderNoFileNoFailureAndNoLinkFollowed) {
  // O_CREAT makes a file but no folder, so the open fails and the line is dropped.
  rmdir(root_.path("/mnt/storage").c_str());
  COMEGATRfuncWriteLog(1, 0, 1, "X");  // skipped silently
  EXPECT_FALSE(path_exists(root_.path("/mnt/storage/OMEGATR.debug.log")));
  mkdir(root_.path("/mnt/storage").c_str(), 0755);
  write_file(root_.path("/elsewhere"), "");
  ASSERT_EQ(symlink(root_.path("/elsewhere").c_str(), root_.path("/mnt/storage/TTRTV7.debug.log").c_str()), 0);
  CTTRTV7funcWriteLog(1, 0, 1, "X");
  // The target stays empty, so the line was not written through the link.
  EXPECT_EQ(read_file(root_.path("/elsewhere")), "");
}

// A FIFO at a debug file's name is refused without blocking (a full pipe would stop the
// driver), logged once, and the line dropped.
TEST_F(DebugFiles, AFifoAtADebugFileIsNeverWrittenNorBlockedOn) {
  const std::string fifo = root_.path("/mnt/storage/VKT9.debug.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The refusal is reported through the daemon's log, so a real one is set up to count the
  // messages in.
  logger log(root_.path("/meterd.log").c_str(), false);
  gl_pLog = &log;
  EXPECT_TRUE(testsupport::returns_despite_filled_fifo(fifo, [] {
    // A thousand lines of well over 100 bytes exceed the 64 KiB that a Linux pipe holds by
    // default, so a writer that accepted the FIFO would block.
    for (int i = 0; i < 1000; ++i) CVKT9funcWriteLog(1, 0, 2, "a function name long enough to fill a pipe soon");
  }));
  // `log` is a local, so the global pointer is cleared before it goes out of scope.
  gl_pLog = nullptr;
  const std::string lines = read_file(root_.path("/meterd.log"));
  size_t n = 0;
  for (size_t at = lines.find("not a regular file; not used."); at != std::string::npos;
       at = lines.find("not a regular file; not used.", at + 1))
    ++n;
  // One message for 1000 refusals. The set of refused paths outlives a test, so this path must not
  // have been refused earlier in the same process.
  EXPECT_EQ(n, 1u) << lines;
}

}  // namespace
