// The one writer of what both meter daemons keep below their fixed roots (/tmp,
// /mnt/storage): item (value) files, archive lines, resume points, state, lock and flag
// files, and the primitives under it.
//
// The roots lie in folders that others may write (/tmp): OpenDirBelow walks down from a
// trusted folder without following a link at any step, and the *At functions then work
// inside the folder it opened, so a link planted in place of a folder is never followed and
// nothing but a regular file is ever opened below the root (a planted FIFO, device or
// folder is refused without blocking). ReplaceFileAt never lets a reader see a
// half-written file: it writes a hidden temporary file in the same folder (created
// exclusively, so a planted link is never followed) and renames it over the target.
// AppendLineAt and AppendWholeLine add a line whole or not at all: a write cut short (a full
// disk, a file size limit, an I/O error) is cut back off the file, and a file that ends in
// such a partial line from an earlier fault is first cut back to its last whole line, so a
// reader never sees two lines run together.
//
// Archive record lines and the archive ledger, which decides which records each file is
// offered, are base/archive_records.h and base/archive_ledger.h.
//
// MeterTree is the view of one meter's two trees (<tmp root>/<id>/..., <storage root>/<id>/
// ...) that the daemons write through; it reports each refused folder once.
//
// Values: a number that is not finite ("nan", "-nan", "inf") never reaches a value file or
// an archive line; FormatFinite and IsNonFiniteNumberText are the checks the writers use.
//
// All return false (or -1) on any failure and never throw; any thread may call them
// (MeterTree's report runs on the caller's thread).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace outfiles {

// "mkdir -p" of a folder the caller trusts, links on the way followed.
bool MakeDirs(const std::string& path);

// Opens the folder `rel` (names separated by '/') below the trusted folder `root`,
// making missing folders (mode 0777, as mkdir -p) when `create`. Every step is opened with
// O_NOFOLLOW|O_DIRECTORY: a step that is a link or no folder fails (see
// IsPlantedEntryError). Returns the open folder, which the caller closes, or -1 with errno
// set.
int OpenDirBelow(const std::string& root, const std::string& rel, bool create);
// True when `err`, the errno of a failed OpenDirBelow, means a step was a link or no folder.
bool IsPlantedEntryError(int err);

// `mtime` >= 0 sets the file's access and modification times; `durable` syncs the file
// and its folder before returning (for files that must survive a power loss); `mode` is the
// new file's mode.
bool ReplaceFileAt(int dir, const std::string& name, const std::string& content, long mtime = -1,
                   bool durable = false, mode_t mode = 0644);
// ReplaceFileAt whose content `fill` writes into the open temporary file (true when it
// wrote all of it).
bool ReplaceFileWithAt(int dir, const std::string& name, const std::function<bool(int fd)>& fill,
                       long mtime = -1, bool durable = false, mode_t mode = 0644);
// ReplaceFileAt in the folder of `path`, which the caller trusts.
bool ReplaceFile(const std::string& path, const std::string& content, long mtime = -1,
                 bool durable = false);
// What became of a line to append.
enum class AppendResult {
  kWritten,  // the whole line is in the file
  kRefused,  // something other than a regular file stands at the name (a folder, a FIFO, a
             // link, a device): nothing was written, and nothing ever will be until it goes
  kFailed,   // the file could not be opened or written (a full disk, an I/O error): the
             // file is as it was before
  kAlreadyThere,  // an archive record line the file already holds: nothing was appended
};
// Appends `line` (which ends in '\n') to the regular file open as `fd` (O_APPEND), whole or
// not at all. A file that ends without a newline is first cut back to just after its last
// newline (or to empty), and `*mended` (when given) is set. A write that fails or comes up
// short is cut back off the file. With `sync` (fdatasync(2) or a stand-in) the line is
// synced once written, and a failed sync counts as a failed write: the line is cut back
// off alike. False, with errno set, when the line is not in the file (or not synced).
// The caller holds whatever lock keeps other writers out; other appenders of the same file
// without it could lose their line to the cut.
bool AppendWholeLine(int fd, const std::string& line, bool* mended = nullptr, int (*sync)(int fd) = nullptr);
// The two halves of AppendWholeLine, for appenders that look at the file between them.
// CutTornTail cuts a last line without its newline off the file open as `fd` (setting
// `*mended`) and gives the file's size after it in `*size`; false when the file cannot be
// read or cut. AppendAtEnd writes `line` at the end of the file of `size` bytes (O_APPEND),
// synced with `sync` when given, and cuts it back to `size` when the write or the sync fails.
bool CutTornTail(int fd, off_t* size, bool* mended);
bool AppendAtEnd(int fd, const std::string& line, off_t size, int (*sync)(int fd) = nullptr);
// pread(2) of `size` bytes at `at`, short only at the file's end; -1 on an error.
ssize_t PreadFull(int fd, char* buf, std::size_t size, off_t at);
// Where a file of `size` bytes whose last byte is no newline should end: just after its last
// newline, or at 0 when it has none. False when it cannot be read.
bool LastWholeLineEnd(int fd, off_t size, off_t* end);
// Opens `name` in `dir` (a regular file only, made when missing with `mode` less the umask)
// and appends `line` to it with AppendWholeLine.
AppendResult AppendLineAt(int dir, const std::string& name, const std::string& line, bool* mended = nullptr,
                          mode_t mode = 0666);

// The leading decimal number of the file, or 0 when missing or not a number. Does not
// follow a link in place of the file.
long ReadLeadingNumberAt(int dir, const std::string& name);
// The whole regular file `name` in `dir`, when it holds at most `max_bytes`.
bool ReadFileAt(int dir, const std::string& name, std::size_t max_bytes, std::string* out);

// True when `text` as a whole is a number spelling that is not finite: "nan", "-nan",
// "inf", "-infinity", "nan(...)", in any case, with blanks around.
bool IsNonFiniteNumberText(const std::string& text);
// `value` printed by the printf format `fmt` (one double conversion), whole however long;
// false (and `out` untouched) when the value is not finite.
bool FormatFinite(double value, const char* fmt, std::string* out);

// One meter's two trees below the trusted roots. A folder step found to be a link or a
// file is refused: `report` gets "<path> holds a link or a file in place of a folder; not
// used." once per path, and what would go there is not written. A file refused by Replace
// or Append (see AppendResult::kRefused) is reported once per path as "<path> is a link or not a
// regular file; not used."; an append that failed once per path and fault episode (until an
// append to it succeeds again) as "<path>: <error>; the line is not written."; a torn tail
// cut back each time as "<path> ended in a partial line; cut back to its last whole line.".
// A file failing for more than a day that RecordFiles passes over is reported once per
// episode as "<path> has failed for more than a day; records it cannot take are passed
// over.".
class MeterTree {
 public:
  enum Tree { kCurrent, kArchive };
  using Report = std::function<void(const std::string&)>;
  // How report texts are put: the path first (the texts above), or the verdict first and
  // the path near the start, for a log that cuts long lines at 127 characters, so that a
  // path with a 36-character meter id still fits ("Not used, a link or a file in place of
  // a folder: <path>", "Not used, a link or not a regular file: <path>", "Not written:
  // <path> (<error>)", "Torn last line cut off: <path>", "Passed over after a day failing:
  // <path>").
  enum TextStyle { kPathFirst, kVerdictFirst };

  // `current_root` and `archive_root` end in '/' (the relocated "/tmp/", "/mnt/storage/").
  MeterTree(std::string current_root, std::string archive_root, std::string id, Report report,
            TextStyle style = kPathFirst);

  const std::string& id() const { return id_; }
  // <root of `tree`><id>/<rel>
  std::string Path(Tree tree, const std::string& rel) const;
  // <root of `tree`><id>/<rel>/<name>
  std::string FilePath(Tree tree, const std::string& rel, const std::string& name) const;

  // The folder <id>/<rel> of `tree`, made when missing and `create`; -1 when refused or
  // missing. The caller closes it.
  int OpenDir(Tree tree, const std::string& rel, bool create);
  bool Replace(Tree tree, const std::string& rel, const std::string& name, const std::string& content,
               long mtime = -1, bool durable = false, bool create = true, mode_t mode = 0644);
  // The folder is made when missing; a new file gets `mode` (less the umask).
  AppendResult Append(Tree tree, const std::string& rel, const std::string& name, const std::string& line,
                      mode_t mode = 0666);

  // How an archive record line is appended (AppendRecord).
  struct RecordAppend {
    int occurrence = 1;          // the line's copy of its time (outfiles::HoldsRecordLine)
    long lock_wait_ms = 30000;   // how long another process's lock is waited for; 0: once
    mode_t mode = 0666;          // of a new file, less the umask
    bool create_dir = true;      // make the file's folder when missing
    int (*sync)(int fd) = nullptr;  // the sync of the line (nullptr: fdatasync)
    int (*lock)(int fd, int operation) = nullptr;  // flock or a stand-in (nullptr: flock)
  };
  // Appends the archive record line `line` to <id>/<rel>/<name> of `tree` under the file's
  // lock (outfiles::LockArchiveFile), synced before the lock goes
  // (outfiles::AppendRecordLine), and notes the result as NoteAppend does; a lock another
  // process holds past the wait is kFailed (errno EWOULDBLOCK), reported once per episode
  // ("<path> stays locked by another process; left untouched this time." / "Locked by
  // another process: <path>").
  AppendResult AppendRecord(Tree tree, const std::string& rel, const std::string& name, const std::string& line,
                            const RecordAppend& how);
  // Reports what an append gave for the file <id>/<rel>/<name> of `tree` (above). For
  // writers that open the file themselves; `err` is the errno of the fault. kFailed begins
  // the file's fault episode, reported once, kWritten and kAlreadyThere end it.
  void NoteAppend(Tree tree, const std::string& rel, const std::string& name, AppendResult result, int err,
                  bool mended);
  // Reports that the archive ledger passes the file over (its caller tells each episode once).
  void ReportPassedOver(Tree tree, const std::string& rel, const std::string& name);
  long ReadNumber(Tree tree, const std::string& rel, const std::string& name);

 private:
  const std::string& RootOf(Tree tree) const { return tree == kCurrent ? current_root_ : archive_root_; }
  // `path` + `after` in the path-first style, `before` + `path` in the other.
  std::string Text(const std::string& path, const char* after, const char* before) const;
  // Opens the folder (made when missing), lets `append` append in it and notes the result.
  AppendResult AppendIn(Tree tree, const std::string& rel, const std::string& name,
                        const std::function<AppendResult(int dir, bool* mended)>& append, bool create_dir = true);

  std::string current_root_;
  std::string archive_root_;
  std::string id_;
  Report report_;
  TextStyle style_;
  std::mutex mutex_;
  std::set<std::string> refused_;
  std::set<std::string> failing_;  // files whose fault is reported, until one takes a line
  std::set<std::string> locked_;   // files whose lock held past the wait is reported
};

}  // namespace outfiles
