#include "vistpoller/ArchiveLines.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

std::string formatArchiveLine(int64_t time, int quality, double value) {
  const char* fmt = "%" PRId64 ",%d,%f\n";
  const int size = std::snprintf(nullptr, 0, fmt, time, quality, value);
  if (size <= 0) return std::string();
  std::string line(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(&line[0], line.size(), fmt, time, quality, value);
  line.pop_back();
  return line;
}

int64_t lastArchiveTimestampIn(std::istream& in, int64_t latest) {
  int64_t result = 0;
  std::string line;
  while (std::getline(in, line)) {
    // The time is the leading decimal number, as scanf's "%ld" reads it.
    const char* p = line.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    char* end = nullptr;
    errno = 0;
    const long long t = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) continue;
    if (t > result && t <= latest) result = static_cast<int64_t>(t);
  }
  return result;
}
