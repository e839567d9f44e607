/*
 * Turns configuration text into a flat list of entries. readConfigFile feeds the file line by line
 * to parseLine, which pulls tokens through nextConfigToken and accepts a line if they form a
 * section header, a key with a value, or nothing. The section name is state that readConfigFile
 * holds and parseLine updates, so later entries inherit it. Entries parsed before a bad line stay
 * in the caller's vector when reading stops.
 */
#include "tunnel/config_file.h"

#include <cstring>

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool endsWord(char c) {
  return c == '\0' || c == '#' || c == '[' || c == ']' || c == '=' || c == '"' || c == '\r' ||
         c == '\n';
}

// Parses one whole line; false on a syntax error.
bool parseLine(const char* line, uint32_t number, std::string& section,
               std::vector<ConfigEntry>& entries) {
  const char* cur = line;
  ConfigToken first = nextConfigToken(cur);
  switch (first.type) {
    case kTokEnd:
      return true;
    case kTokOpen: {
      ConfigToken name = nextConfigToken(cur);
      if (name.type != kTokWord) return false;
      if (nextConfigToken(cur).type != kTokClose) return false;
      if (nextConfigToken(cur).type != kTokEnd) return false;
      section = name.text;
      return true;
    }
    case kTokWord:
    case kTokQuoted: {
      // A word keeps its inner blanks, so "Key value" without '=' is one word followed by the end
      // token, and the line is rejected here.
      if (nextConfigToken(cur).type != kTokEquals) return false;
      ConfigToken value = nextConfigToken(cur);
      if (value.type == kTokWord || value.type == kTokQuoted) {
        if (nextConfigToken(cur).type != kTokEnd) return false;
      } else if (value.type == kTokEnd) {
        value.text.clear();
      } else {
        return false;
      }
      entries.push_back(ConfigEntry{number, section, first.text, value.text});
      return true;
    }
    default:
      return false;
  }
}
}  // namespace

ConfigToken nextConfigToken(const char*& cursor) {
  ConfigToken tok;
  while (*cursor && isSpace(*cursor)) ++cursor;
  const char c = *cursor;
  if (c == '\0' || c == '#') {
    tok.type = kTokEnd;
    return tok;
  }
  if (c == '[' || c == ']' || c == '=') {
    tok.type = c == '[' ? kTokOpen : c == ']' ? kTokClose : kTokEquals;
    ++cursor;
    return tok;
  }
  if (c == '"') {
    const char* p = cursor + 1;
    while (true) {
      if (*p == '\0' || *p == '\r' || *p == '\n') {
        tok.type = kTokError;
        return tok;
      }
      if (*p == '"') break;
      if (*p == '\\') {
        // A backslash at the very end has nothing to escape, and stepping over two characters
        // would pass the terminator.
        if (p[1] == '\0') {
          tok.type = kTokError;
          return tok;
        }
        tok.text += p[1];
        p += 2;
        continue;
      }
      tok.text += *p++;
    }
    cursor = p + 1;
    tok.type = kTokQuoted;
    return tok;
  }
  const char* p = cursor;
  while (!endsWord(*p)) ++p;
  // The first character is neither a blank nor a delimiter, so at least one character is left
  // after trimming.
  const char* stop = p;
  while (stop > cursor && (stop[-1] == ' ' || stop[-1] == '\t')) --stop;
  tok.type = kTokWord;
  tok.text.assign(cursor, stop);
  cursor = stop;
  return tok;
}

bool readConfigFile(FILE* file, std::vector<ConfigEntry>& entries, uint32_t& errorLine) {
  int c0 = fgetc(file), c1 = c0 == 0xEF ? fgetc(file) : EOF, c2 = c1 == 0xBB ? fgetc(file) : EOF;
  if (!(c0 == 0xEF && c1 == 0xBB && c2 == 0xBF)) {
    // Not a byte-order mark: start again from the beginning.
    if (fseek(file, 0, SEEK_SET) != 0) {
      // Line numbers start at 1, so 0 tells the caller that the seek failed.
      errorLine = 0;
      return false;
    }
  }
  std::string section;
  uint32_t number = 0;
  char buf[1024];
  while (fgets(buf, sizeof buf, file)) {
    ++number;
    if (!parseLine(buf, number, section, entries)) {
      errorLine = number;
      return false;
    }
  }
  return true;
}
