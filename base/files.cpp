#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace base {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void write_file_atomically(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  UniqueFd fd(::mkstemp(&tmp[0]));
  if (!fd) fail("mkstemp beside " + path);
  bool ok = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), content.data(), content.size()) &&
            ::fsync(fd.get()) == 0;
  if (ok) {
    const int closed = ::close(fd.release());
    ok = closed == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail("replace " + path);
  }
  UniqueFd dir(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) fail("fsync folder of " + path);
}

void make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    if (errno != EEXIST) fail("mkdir " + part);
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) fail("stat " + part);
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      fail("mkdir " + part);
    }
  }
}

}  // namespace base
