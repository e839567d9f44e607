/*
 * Checks open_regular and read_regular_file against a folder that holds a regular file, a FIFO, a
 * folder and two links. The fixture builds a new folder for each test, so a file made by one is
 * not seen by another.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace base {
namespace {

class PlantedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream(dir + "/regular") << "0123456789";
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);
    // The target is a regular file, so a refusal can come only from the link itself.
    ASSERT_EQ(::symlink((dir + "/regular").c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  }
  void TearDown() override {
    // rmdir needs an empty folder, so a file that a new test creates must be listed here.
    // Unlinking a name that was not created just fails.
    for (const char* n : {"regular", "fifo", "zero", "link", "new"}) ::unlink((dir + "/" + n).c_str());
    ::rmdir((dir + "/folder").c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir;
};

// None of these may block (a FIFO without a writer or reader), follow a link or read.
TEST_F(PlantedFiles, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  struct Case {
    const char* name;
    int flags;
    int err;  // 0: opened
  } cases[] = {
      {"regular", O_RDONLY, 0},
      {"regular", O_WRONLY | O_APPEND, 0},
      {"new", O_WRONLY | O_APPEND | O_CREAT, 0},
      {"fifo", O_RDONLY, EINVAL},
      {"fifo", O_WRONLY | O_APPEND, ENXIO},  // no reader: refused at once, never blocked
      {"fifo", O_WRONLY | O_APPEND | O_CREAT, ENXIO},
      {"zero", O_RDONLY, ELOOP},
      {"link", O_WRONLY | O_APPEND | O_CREAT, ELOOP},
      {"folder", O_RDONLY, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    // Cleared so that an error left by an earlier case cannot pass for this one's.
    errno = 0;
    UniqueFd fd = open_regular(dir + "/" + c.name, c.flags);
    EXPECT_EQ(static_cast<bool>(fd), c.err == 0);
    if (c.err) {
      EXPECT_EQ(errno, c.err);
    }
  }
}

TEST_F(PlantedFiles, ReadsWholeRegularFilesUpToTheBound) {
  EXPECT_EQ(read_regular_file(dir + "/regular", 10), "0123456789");
  // Gives the errno value carried by the exception, or 0 when the read succeeded; an exception of
  // another type fails the test.
  auto error_of = [&](const std::string& name, std::size_t max) {
    try {
      read_regular_file(dir + "/" + name, max);
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  };
  EXPECT_EQ(error_of("regular", 9), EFBIG);
  EXPECT_EQ(error_of("fifo", 1000), EINVAL);
  EXPECT_EQ(error_of("zero", 1000), ELOOP);
  EXPECT_EQ(error_of("missing", 1000), ENOENT);
}

}  // namespace
}  // namespace base
