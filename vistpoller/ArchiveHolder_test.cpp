#include "vistpoller/ArchiveHolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/ArchiveFile.h"
#include "vistpoller/ArchiveLines.h"
#include "vistpoller/VistClock.h"

namespace {

// Archive times are local times: every test here runs in a zone with summer time.
class ArchiveHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    oldTz = tz ? tz : "";
    hadTz = tz != nullptr;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    syspaths::set_root(dir.path());
    for (const char* d : {"tc_archives", "tmp_archives"}) base::make_dirs(dir.path() + "/mnt/storage/m/1/" + d);
    holder.uuid = "m";
  }
  void TearDown() override {
    vist::setClock(nullptr);
    syspaths::set_root("");
    if (hadTz)
      setenv("TZ", oldTz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string archive(const std::string& name, const char* d = "tc_archives") {
    return read_file(dir.path() + "/mnt/storage/m/1/" + d + "/" + name);
  }
  // 2017-03-14 15:00 local (winter time, UTC+1) = 1489500000.
  static struct tm march14() {
    struct tm t = {};
    t.tm_year = 117;
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = 15;
    t.tm_isdst = -1;
    return t;
  }
  TempDir dir;
  ArchiveHolder holder;
  std::string oldTz;
  bool hadTz = false;
};

TEST(ArchiveLines, Format) {
  EXPECT_EQ(formatArchiveLine(1489500000, 192, 7), "1489500000,192,7.000000\n");
  EXPECT_EQ(formatArchiveLine(1489500000, 0, -0.5), "1489500000,0,-0.500000\n");
  // Past 2038 the time stays whole on every board.
  EXPECT_EQ(formatArchiveLine(int64_t(4102444800), 192, 1.25), "4102444800,192,1.250000\n");
  // A large value is not cut.
  EXPECT_EQ(formatArchiveLine(1, 192, 1e30), "1,192,1000000000000000019884624838656.000000\n");
}

TEST_F(ArchiveHolderTest, DoublesBeforeIntsInQueueOrderThenEmpty) {
  holder.addInt("A2", 7);
  holder.addDouble("A1", -0.5);
  holder.addFloat("A1", 0.25f);
  holder.addInt("A2", -3);
  struct tm when = march14();
  holder.flushPending(&when, 0, 192, 1, false);
  EXPECT_EQ(archive("A1"), "1489500000,192,-0.500000\n1489500000,192,0.250000\n");
  EXPECT_EQ(archive("A2"), "1489500000,192,7.000000\n1489500000,192,-3.000000\n");
  EXPECT_TRUE(holder.pendingDoubles.empty());
  EXPECT_TRUE(holder.pendingInts.empty());
  // Appended, never rewritten.
  holder.addInt("A2", 1);
  holder.flushPending(&when, 0, 0, 1, false);
  EXPECT_EQ(archive("A2"), "1489500000,192,7.000000\n1489500000,192,-3.000000\n1489500000,0,1.000000\n");
}

TEST_F(ArchiveHolderTest, EmptyQueuesOpenNoFile) {
  struct tm when = march14();
  holder.flushPending(&when, 0, 192, 1, false);
  holder.flushQualified(&when, 0, 1, false);
  EXPECT_FALSE(path_exists(dir.path() + "/mnt/storage/m/1/tc_archives/A1"));
}

TEST_F(ArchiveHolderTest, QualifiedQueueIsItsOwn) {
  holder.addQualified("_A57", 3.5, 0);
  holder.addQualified("_A57", 4.5, 192);
  holder.addDouble("A1", 1);
  holder.clearPending();
  EXPECT_TRUE(holder.pendingDoubles.empty());
  ASSERT_EQ(holder.pendingQualified.size(), 2u);
  struct tm when = march14();
  holder.flushPending(&when, 0, 192, 1, false);  // does not write the qualified entries
  EXPECT_FALSE(path_exists(dir.path() + "/mnt/storage/m/1/tc_archives/_A57"));
  holder.flushQualified(&when, 0, 1, true);
  EXPECT_EQ(archive("_A57", "tmp_archives"), "1489500000,0,3.500000\n1489500000,192,4.500000\n");
  EXPECT_TRUE(holder.pendingQualified.empty());
}

TEST_F(ArchiveHolderTest, TimeIsLocalWithSummerTimeAndTheCallersTmStays) {
  struct ArchiveRecordForTest : ArchiveRecord {
    double heat;
  } rec;
  rec.heat = 9;
  ArchiveHolder::clearRecord(rec);
  EXPECT_EQ(rec.heat, 0);
  EXPECT_EQ(rec.when.tm_isdst, -1);
  // 2017-07-01 12:00 local summer time (UTC+2) = 1498903200; minute 60 is normalised in
  // the writer's copy only.
  rec.when.tm_year = 117;
  rec.when.tm_mon = 6;
  rec.when.tm_mday = 1;
  rec.when.tm_hour = 11;
  rec.when.tm_min = 60;
  holder.addDouble("A1", 1);
  holder.flushPending(&rec.when, 0, 192, 1, false);
  EXPECT_EQ(archive("A1"), "1498903200,192,1.000000\n");
  EXPECT_EQ(rec.when.tm_min, 60);
  EXPECT_EQ(rec.when.tm_hour, 11);
  EXPECT_EQ(rec.when.tm_isdst, -1);
}

TEST_F(ArchiveHolderTest, AValueWhoseFileCannotBeOpenedIsLost) {
  holder.addDouble("A1", 1);
  holder.addDouble("A3", 2);
  struct tm when = march14();
  holder.flushPending(&when, 0, 192, 2, false);  // heat system 2 has no folders
  EXPECT_TRUE(holder.pendingDoubles.empty());
  holder.addDouble("A1", 3);
  holder.flushPending(&when, 0, 192, 1, false);
  EXPECT_EQ(archive("A1"), "1489500000,192,3.000000\n");
}

TEST_F(ArchiveHolderTest, LongPathsAreWrittenWhole) {
  const std::string id(100, 'u');
  base::make_dirs(dir.path() + "/mnt/storage/" + id + "/1/tc_archives");
  holder.uuid = id;
  holder.addInt("A1", 1);
  struct tm when = march14();
  holder.flushPending(&when, 0, 192, 1, false);
  EXPECT_EQ(read_file(dir.path() + "/mnt/storage/" + id + "/1/tc_archives/A1"), "1489500000,192,1.000000\n");
}

TEST_F(ArchiveHolderTest, HeldFileWritesRecordByRecord) {
  holder.writeRecord(1, 192, 1);  // nothing open: nothing happens
  ASSERT_TRUE(holder.openFile("A4", 1, "tc_archives"));
  holder.writeRecord(1489500000, 192, 2.25);
  holder.writeRecord(1489503600, 0, 3);
  ASSERT_TRUE(holder.openFile("A6", 1, "tc_archives"));  // closes A4 first
  EXPECT_EQ(archive("A4"), "1489500000,192,2.250000\n1489503600,0,3.000000\n");
  holder.writeRecord(5, 192, 1);
  holder.closeFile();
  holder.closeFile();
  EXPECT_EQ(archive("A6"), "5,192,1.000000\n");
  EXPECT_FALSE(holder.openFile("A4", 3, "tc_archives"));
}

}  // namespace

namespace {

// Records a meter lies about: dated past its clock (plus the record interval), or with
// fields no date has (erased memory). They are not written, logged once each, and lines
// dated past the clock are never the newest for a resume point.
TEST_F(ArchiveHolderTest, LyingDatesAreNotWrittenNorResumePoints) {
  const int64_t clock = 1489500000 + 1800;  // 15:30 of 14 March 2017
  vist::setClock([=] { return clock; });  // a board clock not set: the meter's rule alone
  std::vector<std::string> notes;
  holder.archiveDateLog = [&](const std::string& text) { notes.push_back(text); };
  holder.setMeterClock(clock);
  struct tm erased = {};
  erased.tm_year = 0xFF + 100, erased.tm_mon = 0xFF - 1, erased.tm_mday = 0xFF, erased.tm_hour = 0xFF;
  erased.tm_isdst = -1;
  struct tm month13 = march14();
  month13.tm_mon = 12;  // mktime would make it January of the next year: in the past
  month13.tm_year = 115;
  struct tm future = march14();
  future.tm_year = 199;  // 2099
  struct tm inMargin = march14();
  inMargin.tm_hour = 16;  // 16:00, within the hour's margin of 15:30
  struct tm beyond = march14();
  beyond.tm_hour = 17;
  struct Case {
    const char* what;
    struct tm when;
    bool fieldsChecked;  // through archiveDateFits (else archiveTimeFits of its mktime)
    bool fits;
  } cases[] = {
      {"true record", march14(), true, true},  {"within the margin", inMargin, true, true},
      {"past the margin", beyond, true, false}, {"year 2099", future, false, false},
      {"erased memory", erased, true, false},   {"month 13", month13, true, false},
  };
  for (const Case& c : cases) {
    struct tm copy = c.when;
    const int64_t t = static_cast<int64_t>(mktime(&copy));
    const size_t before = notes.size();
    EXPECT_EQ(c.fieldsChecked ? holder.archiveDateFits(c.when, 3600) : holder.archiveTimeFits(t, 3600), c.fits)
        << c.what;
    // Dates that cannot be share one note (they have no time to tell them apart).
    EXPECT_LE(notes.size(), before + (c.fits ? 0 : 1)) << c.what;
    if (!c.fits && notes.size() > before) {
      EXPECT_NE(notes.back().find("not written."), std::string::npos);
    }
  }
  ASSERT_GE(notes.size(), 2u);
  EXPECT_NE(notes[0].find("is later than the meter's clock 2017-03-14 15:30:00"), std::string::npos) << notes[0];
  EXPECT_NE(notes.back().find("has a date that cannot be"), std::string::npos) << notes.back();
  // The same record again is not logged again.
  const size_t before = notes.size();
  EXPECT_FALSE(holder.archiveTimeFits(4070908801LL, 3600));
  EXPECT_FALSE(holder.archiveTimeFits(4070908801LL, 3600));
  EXPECT_EQ(notes.size(), before + 1);

  // Flushing drops a record past the clock by more than the longest record interval.
  holder.addDouble("A1", 1.0);
  holder.flushPending(&future, 4, 192, 1, false);
  holder.addQualified("A2", 2.0, 192);
  holder.flushQualified(&future, 4, 1, false);
  EXPECT_EQ(archive("A1"), "");
  EXPECT_EQ(archive("A2"), "");
  EXPECT_TRUE(holder.pendingDoubles.empty());
  EXPECT_TRUE(holder.pendingQualified.empty());

  // A file with a line from before such dates were refused: the newest true line counts.
  write_file(dir.path() + "/mnt/storage/m/1/tc_archives/A3",
             "1489496400,192,1.000000\n4070908800,192,1.000000\n1489500000,192,1.000000\n");
  EXPECT_EQ(holder.getLastArchiveTimestamp("A3", 1, "tc_archives"), 1489500000);
  EXPECT_EQ(holder.resumePointNotPastClock(4070908800LL, 1489500000, "hourly", 3600), 1489500000);
  EXPECT_EQ(holder.resumePointNotPastClock(1489496400, 0, "hourly", 3600), 1489496400);
  ArchiveHolder unknownClock;  // no clock yet: only dates that cannot be are left out
  unknownClock.uuid = "m";
  EXPECT_EQ(unknownClock.getLastArchiveTimestamp("A3", 1, "tc_archives"), 4070908800LL);
  write_file(dir.path() + "/mnt/storage/m/1/tc_archives/A4", "1489496400,192,1.000000\n6575212800,192,1.000000\n");
  EXPECT_EQ(unknownClock.getLastArchiveTimestamp("A4", 1, "tc_archives"), 1489496400);
}

// While the board's clock is set, records past it (plus their interval) are neither written
// nor lines taken as resume points, whatever the meter's clock says; a meter clock more
// than a day away from the board's is logged once per episode.
TEST_F(ArchiveHolderTest, TheBoardsClockBoundsRecordsAndResumePoints) {
  const int64_t board = 1797584400;  // 2026-12-18 10:00 local (UTC+1), after the build time
  int64_t now = board;
  vist::setClock([&now] { return now; });
  std::vector<std::string> notes;
  holder.archiveDateLog = [&](const std::string& text) { notes.push_back(text); };
  struct Case {
    const char* what;
    int64_t meterClock, record, interval;
    bool fits;
  } cases[] = {
      {"meter 2099: its 2099 hour", 4070908800LL + 1800, 4070908800LL, 3600, false},
      {"meter 2099: a true hour", 4070908800LL, board - 3600, 3600, true},
      {"five days ahead: its last hour", board + 5 * 86400, board + 5 * 86400 - 3600, 3600, false},
      {"five days ahead: its last day", board + 5 * 86400, board + 4 * 86400, 86400, false},
      {"minutes ahead: within the hour's margin", board + 300, board + 3600, 3600, true},
      {"a second past the margin", board + 5 * 86400, board + 3601, 3600, false},
  };
  for (const Case& c : cases) {
    holder.setMeterClock(c.meterClock);
    const size_t before = notes.size();
    EXPECT_EQ(holder.archiveTimeFits(c.record, c.interval), c.fits) << c.what;
    if (!c.fits) {
      ASSERT_EQ(notes.size(), before + 1) << c.what;
      EXPECT_NE(notes.back().find("is later than the board's clock 2026-12-18 10:00:00: not written."),
                std::string::npos)
          << notes.back();
    }
  }
  // Flushing leaves out a record past the board's clock by more than a day.
  holder.setMeterClock(4070908800LL);
  struct tm ahead = {};
  const time_t aheadTime = static_cast<time_t>(board + 2 * 86400);
  localtime_r(&aheadTime, &ahead);
  holder.addDouble("A1", 1.0);
  holder.flushPending(&ahead, 4, 192, 1, false);
  EXPECT_EQ(archive("A1"), "");

  // Lines from a meter clock that ran ahead: past the board's clock and a day they are no
  // resume point; with the board's clock not set the meter's clock alone bounds them.
  write_file(dir.path() + "/mnt/storage/m/1/tc_archives/A3",
             std::to_string(board - 3600) + ",192,1.000000\n" + std::to_string(board + 2 * 86400) +
                 ",192,1.000000\n4070908800,192,1.000000\n");
  EXPECT_EQ(holder.getLastArchiveTimestamp("A3", 1, "tc_archives"), board - 3600);
  EXPECT_EQ(holder.resumePointNotPastClock(board + 2 * 86400, board - 3600, "last_request_HOUR", 3600), board - 3600);
  EXPECT_NE(notes.back().find("Resume point last_request_HOUR 2026-12-20 10:00:00 is later than the board's clock"),
            std::string::npos)
      << notes.back();
  EXPECT_EQ(holder.resumePointNotPastClock(board + 1800, 0, "last_request_HOUR", 3600), board + 1800)
      << "within the margin of a meter a few minutes ahead";
  EXPECT_TRUE(holder.resumePointPastClock(board + 3601, 3600));
  EXPECT_FALSE(holder.resumePointPastClock(board + 3600, 3600));
  EXPECT_FALSE(holder.resumePointPastClock(board + 86400, 86400));
  now = 1489500000;  // a board clock not set (14 March 2017)
  EXPECT_EQ(holder.getLastArchiveTimestamp("A3", 1, "tc_archives"), 4070908800LL);
  EXPECT_TRUE(holder.archiveTimeFits(4070908800LL - 3600, 3600));
  now = board;

  // One note a day-apart episode, ahead or behind, per holder (one meter).
  notes.clear();
  const int64_t clocks[] = {board + 60, board + 2 * 86400, board + 3 * 86400, board - 600, board - 2 * 86400,
                            board - 2 * 86400};
  for (int64_t meterClock : clocks) holder.setMeterClock(meterClock);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "Meter clock 2026-12-20 10:00:00 is more than a day away from the board's clock "
                      "2026-12-18 10:00:00.");
  EXPECT_EQ(notes[1].find("Meter clock 2026-12-16 10:00:00 is more than a day away"), 0u) << notes[1];
  ArchiveHolder other;  // another meter has its own episodes
  other.archiveDateLog = [&](const std::string& text) { notes.push_back(text); };
  other.setMeterClock(board - 2 * 86400);
  EXPECT_EQ(notes.size(), 3u);
}

}  // namespace

#include <sys/stat.h>

#include <functional>
#include <memory>

#include "tests/support/file_size_limit.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/UniLog.h"

namespace {

// The writers on a full disk (a file size limit stands in for it) and on a file an earlier
// fault left torn; what they report goes to a log file of the test.
class ArchiveWriterFaults : public ArchiveHolderTest {
 protected:
  void SetUp() override {
    ArchiveHolderTest::SetUp();
    base::make_dirs(dir.path() + "/mnt/storage/m/1/tc_tmp_archives");
    log.reset(new UniLog(UniLog::kToFile, dir.path() + "/general", ""));
    vistfiles::setFilesLog(log.get());
  }
  void TearDown() override {
    vistfiles::setFilesLog(nullptr);
    log.reset();
    ArchiveHolderTest::TearDown();
  }
  size_t logged(const std::string& part) {
    const std::string text = read_file(dir.path() + "/general");
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::unique_ptr<UniLog> log;
};

struct Writer {
  const char* name;
  const char* folder;  // where the written file lies
  const char* file;
  std::function<bool(ArchiveHolder&)> write;  // true: the record counts as done
};

std::vector<Writer> writers() {
  static const struct tm when = [] {
    struct tm t = {};
    t.tm_year = 117, t.tm_mon = 2, t.tm_mday = 14, t.tm_hour = 15, t.tm_isdst = -1;
    return t;
  }();
  return {
      {"flushPending", "tc_archives", "A1",
       [](ArchiveHolder& h) {
         h.addDouble("A1", 2.5);
         return h.flushPending(&when, 0, 192, 1, false);
       }},
      {"flushQualified", "tmp_archives", "T4",
       [](ArchiveHolder& h) {
         h.addQualified("T4", 2.5, 192);
         return h.flushQualified(&when, 0, 1, true);
       }},
      {"writeRecord", "tc_archives", "A4",
       [](ArchiveHolder& h) {
         h.openFile("A4", 1, "tc_archives");
         h.writeRecord(1489500000, 192, 2.5);
         h.closeFile();
         return h.heldRecordStored();
       }},
  };
}

const char* const kLine = "1489500000,192,2.500000\n";

// A line cut short by a full disk comes out again: the file holds whole lines only, the
// writer says the record failed, and the fault is logged once until a line goes in again.
TEST_F(ArchiveWriterFaults, AFailedAppendLeavesTheFileAsItWasAndIsLoggedOncePerEpisode) {
  // Larger than the test's log grows meanwhile, so that the log is not limited.
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "1,192,1.0000000\n";
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    const std::string path = dir.path() + "/mnt/storage/m/1/" + w.folder + "/" + w.file;
    write_file(path, lines);
    const std::string failText = path + ": File too large; the line is not written.";
    for (int episode = 1; episode <= 2; ++episode) {
      {
        testsupport::FileSizeLimit limit(lines.size() + 10);  // half the line fits
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(w.write(holder));
        EXPECT_FALSE(w.write(holder));
      }
      EXPECT_EQ(read_file(path), lines);
      EXPECT_EQ(logged(failText), static_cast<size_t>(episode));
      EXPECT_TRUE(w.write(holder));
      EXPECT_EQ(read_file(path), lines + kLine);
      write_file(path, lines);
    }
  }
}

// A file an earlier fault left ending in part of a line gets that part cut off before the
// next line, so no two lines run together; each cut is logged.
TEST_F(ArchiveWriterFaults, ATornFileIsCutBackToItsLastWholeLine) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    const std::string path = dir.path() + "/mnt/storage/m/1/" + w.folder + "/" + w.file;
    const std::string text = path + " ended in a partial line; cut back to its last whole line.";
    for (int torn = 1; torn <= 2; ++torn) {
      write_file(path, "1797566400,192,0.500000\n1797570000,192,0");
      EXPECT_TRUE(w.write(holder));
      EXPECT_EQ(read_file(path), std::string("1797566400,192,0.500000\n") + kLine);
      EXPECT_EQ(logged(text), static_cast<size_t>(torn));
    }
  }
}

// A folder planted at a writer's file is refused, not failed: the record counts as done
// every time (a failed file would hold the resume point, and the record's other files
// would be offered it again), the folder stays, and the refusal is logged once.
TEST_F(ArchiveWriterFaults, AFolderAtTheFileIsRefusedNotFailed) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    const std::string path = dir.path() + "/mnt/storage/m/1/" + w.folder + "/" + w.file;
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(w.write(holder)) << pass;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(logged(path + " is a link or not a regular file; not used."), 1u);
    EXPECT_EQ(logged(path + ":"), 0u) << "no write failure told";
  }
}

// The hand-over copy on a full disk: the old copy stays whole, the failure is no success
// and is logged once until the copy is made.
TEST_F(ArchiveWriterFaults, AFailedStagingCopyKeepsTheOldCopyAndSaysSo) {
  const std::string staging = dir.path() + "/mnt/storage/m/1/tmp_archives/A1";
  const std::string copy = dir.path() + "/mnt/storage/m/1/tc_tmp_archives/A1";
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "1489500000,192,2.500000\n";
  write_file(staging, lines);
  write_file(copy, "1,192,1.000000\n");
  const std::string failText = copy + ": File too large; not copied, the old copy stays.";
  testing::internal::CaptureStdout();
  for (int episode = 1; episode <= 2; ++episode) {
    {
      testsupport::FileSizeLimit limit(lines.size() / 2);
      ASSERT_TRUE(limit.ok());
      EXPECT_FALSE(holder.copyTmpArchives(1, "tc_tmp_archives"));
      EXPECT_FALSE(holder.copyTmpArchives(1, "tc_tmp_archives"));
    }
    EXPECT_EQ(read_file(copy), "1,192,1.000000\n");
    EXPECT_EQ(logged(failText), static_cast<size_t>(episode));
    EXPECT_TRUE(holder.copyTmpArchives(1, "tc_tmp_archives"));
    EXPECT_EQ(read_file(copy), lines);
    write_file(copy, "1,192,1.000000\n");
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
