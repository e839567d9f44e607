/*
 * Exercises the parser through temporary files and, in one test, the tokenizer directly. The parse
 * helper writes a string to a file and hands it to readConfigFile, so the byte-order mark check
 * and the line counting run as they do on a real file. The tests cover entry contents, reported
 * error lines, section ownership and token kinds.
 */
#include "tunnel/config_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

bool parse(const std::string& text, std::vector<ConfigEntry>& entries, uint32_t& line) {
  FILE* f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  // C requires a flush or a seek between writing a stream and reading it.
  rewind(f);
  bool ok = readConfigFile(f, entries, line);
  fclose(f);
  return ok;
}

TEST(ConfigFile, WordsQuotesSectionsAndComments) {
  std::vector<ConfigEntry> e;
  uint32_t line = 0;
  ASSERT_TRUE(parse("\xEF\xBB\xBF# comment\n"
                    "Server = my host # main\n"
                    "Key =\n"
                    "Quoted = \"a \\\"b\\\" # c\"\n"
                    "[demo]\n"
                    "  Enable = off\r\n"
                    "\"odd key\" = v\n",
                    e, line));
  ASSERT_EQ(5u, e.size());
  EXPECT_EQ(2u, e[0].line);
  EXPECT_EQ("", e[0].section);
  EXPECT_EQ("Server", e[0].key);
  EXPECT_EQ("my host", e[0].value);
  EXPECT_EQ("", e[1].value);
  EXPECT_EQ("a \"b\" # c", e[2].value);
  EXPECT_EQ("demo", e[3].section);
  EXPECT_EQ("Enable", e[3].key);
  EXPECT_EQ("off", e[3].value);
  EXPECT_EQ("odd key", e[4].key);
  EXPECT_EQ(7u, e[4].line);
}

TEST(ConfigFile, SyntaxErrorsReportTheirLine) {
  // In the first case the value is the word "a b", and the second '=' stands where the end token
  // is required.
  const struct {
    const char* text;
    uint32_t line;
  } cases[] = {
      {"A = 1\nKey = a b = c\n", 2},
      {"[sec] x\n", 1},
      {"A = \"unterminated\n", 1},
      {"A = \"ends in backslash\\", 1},
      {"= value\n", 1},
      {"[]\n", 1},
      {"Key value\n", 1},
      {"A = 1\n\n]\n", 3},
  };
  for (const auto& c : cases) {
    std::vector<ConfigEntry> e;
    uint32_t line = 0;
    EXPECT_FALSE(parse(c.text, e, line)) << c.text;
    EXPECT_EQ(c.line, line) << c.text;
  }
}

TEST(ConfigFile, SectionBeforeAnyKeyOwnsLaterKeys) {
  std::vector<ConfigEntry> e;
  uint32_t line = 0;
  ASSERT_TRUE(parse("[plug]\nServer = 1.2.3.4\n", e, line));
  ASSERT_EQ(1u, e.size());
  EXPECT_EQ("plug", e[0].section);
}

TEST(ConfigToken, Kinds) {
  const char* line = "  [x] = \"q\" word  # rest";
  const char* cur = line;
  int types[] = {kTokOpen, kTokWord, kTokClose, kTokEquals, kTokQuoted, kTokWord, kTokEnd};
  for (int t : types) EXPECT_EQ(t, nextConfigToken(cur).type);
  EXPECT_EQ('#', *cur);  // the end token does not move the cursor
}

}  // namespace
