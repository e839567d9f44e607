// File helpers of the whole tree: an owner of a file descriptor, a write that finishes,
// whole-file writes by rename, folders made with their parents, and private folders.
//
// write_file_atomically() writes `content` to a new temporary file beside `path` (mkstemp:
// O_CREAT | O_EXCL, so no planted file or link is ever opened), gives it `mode`, flushes it,
// renames it over `path` (a link at `path` is replaced, never followed) and flushes the
// folder. Readers see the old file or the new one, never a part; a failure leaves the old
// file as it was, removes the temporary file and throws std::system_error naming the path.
//
// ensure_private_dir() makes `path` (and missing parents, 0755) a folder of mode 0700 owned
// by this process's user; an existing one that is a link, not a folder, or another user's
// is refused with std::runtime_error.
//
// open_regular() and read_regular_file() are for files that someone else may have planted
// or replaced (anything under /tmp, the files of a disk queue): a link is refused without
// being followed, and a FIFO, device or folder is refused without blocking and without a
// read, so a planted FIFO cannot hang the caller and a link to /dev/zero cannot fill its
// memory.
//
// Plain system calls; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace base {

// Owns one file descriptor and closes it when it goes. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all `size` bytes, going on after short writes and EINTR. False (errno set) when a
// write fails or writes nothing.
bool write_all(int fd, const void* data, std::size_t size);

void write_file_atomically(const std::string& path, const std::string& content, mode_t mode);

void ensure_private_dir(const std::string& path);

// mkdir -p with `mode` for the folders it makes; throws std::system_error.
void make_dirs(const std::string& path, mode_t mode = 0755);

// open(2) of `path` with `flags` | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC (and `mode` when
// O_CREAT is among `flags`), kept only when it is a regular file. An empty UniqueFd with
// errno set otherwise: ELOOP for a link, EINVAL for any other kind of file, or open's own.
// O_NONBLOCK stays set on the descriptor; it changes nothing for a regular file.
UniqueFd open_regular(const std::string& path, int flags, mode_t mode = 0644);
// True when `err`, the errno of a failed open_regular(), means a link or something other than
// a regular file was at the name: ELOOP, EINVAL, and open's own ENXIO (a FIFO without a
// reader opened to write) and EISDIR (a folder opened to write).
bool is_planted_file_error(int err);
// open_regular() of `name` in the open folder `dir` (openat(2); AT_FDCWD for the current one).
UniqueFd open_regular_at(int dir, const std::string& name, int flags, mode_t mode = 0644);

// The whole of the regular file `path`, which must hold at most `max_bytes`; throws
// std::system_error naming the path when it cannot be opened as open_regular() does, is
// larger, or a read fails.
std::string read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace base
