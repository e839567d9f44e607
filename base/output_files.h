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
// Archive records: each archive file takes each record line at most once, however often a
// walk over the meter's archive is read again (a resume point held below a record that
// failed on one file reads every later record again for the others). AppendRecordLine
// looks for the very line among the file's last lines before it appends; RecordFiles tells
// whether a record reached all its files, and passes over a file that has failed for more
// than a day while the record's other files took it, so that one broken file holds neither
// the meter's resume point nor the other files up for longer.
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
  kHeld,     // an archive record line the file already holds: nothing was appended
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
// Opens `name` in `dir` (a regular file only, made when missing with `mode` less the umask)
// and appends `line` to it with AppendWholeLine.
AppendResult AppendLineAt(int dir, const std::string& name, const std::string& line, bool* mended = nullptr,
                          mode_t mode = 0666);

// How far back from its end a file is searched for a record line it may already hold: lines
// are appended in the order the walks read them, which is the records' order but for a
// record that failed on the file and came again later, or a walk read again from an earlier
// resume point; neither lies more than kHeldSearchSpan seconds of record time before the
// lines after it. The search stops at the first line stamped that much earlier than the
// record, or after kHeldSearchBytes (a file that long past the record takes the line).
constexpr int64_t kHeldSearchSpan = 7 * 86400;
constexpr std::size_t kHeldSearchBytes = 256 * 1024;
// True when the regular file open as `fd` (readable), `size` bytes long and ending in a
// newline, holds `line` (an archive record line "<time>,...\n") among its last lines as
// above. False too when it cannot be read (the line is then appended: a line twice is
// better than a line lost).
bool HoldsRecordLine(int fd, off_t size, const std::string& line);
// The last line stamped `time` (without its newline) that the same search finds among the
// last lines of the file open as `fd` (`size` bytes; text after its last newline is no
// line), whatever its value: for a writer whose value of a record read again depends on
// what it wrote before. False when there is none or the file cannot be read.
bool FindRecordLine(int fd, off_t size, int64_t time, std::string* line);
// AppendWholeLine for an archive record line ("<time>,<quality>,<value>\n"): kHeld, and
// nothing appended, when the file already holds the very line (HoldsRecordLine); else
// kWritten or kFailed (errno set) as AppendWholeLine (with `sync`) gives.
AppendResult AppendRecordLine(int fd, const std::string& line, bool* mended = nullptr, int (*sync)(int fd) = nullptr);
// AppendLineAt with AppendRecordLine.
AppendResult AppendRecordLineAt(int dir, const std::string& name, const std::string& line, bool* mended = nullptr,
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
// The archive line "<time>,<quality>,<value>\n".
std::string ArchiveLine(int64_t time, int quality, const std::string& value);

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
  // The board's clock (seconds since 1970), which times a file's failing episode.
  using Clock = std::function<int64_t()>;
  // How long a file fails every record before RecordFiles passes it over.
  static constexpr int64_t kPassOverAfter = 86400;

  // `current_root` and `archive_root` end in '/' (the relocated "/tmp/", "/mnt/storage/").
  MeterTree(std::string current_root, std::string archive_root, std::string id, Report report,
            TextStyle style = kPathFirst);
  // Replaces the board's clock (default: time()); tests and daemons with a clock seam set it.
  void SetClock(Clock now);

  const std::string& id() const { return id_; }
  // <root of `tree`><id>/<rel>
  std::string Path(Tree tree, const std::string& rel) const;

  // The folder <id>/<rel> of `tree`, made when missing and `create`; -1 when refused or
  // missing. The caller closes it.
  int OpenDir(Tree tree, const std::string& rel, bool create);
  bool Replace(Tree tree, const std::string& rel, const std::string& name, const std::string& content,
               long mtime = -1, bool durable = false, bool create = true, mode_t mode = 0644);
  // The folder is made when missing; a new file gets `mode` (less the umask).
  AppendResult Append(Tree tree, const std::string& rel, const std::string& name, const std::string& line,
                      mode_t mode = 0666);
  // Append of an archive record line (AppendRecordLine): kHeld when the file holds it.
  AppendResult AppendRecord(Tree tree, const std::string& rel, const std::string& name, const std::string& line,
                            mode_t mode = 0666);
  // Reports what AppendLineAt gave for the file <id>/<rel>/<name> of `tree` (above). For
  // writers that open the file themselves (to lock it); `err` is the errno of the fault.
  // kFailed begins the file's failing episode (when none is under way), kWritten and kHeld
  // end it.
  void NoteAppend(Tree tree, const std::string& rel, const std::string& name, AppendResult result, int err,
                  bool mended);
  // Begins the file's failing episode (when none is under way) without a report: for a
  // writer that told the fault its own way (another process holding the file's lock).
  void NoteFailing(Tree tree, const std::string& rel, const std::string& name);
  // True when the file's failing episode began more than kPassOverAfter ago by the clock
  // (a clock set meanwhile, from before archive_dates::kBuildTime, starts it anew).
  bool FailingLongerThanPassOver(Tree tree, const std::string& rel, const std::string& name);
  // Reports, once per failing episode, that the file is passed over.
  void NotePassedOver(Tree tree, const std::string& rel, const std::string& name);
  long ReadNumber(Tree tree, const std::string& rel, const std::string& name);

 private:
  const std::string& RootOf(Tree tree) const { return tree == kCurrent ? current_root_ : archive_root_; }
  // `path` + `after` in the path-first style, `before` + `path` in the other.
  std::string Text(const std::string& path, const char* after, const char* before) const;
  std::string FilePath(Tree tree, const std::string& rel, const std::string& name) const;
  // Opens the folder (made when missing), lets `append` append in it and notes the result.
  AppendResult AppendIn(Tree tree, const std::string& rel, const std::string& name,
                        const std::function<AppendResult(int dir, bool* mended)>& append);

  std::string current_root_;
  std::string archive_root_;
  std::string id_;
  Report report_;
  TextStyle style_;
  std::mutex mutex_;
  std::set<std::string> refused_;
  struct Failing {
    int64_t since;          // the clock when the episode began
    bool passed_over;       // reported as passed over
  };
  std::map<std::string, Failing> failing_;
  Clock now_;
};

// One archive record's lines across the files it goes to, on one meter's tree. Each file's
// result is added as it comes (in any order); Stored then tells whether the record may
// count as stored, so that a resume point may pass it:
// - every file took it, holds it already, or was refused (passed over for good), or
// - some files failed, each of them has failed every record for more than
//   MeterTree::kPassOverAfter by the tree's clock, and at least one other file took or
//   holds the record: the failed files are passed over for it (reported once per episode),
//   so one broken file holds neither the meter nor its other files up.
// A record that failed on some files and does not count as stored is offered to every
// file again by the next walk; the files that hold it take nothing. One thread.
class RecordFiles {
 public:
  explicit RecordFiles(MeterTree& tree) : tree_(tree) {}
  void Add(MeterTree::Tree tree, const std::string& rel, const std::string& name, AppendResult result);
  bool Stored();
  // True when no file failed so far.
  bool NoneFailed() const { return failed_.empty(); }

 private:
  struct File {
    MeterTree::Tree tree;
    std::string rel;
    std::string name;
  };
  MeterTree& tree_;
  std::vector<File> failed_;
  bool taken_ = false;  // a file took or holds the record
};

}  // namespace outfiles
