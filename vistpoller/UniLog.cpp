/*
 * Formats log pieces and writes each straight to the logger's file and, if asked, to standard
 * output. Callers chain a line start, pieces and a line end; only the line end checks the size, so
 * the return to the top of the file falls between lines. File output funnels through one function
 * that tests the flag and the descriptor, so a logger without a file takes the same calls and
 * drops the text.
 */
#include "vistpoller/UniLog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "base/files.h"

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Tries a 64-byte buffer first and allocates to measure only when the text is longer than 63
// characters. A formatting error gives an empty string.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[64];
  va_list copy;
  // The first vsnprintf uses up its argument list, so it gets a copy and ap stays fresh for a
  // second pass.
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    // "%f" of a large double does not fit a small buffer; it is written whole.
    out.resize(static_cast<size_t>(n) + 1);
    // The string has one extra byte for the terminating zero, cut off afterwards: 2e60 as "%f"
    // needs 68 characters, so 69 are reserved and 68 kept.
    std::vsnprintf(&out[0], out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

}  // namespace

std::string uniLogTimePrefix() {
  const time_t t = std::time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // tm_mon counts from 0 and tm_year from 1900, so 2017 is stored as 117 and printed as 17.
  // Microseconds are cut, not rounded: 7999 gives "007".
  return format("%02d/%02d/%02d %02d:%02d:%02d.%03ld : ", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec / 1000));
}

UniLog::UniLog(int flags_, const std::string& path, const std::string& prefix) : prefix_(prefix), path_(path) {
  if (!path.empty()) {
    // Logs live in /tmp: a link planted at the name is not followed, and a FIFO or device
    // is not written (a FIFO would fill and block the driver for good). Such a log is
    // reported once here and not used.
    fd_ = base::open_regular(path, O_RDWR | O_CREAT | O_TRUNC).release();
    // errno must be read right after the open. Other failures are silent, and fd_ stays negative
    // so that toFile skips the write.
    if (fd_ < 0 && base::is_planted_file_error(errno))
      std::cerr << path << " is a link or not a regular file; not used." << std::endl;
  }
  flags = flags_;
}

UniLog::~UniLog() {
  if (fd_ >= 0) ::close(fd_);
}

void UniLog::toFile(const char* data, size_t size) {
  if ((flags & kToFile) && fd_ >= 0) base::write_all(fd_, data, size);
}

void UniLog::piece(const std::string& fileText) {
  toFile(fileText.data(), fileText.size());
}

UniLog& UniLog::line(int kind) {
  if (!enabled()) return *this;
  if (kind == 0) {
    // Taken once so that the file and standard output show the same stamp.
    const std::string prefix = uniLogTimePrefix();
    piece(prefix);
    if (flags & kToStdout) std::cout << prefix;
  } else if (kind == 1) {
    toFile("\n", 1);
    // The comparison is strict: an offset of exactly 204,800 does not wrap. The seek works because
    // the file is not opened for appending.
    if ((flags & kToFile) && fd_ >= 0 && ::lseek(fd_, 0, SEEK_CUR) > kWrapOffset) {
      ::lseek(fd_, 0, SEEK_SET);
      static const char kDashes[] = "---------------\n";
      // The terminating zero is left out, so 16 bytes are written and the next line starts at
      // offset 16.
      toFile(kDashes, sizeof kDashes - 1);
    }
    if (flags & kToStdout) std::cout << std::endl;
  }
  return *this;
}

UniLog& UniLog::put(const char* text) {
  // Null is tested before piece, which would build a std::string from it.
  if (!enabled() || !text) return *this;
  piece(text);
  if (flags & kToStdout) std::cout << text;
  return *this;
}

UniLog& UniLog::put(const std::string& text) {
  if (!enabled()) return *this;
  piece(text);
  if (flags & kToStdout) std::cout << text;
  return *this;
}

// Numbers: the file gets the printf form, standard output the stream's own.
#define UNILOG_PUT(type, fmt, cast)                      \
  UniLog& UniLog::put(type value) {                      \
    if (!enabled()) return *this;                        \
    piece(format(fmt, static_cast<cast>(value)));        \
    if (flags & kToStdout) std::cout << value;           \
    return *this;                                        \
  }

// The cast must match the format, since the value passes through variable arguments. For 2.5 the
// file gets "2.500000" and standard output "2.5".
UNILOG_PUT(int, "%d", int)
UNILOG_PUT(unsigned, "%u", unsigned)
UNILOG_PUT(long, "%lld", long long)
UNILOG_PUT(unsigned long, "%llu", unsigned long long)
UNILOG_PUT(long long, "%lld", long long)
UNILOG_PUT(unsigned long long, "%llu", unsigned long long)
UNILOG_PUT(double, "%f", double)
UNILOG_PUT(float, "%f", double)
#undef UNILOG_PUT

UniLog& UniLog::text(const std::string& text) { return line(0).put(text).line(1); }

UniLog& UniLog::dump(const uint8_t* bytes, unsigned length) {
  if (!enabled()) return *this;
  text("Dumping packet:");
  for (unsigned start = 0; start < length; start += 16) {
    std::string row;
    // The first bound cuts the last row short: 17 bytes give a row of 16 and a row of 1. With
    // length 0 bytes is not read.
    for (unsigned i = start; i < length && i < start + 16; ++i) row += format(" 0x%02X", bytes[i]);
    text(row);
  }
  // A line end without a line start gives an empty line with no time prefix.
  line(1);
  text("Dumping packet done.");
  return *this;
}
