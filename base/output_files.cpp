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
#include <ctime>

#include "base/files.h"
#include "common/archive_dates.h"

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

namespace {

ssize_t pread_full(int fd, char* buf, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buf + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Where a file of `size` bytes whose last byte is no newline should end: just after its last
// newline, or at 0 when it has none. False when it cannot be read.
bool last_whole_line_end(int fd, off_t size, off_t* end) {
  char buf[4096];
  off_t pos = size;
  while (pos > 0) {
    const std::size_t chunk = pos < static_cast<off_t>(sizeof buf) ? static_cast<std::size_t>(pos) : sizeof buf;
    pos -= static_cast<off_t>(chunk);
    if (pread_full(fd, buf, chunk, pos) != static_cast<ssize_t>(chunk)) return false;
    for (std::size_t i = chunk; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        *end = pos + static_cast<off_t>(i);
        return true;
      }
    }
  }
  *end = 0;
  return true;
}

}  // namespace

bool AppendWholeLine(int fd, const std::string& line, bool* mended, int (*sync)(int fd)) {
  if (mended) *mended = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  off_t size = st.st_size;
  if (size > 0) {
    char last = '\n';
    if (pread_full(fd, &last, 1, size - 1) != 1) return false;
    if (last != '\n') {
      off_t end = 0;
      if (!last_whole_line_end(fd, size, &end) || ::ftruncate(fd, end) != 0) return false;
      size = end;
      if (mended) *mended = true;
    }
  }
  if (base::write_all(fd, line.data(), line.size()) && (!sync || sync(fd) == 0)) return true;
  const int err = errno ? errno : EIO;
  // Whatever part of the line went in comes out again; should even that fail, the next
  // append finds the partial line and cuts it then.
  (void)::ftruncate(fd, size);
  errno = err;
  return false;
}

namespace {

// Opens `name` in `dir` as AppendLineAt does and gives what `append` made of the line; a
// failed close of a file that took the line is a failure too.
AppendResult append_at(int dir, const std::string& name, mode_t mode, const std::function<AppendResult(int)>& append) {
  // A FIFO planted in the folder is refused at once instead of blocking. Read access is
  // for the check of the file's last lines.
  base::UniqueFd fd = base::open_regular_at(dir, name, O_RDWR | O_CREAT | O_APPEND, mode);
  if (!fd) return base::is_planted_file_error(errno) ? AppendResult::kRefused : AppendResult::kFailed;
  AppendResult result = append(fd.get());
  const int err = errno;
  if (::close(fd.release()) != 0 && result == AppendResult::kWritten) return AppendResult::kFailed;
  errno = err;
  return result;
}

// The leading decimal number of a line (an archive line's record time); false when the line
// does not start with one.
bool leading_time(const char* begin, const char* end, int64_t* out) {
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

}  // namespace

AppendResult AppendLineAt(int dir, const std::string& name, const std::string& line, bool* mended, mode_t mode) {
  if (mended) *mended = false;
  return append_at(dir, name, mode, [&](int fd) {
    return AppendWholeLine(fd, line, mended) ? AppendResult::kWritten : AppendResult::kFailed;
  });
}

namespace {

// Gives the lines of the file open as `fd` (`size` bytes, ending in a newline) to `match`,
// from the file's end backwards and without their newlines, until `match` answers true
// (true). False at the first line stamped more than kHeldSearchSpan before `time`, at the
// file's first line, after kHeldSearchBytes, or when the file cannot be read.
bool SearchBack(int fd, off_t size, int64_t time, const std::function<bool(const char*, std::size_t)>& match) {
  // `tail` holds the bytes [pos, end of what is left to look at); it ends in the newline of
  // its last line.
  char buf[4096];
  std::string tail;
  off_t pos = size;
  std::size_t read_bytes = 0;
  for (;;) {
    const std::size_t nl = tail.size() >= 2 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
    if (nl == std::string::npos && pos > 0) {
      // The last line left starts before `tail`: read more of the file.
      if (read_bytes >= kHeldSearchBytes) return false;
      const std::size_t chunk = pos < static_cast<off_t>(sizeof buf) ? static_cast<std::size_t>(pos) : sizeof buf;
      pos -= static_cast<off_t>(chunk);
      if (pread_full(fd, buf, chunk, pos) != static_cast<ssize_t>(chunk)) return false;
      read_bytes += chunk;
      tail.insert(0, buf, chunk);
      continue;
    }
    if (tail.empty()) return false;
    const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
    const std::size_t length = tail.size() - 1 - begin;
    if (match(tail.data() + begin, length)) return true;
    int64_t t = 0;
    if (leading_time(tail.data() + begin, tail.data() + begin + length, &t) && t < time - kHeldSearchSpan)
      return false;
    if (begin == 0) return false;  // the file's first line
    tail.resize(begin);
  }
}

}  // namespace

bool HoldsRecordLine(int fd, off_t size, const std::string& line) {
  int64_t time = 0;
  if (line.empty() || line.back() != '\n' || !leading_time(line.data(), line.data() + line.size(), &time))
    return false;
  const std::size_t body = line.size() - 1;  // the line without its newline
  return SearchBack(fd, size, time, [&](const char* p, std::size_t length) {
    return length == body && std::memcmp(p, line.data(), body) == 0;
  });
}

bool FindRecordLine(int fd, off_t size, int64_t time, std::string* line) {
  // A torn tail is no line: its value may be cut short.
  off_t end = 0;
  if (!last_whole_line_end(fd, size, &end)) return false;
  return SearchBack(fd, end, time, [&](const char* p, std::size_t length) {
    int64_t t = 0;
    if (!leading_time(p, p + length, &t) || t != time) return false;
    line->assign(p, length);
    return true;
  });
}

AppendResult AppendRecordLine(int fd, const std::string& line, bool* mended, int (*sync)(int fd)) {
  if (mended) *mended = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return AppendResult::kFailed;
  off_t size = st.st_size;
  if (size > 0) {
    char last = '\n';
    if (pread_full(fd, &last, 1, size - 1) != 1) return AppendResult::kFailed;
    if (last != '\n') {
      // A torn tail goes first, whatever becomes of the line: a reader must not see it.
      off_t end = 0;
      if (!last_whole_line_end(fd, size, &end) || ::ftruncate(fd, end) != 0) return AppendResult::kFailed;
      size = end;
      if (mended) *mended = true;
    }
  }
  if (size > 0 && HoldsRecordLine(fd, size, line)) return AppendResult::kHeld;
  return AppendWholeLine(fd, line, nullptr, sync) ? AppendResult::kWritten : AppendResult::kFailed;
}

AppendResult AppendRecordLineAt(int dir, const std::string& name, const std::string& line, bool* mended,
                                mode_t mode) {
  if (mended) *mended = false;
  return append_at(dir, name, mode, [&](int fd) { return AppendRecordLine(fd, line, mended); });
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

MeterTree::MeterTree(std::string current_root, std::string archive_root, std::string id, Report report,
                     TextStyle style)
    : current_root_(std::move(current_root)),
      archive_root_(std::move(archive_root)),
      id_(std::move(id)),
      report_(std::move(report)),
      style_(style),
      now_([] { return static_cast<int64_t>(::time(nullptr)); }) {}

void MeterTree::SetClock(Clock now) {
  std::lock_guard<std::mutex> g(mutex_);
  now_ = std::move(now);
}

std::string MeterTree::FilePath(Tree tree, const std::string& rel, const std::string& name) const {
  return Path(tree, rel.empty() || rel.back() == '/' ? rel + name : rel + "/" + name);
}

std::string MeterTree::Text(const std::string& path, const char* after, const char* before) const {
  return style_ == kPathFirst ? path + after : before + path;
}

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
    if (first && report_)
      report_(Text(path, " holds a link or a file in place of a folder; not used.",
                   "Not used, a link or a file in place of a folder: "));
    errno = err;
  }
  return fd;
}

bool MeterTree::Replace(Tree tree, const std::string& rel, const std::string& name, const std::string& content,
                        long mtime, bool durable, bool create, mode_t mode) {
  const int dir = OpenDir(tree, rel, create);
  if (dir < 0) return false;
  const bool ok = ReplaceFileAt(dir, name, content, mtime, durable, mode);
  const int err = errno;
  close(dir);
  // A rename replaces a link, a FIFO or a device at the name; only a folder stops it.
  if (!ok && err == EISDIR)
    NoteAppend(tree, rel, name, AppendResult::kRefused, err, false);
  errno = err;
  return ok;
}

AppendResult MeterTree::AppendIn(Tree tree, const std::string& rel, const std::string& name,
                                 const std::function<AppendResult(int dir, bool* mended)>& append) {
  const int dir = OpenDir(tree, rel, true);
  if (dir < 0) return IsPlantedEntryError(errno) ? AppendResult::kRefused : AppendResult::kFailed;
  bool mended = false;
  const AppendResult result = append(dir, &mended);
  const int err = errno;
  close(dir);
  NoteAppend(tree, rel, name, result, err, mended);
  errno = err;
  return result;
}

AppendResult MeterTree::Append(Tree tree, const std::string& rel, const std::string& name, const std::string& line,
                               mode_t mode) {
  return AppendIn(tree, rel, name, [&](int dir, bool* mended) { return AppendLineAt(dir, name, line, mended, mode); });
}

AppendResult MeterTree::AppendRecord(Tree tree, const std::string& rel, const std::string& name,
                                     const std::string& line, mode_t mode) {
  return AppendIn(tree, rel, name,
                  [&](int dir, bool* mended) { return AppendRecordLineAt(dir, name, line, mended, mode); });
}

void MeterTree::NoteAppend(Tree tree, const std::string& rel, const std::string& name, AppendResult result, int err,
                           bool mended) {
  const std::string path = FilePath(tree, rel, name);
  std::string text;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (result == AppendResult::kRefused) {
      if (refused_.insert(path).second)
        text = Text(path, " is a link or not a regular file; not used.", "Not used, a link or not a regular file: ");
    } else if (result == AppendResult::kFailed) {
      const std::string error = std::strerror(err);
      if (failing_.emplace(path, Failing{now_(), false}).second)
        text = style_ == kPathFirst ? path + ": " + error + "; the line is not written."
                                    : "Not written: " + path + " (" + error + ")";
    } else {
      failing_.erase(path);
    }
  }
  if (mended && report_)
    report_(Text(path, " ended in a partial line; cut back to its last whole line.", "Torn last line cut off: "));
  if (!text.empty() && report_) report_(text);
}

void MeterTree::NoteFailing(Tree tree, const std::string& rel, const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  failing_.emplace(FilePath(tree, rel, name), Failing{now_(), false});
}

bool MeterTree::FailingLongerThanPassOver(Tree tree, const std::string& rel, const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = failing_.find(FilePath(tree, rel, name));
  if (it == failing_.end()) return false;
  const int64_t now = now_();
  // An episode timed by a clock not yet set began when the clock was set, not in 1970.
  if (!archive_dates::BoardClockIsSet(it->second.since) && archive_dates::BoardClockIsSet(now))
    it->second.since = now;
  return now - it->second.since > kPassOverAfter;
}

void MeterTree::NotePassedOver(Tree tree, const std::string& rel, const std::string& name) {
  const std::string path = FilePath(tree, rel, name);
  {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = failing_.find(path);
    if (it == failing_.end() || it->second.passed_over) return;
    it->second.passed_over = true;
  }
  if (report_)
    report_(Text(path, " has failed for more than a day; records it cannot take are passed over.",
                 "Passed over after a day failing: "));
}

void RecordFiles::Add(MeterTree::Tree tree, const std::string& rel, const std::string& name, AppendResult result) {
  if (result == AppendResult::kFailed) {
    failed_.push_back(File{tree, rel, name});
  } else if (result == AppendResult::kWritten || result == AppendResult::kHeld) {
    taken_ = true;
  }
}

bool RecordFiles::Stored() {
  if (failed_.empty()) return true;
  if (!taken_) return false;
  for (const File& f : failed_)
    if (!tree_.FailingLongerThanPassOver(f.tree, f.rel, f.name)) return false;
  for (const File& f : failed_) tree_.NotePassedOver(f.tree, f.rel, f.name);
  return true;
}

long MeterTree::ReadNumber(Tree tree, const std::string& rel, const std::string& name) {
  const int dir = OpenDir(tree, rel, true);
  if (dir < 0) return 0;
  const long value = ReadLeadingNumberAt(dir, name);
  close(dir);
  return value;
}

}  // namespace outfiles
