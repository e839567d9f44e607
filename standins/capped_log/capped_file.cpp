/*
 * Copies a byte stream into a size-capped log file. copy_until_end() polls and reads the input,
 * LineSplitter cuts it into pieces, and each piece goes to CappedFile::append(), which rotates
 * first if needed. Give the splitter and the file the same cap, or a piece may exceed the file's.
 */
#include "standins/capped_log/capped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <utility>

namespace cappedlog {

CappedFile::CappedFile(std::string path, size_t cap) : path_(std::move(path)), cap_(cap > 0 ? cap : 1) {
  if (!open_empty()) throw std::system_error(errno, std::generic_category(), "cannot open " + path_);
}

CappedFile::~CappedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool CappedFile::open_empty() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  size_ = 0;
  return fd_ >= 0;
}

bool CappedFile::rotate() {
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0 && errno != ENOENT) return false;
  return open_empty();
}

bool CappedFile::append(const std::string& text) {
  if (fd_ < 0 && !open_empty()) return false;
  // With a cap of 10 and 8 bytes held, 3 more would make 11 and rotate; 2 more fit exactly. An
  // empty file is not rotated.
  if (size_ > 0 && size_ + text.size() > cap_ && !rotate()) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    size_ += static_cast<size_t>(n);
  }
  return true;
}

LineSplitter::LineSplitter(size_t cap, std::function<void(const std::string&)> out)
    : cap_(cap > 0 ? cap : 1), out_(std::move(out)) {}

void LineSplitter::feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    held_ += data[i];
    if (data[i] == '\n' || held_.size() >= cap_) flush();
  }
}

void LineSplitter::flush() {
  if (held_.empty()) return;
  std::string piece;
  piece.swap(held_);
  out_(piece);
}

int copy_until_end(int in, CappedFile& file, size_t cap, int pause_ms, const std::string& name) {
  bool told = false;
  LineSplitter lines(cap, [&](const std::string& piece) {
    if (!file.append(piece) && !told) {
      std::fprintf(stderr, "capped_log: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
      told = true;
    }
  });
  char buf[8192];
  for (;;) {
    pollfd p = {in, POLLIN, 0};
    // Waits without limit while nothing is held; otherwise a timeout flushes the partial line.
    const int ready = ::poll(&p, 1, lines.holding() ? pause_ms : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      lines.flush();
      continue;
    }
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the flush may write and change errno.
      const int error = errno;
      lines.flush();
      return error;
    }
    if (n == 0) break;
    lines.feed(buf, static_cast<size_t>(n));
  }
  lines.flush();
  return 0;
}

}  // namespace cappedlog
