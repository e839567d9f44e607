/*
 * Writes, appends and reads small files through raw system calls and reports failure by return
 * value. ReplaceFile prepares a temporary file and switches it in by rename, while AppendLine
 * changes the file in place. Both send their bytes through WriteAll and count a failing close as a
 * failed write. The functions share no state.
 */
#include "OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace outfiles {

// One write may take fewer bytes than asked: if 60 of 100 are accepted, the next turn offers the
// remaining 40. After a failure the file may hold the first part.
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and "b" gives "." and "b".
void split(const std::string& path, std::string* dir, std::string* base) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& content, long mtime, bool durable) {
  std::string dir, base;
  split(path, &dir, &base);
  std::vector<char> tmpl(dir.begin(), dir.end());
  const std::string tail = "/." + base + ".XXXXXX";
  tmpl.insert(tmpl.end(), tail.begin(), tail.end());
  tmpl.push_back('\0');
  // mkostemp overwrites the X's in the buffer, which therefore has to be writable and ends up
  // holding the name that rename and unlink need.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file readable by its owner only; fchmod opens it to other readers
  // whatever the umask.
  bool ok = WriteAll(fd, content.data(), content.size()) && fchmod(fd, 0644) == 0;
  if (ok && mtime >= 0) {
    // The times are set after the last write, which would otherwise move the modification time
    // again.
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ok = futimens(fd, times) == 0;
  }
  // The content must reach the disk before the rename, or a power loss could leave the new name on
  // incomplete data.
  if (ok && durable) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(tmpl.data(), path.c_str()) == 0;
  if (!ok) {
    unlink(tmpl.data());
    return false;
  }
  if (durable) {
    // The rename lives in the folder, which needs its own sync. A failure from here on returns
    // false although the new content is already in place.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    ok = fsync(dfd) == 0;
    close(dfd);
  }
  return ok;
}

bool AppendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, line.data(), line.size());
  if (close(fd) != 0) ok = false;
  return ok;
}

long ReadLeadingNumber(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  if (end == buf || errno == ERANGE) return 0;
  return v;
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 skips the leading slash of an absolute path: "/a/b" makes "/a", then "/a/b".
  std::string::size_type pos = 1;
  for (;;) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
    ++pos;
  }
  // EEXIST is also reported for a plain file, so only this check tells whether the path is a
  // folder.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace outfiles
