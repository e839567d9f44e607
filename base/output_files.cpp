#include "base/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace outfiles {

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A planted link or file in place of a folder: O_NOFOLLOW gives ELOOP for a link (ENOTDIR
// for a link with O_DIRECTORY on some kernels), O_DIRECTORY ENOTDIR for a file.
int open_step(int dir, const std::string& name, bool create) {
  int fd = openat(dir, name.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    fd = openat(dir, name.c_str(), kDirFlags);
  }
  return fd;
}

// A name for a temporary file that no other writer of this process uses at the same time.
std::string temp_name(const std::string& base) {
  static std::atomic<unsigned long> counter{0};
  return "." + base + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

}  // namespace

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string::size_type pos = 1;
  for (;;) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
    ++pos;
  }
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
    const int err = errno;
    close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

bool IsPlantedEntryError(int err) { return err == ELOOP || err == ENOTDIR; }

bool ReplaceFileWithAt(int dir, const std::string& name, const std::function<bool(int fd)>& fill, long mtime,
                       bool durable, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = temp_name(name);
    fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = fill(fd) && fchmod(fd, mode) == 0;
  if (ok && mtime >= 0) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ok = futimens(fd, times) == 0;
  }
  if (ok && durable) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  return !durable || fsync(dir) == 0;
}

bool ReplaceFileAt(int dir, const std::string& name, const std::string& content, long mtime, bool durable,
                   mode_t mode) {
  return ReplaceFileWithAt(
      dir, name, [&content](int fd) { return base::write_all(fd, content.data(), content.size()); }, mtime,
      durable, mode);
}

bool ReplaceFile(const std::string& path, const std::string& content, long mtime, bool durable) {
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = ReplaceFileAt(dfd, base, content, mtime, durable);
  close(dfd);
  return ok;
}

bool AppendLineAt(int dir, const std::string& name, const std::string& line) {
  // A FIFO planted in the folder is refused at once instead of blocking.
  base::UniqueFd fd = base::open_regular_at(dir, name, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return false;
  bool ok = base::write_all(fd.get(), line.data(), line.size());
  if (::close(fd.release()) != 0) ok = false;
  return ok;
}

long ReadLeadingNumberAt(int dir, const std::string& name) {
  base::UniqueFd fd = base::open_regular_at(dir, name, O_RDONLY);
  if (!fd) return 0;
  char buf[64];
  ssize_t n;
  do {
    n = read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* end = nullptr;
  errno = 0;
  long v = strtol(buf, &end, 10);
  if (end == buf || errno == ERANGE) return 0;
  return v;
}

bool ReadFileAt(int dir, const std::string& name, std::size_t max_bytes, std::string* out) {
  base::UniqueFd fd = base::open_regular_at(dir, name, O_RDONLY);
  if (!fd) return false;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
  *out = std::move(text);
  return true;
}

bool IsNonFiniteNumberText(const std::string& text) {
  std::string::size_type b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string word;
  for (std::string::size_type i = b; i < e; ++i) word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) word.erase(0, 1);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  // "nan(chars)", as printf and strtod know it: letters, digits and '_' between the brackets.
  if (word.size() < 5 || word.compare(0, 4, "nan(") != 0 || word.back() != ')') return false;
  for (std::string::size_type i = 4; i + 1 < word.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(word[i])) && word[i] != '_') return false;
  return true;
}

bool FormatFinite(double value, const char* fmt, std::string* out) {
  if (!std::isfinite(value)) return false;
  const int size = std::snprintf(nullptr, 0, fmt, value);
  if (size < 0) return false;
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(&text[0], text.size(), fmt, value);
  text.pop_back();
  *out = std::move(text);
  return true;
}

std::string ArchiveLine(int64_t time, int quality, const std::string& value) {
  char head[48];
  std::snprintf(head, sizeof head, "%" PRId64 ",%d,", time, quality);
  return head + value + "\n";
}

MeterTree::MeterTree(std::string current_root, std::string archive_root, std::string id, Report report)
    : current_root_(std::move(current_root)),
      archive_root_(std::move(archive_root)),
      id_(std::move(id)),
      report_(std::move(report)) {}

std::string MeterTree::Path(Tree tree, const std::string& rel) const { return RootOf(tree) + id_ + "/" + rel; }

int MeterTree::OpenDir(Tree tree, const std::string& rel, bool create) {
  const int fd = OpenDirBelow(RootOf(tree), id_ + "/" + rel, create);
  if (fd < 0 && IsPlantedEntryError(errno)) {
    const int err = errno;
    const std::string path = Path(tree, rel);
    bool first;
    {
      std::lock_guard<std::mutex> g(mutex_);
      first = refused_.insert(path).second;
    }
    if (first && report_) report_(path + " holds a link or a file in place of a folder; not used.");
    errno = err;
  }
  return fd;
}

bool MeterTree::Replace(Tree tree, const std::string& rel, const std::string& name, const std::string& content,
                        long mtime, bool durable, bool create, mode_t mode) {
  const int dir = OpenDir(tree, rel, create);
  if (dir < 0) return false;
  const bool ok = ReplaceFileAt(dir, name, content, mtime, durable, mode);
  close(dir);
  return ok;
}

bool MeterTree::Append(Tree tree, const std::string& rel, const std::string& name, const std::string& line) {
  const int dir = OpenDir(tree, rel, true);
  if (dir < 0) return false;
  const bool ok = AppendLineAt(dir, name, line);
  close(dir);
  return ok;
}

long MeterTree::ReadNumber(Tree tree, const std::string& rel, const std::string& name) {
  const int dir = OpenDir(tree, rel, true);
  if (dir < 0) return 0;
  const long value = ReadLeadingNumberAt(dir, name);
  close(dir);
  return value;
}

}  // namespace outfiles
