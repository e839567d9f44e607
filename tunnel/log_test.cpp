#include "tunnel/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string readAll(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(Log, VerbosityFiltersAndCounts) {
  FILE* f = tmpfile();
  ASSERT_TRUE(f);
  logInit(3, f);
  uint64_t before4 = logCount(4);
  logDebug("hidden %d", 1);
  EXPECT_EQ(before4, logCount(4));
  logInit(4, f);
  logDebug("shown %d", 2);
  EXPECT_EQ(before4 + 1, logCount(4));
  std::string text = readAll(f);
  EXPECT_EQ(std::string::npos, text.find("hidden"));
  EXPECT_NE(std::string::npos, text.find("shown 2\n"));
  logDetach(f);
  fclose(f);
}

TEST(Log, FileLinesCarryStampAndOneNewline) {
  FILE* f = tmpfile();
  ASSERT_TRUE(f);
  logInit(3, f);
  logMessage(2, "hello %s", "there");
  std::string text = readAll(f);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('[', text[0]);
  size_t close = text.find("] hello there\n");
  ASSERT_NE(std::string::npos, close);
  EXPECT_EQ(text.size(), close + strlen("] hello there\n"));
  logDetach(f);
  fclose(f);
}

TEST(Log, NoOutputMeansNoCountAndOutOfRangeLevelsAreSafe) {
  logInit(3, nullptr);
  uint64_t before = logCount(0);
  logMessage(0, "dropped");
  EXPECT_EQ(before, logCount(0));
  FILE* f = tmpfile();
  logInit(3, f);
  logMessage(-5, "negative level");  // printed, never counted, no stray write
  logMessage(0, "fatal");
  EXPECT_EQ(before + 1, logCount(0));
  EXPECT_EQ(0u, logCount(-5));
  EXPECT_EQ(0u, logCount(300));
  EXPECT_NE(std::string::npos, readAll(f).find("negative level\n"));
  logDetach(f);
  fclose(f);
}

}  // namespace
