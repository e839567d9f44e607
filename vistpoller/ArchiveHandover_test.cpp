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

// Without a walk under way there is no point to check the files against: nothing is read,
// emptied or logged.
TEST_F(HandoverTest, IntegrityCheckWithoutAWalkDoesNothing) {
  write_file(at("tmp_archives", "A4"), "50,192,1.0\n");
  write_file(at("tmp_archives", "A6"), "70,192,1.0\n");
  EXPECT_EQ(holder.checkArchiveIntegrity({"A1", "A4", "A6"}, 1, true), 0);
  EXPECT_EQ(read_file(at("tmp_archives", "A4")), "50,192,1.0\n");
  EXPECT_EQ(read_file(at("tmp_archives", "A6")), "70,192,1.0\n");
  EXPECT_FALSE(path_exists(at("tmp_archives", "A1")));
  EXPECT_FALSE(path_exists(dir.path() + "/tmp/arch.integrity.fail.1"));
}

// The files of a walk stand wherever the archive ledger explains it (a file behind since a
// record it failed, a file passed over, one missing or with lines past the point): that is no
// disagreement. A file the ledger counts as holding every record up to the point whose newest
// line lies before it (cut by another program) is: the walk goes back to that line, so the
// records come again to the files that lack them, and the date is logged. No file is ever
// emptied, whatever the files hold.
TEST_F(HandoverTest, FilesTheLedgerExplainsAreNoDisagreementAndNothingIsEmptied) {
  setenv("TZ", "UTC0", 1);
  tzset();
  vist::setClock([] { return int64_t(1489500000); });
  const int64_t h = 3600;
  const int64_t reach = 10 * h;
  struct Case {
    const char* what;
    std::vector<int64_t> newest;  // of A1, A4, A6 (record times); 0: an empty file
    const char* a4;               // A4 in the ledger: "" up to date, "behind" from 9 h, "passed"
    int64_t lineShift;
    int64_t point;                // the walk's point after the check
    bool disagreement;
  } cases[] = {
      {"every file at the point", {reach, reach, reach}, "", 0, reach, false},
      {"behind since a record it failed", {reach, 8 * h, reach}, "behind", 0, 8 * h, false},
      {"passed over", {reach, 2 * h, reach}, "passed", 0, reach, false},
      {"an empty file", {reach, 0, reach}, "", 0, reach, false},
      {"lines past the point", {reach, 12 * h, reach}, "", 0, reach, false},
      {"lines an hour before their records", {reach, reach, reach}, "", h, reach, false},
      {"a file cut", {reach, 5 * h, reach}, "", 0, 5 * h, true},
      {"two files cut", {7 * h, 5 * h, reach}, "", 0, 5 * h, true},
      {"a file cut, its lines an hour early", {reach, 5 * h, reach}, "", h, 5 * h, true},
  };
  const std::vector<std::string> names = {"A1", "A4", "A6"};
  const std::string failLog = dir.path() + "/tmp/arch.integrity.fail.1";
  const std::string state = dir.path() + "/mnt/storage/m/ledger_hourly.1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(failLog.c_str());
    outfiles::ArchiveLedger::State kept;
    kept.reach = reach;
    if (std::string(c.a4) == "behind") kept.files["a 1/tmp_archives/A4"] = {9 * h, reach, false};
    if (std::string(c.a4) == "passed") kept.files["a 1/tmp_archives/A4"] = {reach, 3 * h, true};
    write_file(state, outfiles::ArchiveLedger::StateText(kept));
    std::vector<std::string> before;
    for (size_t i = 0; i < names.size(); ++i) {
      const int64_t line = c.newest[i] - c.lineShift;
      write_file(at("tmp_archives", names[i]), c.newest[i] ? "1,192,1.0\n" + std::to_string(line) + ",192,1.0\n" : "");
      before.push_back(read_file(at("tmp_archives", names[i])));
    }
    ArchiveHolder walker;  // a new holder reads the ledger's state again
    walker.uuid = "m";
    walker.beginWalk("hourly", 1, h, 0);
    EXPECT_EQ(walker.checkArchiveIntegrity(names, 1, true, c.lineShift), c.point);
    EXPECT_EQ(walker.walkPoint(), c.point);
    walker.endWalk();
    EXPECT_EQ(read_file(failLog), c.disagreement ? "Tue Mar 14 14:00:00 UTC 2017\n" : "");
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read_file(at("tmp_archives", names[i])), before[i]) << names[i];
  }
  unsetenv("TZ");
  tzset();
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
