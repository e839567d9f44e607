/*
 * Exercises the item writers and the lock files against a temporary root in place of the real one.
 * The fixture points syspaths at a fresh folder that holds the tc_items folders of meter "a"; the
 * tests then write through the public functions and read the resulting files back from disk. The
 * root has to be set before the first write, since paths are built from it on each call.
 */
#include "vistpoller/ItemFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <functional>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/LockFiles.h"

namespace {

class ItemFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writers do not make folders, so the six systems of meter "a" get theirs here; without
    // them a value would be dropped while the writer still returned 1.
    syspaths::set_root(dir.path());
    for (int n = 1; n <= 6; ++n) base::make_dirs(dir.path() + "/tmp/a/" + std::to_string(n) + "/tc_items");
  }
  // The root is process-wide, so it is put back before `dir` is destroyed and the next test
  // begins.
  void TearDown() override { syspaths::set_root(""); }
  std::string item(int n, const std::string& name) {
    return read_file(dir.path() + "/tmp/a/" + std::to_string(n) + "/tc_items/" + name);
  }
  TempDir dir;
};

TEST_F(ItemFilesTest, EachWriterLeavesItsTextAndANewline) {
  struct Case {
    std::function<int()> write;
    std::string name, text;
  } cases[] = {
      {[] { return setItemDouble(2.5, "a", "A3", 1); }, "A3", "2.500000\n"},
      {[] { return setItemDouble(-0.5, "a", "D", 1); }, "D", "-0.500000\n"},
      {[] { return setItemInt(-7, "a", "I", 1); }, "I", "-7\n"},
      {[] { return setItemInt(INT32_MIN, "a", "Imin", 1); }, "Imin", "-2147483648\n"},
      {[] { return setItemLong(int64_t(1) << 40, "a", "L", 1); }, "L", "1099511627776\n"},
      {[] { return setItemU64(UINT64_MAX, "a", "U", 1); }, "U", "18446744073709551615\n"},
      {[] { return setItemString("q\"$x\\ `y`", "a", "S", 1); }, "S", "q\"$x\\ `y`\n"},
      {[] { return setItemString("", "a", "E", 1); }, "E", "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.write(), 1);
    EXPECT_EQ(item(1, c.name), c.text) << c.name;
  }
  // A new value replaces the old one whole.
  setItemString("short", "a", "S", 1);
  // The earlier text had nine characters, so a write in place without truncation would leave its
  // tail after "short".
  EXPECT_EQ(item(1, "S"), "short\n");
}

// Texts come from meters: whatever they hold, the item is one line, controls and stray
// bytes escaped, well-formed texts as they are.
TEST_F(ItemFilesTest, TextItemsAreOneLine) {
  // The second text is built with its length, 5, because a plain literal would end at the NUL. In
  // the third, the bytes C2 9B are valid UTF-8 for the control character U+009B, so they come out
  // as \x9b although they are well-formed.
  const struct {
    std::string text, file;
  } cases[] = {
      {"../\n\x1b[31mEVIL", "../\\n\\x1b[31mEVIL\n"},
      {std::string("A\0B\r\xff", 5), "A\\x00B\\r\\xff\n"},
      {"\xc2\x9b" "2J", "\\x9b2J\n"},
      {"\xd0\xa1\xd0\xb8\xd1\x81\xd1\x82\xd0\xb5\xd0\xbc\xd0\xb0 1", "\xd0\xa1\xd0\xb8\xd1\x81\xd1\x82\xd0\xb5\xd0\xbc\xd0\xb0 1\n"},
  };
  for (const auto& c : cases) {
    setItemString(c.text, "a", "MeterModel", 1);
    EXPECT_EQ(item(1, "MeterModel"), c.file);
  }
}

TEST_F(ItemFilesTest, ConnectedGoesToAllSixSystems) {
  setConnected(true, "a");
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(item(n, "Connected"), "1\n");
  setConnected(false, "a");
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(item(n, "Connected"), "0\n");
}

// The writer returns 1 even for a lost value, so the absent folder is what shows that nothing was
// made.
TEST_F(ItemFilesTest, MissingFolderLosesTheValueQuietly) {
  EXPECT_EQ(setItemInt(1, "nometer", "X", 1), 1);
  EXPECT_FALSE(path_exists(dir.path() + "/tmp/nometer"));
}

TEST_F(ItemFilesTest, ALinkAtTheItemIsReplacedNotFollowed) {
  const std::string target = dir.path() + "/elsewhere";
  write_file(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/tmp/a/1/tc_items/A1").c_str()), 0);
  setItemInt(5, "a", "A1", 1);
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(item(1, "A1"), "5\n");
}

TEST_F(ItemFilesTest, LockFilesByKind) {
  LockFiles& locks = LockFiles::instance();
  EXPECT_EQ(locks.lockFileName(0), "DRV_LCK_");
  EXPECT_EQ(locks.lockFileName(1), "RPRT_LCK_");
  EXPECT_EQ(locks.lockFileName(2), "");
  EXPECT_FALSE(locks.isLocked("a", 0));
  locks.lock("a", 0);
  EXPECT_TRUE(path_exists(dir.path() + "/tmp/DRV_LCK_a"));
  EXPECT_EQ(read_file(dir.path() + "/tmp/DRV_LCK_a"), "");
  EXPECT_TRUE(locks.isLocked("a", 0));
  EXPECT_FALSE(locks.isLocked("a", 1));
  locks.unlock("a", 0);
  EXPECT_FALSE(locks.isLocked("a", 0));
  locks.unlock("a", 0);  // a missing file is no error
  // An existing report lock keeps its content when locked again.
  write_file(dir.path() + "/tmp/RPRT_LCK_a", "by the reporter");
  EXPECT_TRUE(locks.isLocked("a", 1));
  locks.lock("a", 1);
  EXPECT_EQ(read_file(dir.path() + "/tmp/RPRT_LCK_a"), "by the reporter");
  // Kind 2 has no prefix: the meter's own folder in /tmp.
  EXPECT_TRUE(locks.isLocked("a", 2));
  // SetUp made /tmp/a but not /tmp/b, so stat finds nothing here.
  EXPECT_FALSE(locks.isLocked("b", 2));
}

TEST_F(ItemFilesTest, LockDoesNotFollowALink) {
  const std::string target = dir.path() + "/victim";
  // The target does not exist: an open with O_CREAT that followed the link would create it, and
  // the last check would see it.
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/tmp/DRV_LCK_m").c_str()), 0);
  LockFiles::instance().lock("m", 0);
  EXPECT_FALSE(path_exists(target));
}

}  // namespace
