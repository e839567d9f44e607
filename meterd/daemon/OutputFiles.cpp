/*
 * Writes, appends and reads small files relative to an open folder descriptor, so that a path
 * checked once is not resolved again by name. OpenDirBelow() yields the descriptor that the *At
 * functions take; ReplaceFile() opens the folder itself and hands over to ReplaceFileAt().
 * Descriptors opened here are closed here, except the one OpenDirBelow() returns. The only shared
 * state is the atomic counter behind the temporary names.
 */
#include "meterd/daemon/OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace outfiles {

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // write() may take only part of the data; the loop goes on with the rest.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A planted link or file in place of a folder: O_NOFOLLOW gives ELOOP for a link (ENOTDIR
// for a link with O_DIRECTORY on some kernels), O_DIRECTORY ENOTDIR for a file.
int open_step(int dir, const std::string& name, bool create) {
  int fd = openat(dir, name.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means another thread or process made the folder in between, which is as good; the
    // second open still checks what is really there.
    if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    fd = openat(dir, name.c_str(), kDirFlags);
  }
  return fd;
}

// A name for a temporary file that no other writer of this process uses at the same time.
std::string temp_name(const std::string& base) {
  // For base "T1" in process 42 the first name is ".T1.42.1". The pid separates processes, the
  // counter separates threads and calls.
  static std::atomic<unsigned long> counter{0};
  return "." + base + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

}  // namespace

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
  std::string::size_type pos = 1;
  for (;;) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
    ++pos;
  }
  // mkdir also reports EEXIST for a plain file, so only this test shows that the path ends in a
  // folder.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenDirBelow(const std::string& root, const std::string& rel, bool create) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string::size_type pos = 0;
  while (fd >= 0 && pos < rel.size()) {
    std::string::size_type slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {  // never climbs out of the trusted folder
      close(fd);
      errno = EINVAL;
      return -1;
    }
    const int next = open_step(fd, name, create);
    // close() may overwrite errno, which the caller needs for IsPlantedEntryError().
    const int err = errno;
    close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

bool IsPlantedEntryError(int err) { return err == ELOOP || err == ENOTDIR; }

bool ReplaceFileAt(int dir, const std::string& name, const std::string& content, long mtime, bool durable) {
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name left over from an earlier run; each try takes a new counter value, and
  // any other error ends the attempt.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = temp_name(name);
    fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The mode given at creation is cut by the umask; fchmod sets 0644 exactly, and only once the
  // content is complete.
  bool ok = WriteAll(fd, content.data(), content.size()) && fchmod(fd, 0644) == 0;
  if (ok && mtime >= 0) {
    // Set after the writing, which would otherwise move the modification time on.
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ok = futimens(fd, times) == 0;
  }
  // The content must reach the disk before the rename, or a power loss could leave the new name on
  // an incomplete file.
  if (ok && durable) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  // Syncing the folder makes the rename itself durable. If this fails, the result is false
  // although the new file is already in place.
  return !durable || fsync(dir) == 0;
}

bool ReplaceFile(const std::string& path, const std::string& content, long mtime, bool durable) {
  const std::string::size_type slash = path.rfind('/');
  // "name" gives ".", "/name" gives "/", and "/a/name" gives "/a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = ReplaceFileAt(dfd, base, content, mtime, durable);
  close(dfd);
  return ok;
}

bool AppendLineAt(int dir, const std::string& name, const std::string& line) {
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, line.data(), line.size());
  if (close(fd) != 0) ok = false;
  return ok;
}

long ReadLeadingNumberAt(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO.
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[64];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* end = nullptr;
  errno = 0;
  long v = strtol(buf, &end, 10);
  // No digits at all or a value outside long counts as 0; text after the number is ignored, so "12
  // x" gives 12.
  if (end == buf || errno == ERANGE) return 0;
  return v;
}

}  // namespace outfiles
