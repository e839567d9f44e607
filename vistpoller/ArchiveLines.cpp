#include "vistpoller/ArchiveLines.h"

#include "base/archive_records.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/output_files.h"

namespace {

// The time a line starts with, as scanf's "%ld" reads it; 0 for none.
int64_t lineTime(const std::string& line) {
  const char* p = line.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  char* end = nullptr;
  errno = 0;
  const long long t = std::strtoll(p, &end, 10);
  if (end == p || errno == ERANGE) return 0;
  return static_cast<int64_t>(t);
}

}  // namespace

std::string formatArchiveLine(int64_t time, int quality, double value) {
  std::string text;
  if (!outfiles::FormatFinite(value, "%f", &text)) return std::string();
  return outfiles::ArchiveLine(time, quality, text);
}

int64_t lastArchiveTimestampIn(std::istream& in, int64_t latest) {
  int64_t result = 0;
  std::string line;
  while (std::getline(in, line)) {
    // A last line without its newline is a write cut short, not a record: the next append
    // cuts it off.
    if (in.eof()) break;
    const int64_t t = lineTime(line);
    if (t > result && t <= latest) result = t;
  }
  return result;
}

const size_t kArchiveLineKeep = 4096;

int64_t lastArchiveTimestampInFd(int fd, int64_t latest) {
  int64_t result = 0;
  std::string line;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // A line longer than any record is cut; its head still carries the time.
        if (line.size() < kArchiveLineKeep) line += buf[i];
        continue;
      }
      const int64_t t = lineTime(line);
      if (t > result && t <= latest) result = t;
      line.clear();
    }
  }
  // What follows the last newline is a write cut short, not a record.
  return result;
}
