#include "base/output_files.h"

#include "base/archive_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include <string>

#include "tests/support/file_size_limit.h"
#include "tests/support/planted_fifo.h"
#include "tests/support/temp_root.h"

namespace outfiles {
namespace {

// The output files lie in /tmp: a FIFO planted under a file's name must not block the
// daemon, whether it appends to the file or reads the number at its head.
TEST(OutputFiles, AFifoUnderAFilesNameIsRefusedWithoutBlocking) {
  testsupport::TempRoot root;
  const std::string dir = root.dir();
  ASSERT_EQ(::mkfifo((dir + "/archive").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir + "/counter").c_str(), 0600), 0);
  std::ofstream(dir + "/number") << "42 rest";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);

  AppendResult appended = AppendResult::kWritten;
  EXPECT_TRUE(testsupport::returns_despite_fifo(dir + "/archive", true, [&] {
    appended = AppendLineAt(dfd, "archive", "1;2;3\n");
  }));
  EXPECT_EQ(appended, AppendResult::kRefused);
  long number = -1;
  EXPECT_TRUE(testsupport::returns_despite_fifo(dir + "/counter", false, [&] {
    number = ReadLeadingNumberAt(dfd, "counter");
  }));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(ReadLeadingNumberAt(dfd, "number"), 42);
  EXPECT_EQ(AppendLineAt(dfd, "lines", "a\n"), AppendResult::kWritten);

  ::close(dfd);
}

}  // namespace
}  // namespace outfiles

namespace outfiles {
namespace {

// Plants `what` at `path`: "link" (to the folder `victim`), "file" (a regular file where a
// folder belongs) or "fifo".
void plant(const std::string& what, const std::string& path, const std::string& victim) {
  for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  if (what == "link") { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }
  if (what == "file") std::ofstream(path) << "planted";
  if (what == "fifo") { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
}

// The content of the regular file `path` ("" for anything else), without blocking.
std::string read_regular(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st;
  char buf[512];
  ssize_t n;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool is_fifo(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Every way the meters' writer touches a tree, against a link, a file or a FIFO planted at
// each step of the path: nothing reaches the victim folder, nothing blocks, each refused
// folder is reported once, and a whole-file write replaces a planted entry by rename.
TEST(MeterTree, PlantedEntriesAreNeverFollowedNorBlockedOn) {
  struct Case {
    const char* what;
    const char* at;       // below the test's folder
    const char* op;       // "replace", "append", "read", "open"
    bool written;         // the op's file ends up a regular file with its content
  } cases[] = {
      {"link", "/tmp/m", "replace", false},
      {"link", "/tmp/m/1", "replace", false},
      {"link", "/tmp/m/1/tc_items", "replace", false},
      {"file", "/tmp/m/1/tc_items", "replace", false},
      {"link", "/tmp/m/1/tc_items/T1", "replace", true},
      {"fifo", "/tmp/m/1/tc_items/T1", "replace", true},
      {"link", "/storage/m", "append", false},
      {"link", "/storage/m/1/tc_archives", "append", false},
      {"file", "/storage/m/1", "append", false},
      {"link", "/storage/m/1/tc_archives/T1", "append", false},
      {"fifo", "/storage/m/1/tc_archives/T1", "append", false},
      {"fifo", "/storage/m/timestamp", "read", false},
      {"link", "/storage/m/timestamp", "read", false},
      {"link", "/storage/m", "open", false},
      {"fifo", "/storage/m/1", "open", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + c.at + ", " + c.op);
    testsupport::TempRoot root;
    const std::string victim = root.dir() + "/victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    std::ofstream(victim + "/timestamp") << "77";
    std::ofstream(victim + "/T1") << "old";
    const std::string at = c.at;
    const std::string leaf = at.substr(at.rfind('/') + 1);
    const bool at_file = leaf == "T1" || leaf == "timestamp";
    plant(c.what, root.dir() + at, at_file ? victim + "/" + leaf : victim);
    std::vector<std::string> reports;
    MeterTree tree(root.dir() + "/tmp/", root.dir() + "/storage/", "m",
                   [&](const std::string& text) { reports.push_back(text); });
    const std::string file = root.dir() + (c.op == std::string("replace") ? "/tmp/m/1/tc_items/T1"
                                                                           : "/storage/m/1/tc_archives/T1");
    bool ok = false;
    long number = -1;
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_TRUE(testsupport::returns_despite_fifo(root.dir() + c.at, c.op != std::string("read"), [&] {
        if (c.op == std::string("replace")) ok = tree.Replace(MeterTree::kCurrent, "1/tc_items", "T1", "5\n");
        if (c.op == std::string("append")) ok = tree.Append(MeterTree::kArchive, "1/tc_archives", "T1", "1,192,5\n") == AppendResult::kWritten;
        if (c.op == std::string("read")) number = tree.ReadNumber(MeterTree::kArchive, "", "timestamp");
        if (c.op == std::string("open")) {
          const int fd = tree.OpenDir(MeterTree::kArchive, "1/tc_archives", true);
          ok = fd >= 0;
          if (fd >= 0) ::close(fd);
        }
      }));
    }
    EXPECT_EQ(ok, c.written);
    if (c.op == std::string("read")) { EXPECT_EQ(number, 0); }
    if (c.written) { EXPECT_EQ(read_regular(file), "5\n"); }
    // The victim keeps exactly what it had.
    EXPECT_EQ(read_regular(victim + "/T1"), "old");
    EXPECT_EQ(read_regular(victim + "/timestamp"), "77");
    if (c.what == std::string("fifo") && !c.written) { EXPECT_TRUE(is_fifo(root.dir() + c.at)); }
    // A folder refused is reported, once for both tries; so is an archive file refused.
    const bool folder = c.what != std::string("fifo") || c.op == std::string("open");
    const bool file_refused = at_file && c.op == std::string("append");
    EXPECT_EQ(reports.size(), (folder && !at_file) || file_refused ? 1u : 0u);
    for (const std::string& r : reports)
      EXPECT_NE(r.find(file_refused ? " is a link or not a regular file; not used."
                                    : " holds a link or a file in place of a folder; not used."),
                std::string::npos)
          << r;
  }
}

TEST(MeterTree, WritesMakeTheFoldersAndPathsNameThem) {
  testsupport::TempRoot root;
  ASSERT_TRUE(MakeDirs(root.dir() + "/tmp"));
  ASSERT_TRUE(MakeDirs(root.dir() + "/storage"));
  MeterTree tree(root.dir() + "/tmp/", root.dir() + "/storage/", "m", nullptr);
  EXPECT_FALSE(tree.Replace(MeterTree::kCurrent, "1/tc_items", "A", "1\n", -1, false, false));
  EXPECT_TRUE(tree.Replace(MeterTree::kCurrent, "1/tc_items", "A", "1\n"));
  EXPECT_EQ(tree.Append(MeterTree::kArchive, "2/tc_archives", "B", "x\n"), AppendResult::kWritten);
  EXPECT_EQ(tree.Append(MeterTree::kArchive, "2/tc_archives", "B", "y\n"), AppendResult::kWritten);
  EXPECT_TRUE(tree.Replace(MeterTree::kArchive, "", "n", "12 rest", -1, true));
  EXPECT_EQ(tree.ReadNumber(MeterTree::kArchive, "", "n"), 12);
  EXPECT_EQ(read_regular(tree.Path(MeterTree::kCurrent, "1/tc_items/A")), "1\n");
  EXPECT_EQ(read_regular(root.dir() + "/storage/m/2/tc_archives/B"), "x\ny\n");
  EXPECT_EQ(tree.OpenDir(MeterTree::kArchive, "../m", true), -1);
}

TEST(Values, NonFiniteNumbersAreNeverFormattedNorTakenAsValues) {
  struct Case {
    const char* text;
    bool non_finite;
  } cases[] = {
      {"nan", true},   {"-nan", true},  {"NaN", true},      {"inf", true},      {"-inf", true},
      {"+INF", true},  {"infinity", true}, {"-Infinity", true}, {" nan\n", true}, {"nan(0x1)", true},
      {"12.5", false}, {"-0.000000", false}, {"", false},   {"infant", false},  {"nano", false},
      {"1e999", false}, {"KM-5 inf", false}, {"n", false},  {"-", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNonFiniteNumberText(c.text), c.non_finite) << '"' << c.text << '"';

  std::string out = "kept";
  for (double v : {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_FALSE(FormatFinite(v, "%f", &out));
    EXPECT_EQ(out, "kept");
  }
  ASSERT_TRUE(FormatFinite(2.5, "%f", &out));
  EXPECT_EQ(out, "2.500000");
  ASSERT_TRUE(FormatFinite(1e300, "%f", &out));  // long, and whole
  EXPECT_EQ(out.size(), 301u + 7u);
  EXPECT_EQ(ArchiveLine(int64_t(1) << 40, 192, "7.000000"), "1099511627776,192,7.000000\n");
}

}  // namespace
}  // namespace outfiles

namespace outfiles {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A line is in the file whole or not at all: a write cut short by a full disk (here a file
// size limit) comes off again, and a partial line left by an earlier fault is cut back
// before the next line, so two lines never run together.
TEST(OutputFiles, AnAppendIsWholeOrNothingAndATornTailIsCutFirst) {
  const std::string kLong = "a\n" + std::string(5000, 'x');  // a torn tail longer than one read
  struct Case {
    const char* name;
    std::string before;
    long limit;  // bytes the file may hold; -1: no limit
    AppendResult result;
    bool mended;
    std::string after;
  } cases[] = {
      {"room", "1,192,5\n", -1, AppendResult::kWritten, false, "1,192,5\n2,192,6\n"},
      {"empty file", "", -1, AppendResult::kWritten, false, "2,192,6\n"},
      {"part of the line fits", "1,192,5\n", 12, AppendResult::kFailed, false, "1,192,5\n"},
      {"nothing fits", "1,192,5\n", 8, AppendResult::kFailed, false, "1,192,5\n"},
      {"torn tail", "1,192,5\n1,19", -1, AppendResult::kWritten, true, "1,192,5\n2,192,6\n"},
      {"torn, no newline at all", "1,19", -1, AppendResult::kWritten, true, "2,192,6\n"},
      {"torn, then no room", "1,192,5\n1,192,0", 12, AppendResult::kFailed, true, "1,192,5\n"},
      {"torn tail past a read", kLong, -1, AppendResult::kWritten, true, "a\n2,192,6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    const std::string file = root.dir() + "/A1";
    std::ofstream(file, std::ios::binary) << c.before;
    const int dfd = ::open(root.dir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    AppendResult result;
    bool mended = false;
    {
      std::unique_ptr<testsupport::FileSizeLimit> limit;
      if (c.limit >= 0) {
        limit.reset(new testsupport::FileSizeLimit(static_cast<std::uint64_t>(c.limit)));
        ASSERT_TRUE(limit->ok());
      }
      result = AppendLineAt(dfd, "A1", "2,192,6\n", &mended);
    }
    ::close(dfd);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(mended, c.mended);
    EXPECT_EQ(read_all(file), c.after);
  }
}

// The tree reports a refused archive file once, a failing one once per episode, and each
// torn tail it cut.
TEST(MeterTree, AppendFaultsAreReportedOncePerFileAndEpisode) {
  testsupport::TempRoot root;
  std::vector<std::string> reports;
  MeterTree tree(root.dir() + "/tmp/", root.dir() + "/storage/", "m",
                 [&](const std::string& text) { reports.push_back(text); });
  ASSERT_TRUE(MakeDirs(root.dir() + "/storage/m/1/tc_archives/A1"));  // a folder at A1
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(tree.Append(MeterTree::kArchive, "1/tc_archives", "A1", "1,192,5\n"), AppendResult::kRefused);
    EXPECT_EQ(tree.Append(MeterTree::kArchive, "1/tc_archives", "A4", "1,192,5\n"), AppendResult::kWritten);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], root.dir() + "/storage/m/1/tc_archives/A1 is a link or not a regular file; not used.");

  reports.clear();
  const auto full_disk_append = [&](const char* line) {
    testsupport::FileSizeLimit limit(0);
    EXPECT_TRUE(limit.ok());
    return tree.Append(MeterTree::kArchive, "1/tc_archives", "A4", line);
  };
  EXPECT_EQ(full_disk_append("2,192,6\n"), AppendResult::kFailed);
  EXPECT_EQ(full_disk_append("2,192,6\n"), AppendResult::kFailed);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], root.dir() + "/storage/m/1/tc_archives/A4: " + std::strerror(EFBIG) +
                            "; the line is not written.");
  EXPECT_EQ(tree.Append(MeterTree::kArchive, "1/tc_archives", "A4", "2,192,6\n"), AppendResult::kWritten);
  EXPECT_EQ(full_disk_append("3,192,7\n"), AppendResult::kFailed);  // a new episode
  EXPECT_EQ(reports.size(), 2u);

  reports.clear();
  std::ofstream(root.dir() + "/storage/m/1/tc_archives/A4", std::ios::app) << "3,1";
  EXPECT_EQ(tree.Append(MeterTree::kArchive, "1/tc_archives", "A4", "3,192,7\n"), AppendResult::kWritten);
  EXPECT_EQ(read_all(root.dir() + "/storage/m/1/tc_archives/A4"), "1,192,5\n1,192,5\n1,192,5\n2,192,6\n3,192,7\n");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], root.dir() + "/storage/m/1/tc_archives/A4 ended in a partial line; cut back to its last whole line.");

  // A folder where a whole-file write goes is refused and reported once too.
  reports.clear();
  ASSERT_TRUE(MakeDirs(root.dir() + "/tmp/m/1/tc_items/Connected/sub"));
  EXPECT_FALSE(tree.Replace(MeterTree::kCurrent, "1/tc_items", "Connected", "1\n"));
  EXPECT_FALSE(tree.Replace(MeterTree::kCurrent, "1/tc_items", "Connected", "1\n"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], root.dir() + "/tmp/m/1/tc_items/Connected is a link or not a regular file; not used.");
}

}  // namespace
}  // namespace outfiles
