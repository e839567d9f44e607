/*
 * Checks which buffers NamedBuffer creates or refuses, and what its accessors return. Two tests
 * give it a logger writing to a temporary file and read that file back, so the returned index and
 * the logged line are checked together. The last runs without a logger and looks at contents,
 * addresses and indexes that no buffer has.
 */
#include "vistpoller/NamedBuffer.h"

#include <gtest/gtest.h>

#include "tests/support/test_tempdir.h"

namespace {

TEST(NamedBuffer, CreatesUntilFullAndLogsEachBuffer) {
  TempDir dir;
  // Declared before the set, which only borrows it, so it is destroyed after the set.
  UniLog log(UniLog::kToFile, dir.path() + "/log", "");
  NamedBuffer set(2, &log);
  EXPECT_EQ(set.CreateBuffer("@tempbuff", 256), 0);
  EXPECT_EQ(set.CreateBuffer("@intbuff", 8), 1);
  EXPECT_EQ(set.CreateBuffer("@mombuff", 8), -1);
  EXPECT_EQ(set.count(), 2);
  const std::string text = read_file(dir.path() + "/log");
  EXPECT_NE(text.find(" : Allocate 256 bytes for buffer @tempbuff\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" : Allocate 8 bytes for buffer @intbuff\n"), std::string::npos);
  EXPECT_EQ(text.find("@mombuff"), std::string::npos);
}

TEST(NamedBuffer, NameOf150IsTakenAnd151IsRefused) {
  TempDir dir;
  UniLog log(UniLog::kToFile, dir.path() + "/log", "");
  NamedBuffer set(4, &log);
  EXPECT_EQ(set.CreateBuffer(std::string(151, 'n'), 4), -1);
  EXPECT_EQ(set.count(), 0);
  EXPECT_NE(read_file(dir.path() + "/log").find(" : Error:  while naming buffer in NamedBuffer::CreateBuffer\n"),
            std::string::npos);
  EXPECT_EQ(set.CreateBuffer(std::string(150, 'n'), 4), 0);
  // The name is short and one place of four is taken, so only the size can be the cause.
  EXPECT_EQ(set.CreateBuffer("neg", -1), -1);
}

TEST(NamedBuffer, DataIsZeroedAndIndexesOutsideGiveNone) {
  NamedBuffer set(80, nullptr);
  const int i = set.CreateBuffer("@archheader", 32);
  ASSERT_EQ(i, 0);
  ASSERT_NE(set.data(i), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(set.data(i), set.data(i) + 32), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(set.size(i), 32);
  EXPECT_EQ(set.entry(i)->lastIndex, -1);
  set.data(i)[31] = 7;  // the buffer stays where it is while others are made
  uint8_t* before = set.data(i);
  // Entries are held by pointer, so 50 more of them cannot move the first one's bytes, even when
  // the vector reallocates.
  for (int k = 0; k < 50; ++k) set.CreateBuffer("b" + std::to_string(k), 100);
  EXPECT_EQ(set.data(i), before);
  EXPECT_EQ(set.data(i)[31], 7);
  EXPECT_EQ(set.data(set.count()), nullptr);
  EXPECT_EQ(set.data(-1), nullptr);  // a failed creation's index
  EXPECT_EQ(set.size(-1), 0);
}

}  // namespace
