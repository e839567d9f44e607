#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "tests/support/test_tempdir.h"

namespace {

TEST(BaseFiles, ReplaceKeepsModeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  write_file(path, "old");
  base::write_file_atomically(path, "new text", 0640);
  EXPECT_EQ(read_file(path), "new text");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the file itself is left in the folder.
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"f"});
}

TEST(BaseFiles, ReplaceThrowsWhenTheFolderIsMissing) {
  TempDir dir;
  EXPECT_THROW(base::write_file_atomically(dir.path() + "/no/f", "x", 0644), std::system_error);
}

TEST(BaseFiles, MakeDirsMakesParentsAndAcceptsExisting) {
  TempDir dir;
  base::make_dirs(dir.path() + "/a/b/c");
  base::make_dirs(dir.path() + "/a/b/c");
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  write_file(dir.path() + "/file", "x");
  EXPECT_THROW(base::make_dirs(dir.path() + "/file/d"), std::system_error);
}

TEST(BaseFiles, UniqueFdClosesAndReleases) {
  int raw = open("/dev/null", O_RDONLY);
  { base::UniqueFd fd(raw); EXPECT_TRUE(fd); }
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
  base::UniqueFd a(open("/dev/null", O_RDONLY));
  base::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  const int kept = b.release();
  EXPECT_FALSE(b);
  EXPECT_NE(fcntl(kept, F_GETFD), -1);
  close(kept);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_TRUE(base::write_all(p[1], "abc", 3));
  char buf[4] = {};
  EXPECT_EQ(read(p[0], buf, 3), 3);
  close(p[0]);
  close(p[1]);
}

}  // namespace
