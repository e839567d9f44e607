#include "tunnel/pem.h"

#include <cstring>

const char* const kRsaKeyBegin = "-----BEGIN RSA PRIVATE KEY-----";
const char* const kRsaKeyEnd = "-----END RSA PRIVATE KEY-----";

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

bool onlySpaces(const char* p) {
  for (; *p; ++p)
    if (!isSpace(*p)) return false;
  return true;
}

// The marker followed by nothing but blanks and line ends.
bool isMarkerLine(const char* rest, const std::string& marker) {
  return strncmp(rest, marker.c_str(), marker.size()) == 0 && onlySpaces(rest + marker.size());
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;  // '='
}

}  // namespace

bool decodeBase64Lines(const std::string& text, size_t& pos, std::vector<unsigned char>& out) {
  out.clear();
  std::string acc;
  while (true) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    if (pos >= text.size()) break;
    size_t start = pos;
    size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string::npos) stop = text.size();
    const size_t lineEnd = stop;
    // Blanks at the end of a line are not part of it (the block reader allows them).
    while (stop > start && (text[stop - 1] == ' ' || text[stop - 1] == '\t')) --stop;
    bool good = true;
    for (size_t i = start; i < stop; ++i)
      if (!isBase64(text[i]) && text[i] != '=') good = false;
    if (!good) {
      pos = start;
      break;
    }
    acc.append(text, start, stop - start);
    pos = lineEnd;
  }
  if (acc.size() % 4 != 0) return false;
  for (size_t g = 0; g < acc.size(); g += 4) {
    const bool last = g + 4 == acc.size();
    int pads = 0;
    for (int i = 0; i < 4; ++i) {
      if (acc[g + i] == '=') {
        if (!last) return false;
        ++pads;
      }
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 6) | static_cast<uint32_t>(base64Value(acc[g + i]));
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<unsigned char>(v >> 8));
    if (pads < 1) out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

bool readPemBlock(FILE* file, std::vector<unsigned char>& out, const std::string& begin,
                  const std::string& end) {
  bool inside = false;
  std::string collected;
  char line[8192];
  while (fgets(line, sizeof line, file)) {
    if (char* hash = strchr(line, '#')) *hash = '\0';
    const char* rest = line;
    while (*rest && isSpace(*rest)) ++rest;
    if (!*rest) continue;
    if (!inside) {
      if (!isMarkerLine(rest, begin)) return false;
      inside = true;
      continue;
    }
    const char* p = rest;
    while (isBase64(*p) || *p == '=') ++p;
    if (p != rest && onlySpaces(p)) {
      collected += rest;
      continue;
    }
    if (isMarkerLine(rest, end)) {
      size_t pos = 0;
      return decodeBase64Lines(collected, pos, out);
    }
    return false;
  }
  return false;
}
