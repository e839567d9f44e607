// File helpers of the daemons: an owned descriptor, a write that finishes, a whole-file
// replace that survives power loss, and mkdir -p.
//
// Any thread; no shared state. Failures are reported (false with errno, or
// std::system_error), never ignored.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace base {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it; the object then holds none.
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes all `size` bytes, looping over short writes and EINTR; false with errno set.
bool write_all(int fd, const void* data, size_t size);

// Replaces `path` with `content`: a temporary file beside it (mkstemp), fsync, rename over
// `path`, fsync of the folder. The file gets `mode`. Throws std::system_error.
void write_file_atomically(const std::string& path, const std::string& content, mode_t mode);

// mkdir -p: makes `path` and its missing parents with `mode`. Throws std::system_error.
void make_dirs(const std::string& path, mode_t mode = 0755);

}  // namespace base
