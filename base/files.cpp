/*
 * Opens, reads, writes and creates files and folders with plain system calls, turning most
 * failures into exceptions through one helper. Both open_regular and read_regular_file end in
 * open_regular_at, which refuses a link at the open itself and other kinds of file by checking the
 * descriptor it got. ensure_private_dir leaves the parents to make_dirs, then makes and checks the
 * last folder itself.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace base {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "creating " + path);
    return;
  }
  const std::string parent = parent_of(path);
  // The recursion stops at the first folder that exists. Missing parents get 0755; `mode` goes to
  // the last folder alone.
  if (parent != path && parent != "/" && parent != ".") make_dirs(parent, 0755);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail(errno, "creating " + path);
}

bool is_planted_file_error(int err) { return err == ELOOP || err == EINVAL || err == ENXIO || err == EISDIR; }

UniqueFd open_regular(const std::string& path, int flags, mode_t mode) {
  return open_regular_at(AT_FDCWD, path, flags, mode);
}

UniqueFd open_regular_at(int dir, const std::string& name, int flags, mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO would wait for its other end. With it, opening to read
  // succeeds and the type check below refuses it, while opening to write fails with ENXIO.
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    // Closed before errno is set, since close may change errno.
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

std::string read_regular_file(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd = open_regular(path, O_RDONLY);
  if (!fd) fail(errno, "opening " + path + " (a regular file)");
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "reading " + path);
    if (n == 0) return out;
    // Checked before the append, so `out` never outgrows the bound. Ten bytes pass with a bound of
    // 10 and fail with 9.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      fail(EFBIG, "reading " + path + " (more than " + std::to_string(max_bytes) + " bytes)");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void ensure_private_dir(const std::string& path) {
  make_dirs(parent_of(path), 0755);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "creating " + path);
  struct stat st;
  // lstat describes a link itself, where stat would describe the folder it leads to.
  if (::lstat(path.c_str(), &st) != 0) fail(errno, "checking " + path);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    throw std::runtime_error("private folder " + path + " is not a folder");
  if (st.st_uid != ::geteuid())
    throw std::runtime_error("private folder " + path + " belongs to another user");
  // The mask takes in the setuid, setgid and sticky bits, so a folder of mode 01700 is changed
  // too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    fail(errno, "protecting " + path);
}

void write_file_atomically(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmpl = path + ".XXXXXX";
  const int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
  if (fd < 0) fail(errno, "writing " + path);
  int err = 0;
  // mkostemp creates the file with 0600; fchmod then gives it exactly `mode`, untouched by the
  // umask.
  if (::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && !write_all(fd, content.data(), content.size())) err = errno ? errno : EIO;
  // Flushed before the rename, so a power loss cannot leave `path` naming a file whose data never
  // reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The close runs after a failure too, but `err` keeps the first error.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    fail(err, "writing " + path);
  }
  const int dfd = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The file is in place; a folder that cannot be flushed only weakens durability.
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace base
