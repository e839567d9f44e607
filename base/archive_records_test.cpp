#include "base/archive_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_root.h"

namespace outfiles {
namespace records_test {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const int64_t kT0 = 1796083200;

std::string at(int64_t t, const char* rest) { return std::to_string(t) + rest; }

// Each archive file takes each record line once, however often a walk is read again: the
// search runs back from the file's end over whole lines, across reads, and stops at the
// first line stamped before the record; the k-th identical line of one time is there only
// where the file holds k.
TEST(ArchiveRecords, ARecordLineAFileHoldsIsNotAppendedAgain) {
  const std::string line = at(kT0, ",192,5.000000\n");
  // Lines later than the record, enough to cross many reads.
  std::string later;
  for (int i = 1; later.size() < 300000; ++i) later += at(kT0 + 3600 + i * 60, ",192,1.000000\n");
  struct Case {
    const char* name;
    std::string before;
    int occurrence;
    AppendResult result;
    bool mended;
  } cases[] = {
      {"empty file", "", 1, AppendResult::kWritten, false},
      {"the last line", at(kT0 - 3600, ",192,4.000000\n") + line, 1, AppendResult::kAlreadyThere, false},
      {"the file's only line", line, 1, AppendResult::kAlreadyThere, false},
      {"before many later lines", line + later, 1, AppendResult::kAlreadyThere, false},
      {"another line of the same time", at(kT0, ",192,6.000000\n"), 1, AppendResult::kWritten, false},
      {"the line with more after it", at(kT0, ",192,5.0000001\n"), 1, AppendResult::kWritten, false},
      {"a line that ends the same", "1" + line, 1, AppendResult::kWritten, false},
      {"behind a line a second older", line + at(kT0 - 1, ",192,1.000000\n"), 1, AppendResult::kWritten, false},
      {"the second copy where the file holds one", line + at(kT0, ",0,5.000000\n"), 2, AppendResult::kWritten,
       false},
      {"the second copy where the file holds two", line + at(kT0, ",0,5.000000\n") + line, 2,
       AppendResult::kAlreadyThere, false},
      {"only in a torn tail", at(kT0 - 3600, ",192,4.000000\n") + line.substr(0, line.size() - 1), 1,
       AppendResult::kWritten, true},
      {"before a torn tail", line + at(kT0 + 3600, ",19"), 1, AppendResult::kAlreadyThere, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    const std::string file = root.dir() + "/A1";
    std::ofstream(file, std::ios::binary) << c.before;
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    bool mended = false;
    const AppendResult result = AppendRecordLine(fd, line, c.occurrence, &mended);
    ::close(fd);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(mended, c.mended);
    std::string expected = c.before;
    if (c.mended) expected.erase(expected.rfind('\n') == std::string::npos ? 0 : expected.rfind('\n') + 1);
    if (c.result == AppendResult::kWritten) expected += line;
    EXPECT_EQ(read_all(file), expected);
  }
}

// A line whose time no record can carry is never written nor searched for: a time near the
// 64-bit ends must not overflow the search.
TEST(ArchiveRecords, ALineWithNoRecordTimeIsRefused) {
  testsupport::TempRoot root;
  const std::string file = root.dir() + "/A1";
  const std::string before = at(kT0, ",192,1.000000\n");
  for (const char* line : {"-9223372036854775799,192,1.000000\n", "9223372036854775807,192,1.000000\n",
                           "99999999999999999999,192,1\n", "-1,192,1\n", "4102444801,192,1\n", ",192,1\n", "x\n"}) {
    SCOPED_TRACE(line);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(HoldsRecordLine(fd, static_cast<off_t>(before.size()), line));
    EXPECT_EQ(AppendRecordLine(fd, line), AppendResult::kRefused);
    ::close(fd);
    EXPECT_EQ(read_all(file), before);
  }
  int64_t t = 0;
  EXPECT_TRUE(RecordLineTime("4102444800,192,1\n", &t));
  EXPECT_EQ(t, 4102444800);
}

// The line of a record time, whatever its value, is found by the same search: the last one
// of that time, never a line whose time only begins the same, nor one behind an older line.
TEST(ArchiveRecords, TheLineOfARecordTimeIsFoundByTheSameSearch) {
  const std::string t0 = std::to_string(kT0);
  const std::string t1 = std::to_string(kT0 + 3600);
  struct Case {
    const char* name;
    std::string text;
    std::string found;  // empty: none
  } cases[] = {
      {"before a later line", t0 + ",192,5.000000\n" + t1 + ",192,6.000000\n", t0 + ",192,5.000000"},
      {"the last of two", t0 + ",0,1.000000\n" + t0 + ",192,2.000000\n", t0 + ",192,2.000000"},
      {"a time that only begins the same", t0 + "0,192,5.000000\n", ""},
      {"behind an older line", t0 + ",192,5.000000\n" + std::to_string(kT0 - 3600) + ",192,1.000000\n", ""},
      {"none of that time", t1 + ",192,6.000000\n", ""},
      {"only in a torn tail", t1 + ",192,6.000000\n" + t0 + ",192,5.0", ""},
      {"before a torn tail", t0 + ",192,5.000000\n" + t0 + ",192,6.0", t0 + ",192,5.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    const std::string file = root.dir() + "/A1";
    std::ofstream(file, std::ios::binary) << c.text;
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string line;
    const bool found = FindRecordLine(fd, static_cast<off_t>(c.text.size()), kT0, &line);
    ::close(fd);
    EXPECT_EQ(found, !c.found.empty());
    if (found) {
      EXPECT_EQ(line, c.found);
    }
  }
}

// The lock the outside data service takes: held by another open file description it is
// waited for within the bound and then given up; any other fault of the lock comes at once.
TEST(ArchiveRecords, TheLockIsWaitedForWithinItsBoundOnly) {
  testsupport::TempRoot root;
  const std::string file = root.dir() + "/A1";
  std::ofstream(file) << "";
  const int other = ::open(file.c_str(), O_RDONLY);
  const int mine = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_GE(mine, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_EQ(LockArchiveFile(mine, 0), EWOULDBLOCK);
  EXPECT_EQ(LockArchiveFile(mine, 60), EWOULDBLOCK);
  ASSERT_EQ(::flock(other, LOCK_UN), 0);
  EXPECT_EQ(LockArchiveFile(mine, 0), 0);
  ::flock(mine, LOCK_UN);
  EXPECT_EQ(LockArchiveFile(mine, 1000, [](int, int) {
              errno = ENOLCK;
              return -1;
            }),
            ENOLCK);
  ::close(mine);
  ::close(other);
}

}  // namespace records_test
}  // namespace outfiles
