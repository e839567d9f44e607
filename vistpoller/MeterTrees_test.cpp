// Links, files and FIFOs planted at every path the daemon opens or makes below its roots:
// none is followed or written through, none blocks the daemon, each refusal is logged
// once; and values that are not finite numbers are never written.
#include "vistpoller/MeterTrees.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/planted_fifo.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/LockFiles.h"
#include "vistpoller/UniLog.h"

namespace {

bool isFifo(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool isRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PlantedPaths : public ::testing::Test {
 public:
  void SetUp() override {
    tempDir.reset(new TempDir);  // fresh for every case of a table
    const TempDir& dir = *tempDir;
    syspaths::set_root(dir.path());
    for (const char* d : {"tc_archives", "tmp_archives"}) base::make_dirs(dir.path() + "/mnt/storage/m/1/" + d);
    base::make_dirs(dir.path() + "/tmp/m/1/tc_items");
    base::make_dirs(dir.path() + "/victim");
    write_file(dir.path() + "/victim/A1", "kept\n");
    log.reset(new UniLog(UniLog::kToFile, dir.path() + "/general", ""));
    vistfiles::setFilesLog(log.get());
    holder.uuid = "m";
  }
  void TearDown() override {
    vistfiles::setFilesLog(nullptr);
    log.reset();
    syspaths::set_root("");
  }
  std::string at(const std::string& rel) { return tempDir->path() + rel; }
  // Replaces what is at `rel` by a link to the victim folder (or to its file A1 for a file
  // name), or by a FIFO.
  void plant(const std::string& what, const std::string& rel) {
    const std::string path = at(rel);
    ::nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
    const bool file = rel.find("tc_items/") != std::string::npos || rel.find("_archives/") != std::string::npos ||
                      (rel.rfind("/tmp/", 0) == 0 && rel.find('/', 5) == std::string::npos);
    if (what == "link") {
      ASSERT_EQ(::symlink(at(file ? "/victim/A1" : "/victim").c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
  }
  struct tm someHour() {
    struct tm t = {};
    t.tm_year = 117;
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = 15;
    t.tm_isdst = -1;
    return t;
  }

  std::unique_ptr<TempDir> tempDir;
  std::unique_ptr<UniLog> log;
  ArchiveHolder holder;
};

TEST_F(PlantedPaths, NothingIsFollowedBlockedOnOrWrittenThrough) {
  struct Case {
    const char* what;
    const char* rel;  // below the root
    std::function<void(PlantedPaths&)> write;
    bool logged;  // the refusal is logged (once for the two tries)
  } cases[] = {
      // The meter's trees and their folders.
      {"link", "/tmp/m", [](PlantedPaths&) { setItemInt(5, "m", "A1", 1); }, true},
      {"link", "/tmp/m/1", [](PlantedPaths&) { setConnected(true, "m"); }, true},
      {"link", "/tmp/m/1/tc_items", [](PlantedPaths&) { setItemString("x", "m", "A1", 1); }, true},
      {"link", "/mnt/storage/m", [](PlantedPaths& t) {
         t.holder.addDouble("A1", 1.5);
         const struct tm when = t.someHour();
         t.holder.flushPending(&when, 0, 192, 1, false);
       }, true},
      {"link", "/mnt/storage/m/1/tc_archives", [](PlantedPaths& t) { t.holder.openFile("A1", 1, "tc_archives"); }, true},
      {"link", "/mnt/storage/m/1/tmp_archives", [](PlantedPaths& t) {
         t.holder.addInt("A1", 3);
         const struct tm when = t.someHour();
         t.holder.flushPending(&when, 0, 192, 1, true);
       }, true},
      // Files in them.
      {"fifo", "/mnt/storage/m/1/tc_archives/A1", [](PlantedPaths& t) {
         t.holder.addDouble("A1", 1.5);
         const struct tm when = t.someHour();
         t.holder.flushPending(&when, 0, 192, 1, false);
       }, true},
      {"link", "/mnt/storage/m/1/tc_archives/A1", [](PlantedPaths& t) {
         t.holder.addQualified("A1", 2.5, 0);
         const struct tm when = t.someHour();
         t.holder.flushQualified(&when, 0, 1, false);
       }, true},
      {"fifo", "/mnt/storage/m/1/tc_archives/A4", [](PlantedPaths& t) { t.holder.openFile("A4", 1, "tc_archives"); }, true},
      {"fifo", "/mnt/storage/m/1/tc_archives/A6", [](PlantedPaths& t) { t.holder.getLastArchiveTimestamp("A6", 1, "tc_archives"); }, false},
      {"fifo", "/mnt/storage/m/1/tmp_archives/A8", [](PlantedPaths& t) { t.holder.copyTmpArchives(1, "tc_archives"); }, false},
      // The files at the top of /tmp.
      {"fifo", "/tmp/arch.integrity.fail.1", [](PlantedPaths& t) {
         write_file(t.at("/mnt/storage/m/1/tmp_archives/A10"), "100,192,1.000000\n");
         write_file(t.at("/mnt/storage/m/1/tmp_archives/A12"), "200,192,1.000000\n");
         // A12 at the walk's point, A10 cut before it: a disagreement, which is logged.
         t.holder.beginWalk("hourly", 1, 100, 200);
         t.holder.checkArchiveIntegrity({"A10", "A12"}, 1, true);
         t.holder.endWalk();
       }, true},
      {"fifo", "/tmp/DRV_LCK_m", [](PlantedPaths&) { LockFiles::instance().lock("m", 0); }, true},
      {"link", "/tmp/DRV_LCK_m", [](PlantedPaths&) { LockFiles::instance().lock("m", 0); }, true},
      {"fifo", "/tmp/extds_pause", [](PlantedPaths&) { setExtDsPause(0, "7200"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + c.rel);
    TearDown();
    SetUp();
    plant(c.what, c.rel);
    for (int twice = 0; twice < 2; ++twice)
      EXPECT_TRUE(testsupport::returns_despite_fifo(at(c.rel), true, [&] { c.write(*this); }));
    // Nothing went where a link points.
    EXPECT_EQ(read_file(at("/victim/A1")), "kept\n");
    EXPECT_EQ(::access(at("/victim/1").c_str(), F_OK), -1);
    EXPECT_EQ(::access(at("/victim/tc_items").c_str(), F_OK), -1);
    EXPECT_EQ(::access(at("/victim/tc_archives").c_str(), F_OK), -1);
    EXPECT_EQ(::access(at("/victim/A4").c_str(), F_OK), -1);
    const std::string general = read_file(at("/general"));
    EXPECT_EQ(count(general, "not used."), c.logged ? 1u : 0u) << general;
  }
}

// The files the daemon replaces whole take the place of whatever was planted at the name.
TEST_F(PlantedPaths, WholeFileWritesReplaceAPlantedFifo) {
  plant("fifo", "/tmp/m/1/tc_items/A1");
  plant("fifo", "/tmp/extds_pause");
  EXPECT_TRUE(testsupport::returns_despite_fifo(at("/tmp/m/1/tc_items/A1"), true, [] { setItemInt(5, "m", "A1", 1); }));
  EXPECT_TRUE(testsupport::returns_despite_fifo(at("/tmp/extds_pause"), true, [] { setExtDsPause(0, "7200"); }));
  EXPECT_TRUE(isRegular(at("/tmp/m/1/tc_items/A1")));
  EXPECT_EQ(read_file(at("/tmp/m/1/tc_items/A1")), "5\n");
  EXPECT_EQ(read_file(at("/tmp/extds_pause")), "7200");
  // An archive file is appended to, never replaced: the FIFO stays and takes no line.
  plant("fifo", "/mnt/storage/m/1/tc_archives/A1");
  holder.addDouble("A1", 1.5);
  const struct tm when = someHour();
  EXPECT_TRUE(testsupport::returns_despite_fifo(at("/mnt/storage/m/1/tc_archives/A1"), true,
                                                [&] { holder.flushPending(&when, 0, 192, 1, false); }));
  EXPECT_TRUE(isFifo(at("/mnt/storage/m/1/tc_archives/A1")));
}

// A FIFO at a log's name once stopped a driver for good when the pipe filled: the log is
// refused at once, and the lines go nowhere.
TEST_F(PlantedPaths, AFifoAtALogNeverBlocksTheWriter) {
  const std::string fifo = at("/tmp/uni_logs.m.debug.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(testsupport::returns_despite_filled_fifo(fifo, [&] {
    UniLog debug(UniLog::kToFile, fifo, "");
    const std::string line(100, 'x');
    for (int i = 0; i < 2000; ++i) debug.text(line);  // 200 KB, three times a pipe's buffer
  }));
}

TEST_F(PlantedPaths, ValuesThatAreNotFiniteAreNotWritten) {
  setItemDouble(2.5, "m", "T1", 1);
  holder.addDouble("A1", 1.0);
  const struct tm when = someHour();
  holder.flushPending(&when, 0, 192, 1, false);
  const std::string archive = read_file(at("/mnt/storage/m/1/tc_archives/A1"));
  for (double bad : {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    setItemDouble(bad, "m", "T1", 1);
    holder.addDouble("A1", bad);
    holder.addFloat("A1", static_cast<float>(bad));
    holder.flushPending(&when, 0, 192, 1, false);
    holder.addQualified("A1", bad, 192);
    holder.flushQualified(&when, 0, 1, false);
    ASSERT_TRUE(holder.openFile("A1", 1, "tc_archives"));
    holder.writeRecord(1489500000, 192, bad);
    holder.closeFile();
  }
  // The item keeps its last file; the archive took no line.
  EXPECT_EQ(read_file(at("/tmp/m/1/tc_items/T1")), "2.500000\n");
  EXPECT_EQ(read_file(at("/mnt/storage/m/1/tc_archives/A1")), archive);
  const std::string general = read_file(at("/general"));
  EXPECT_EQ(count(general, "T1 of m/1 is not a finite number; not written."), 1u) << general;
  EXPECT_EQ(count(general, "tc_archives/A1 is not a finite number; not written."), 1u) << general;
  // A finite value again is written, and a later bad one logged again.
  setItemDouble(3.0, "m", "T1", 1);
  EXPECT_EQ(read_file(at("/tmp/m/1/tc_items/T1")), "3.000000\n");
  setItemDouble(std::nan(""), "m", "T1", 1);
  EXPECT_EQ(count(read_file(at("/general")), "T1 of m/1 is not a finite number; not written."), 2u);
}

}  // namespace
