// ArchiveHolder: the part of every driver that turns a meter's archive records into
// archive lines (see ArchiveLines.h). A driver queues one record's values by archive
// parameter code ("A3", "_A57"), then flushes them with the record's time: each value is
// appended as one line to /mnt/storage/<uuid>/<n>/tc_archives/<code> (tmp_archives/ for
// archives handed over later), each through its own open, flock, append, fdatasync, unlock
// and close, so the outside data service never reads half a line. Every line goes in whole
// or not at all (see ArchiveFile.h). The writers tell the driver whether a record reached
// its files: a driver must not move its resume point past a record that failed (a full
// disk, an I/O error; reported once per file until a line reaches it again), or the record
// is lost for good. A file refused at its name (a folder, FIFO or link planted there;
// reported once) and a value that is not a finite number (logged once while it lasts) are
// passed over as if written: they would fail the same on every read. The queues are
// emptied either way. Every file is opened through the shared writer's tree (see
// MeterTrees.h): no link followed, a regular file only.
//
// The whole-file operations (resume point, integrity check, hand-over of the staging
// files) are here too. `uuid` names the meter's folder tree; a bus wrapper keeps the
// identifiers of its meters in `uuids`. All paths go through syspaths (CTL_ROOT). The
// daemon's one thread uses it.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/archive_ledger.h"
#include "base/output_files.h"
#include "common/archive_dates.h"
#include "vistpoller/MeterTrees.h"

// The first part of every archive record the readers assemble: the record's local,
// broken-down time. Record types add their decoded values after it.
struct ArchiveRecord {
  struct tm when;
};

struct PendingQualified {
  std::string name;
  double value;
  int32_t quality;
};

class ArchiveHolder {
 public:
  ArchiveHolder() = default;
  virtual ~ArchiveHolder();
  ArchiveHolder(const ArchiveHolder&) = delete;
  ArchiveHolder& operator=(const ArchiveHolder&) = delete;

  virtual int maxRecords() { return 1008; }

  // --- one record's values
  void addDouble(const std::string& name, double value);
  void addFloat(const std::string& name, float value);
  void addInt(const std::string& name, int32_t value);
  void addQualified(const std::string& name, double value, int32_t quality);
  // Empties the double and int queues; the qualified queue stays.
  void clearPending();

  // Writes every queued double, then every queued int, with the time of `when` (read as
  // local time in a copy; the caller's structure is unchanged) and `quality`, into heat
  // system n's tc_archives (or tmp_archives with `toTmp`); then empties both queues. `kind`
  // is the caller's archive kind and is not part of the line. A file that already holds its
  // line takes nothing, so a record read again reaches only the files that lack it. False
  // when a file failed its line; a record not written for its date, a refused file or a
  // value that is not finite count as done. With a walk under way the lines are offered as
  // the record of `when`'s time instead (stagePending, offerRecord), and the walk's ledger
  // decides what a failing file is offered next.
  bool flushPending(const struct tm* when, int kind, int quality, int n, bool toTmp);
  // The same for the qualified queue, each line with its entry's own quality.
  bool flushQualified(const struct tm* when, int kind, int n, bool toTmp);

  // Zeroes the record, then sets tm_isdst to -1 (summer time decided by the conversion).
  template <class Record>
  static void clearRecord(Record& record) {
    static_assert(std::is_base_of<ArchiveRecord, Record>::value, "an archive record");
    static_assert(std::is_trivially_copyable<Record>::value, "a plain record");
    record = Record();
    record.when.tm_isdst = -1;
  }

  // --- the walks: one archive ledger per walk of a heat system (base/archive_ledger.h)
  // A driver walks each archive from the walk's point and hands each record over whole:
  // the record's lines are staged (stagePending, stageQualified; several line times may
  // make one record, such as totals at the record's time and interval values one period
  // earlier) and then offered as the record of its time (offerRecord). Every file that can
  // take its line gets it; a file that fails holds no other file back, and the next walk
  // starts where the oldest file behind lacks a record (walkPoint), until it takes it or is
  // passed over after a day of records. A driver keeps no point of its own past walkPoint.
  //
  // Begins the walk `walk` ("hourly", "daily", "errors", ...) of heat system n, its state in
  // /mnt/storage/<uuid>/ledger_<walk>.<n>; `step` is the least time between two of its
  // records (1 where records may share a second). `fallback` is the point of a meter that
  // has no state yet (taken from its files: newestHeldByAll over every file of the walk's
  // records); `firstHeld` the oldest record the meter still holds (0: not known; may also be
  // told later with walkFirstHeld). Gives the walk's point. A walk under way is ended first.
  int64_t beginWalk(const std::string& walk, int n, int64_t step, int64_t fallback, int64_t firstHeld = 0);
  // The same with the fallback asked for only when the walk's ledger is first loaded, so that
  // the files are not read at every walk.
  int64_t beginWalk(const std::string& walk, int n, int64_t step, const std::function<int64_t()>& fallback,
                    int64_t firstHeld = 0);
  // The oldest record the meter still holds, once the walk knows it (before its first offer).
  void walkFirstHeld(int64_t firstHeld);
  // The point of the walk under way: its records after it are read (0: none; a walk whose
  // records may share a second reads from the point itself).
  int64_t walkPoint() const;
  // The oldest record time some file still needs in the walk under way
  // (outfiles::ArchiveLedger::NeededFrom): a walk may go on from there.
  int64_t walkNeededFrom() const;
  // Stages every queued double, then every queued int, as lines of heat system n's
  // tc_archives (tmp_archives with `toTmp`) at the line time of `when` (local time, read in a
  // copy) with `quality`, and empties both queues; stageQualified the qualified queue, each
  // with its own quality. A value that is not a finite number is left out (logged once).
  void stagePending(const struct tm* when, int quality, int n, bool toTmp);
  void stageQualified(const struct tm* when, int n, bool toTmp);
  // Offers the staged lines as the record of `recordTime` to the walk under way and empties
  // the stage; true when every file not passed over holds the record. An event read beside a
  // walk's records at the time of its step moves no point (`movesReach` false).
  bool offerRecord(int64_t recordTime, bool movesReach = true);
  // Ends the walk under way: the ledger keeps its state. Gives the walk's point as the end
  // left it (files that caught up hold it back no more, files passed over neither); without
  // a walk under way nothing is done and 0 given.
  int64_t endWalk();
  // The ledger of the walk under way, or nullptr; for tests and reports.
  outfiles::ArchiveLedger* walkLedger() { return walk_; }

  // --- dates a meter may lie about (the rules: common/archive_dates.h)
  // The board's clock is the daemon's (vist::now()); it bounds records only while it is set.
  // The longest record interval of the daemon's archives: what flushing lets pass beyond the
  // clocks when the driver has not checked the record itself, and the margin of the board's
  // clock for lines taken from the files as resume points.
  static constexpr int64_t kLongestInterval = 86400;
  // The meter's own clock as the driver read it in this pass (0 or a date that cannot be:
  // not known). Records dated after it, or after the board's clock, are never written, and
  // lines dated after them are never taken from the files as resume points. Each episode of
  // a meter clock more than a day away from the board's is logged once through
  // archiveDateLog.
  void setMeterClock(int64_t clock);
  int64_t meterClock() const { return meterClock_; }
  // True when a record stamped `t` may be written and move a resume point: a date that can
  // be, not later than the meter's clock plus `interval` (one record interval) and, while
  // the board's clock is set, not later than it plus `interval`. Otherwise false, and the
  // record is logged once through archiveDateLog.
  bool archiveTimeFits(int64_t t, int64_t interval);
  // The same for a record's broken-down date (local time), whose fields must also lie
  // within their ranges: a month 13 or an erased 0xFF is no date, whatever mktime makes of it.
  bool archiveDateFits(const struct tm& when, int64_t interval);
  // True when `point`, a resume point of records of `interval`, lies past the clocks
  // (archive_dates::ResumePointVerdict).
  bool resumePointPastClock(int64_t point, int64_t interval) const;
  // `point` (a resume point held in memory) when it does not lie past the clocks; otherwise
  // logs it (naming `what`) and gives `mended`.
  int64_t resumePointNotPastClock(int64_t point, int64_t mended, const std::string& what, int64_t interval);
  // Where the notes on lying dates go; unset: standard error. Drivers point it at their log.
  std::function<void(const std::string&)> archiveDateLog;

  // --- record-by-record writing through one held file (no lock, no sync)
  // Opens /mnt/storage/<uuid>/<n>/<dir>/<name> for appending (closing a held file first);
  // true when open. A failed open is reported, and is what writeRecord then gives.
  bool openFile(const std::string& name, int n, const std::string& dir);
  // Appends one archive line to the held file, whole or not at all (nothing when the file
  // already holds the line: kAlreadyThere), and reports a fault as the other writers do. Without a
  // held file nothing is written and the result is why the last openFile failed (kFailed
  // when none was tried). The result counts toward the record under way (below).
  outfiles::AppendResult writeRecord(int64_t time, int quality, double value);
  // Whether the record whose lines writeRecord wrote since the last call reached all its
  // files, as flushPending tells it; the next writeRecord begins a new record.
  bool heldRecordStored();
  void closeFile();
  // Every archive file the holder's writers open is closed by them; nothing to do.
  void closeArchiveFiles() {}

  // --- whole archive files
  // The largest positive record time in /mnt/storage/<uuid>/<n>/<dir>/<name> that is not
  // later than the meter's clock (when known), nor than the board's clock plus
  // kLongestInterval (while set), and is a date; 0 when the file is missing or holds no
  // such line.
  int64_t getLastArchiveTimestamp(const std::string& name, int n, const std::string& dir);
  // The newest record time that every listed file of heat system n's `dir` holds: the
  // oldest of their newest lines (getLastArchiveTimestamp), files that are missing, refused
  // or hold no line left out; 0 when none holds one. The point of a meter new to the
  // archive ledger: a record that reached only some of its files is read again, and reaches
  // the files that lack it (the files that hold it take nothing).
  int64_t newestHeldByAll(const std::vector<std::string>& names, int n, const std::string& dir);
  // The integrity check of the walk under way, over the listed files of heat system n's
  // tmp_archives (`toTmp`) or tc_archives, the files its records go to; `lineShift` is what a
  // record's time lies after its lines' time. Files the walk's ledger has behind or passes
  // over are explained by it, and so are files that are missing, empty or refused. A file
  // the ledger counts as holding every record up to the walk's point whose newest line lies
  // before it disagrees in a way no walk explains (cut or replaced by another program): the
  // walk's point is moved back to that line, so that the records come again (the files that
  // hold them take nothing), and a line with the date is appended to
  // /tmp/arch.integrity.fail.<n>. No file is ever emptied: a staging file holds records that
  // the meter may no longer hold, and its hand-over copy is replaced by it whole. Before the
  // walk's first offer; gives the walk's point (0 without a walk under way).
  int64_t checkArchiveIntegrity(const std::vector<std::string>& names, int n, bool toTmp, int64_t lineShift = 0);
  // Copies every file of heat system n's tmp_archives over the file of the same name in
  // `dir` (each copy whole, replacing the old one at once). Prints "Directory open"; when
  // the staging folder cannot be opened, prints "Directory not open, error" and ends the
  // process with exit status 1 (requestExit: the caller's download lock goes as it unwinds).
  // False when a copy failed (the old copy then stays; reported once per file until it is
  // copied again) or `dir` cannot be opened; a folder standing at a copy's name is reported
  // once and passed over.
  bool copyTmpArchives(int n, const std::string& dir);
  // The staging folder of heat system n, open (the caller closes it); when it cannot be opened
  // (missing, or a link planted at a step of its path), prints "Directory not open, error" and
  // ends the process with exit status 1 as copyTmpArchives does. A download asks first, so
  // that no record counts as handed over that every staging file refused.
  int stagingFolderOrExit(int n);
  // True for the hourly codes A1 A4 A6 ... A16 and the daily codes A29 A32 ... A44.
  static bool isHourDayArchiveName(const std::string& name);

  std::string uuid;
  std::vector<std::string> uuids;
  std::vector<std::pair<std::string, double>> pendingDoubles;
  std::vector<std::pair<std::string, int32_t>> pendingInts;
  std::vector<PendingQualified> pendingQualified;

 protected:
  std::string meterDir(int n) const;
  // "<n>/tc_archives" or "<n>/tmp_archives": heat system n's archive folder below the meter's.
  static std::string archiveRel(int n, bool toTmp);

 private:
  outfiles::AppendResult appendLine(const std::string& name, const struct tm& when, double value, int quality, int n,
                                    bool toTmp);

  void noteArchiveDate(const std::string& text);
  // The newest time of file `name` of heat system n's `dir` as newestHeldByAll counts it (0:
  // left out).
  int64_t newestCounted(const std::string& name, int n, const std::string& dir);

  // The lines of a record being staged; the ledgers of this meter's walks, by state name.
  std::vector<outfiles::ArchiveLedger::Line> staged_;
  std::map<std::string, std::unique_ptr<outfiles::ArchiveLedger>> ledgers_;
  outfiles::ArchiveLedger* walk_ = nullptr;

  int heldFd = -1;
  std::string heldRel;
  std::string heldName;
  vistfiles::ArchiveOpenFault heldFault;  // why the last openFile failed
  bool heldRecordFailed_ = false;  // a line of the record writeRecord writes failed
  int64_t meterClock_ = 0;
  archive_dates::ClockDriftEpisodes drift_;
  std::deque<int64_t> reportedDates_;  // the last records logged as lying, each logged once
};

// Ends the holder's walk under way when it goes out of scope, whichever way the walk ends (a
// failed request too: what was written stays), and sets `point` to the walk's point as the
// end left it.
class WalkEnd {
 public:
  explicit WalkEnd(ArchiveHolder& holder, int64_t* point = nullptr) : holder_(holder), point_(point) {}
  ~WalkEnd() {
    const int64_t point = holder_.endWalk();
    if (point_) *point_ = point;
  }
  WalkEnd(const WalkEnd&) = delete;
  WalkEnd& operator=(const WalkEnd&) = delete;

 private:
  ArchiveHolder& holder_;
  int64_t* point_;
};

// The flag file /tmp/extds_pause asks the outside data service to pause: mode 0 writes
// `text` into it (no newline; replaced whole), mode 1 removes it, other modes do nothing.
void setExtDsPause(int mode, const std::string& text);
// The rule of every polling loop: in an hour whose number since 1970 (vist::now) is
// divisible by 3, while archives are behind, the flag file holds `text`; once they are up
// to date it is removed; otherwise it is left as it is.
void pauseDataServiceWhileBehind(bool archivesUpToDate, const std::string& text);
