/*
 * Creates, replaces, appends to and reads files, mainly relative to an open folder descriptor that
 * is reached one name at a time without following links below the root. Whole files are replaced
 * through a temporary file and a rename; an append first cuts off a torn last line and takes its
 * own bytes out again if it fails. MeterTree applies this to one id's folder under either of two
 * roots and keeps sets of refused, failing and locked paths, guarded by one mutex, so that a
 * lasting trouble is not reported at every call. errno carries the cause to the caller, which is
 * why it is saved around close() and reports.
 */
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
#include "base/archive_records.h"

namespace outfiles {

namespace {

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A planted link or file in place of a folder: O_NOFOLLOW gives ELOOP for a link (ENOTDIR
// for a link with O_DIRECTORY on some kernels), O_DIRECTORY ENOTDIR for a file.
int open_step(int dir, const std::string& name, bool create) {
  int fd = openat(dir, name.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means the name appeared between the two calls; the second open then decides whether
    // it is a folder.
    if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    fd = openat(dir, name.c_str(), kDirFlags);
  }
  return fd;
}

// A name for a temporary file that no other writer of this process uses at the same time.
std::string temp_name(const std::string& base) {
  // The pid keeps processes apart and the counter keeps threads apart: for "day.csv" in process
  // 812 the first name is ".day.csv.812.1".
  static std::atomic<unsigned long> counter{0};
  return "." + base + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

}  // namespace

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  // The search starts behind the first character so that a leading '/' does not yield an empty
  // part: "/a/b" makes "/a", then "/a/b".
  std::string::size_type pos = 1;
  for (;;) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
    ++pos;
  }
  // mkdir also gives EEXIST for a plain file, so only this check proves that a folder is there. It
  // follows links, unlike OpenDirBelow.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Walks `rel` from descriptor to descriptor, closing each one after the next is open, so a folder
// renamed meanwhile cannot divert the walk. Empty parts and "." are skipped: "a//b/" opens "a",
// then "b". Only `root` itself may be a link. The caller owns the descriptor returned; on failure
// it is -1 with errno set.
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
    // close() may change errno, and callers need the value from open_step to tell a planted entry
    // from other failures.
    const int err = errno;
    close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

bool IsPlantedEntryError(int err) { return err == ELOOP || err == ENOTDIR; }

// Readers of `name` see either the old file or the complete new one, because the content is built
// under a temporary name in the same folder and then renamed over it. `fill` gets the open
// descriptor and must not close it. A negative `mtime` leaves the file's times alone.
bool ReplaceFileWithAt(int dir, const std::string& name, const std::function<bool(int fd)>& fill, long mtime,
                       bool durable, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = temp_name(name);
    // O_EXCL makes sure the file is new; a name left over from an earlier process gives EEXIST and
    // the next counter value is tried. The file stays private to its owner until it is filled.
    fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // fchmod sets `mode` exactly, whereas a mode given to openat would be reduced by the umask.
  bool ok = fill(fd) && fchmod(fd, mode) == 0;
  // Set after the fill, since writing would move the modification time again.
  if (ok && mtime >= 0) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ok = futimens(fd, times) == 0;
  }
  // The content must reach the disk before the rename makes it visible; otherwise a crash could
  // leave the name on an empty or partial file.
  if (ok && durable) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  // The rename itself is lasting only once the folder is synced. If this step fails, the result is
  // false although the new file is already in place.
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
  // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = ReplaceFileAt(dfd, base, content, mtime, durable);
  close(dfd);
  return ok;
}

// pread may return less than asked, so it is repeated; a result below `size` means the file ended
// there. The descriptor's own position does not move.
ssize_t PreadFull(int fd, char* buf, std::size_t size, off_t at) {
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

bool LastWholeLineEnd(int fd, off_t size, off_t* end) {
  char buf[4096];
  off_t pos = size;
  while (pos > 0) {
    // Reads backwards in blocks: a file of 5000 bytes is searched from 904 to 5000 first, then
    // from 0 to 904. Without any newline the end is 0.
    const std::size_t chunk = pos < static_cast<off_t>(sizeof buf) ? static_cast<std::size_t>(pos) : sizeof buf;
    pos -= static_cast<off_t>(chunk);
    if (PreadFull(fd, buf, chunk, pos) != static_cast<ssize_t>(chunk)) return false;
    for (std::size_t i = chunk; i > 0; --i) {
      // `i` is one past the newline: in "ab\ncd" the match comes at i = 3, so the end is 3 and
      // "cd" lies outside.
      if (buf[i - 1] == '\n') {
        *end = pos + static_cast<off_t>(i);
        return true;
      }
    }
  }
  *end = 0;
  return true;
}

// A file whose last byte is not a newline holds the rest of an interrupted append. The usual case
// costs one byte read; only a torn file is searched and truncated. `size` receives the length
// after any cut and must not be null, while `mended` may be.
bool CutTornTail(int fd, off_t* size, bool* mended) {
  if (mended) *mended = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *size = st.st_size;
  if (*size == 0) return true;
  char last = '\n';
  if (PreadFull(fd, &last, 1, *size - 1) != 1) return false;
  if (last == '\n') return true;
  off_t end = 0;
  if (!LastWholeLineEnd(fd, *size, &end) || ::ftruncate(fd, end) != 0) return false;
  *size = end;
  if (mended) *mended = true;
  return true;
}

// `line` must bring its own newline: none is added here, and the next append would take a line
// without one for a torn tail and cut it.
bool AppendWholeLine(int fd, const std::string& line, bool* mended, int (*sync)(int fd)) {
  off_t size = 0;
  if (!CutTornTail(fd, &size, mended)) return false;
  return AppendAtEnd(fd, line, size, sync);
}

// `size` must be the file's length before the write, and the descriptor must write at the end, as
// O_APPEND ensures. A null `sync` skips syncing; a failing one counts as a failed write and the
// line is removed again.
bool AppendAtEnd(int fd, const std::string& line, off_t size, int (*sync)(int fd)) {
  if (base::write_all(fd, line.data(), line.size()) && (!sync || sync(fd) == 0)) return true;
  // Saved before ftruncate can overwrite it; EIO is used when errno is 0, so that a failure always
  // has a cause.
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
  // Closed by hand, after release() gives up ownership, because an error on close must turn a
  // written line into a failure.
  if (::close(fd.release()) != 0 && result == AppendResult::kWritten) return AppendResult::kFailed;
  errno = err;
  return result;
}

}  // namespace

AppendResult AppendLineAt(int dir, const std::string& name, const std::string& line, bool* mended, mode_t mode) {
  if (mended) *mended = false;
  return append_at(dir, name, mode, [&](int fd) {
    return AppendWholeLine(fd, line, mended) ? AppendResult::kWritten : AppendResult::kFailed;
  });
}

// Gives 0 for a file that is missing, empty, refused or without a leading number, so a stored 0
// looks the same to the caller. At most 63 bytes are read; "42\nrest" gives 42.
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
    // Checked before appending, so a file of exactly `max_bytes` is accepted and one byte more
    // fails. `out` changes only on success.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
  *out = std::move(text);
  return true;
}

// Accepts surrounding white space, any case and one sign: " -Inf " counts, "+-inf" and an empty
// text do not.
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
  // Starts behind "nan(" and stops before the ")", so "nan()" passes with nothing to check.
  for (std::string::size_type i = 4; i + 1 < word.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(word[i])) && word[i] != '_') return false;
  return true;
}

bool FormatFinite(double value, const char* fmt, std::string* out) {
  if (!std::isfinite(value)) return false;
  // This call only measures: 2.5 with "%.2f" gives 4, the buffer gets 5 bytes for "2.50" and its
  // NUL, and the NUL is dropped at the end. `fmt` must consume exactly one double.
  const int size = std::snprintf(nullptr, 0, fmt, value);
  if (size < 0) return false;
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(&text[0], text.size(), fmt, value);
  text.pop_back();
  *out = std::move(text);
  return true;
}

MeterTree::MeterTree(std::string current_root, std::string archive_root, std::string id, Report report,
                     TextStyle style)
    : current_root_(std::move(current_root)),
      archive_root_(std::move(archive_root)),
      id_(std::move(id)),
      report_(std::move(report)),
      style_(style) {}

std::string MeterTree::FilePath(Tree tree, const std::string& rel, const std::string& name) const {
  return Path(tree, rel.empty() || rel.back() == '/' ? rel + name : rel + "/" + name);
}

std::string MeterTree::Text(const std::string& path, const char* after, const char* before) const {
  return style_ == kPathFirst ? path + after : before + path;
}

// Nothing is put between the root and the id, so the root must end in '/' for this text to name
// the folder that OpenDir opens.
std::string MeterTree::Path(Tree tree, const std::string& rel) const { return RootOf(tree) + id_ + "/" + rel; }

// The caller must close the descriptor returned. A planted entry is reported the first time it is
// met for this path, and errno still tells of it after the report.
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

// Opens the folder, runs `append` in it and hands the outcome to NoteAppend. `append` must leave
// its cause in errno and must not close `dir`.
AppendResult MeterTree::AppendIn(Tree tree, const std::string& rel, const std::string& name,
                                 const std::function<AppendResult(int dir, bool* mended)>& append, bool create_dir) {
  const int dir = OpenDir(tree, rel, create_dir);
  if (dir < 0) {
    const int err = errno;
    const AppendResult result = IsPlantedEntryError(err) ? AppendResult::kRefused : AppendResult::kFailed;
    // OpenDir has already handled the report of a planted entry, so only other failures are noted
    // here.
    if (result == AppendResult::kFailed) NoteAppend(tree, rel, name, result, err, false);
    errno = err;
    return result;
  }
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

// The lock is taken before AppendRecordLine runs and is held until the descriptor is closed, so
// the append and its sync both lie inside it. A lock still held elsewhere is a failure with
// EWOULDBLOCK, which NoteAppend passes over and this method reports itself.
AppendResult MeterTree::AppendRecord(Tree tree, const std::string& rel, const std::string& name,
                                     const std::string& line, const RecordAppend& how) {
  const std::string path = FilePath(tree, rel, name);
  bool locked_out = false;
  const AppendResult result = AppendIn(
      tree, rel, name,
      [&](int dir, bool* mended) {
        // Readable too: the append looks for the line among the file's last lines.
        base::UniqueFd fd = base::open_regular_at(dir, name, O_RDWR | O_CREAT | O_APPEND, how.mode);
        if (!fd) return base::is_planted_file_error(errno) ? AppendResult::kRefused : AppendResult::kFailed;
        const int lock_err = LockArchiveFile(fd.get(), how.lock_wait_ms, how.lock);
        if (lock_err != 0) {
          locked_out = lock_err == EWOULDBLOCK;
          errno = lock_err;
          return AppendResult::kFailed;
        }
        AppendResult r = AppendRecordLine(fd.get(), line, how.occurrence, mended, how.sync ? how.sync : &::fdatasync);
        const int err = errno;
        // What was written is synced: the lock goes with the close.
        if (::close(fd.release()) != 0 && r == AppendResult::kWritten) r = AppendResult::kFailed;
        errno = err;
        return r;
      },
      how.create_dir);
  const int err = errno;
  bool report = false;
  {
    // A path is told as locked once; it leaves the set when an append ends without failing, so a
    // later lock is told again. Failures of another kind leave the set alone.
    std::lock_guard<std::mutex> g(mutex_);
    if (locked_out)
      report = locked_.insert(path).second;
    else if (result != AppendResult::kFailed)
      locked_.erase(path);
  }
  if (report && report_)
    report_(Text(path, " stays locked by another process; left untouched this time.", "Locked by another process: "));
  errno = err;
  return result;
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
      // A lock another process holds past the wait is told as such (AppendRecord).
      if (err != EWOULDBLOCK && failing_.insert(path).second) {
        const std::string error = std::strerror(err);
        text = style_ == kPathFirst ? path + ": " + error + "; the line is not written."
                                    : "Not written: " + path + " (" + error + ")";
      }
    } else {
      // Forgetting the path here means that fifty failures in a row give one message, but a
      // failure after a working append gives a new one.
      failing_.erase(path);
    }
  }
  // Reports go out after the mutex is released, since a callback that came back into this object
  // would otherwise block on it. One call can give two: the tail was cut, and then the new line
  // failed.
  if (mended && report_)
    report_(Text(path, " ended in a partial line; cut back to its last whole line.", "Torn last line cut off: "));
  if (!text.empty() && report_) report_(text);
}

void MeterTree::ReportPassedOver(Tree tree, const std::string& rel, const std::string& name) {
  if (report_)
    report_(Text(FilePath(tree, rel, name), " has failed for more than a day; records it cannot take are passed over.",
                 "Passed over after a day failing: "));
}

// Creates the folder if it is missing, even though it only reads; a folder that cannot be opened
// gives 0, like a missing file.
long MeterTree::ReadNumber(Tree tree, const std::string& rel, const std::string& name) {
  const int dir = OpenDir(tree, rel, true);
  if (dir < 0) return 0;
  const long value = ReadLeadingNumberAt(dir, name);
  close(dir);
  return value;
}

}  // namespace outfiles
