/*
 * Checks the logger by the exact bytes it leaves in a file inside a temporary directory. Files are
 * read back while the logger is still open, which works because pieces are written without
 * buffering. Time stamps vary, so they are matched by pattern or stripped, while the wrap tests
 * mostly leave them out to keep byte offsets exact.
 */
#include "vistpoller/UniLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "tests/support/test_tempdir.h"

namespace {

// Checks the shape only, not the ranges. A matching prefix is 24 characters long.
const char* const kPrefix = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d : )";

// The log's lines with their time prefixes taken off (each checked on the way).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  // A line without a stamp passes through unchanged, so the empty line of a dump comes back as "".
  const std::regex prefix(std::string("^") + kPrefix);
  while (std::getline(in, line)) out.push_back(std::regex_replace(line, prefix, ""));
  return out;
}

TEST(UniLog, EmptiesTheFileAndWritesPiecesAfterThePrefix) {
  TempDir dir;
  const std::string path = dir.path() + "/log";
  write_file(path, "old text of the previous run\n");
  UniLog log(UniLog::kToFile, path, "");
  // Read before anything is logged: the constructor alone must have emptied the file.
  EXPECT_EQ(read_file(path), "");
  log.line(0).put("n=").put(-5).put(" d=").put(2.5).put(" f=").put(0.25f).put(" u=").put(7u);
  // The cast selects the long overload, and the second number is the largest unsigned 64-bit
  // value. The pattern below must match the whole file, so a stray byte fails the test.
  log.put(" t=").put(static_cast<long>(1489500000L)).put(" big=").put(18446744073709551615ull).line(1);
  const std::string text = read_file(path);
  EXPECT_TRUE(std::regex_match(text, std::regex(std::string(kPrefix) +
                                                 "n=-5 d=2.500000 f=0.250000 u=7 t=1489500000 "
                                                 "big=18446744073709551615\n")))
      << text;
}

TEST(UniLog, DisabledOrWithoutPathWritesNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/log";
  // kDisabled wins although kToFile is set as well; the file is still opened, but stays empty.
  UniLog off(UniLog::kDisabled | UniLog::kToFile, path, "");
  EXPECT_FALSE(off.enabled());
  off.line(0).put("x").line(1).dump(reinterpret_cast<const uint8_t*>("ab"), 2);
  EXPECT_EQ(read_file(path), "");
  UniLog none(UniLog::kToFile, "", "");
  // enabled looks at the flag alone, so a logger with no file still counts as enabled and its
  // writes are dropped later.
  EXPECT_TRUE(none.enabled());
  none.line(0).put("x").line(1);  // no file: nothing happens
}

TEST(UniLog, DoesNotFollowALinkPlantedAtItsPath) {
  TempDir dir;
  const std::string target = dir.path() + "/target";
  write_file(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/log").c_str()), 0);
  UniLog log(UniLog::kToFile, dir.path() + "/log", "");
  log.text("hello");
  // The target must be neither emptied by the open nor written by the log line.
  EXPECT_EQ(read_file(target), "precious");
}

// Covers a short row, zero-padded upper-case hex, no bytes at all, and 17 bytes, one more than a
// row holds.
TEST(UniLog, DumpRows) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {{0x01, 0xAB, 0x10}, {"Dumping packet:", " 0x01 0xAB 0x10", "", "Dumping packet done."}},
      {{10, 255}, {"Dumping packet:", " 0x0A 0xFF", "", "Dumping packet done."}},
      {{}, {"Dumping packet:", "", "Dumping packet done."}},
      {std::vector<uint8_t>(17, 0x5A),
       {"Dumping packet:", " 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A 0x5A",
        " 0x5A", "", "Dumping packet done."}},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so the file holds one dump only.
    TempDir dir;
    UniLog log(UniLog::kToFile, dir.path() + "/log", "");
    log.dump(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
    const std::string text = read_file(dir.path() + "/log");
    EXPECT_EQ(linesOf(text), c.lines);
    // The empty line has no time prefix.
    EXPECT_NE(text.find("\n\n"), std::string::npos);
  }
}

TEST(UniLog, WrapsOnlyPast204800Bytes) {
  TempDir dir;
  const std::string path = dir.path() + "/log";
  UniLog log(UniLog::kToFile, path, "");
  // A line end that leaves the offset at exactly 204,800 does not wrap.
  log.put(std::string(204799, 'x')).line(1);
  // 204,799 characters and the newline make exactly 204,800, the largest offset that does not
  // wrap.
  EXPECT_EQ(read_file(path).size(), 204800u);
  // One that leaves it at 204,802 does; the next line starts after the dashes.
  log.put("y").line(1);
  // "y" and its newline reach 204,802. The 16 bytes of dashes then overwrite the start, so the
  // length does not change.
  EXPECT_EQ(read_file(path).size(), 204802u);
  log.line(0).put("after").line(1);
  std::string text = read_file(path);
  EXPECT_EQ(text.size(), 204802u);  // not cut
  ASSERT_EQ(text.compare(0, 16, "---------------\n"), 0);
  // The search starts at 16, past the dashes' own newline, and finds the end of the "after" line.
  const size_t end = text.find('\n', 16);
  EXPECT_TRUE(std::regex_match(text.substr(16, end - 16), std::regex(std::string(kPrefix) + "after")));
  // That line takes 24 + 5 + 1 = 30 bytes, so the old text resumes at offset 46.
  EXPECT_EQ(text.substr(end + 1, 3), "xxx");  // older text stays beyond the write position
}

// The smallest offset that wraps: 204,800 characters and a newline give 204,801.
TEST(UniLog, WrapsAt204801) {
  TempDir dir;
  const std::string path = dir.path() + "/log";
  UniLog log(UniLog::kToFile, path, "");
  log.put(std::string(204800, 'x')).line(1);
  log.put("z").line(1);
  const std::string text = read_file(path);
  EXPECT_EQ(text.size(), 204801u);
  // 16 bytes of dashes, then "z" and its newline written over the old text.
  EXPECT_EQ(text.substr(0, 18), "---------------\nz\n");
}

TEST(UniLog, LargeNumbersAreWrittenWhole) {
  TempDir dir;
  UniLog log(UniLog::kToFile, dir.path() + "/log", "");
  // 41 digits, the point and 6 decimals make 48 characters; the file must hold all the digits, not
  // an exponent form.
  log.put(1e40).line(1);
  EXPECT_EQ(read_file(dir.path() + "/log"), "10000000000000000303786028427003666890752.000000\n");
}

}  // namespace
