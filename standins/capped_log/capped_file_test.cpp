// The bounded writer of `make run`: the file and its one old copy stay under the cap, lines
// stay whole, the newest text is kept; and the copy loop of the program that
// `tools/run-local` pipes into.
#include "standins/capped_log/capped_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Whole lines (each ending in a line feed), none longer than `cap`.
bool whole_lines(const std::string& text, size_t cap) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos || end + 1 - start > cap) return false;
    start = end + 1;
  }
  return true;
}

TEST(CappedFile, TheFileAndItsOldCopyStayUnderTheCapAndHoldTheNewestLines) {
  const struct {
    const char* what;
    size_t cap, line, lines, chunk;
  } cases[] = {
      {"short lines, many moves", 100, 9, 500, 7},
      {"lines of the cap", 64, 64, 20, 5},
      {"one read a line", 1000, 37, 300, 37},
      {"a read of many lines", 1000, 37, 300, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.path() + "/out.log";
    std::string input;
    for (size_t i = 0; i < c.lines; ++i) {
      std::string line = std::to_string(i) + ":";
      line.resize(c.line - 1, 'x');
      input += line + "\n";
    }
    {
      cappedlog::CappedFile file(path, c.cap);
      cappedlog::LineSplitter lines(c.cap, [&](const std::string& piece) { ASSERT_TRUE(file.append(piece)); });
      for (size_t at = 0; at < input.size(); at += c.chunk)
        lines.feed(input.data() + at, std::min(c.chunk, input.size() - at));
      lines.flush();
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.log", "out.log.1"}));
    const std::string now = read_file(path), old = read_file(path + ".1");
    EXPECT_LE(now.size(), c.cap);
    EXPECT_LE(old.size(), c.cap);
    EXPECT_TRUE(whole_lines(now, c.cap) && whole_lines(old, c.cap)) << old << "|" << now;
    // The newest text, and nothing lost between the copy and the file.
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(input.substr(input.size() - old.size() - now.size()), old + now);
    // The copy was full: one more line would not have fitted.
    EXPECT_GT(old.size() + c.line, c.cap);
  }
}

TEST(CappedFile, ALineLongerThanTheCapIsCutIntoPiecesOfTheCap) {
  TempDir dir;
  const std::string path = dir.path() + "/out.log";
  {
    cappedlog::CappedFile file(path, 10);
    cappedlog::LineSplitter lines(10, [&](const std::string& piece) { ASSERT_TRUE(file.append(piece)); });
    const std::string text = "abcdefghijklmnopqrstuvwxyz\n";
    lines.feed(text.data(), text.size());
    lines.flush();
  }
  EXPECT_EQ(read_file(path + ".1"), "klmnopqrst");
  EXPECT_EQ(read_file(path), "uvwxyz\n");
}

// The copy loop of the program: a part of a line shows after a pause, and the end of the
// input ends it with every byte in the two files.
TEST(CappedLogCopy, CopiesItsInputUnderTheCapUntilTheInputEnds) {
  TempDir dir;
  const std::string path = dir.path() + "/program.out";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  cappedlog::CappedFile file(path, 100);
  int result = -1;
  std::thread copier([&] { result = cappedlog::copy_until_end(fds[0], file, 100, 50, path); });
  std::string all;
  for (int i = 0; i < 40; ++i) all += "line " + std::to_string(i) + "\n";
  all += "no end yet";
  ASSERT_EQ(::write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const std::string now = read_file(path);
        return now.size() >= 10 && now.compare(now.size() - 10, 10, "no end yet") == 0;
      },
      std::chrono::seconds(30)))
      << read_file(path);
  ::close(fds[1]);
  copier.join();
  ::close(fds[0]);
  EXPECT_EQ(result, 0);
  const std::string now = read_file(path), old = read_file(path + ".1");
  EXPECT_LE(now.size(), 100u);
  EXPECT_LE(old.size(), 100u);
  EXPECT_EQ(all.substr(all.size() - old.size() - now.size()), old + now);
}

}  // namespace
