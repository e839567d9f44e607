#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/ArchiveLines.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/test_exit_request.h"

namespace {

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syspaths::set_root(dir.path());
    base::make_dirs(dir.path() + "/tmp");
    for (const char* d : {"tc_archives", "tmp_archives", "tc_tmp_archives"})
      base::make_dirs(dir.path() + "/mnt/storage/m/1/" + d);
    holder.uuid = "m";
  }
  void TearDown() override {
    syspaths::set_root("");
    vist::setClock(nullptr);
  }
  std::string at(const std::string& d, const std::string& name) {
    return dir.path() + "/mnt/storage/m/1/" + d + "/" + name;
  }
  TempDir dir;
  ArchiveHolder holder;
};

TEST(ArchiveLines, LastTimestamp) {
  struct Case {
    std::string text;
    int64_t expected;
  } cases[] = {
      {"", 0},
      {"300,192,1.000000\n100,192,1.000000\n200,192,2.000000\n", 300},  // not the last line's
      {"0,192,1.0\n-5,192,1.0\n", 0},
      {"garbage\n150,192\n,,\n  160,0,1\n", 160},
      {"4102444800,192,1.000000\n", int64_t(4102444800)},
      {"99999999999999999999999,1,1\n5,1,1\n", 5},  // out of range: skipped
      {"7,192," + std::string(200, '9') + "\n", 7},  // a long line is one line
      {"8,192,1.0", 0},                                // no final newline: no line yet
      {"5,192,1.0\n9,192,1", 5},                       // a newest line cut short is none
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(lastArchiveTimestampIn(in), c.expected) << c.text;
  }
}

TEST_F(HandoverTest, LastArchiveTimestampOfAFile) {
  write_file(at("tc_archives", "A1"), "10,192,1.0\n30,192,1.0\n20,192,1.0\n");
  EXPECT_EQ(holder.getLastArchiveTimestamp("A1", 1, "tc_archives"), 30);
  EXPECT_EQ(holder.getLastArchiveTimestamp("A1", 1, "tmp_archives"), 0);
  EXPECT_EQ(holder.getLastArchiveTimestamp("missing", 1, "tc_archives"), 0);
  // A newest line cut short (a write that failed midway) is no record the file holds.
  write_file(at("tc_archives", "A1"), "10,192,1.0\n30,192,1.0\n40,192,1");
  EXPECT_EQ(holder.getLastArchiveTimestamp("A1", 1, "tc_archives"), 30);
}

// A resume point taken from several files is the newest record all of them hold: a record
// that reached only some files is read again. Files missing, empty or refused say nothing.
TEST_F(HandoverTest, NewestHeldByAllIsTheOldestNewestLine) {
  const std::vector<std::string> names = {"A1", "A4", "A6", "A9", "A12"};
  EXPECT_EQ(holder.newestHeldByAll(names, 1, "tc_archives"), 0);  // all missing
  write_file(at("tc_archives", "A1"), "10,192,1.0\n30,192,1.0\n");
  write_file(at("tc_archives", "A4"), "10,192,1.0\n20,192,1.0\n30,192,1");
  write_file(at("tc_archives", "A9"), "");
  ASSERT_EQ(mkdir(at("tc_archives", "A12").c_str(), 0755), 0);
  EXPECT_EQ(holder.newestHeldByAll(names, 1, "tc_archives"), 20);
  write_file(at("tc_archives", "A4"), "10,192,1.0\n20,192,1.0\n30,192,1.0\n");
  EXPECT_EQ(holder.newestHeldByAll(names, 1, "tc_archives"), 30);
}

TEST_F(HandoverTest, IntegrityWithoutMismatchEmptiesNothing) {
  const std::vector<std::string> names = {"A1", "A4", "A6"};
  EXPECT_EQ(holder.checkArchiveIntegrity(names, 1, false), 0);  // all missing
  EXPECT_FALSE(path_exists(at("tc_archives", "A1")));
  write_file(at("tc_archives", "A4"), "50,192,1.0\n");
  write_file(at("tc_archives", "A6"), "");
  EXPECT_EQ(holder.checkArchiveIntegrity(names, 1, false), 50);
  write_file(at("tc_archives", "A6"), "40,192,1.0\n50,192,2.0\n");
  EXPECT_EQ(holder.checkArchiveIntegrity(names, 1, false), 50);
  EXPECT_EQ(read_file(at("tc_archives", "A4")), "50,192,1.0\n");
  EXPECT_FALSE(path_exists(dir.path() + "/tmp/arch.integrity.fail.1"));
}

TEST_F(HandoverTest, MismatchEmptiesEveryListedFileAndLogsTheDate) {
  setenv("TZ", "UTC0", 1);
  tzset();
  vist::setClock([] { return int64_t(1489500000); });
  write_file(at("tmp_archives", "A1"), "50,192,1.0\n");
  write_file(at("tmp_archives", "A4"), "60,192,1.0\n");
  write_file(at("tmp_archives", "A6"), "70,192,1.0\n");
  write_file(at("tmp_archives", "A8"), "unlisted\n");
  EXPECT_EQ(holder.checkArchiveIntegrity({"A1", "A4", "A6", "A9"}, 1, true), 0);
  for (const char* name : {"A1", "A4", "A6", "A9"}) {
    struct stat st;
    ASSERT_EQ(stat(at("tmp_archives", name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, 0) << name;
  }
  EXPECT_EQ(read_file(at("tmp_archives", "A8")), "unlisted\n");
  EXPECT_EQ(read_file(dir.path() + "/tmp/arch.integrity.fail.1"), "Tue Mar 14 14:00:00 UTC 2017\n");
  write_file(at("tmp_archives", "A1"), "1,192,1.0\n");
  write_file(at("tmp_archives", "A4"), "2,192,1.0\n");
  holder.checkArchiveIntegrity({"A1", "A4"}, 1, true);
  EXPECT_EQ(read_file(dir.path() + "/tmp/arch.integrity.fail.1"),
            "Tue Mar 14 14:00:00 UTC 2017\nTue Mar 14 14:00:00 UTC 2017\n");
  unsetenv("TZ");
  tzset();
}

// A record that reached only some of the files leaves them at two newest times: within
// `oneRecordApart` that is no disagreement, nothing is emptied and the older time is the
// result, so the record is read again. A third time, or two further apart, empties every
// listed file as before. A file the meter's tree passes over (failing for more than a day)
// is left out, as it is of newestHeldByAll.
TEST_F(HandoverTest, FilesOneRecordApartAreNoDisagreement) {
  const int64_t kAny = ArchiveHolder::kAnyDistance;
  struct Case {
    const char* what;
    std::vector<int64_t> newest;  // of A1, A4, A6; 0: an empty file
    int64_t apart;
    bool passedOver;  // A1 has failed for more than a day
    int64_t result;   // 0 after a disagreement
  } cases[] = {
      {"one record apart", {3600, 7200, 7200}, 3600, false, 3600},
      {"the one behind need not be first", {7200, 3600, 0}, 3600, false, 3600},
      {"two records apart", {3600, 10800, 10800}, 3600, false, 0},
      {"a header at any distance", {3600, 90000, 90000}, kAny, false, 3600},
      {"three times", {3600, 7200, 10800}, kAny, false, 0},
      {"none apart by default", {3600, 7200, 7200}, 0, false, 0},
      {"a file passed over", {3600, 90000, 90000}, 0, true, 90000},
  };
  const std::vector<std::string> names = {"A1", "A4", "A6"};
  const int64_t day0 = 1489500000;
  int64_t now = day0;
  vist::setClock([&] { return now; });
  outfiles::MeterTree& tree = vistfiles::tree("m");
  const std::string failLog = dir.path() + "/tmp/arch.integrity.fail.1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(failLog.c_str());
    for (size_t i = 0; i < names.size(); ++i)
      write_file(at("tmp_archives", names[i]), c.newest[i] ? "1,192,1.0\n" + std::to_string(c.newest[i]) + ",192,1.0\n" : "");
    now = day0;
    if (c.passedOver) {
      tree.NoteAppend(outfiles::MeterTree::kArchive, "1/tmp_archives", "A1", outfiles::AppendResult::kFailed, EIO, false);
      now += 86400 + 1;
      EXPECT_EQ(holder.newestHeldByAll(names, 1, "tmp_archives"), c.result);
    }
    EXPECT_EQ(holder.checkArchiveIntegrity(names, 1, true, c.apart), c.result);
    EXPECT_EQ(path_exists(failLog), c.result == 0);
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(read_file(at("tmp_archives", names[i])).empty(), c.result == 0 || c.newest[i] == 0) << names[i];
    tree.NoteAppend(outfiles::MeterTree::kArchive, "1/tmp_archives", "A1", outfiles::AppendResult::kWritten, 0, false);
  }
}

TEST_F(HandoverTest, CopiesStagingFilesWholeAndLeavesOthers) {
  write_file(at("tmp_archives", "A1"), "1,192,1.0\n2,192,2.0\n");
  write_file(at("tmp_archives", "A4"), std::string(300000, 'x'));
  chmod(at("tmp_archives", "A4").c_str(), 0640);
  write_file(at("tc_tmp_archives", "A1"), "an older, longer copy that is replaced\n");
  write_file(at("tc_tmp_archives", "Z"), "only here\n");
  testing::internal::CaptureStdout();
  holder.copyTmpArchives(1, "tc_tmp_archives");
  holder.copyTmpArchives(1, "tc_tmp_archives");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Directory open\nDirectory open\n");
  EXPECT_EQ(read_file(at("tc_tmp_archives", "A1")), "1,192,1.0\n2,192,2.0\n");
  EXPECT_EQ(read_file(at("tc_tmp_archives", "A4")), std::string(300000, 'x'));
  struct stat st;
  ASSERT_EQ(stat(at("tc_tmp_archives", "A4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(at("tc_tmp_archives", "Z")), "only here\n");
  // The staging files stay as they were.
  EXPECT_EQ(read_file(at("tmp_archives", "A1")), "1,192,1.0\n2,192,2.0\n");
}

TEST_F(HandoverTest, UnopenableStagingFolderEndsTheProcess) {
  holder.uuid = "nometer";
  testing::internal::CaptureStdout();
  EXPECT_EQ(exitStatusOf([&] { holder.copyTmpArchives(1, "tc_tmp_archives"); }), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Directory not open, error\n");
}

TEST(ArchiveNames, HourDaySets) {
  for (const char* yes : {"A1", "A4", "A16", "A29", "A32", "A44"})
    EXPECT_TRUE(ArchiveHolder::isHourDayArchiveName(yes)) << yes;
  for (const char* no : {"A2", "a1", "A1 ", "", "A30", "A45", "T4"})
    EXPECT_FALSE(ArchiveHolder::isHourDayArchiveName(no)) << no;
}

TEST_F(HandoverTest, ExtDsPauseFlag) {
  const std::string flag = dir.path() + "/tmp/extds_pause";
  setExtDsPause(1, "1800");  // missing: nothing happens
  EXPECT_FALSE(path_exists(flag));
  setExtDsPause(0, "7200");
  EXPECT_EQ(read_file(flag), "7200");
  setExtDsPause(0, "3600");
  EXPECT_EQ(read_file(flag), "3600");
  setExtDsPause(2, "7200");
  EXPECT_EQ(read_file(flag), "3600");
  setExtDsPause(1, "");
  EXPECT_FALSE(path_exists(flag));
  // A link planted at the flag's name is replaced, not followed.
  const std::string victim = dir.path() + "/victim";
  write_file(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), flag.c_str()), 0);
  setExtDsPause(0, "7200");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(flag), "7200");
}

}  // namespace
