#include "base/archive_records.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>

#include "common/archive_dates.h"
#include "common/stop_request.h"

namespace outfiles {

namespace {

// The leading decimal number of the text [begin, end); false when it does not start with
// one or the number does not fit 64 bits.
bool leading_number(const char* begin, const char* end, int64_t* out) {
  const char* p = begin;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p == end || *p < '0' || *p > '9') return false;
  int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (*p - '0');
  }
  *out = negative ? -v : v;
  return true;
}

// Gives the lines of the file open as `fd` (`size` bytes, ending in a newline) to `match`,
// from the file's end backwards and without their newlines, until `match` answers true
// (true). False at the first line stamped before `time`, at the file's first line, or when
// the file cannot be read. Lines that start with no number are passed by.
bool search_back(int fd, off_t size, int64_t time, const std::function<bool(const char*, std::size_t)>& match) {
  // `tail` holds the bytes [pos, end of what is left to look at); it ends in the newline of
  // its last line.
  char buf[4096];
  std::string tail;
  off_t pos = size;
  for (;;) {
    const std::size_t nl = tail.size() >= 2 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
    if (nl == std::string::npos && pos > 0) {
      // The last line left starts before `tail`: read more of the file.
      const std::size_t chunk = pos < static_cast<off_t>(sizeof buf) ? static_cast<std::size_t>(pos) : sizeof buf;
      pos -= static_cast<off_t>(chunk);
      if (PreadFull(fd, buf, chunk, pos) != static_cast<ssize_t>(chunk)) return false;
      tail.insert(0, buf, chunk);
      continue;
    }
    if (tail.empty()) return false;
    const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
    const std::size_t length = tail.size() - 1 - begin;
    int64_t t = 0;
    const bool timed = leading_number(tail.data() + begin, tail.data() + begin + length, &t);
    if (timed && t < time) return false;
    if (match(tail.data() + begin, length)) return true;
    if (begin == 0) return false;  // the file's first line
    tail.resize(begin);
  }
}

}  // namespace

std::string ArchiveLine(int64_t time, int quality, const std::string& value) {
  char head[48];
  std::snprintf(head, sizeof head, "%" PRId64 ",%d,", time, quality);
  return head + value + "\n";
}

bool RecordLineTime(const std::string& line, int64_t* time) {
  int64_t t = 0;
  if (!leading_number(line.data(), line.data() + line.size(), &t)) return false;
  if (t < 0 || t > archive_dates::kLatestPossible) return false;
  *time = t;
  return true;
}

bool HoldsRecordLine(int fd, off_t size, const std::string& line, int occurrence) {
  int64_t time = 0;
  if (line.empty() || line.back() != '\n' || !RecordLineTime(line, &time)) return false;
  if (occurrence < 1) occurrence = 1;
  const std::size_t body = line.size() - 1;  // the line without its newline
  int seen = 0;
  return search_back(fd, size, time, [&](const char* p, std::size_t length) {
    return length == body && std::memcmp(p, line.data(), body) == 0 && ++seen >= occurrence;
  });
}

bool FindRecordLine(int fd, off_t size, int64_t time, std::string* line) {
  // A torn tail is no line: its value may be cut short.
  off_t end = 0;
  if (!LastWholeLineEnd(fd, size, &end)) return false;
  return search_back(fd, end, time, [&](const char* p, std::size_t length) {
    int64_t t = 0;
    if (!leading_number(p, p + length, &t) || t != time) return false;
    line->assign(p, length);
    return true;
  });
}

AppendResult AppendRecordLine(int fd, const std::string& line, int occurrence, bool* mended, int (*sync)(int fd)) {
  if (mended) *mended = false;
  int64_t time = 0;
  if (line.empty() || line.back() != '\n' || !RecordLineTime(line, &time)) return AppendResult::kRefused;
  // A torn tail goes first, whatever becomes of the line: a reader must not see it.
  off_t size = 0;
  if (!CutTornTail(fd, &size, mended)) return AppendResult::kFailed;
  if (size > 0 && HoldsRecordLine(fd, size, line, occurrence)) return AppendResult::kAlreadyThere;
  return AppendAtEnd(fd, line, size, sync) ? AppendResult::kWritten : AppendResult::kFailed;
}

int LockArchiveFile(int fd, long wait_ms, LockCall lock) {
  // Between two tries: short, so that a lock given up is taken soon after.
  const long kTryPauseMs = 20;
  if (!lock) lock = &::flock;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (lock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    // Any other fault of the lock is the file's, not another process's: waiting mends
    // nothing.
    if (err != EWOULDBLOCK) return err;
    const long long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const long long left = wait_ms - waited;
    if (left <= 0) return EWOULDBLOCK;
    // A stop asked for meanwhile ends the wait: the line is not written.
    if (!stopreq::sleepMs(left < kTryPauseMs ? static_cast<long>(left) : kTryPauseMs)) return EWOULDBLOCK;
  }
}

}  // namespace outfiles
