// The key-value configuration file of the tunnel program.
//
// Lines are "key = value", "[section]", comments from '#', blank lines. A value is a
// word (inner blanks kept, trailing blanks dropped) or a double-quoted string in which
// a backslash takes the next character literally; an empty value is allowed. Entries
// are kept in file order with their line number and section (empty before the first
// section header). A leading UTF-8 byte-order mark is skipped.
//
// Pure parsing; the connection manager applies the entries. Any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ConfigEntry {
  uint32_t line = 0;
  std::string section;
  std::string key;
  std::string value;
};

enum ConfigTokenType {
  kTokOpen = 0,
  kTokClose = 1,
  kTokEquals = 2,
  kTokWord = 3,
  kTokQuoted = 4,
  kTokEnd = 5,
  kTokError = 6,
};

struct ConfigToken {
  int type = kTokEnd;
  std::string text;
};

// Reads one token at `cursor` and advances past it (not past the end or a comment).
ConfigToken nextConfigToken(const char*& cursor);

// Reads the whole file. On a syntax error returns false with `errorLine` set.
bool readConfigFile(FILE* file, std::vector<ConfigEntry>& entries, uint32_t& errorLine);
