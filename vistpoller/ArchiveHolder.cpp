/*
 * Takes one record's queued values, checks its time against the meter's and the board's clocks,
 * and turns each value into an archive line. Outside a walk the flush methods append each line to
 * its own file at once. Between beginWalk and endWalk they stage the lines and offer them together
 * to the walk's ledger, which writes them and keeps the resume point. A third path, openFile to
 * closeFile, writes line by line through one held descriptor and collects failures until
 * heldRecordStored is asked.
 */
#include "vistpoller/ArchiveHolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "base/files.h"
#include "common/archive_dates.h"
#include "common/syspaths.h"
#include "vistpoller/ArchiveFile.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/VistClock.h"

// The walk is ended here while ledgers_ still owns the ledger that walk_ points to; members are
// destroyed only after this body.
ArchiveHolder::~ArchiveHolder() {
  endWalk();
  closeFile();
}

std::string ArchiveHolder::meterDir(int n) const {
  return syspaths::path("/mnt/storage/" + uuid + "/" + std::to_string(n));
}

void ArchiveHolder::addDouble(const std::string& name, double value) { pendingDoubles.emplace_back(name, value); }

void ArchiveHolder::addFloat(const std::string& name, float value) {
  pendingDoubles.emplace_back(name, static_cast<double>(value));
}

void ArchiveHolder::addInt(const std::string& name, int32_t value) { pendingInts.emplace_back(name, value); }

void ArchiveHolder::addQualified(const std::string& name, double value, int32_t quality) {
  pendingQualified.push_back(PendingQualified{name, value, quality});
}

void ArchiveHolder::clearPending() {
  pendingDoubles.clear();
  pendingInts.clear();
}

std::string ArchiveHolder::archiveRel(int n, bool toTmp) {
  return std::to_string(n) + (toTmp ? "/tmp_archives" : "/tc_archives");
}

// What openAppend achieved is not looked at here: writeLine's result is the only one handed on, so
// it alone decides whether the record counts as stored.
outfiles::AppendResult ArchiveHolder::appendLine(const std::string& name, const struct tm& when, double value,
                                                 int quality, int n, bool toTmp) {
  ArchiveFile file;
  file.init(uuid, n, name, toTmp);
  file.openAppend();
  const outfiles::AppendResult result = file.writeLine(when, value, quality);
  file.close();
  return result;
}

namespace {
// Enough for every record of one pass: a lying record read again is logged only once.
const size_t kReportMemory = 256;

// The conversion may normalise the fields it is given, so it works on a copy: 11:60 on a summer
// day converts as 12:00 while the caller still sees 11:60.
int64_t timeOf(const struct tm& when) {
  struct tm copy = when;
  return archive_dates::LocalSeconds(&copy);
}

// "the meter's clock <date>" or "the board's clock <date>": the clock a date lies past.
std::string clockPassed(archive_dates::Verdict v, int64_t meterClock, int64_t board) {
  return v == archive_dates::Verdict::kAheadOfBoard ? "the board's clock " + archive_dates::DateText(board)
                                                    : "the meter's clock " + archive_dates::DateText(meterClock);
}
}  // namespace

void ArchiveHolder::setMeterClock(int64_t clock) {
  // Both clocks are passed as 0, not known, so only whether the date can exist is judged. An
  // impossible clock is stored as 0 and then bounds no record.
  meterClock_ = archive_dates::Check(clock, 0, 0) == archive_dates::Verdict::kFits ? clock : 0;
  const int64_t board = vist::now();
  // Begins is true only where an episode starts. Clocks two and then three days ahead of the board
  // give one note; after a reading ten minutes behind, one two days behind gives a second.
  if (drift_.Begins(meterClock_, board))
    noteArchiveDate("Meter clock " + archive_dates::DateText(meterClock_) +
                    " is more than a day away from the board's clock " + archive_dates::DateText(board) + ".");
}

void ArchiveHolder::noteArchiveDate(const std::string& text) {
  if (archiveDateLog) {
    archiveDateLog(text);
  } else {
    std::cerr << text << std::endl;
  }
}

bool ArchiveHolder::archiveTimeFits(int64_t t, int64_t interval) {
  const int64_t board = vist::now();
  // With a meter clock of 15:30, the board's clock not set and an interval of 3600, a record of
  // 16:00 fits and one of 17:00 does not.
  const archive_dates::Verdict v = archive_dates::Check(t, meterClock_, board, interval);
  if (v == archive_dates::Verdict::kFits) return true;
  // The time alone is the key, so all broken-down dates that cannot be, passed on as -1, share a
  // single note.
  if (std::find(reportedDates_.begin(), reportedDates_.end(), t) == reportedDates_.end()) {
    reportedDates_.push_back(t);
    // The oldest entry goes first, so a time pushed out by 256 newer ones would be logged again.
    if (reportedDates_.size() > kReportMemory) reportedDates_.pop_front();
    if (v != archive_dates::Verdict::kCannotBe) {
      noteArchiveDate("Archive record stamped " + archive_dates::DateText(t) + " is later than " +
                      clockPassed(v, meterClock_, board) + ": not written.");
    } else {
      noteArchiveDate("Archive record stamped " + std::to_string(t) + " has a date that cannot be: not written.");
    }
  }
  return false;
}

bool ArchiveHolder::archiveDateFits(const struct tm& when, int64_t interval) {
  // The fields are checked before any conversion, because mktime would carry them over: tm_year
  // 115 with tm_mon 12 is month 13 of 2015, which it would turn into January 2016, a believable
  // past date.
  const bool fields = archive_dates::FieldsCanBe(when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                                                 when.tm_min, when.tm_sec);
  return archiveTimeFits(fields ? timeOf(when) : -1, interval);
}

bool ArchiveHolder::resumePointPastClock(int64_t point, int64_t interval) const {
  return archive_dates::ResumePointVerdict(point, meterClock_, vist::now(), interval) != archive_dates::Verdict::kFits;
}

// Unlike archiveTimeFits this remembers no earlier notes: each call with a point past the clocks
// logs again. `mended` is returned as given, without a check of its own.
int64_t ArchiveHolder::resumePointNotPastClock(int64_t point, int64_t mended, const std::string& what,
                                               int64_t interval) {
  const int64_t board = vist::now();
  const archive_dates::Verdict v = archive_dates::ResumePointVerdict(point, meterClock_, board, interval);
  if (v == archive_dates::Verdict::kFits) return point;
  noteArchiveDate("Resume point " + what + " " + archive_dates::DateText(point) + " is later than " +
                  clockPassed(v, meterClock_, board) + ": resuming from " + archive_dates::DateText(mended) + ".");
  return mended;
}

int64_t ArchiveHolder::beginWalk(const std::string& walk, int n, int64_t step, int64_t fallback, int64_t firstHeld) {
  return beginWalk(walk, n, step, [fallback] { return fallback; }, firstHeld);
}

int64_t ArchiveHolder::beginWalk(const std::string& walk, int n, int64_t step,
                                 const std::function<int64_t()>& fallback, int64_t firstHeld) {
  endWalk();
  const std::string name = walk + "." + std::to_string(n);
  // The key is the walk and heat system, such as "hourly.1", without the uuid. The ledger outlives
  // the walk, so the next walk of that name goes on with its state in memory.
  std::unique_ptr<outfiles::ArchiveLedger>& ledger = ledgers_[name];
  if (!ledger) {
    // The id is copied into the append callback, so a ledger stays with the meter it was created
    // for even if `uuid` is assigned later.
    const std::string id = uuid;
    ledger.reset(new outfiles::ArchiveLedger(
        vistfiles::tree(id), name, step, [id](const outfiles::ArchiveLedger::Line& line, int occurrence, bool passed) {
          outfiles::MeterTree::RecordAppend how;
          how.occurrence = occurrence;
          // A file passed over is tried once: a lock another process keeps would cost its
          // whole wait for every record of a catch-up.
          how.lock_wait_ms = passed ? 0 : ArchiveFile::lockWaitMs();
          how.lock = ArchiveFile::lockCall();
          how.sync = ArchiveFile::syncCall();
          how.create_dir = false;  // made at start-up; a missing one is a fault
          return vistfiles::tree(id).AppendRecord(line.tree, line.rel, line.name, line.text, how);
        }));
    // The fallback is worked out before Load runs, so its cost is paid once per ledger even when a
    // saved state exists.
    ledger->Load(fallback());
  }
  walk_ = ledger.get();
  staged_.clear();
  walk_->BeginWalk(firstHeld);
  return walk_->Point();
}

// Calls BeginWalk again on the same ledger and leaves staged lines alone; without a walk it does
// nothing.
void ArchiveHolder::walkFirstHeld(int64_t firstHeld) {
  if (walk_) walk_->BeginWalk(firstHeld);
}

int64_t ArchiveHolder::walkPoint() const { return walk_ ? walk_->Point() : 0; }

int64_t ArchiveHolder::walkNeededFrom() const { return walk_ ? walk_->NeededFrom() : 0; }

// Only the line time is set here; the record time comes with offerRecord. Repeated calls add to
// the same stage, so lines of different times can form one record.
void ArchiveHolder::stagePending(const struct tm* when, int quality, int n, bool toTmp) {
  const int64_t t = timeOf(*when);
  const std::string rel = archiveRel(n, toTmp);
  outfiles::MeterTree& meter = vistfiles::tree(uuid);
  auto stage = [&](const std::string& name, double value, int q) {
    outfiles::ArchiveLedger::Line line;
    line.rel = rel;
    line.name = name;
    line.text = vistfiles::archiveLineFor(meter.Path(outfiles::MeterTree::kArchive, rel + "/" + name), t, q, value);
    // An empty text marks a value that gives no line; the record's other values are still staged.
    if (!line.text.empty()) staged_.push_back(std::move(line));
  };
  for (const auto& e : pendingDoubles) stage(e.first, e.second, quality);
  // A double holds every int32_t exactly, so 7 is written as 7.000000 with nothing lost.
  for (const auto& e : pendingInts) stage(e.first, static_cast<double>(e.second), quality);
  clearPending();
}

void ArchiveHolder::stageQualified(const struct tm* when, int n, bool toTmp) {
  const int64_t t = timeOf(*when);
  const std::string rel = archiveRel(n, toTmp);
  outfiles::MeterTree& meter = vistfiles::tree(uuid);
  for (const auto& e : pendingQualified) {
    outfiles::ArchiveLedger::Line line;
    line.rel = rel;
    line.name = e.name;
    line.text =
        vistfiles::archiveLineFor(meter.Path(outfiles::MeterTree::kArchive, rel + "/" + e.name), t, e.quality, e.value);
    if (!line.text.empty()) staged_.push_back(std::move(line));
  }
  pendingQualified.clear();
}

bool ArchiveHolder::offerRecord(int64_t recordTime, bool movesReach) {
  std::vector<outfiles::ArchiveLedger::Line> lines;
  // The swap empties the stage before the offer, so whatever its outcome no line can slip into the
  // next record.
  lines.swap(staged_);
  // Without a walk nothing can be written: an empty stage counts as done, while staged lines give
  // false so that the driver does not count them as stored.
  if (!walk_) return lines.empty();
  return walk_->Offer(recordTime, lines, movesReach);
}

int64_t ArchiveHolder::endWalk() {
  staged_.clear();
  if (!walk_) return 0;
  // EndWalk comes before Point because ending can move the point. The ledger stays in ledgers_;
  // clearing walk_ makes a second call return 0.
  walk_->EndWalk();
  const int64_t point = walk_->Point();
  walk_ = nullptr;
  return point;
}

bool ArchiveHolder::flushPending(const struct tm* when, int /*kind*/, int quality, int n, bool toTmp) {
  if (!archiveTimeFits(timeOf(*when), kLongestInterval)) {
    // The values must go with their refused record, or they would be written under the next
    // record's time. The result is true so that the driver is not held at this record.
    clearPending();
    return true;
  }
  if (walk_) {
    stagePending(when, quality, n, toTmp);
    // Lines the driver staged beforehand go out with this record too. The queues are already
    // empty, as stagePending clears them.
    return offerRecord(timeOf(*when));
  }
  // Every line is tried: the others of the record need not wait for a failing file.
  bool stored = true;
  for (const auto& e : pendingDoubles)
    if (appendLine(e.first, *when, e.second, quality, n, toTmp) == outfiles::AppendResult::kFailed) stored = false;
  for (const auto& e : pendingInts)
    if (appendLine(e.first, *when, static_cast<double>(e.second), quality, n, toTmp) == outfiles::AppendResult::kFailed)
      stored = false;
  clearPending();
  return stored;
}

bool ArchiveHolder::flushQualified(const struct tm* when, int /*kind*/, int n, bool toTmp) {
  if (!archiveTimeFits(timeOf(*when), kLongestInterval)) {
    // Cleared directly, since clearPending leaves this queue alone.
    pendingQualified.clear();
    return true;
  }
  if (walk_) {
    stageQualified(when, n, toTmp);
    return offerRecord(timeOf(*when));
  }
  bool stored = true;
  for (const auto& e : pendingQualified)
    if (appendLine(e.name, *when, e.value, e.quality, n, toTmp) == outfiles::AppendResult::kFailed) stored = false;
  pendingQualified.clear();
  return stored;
}

bool ArchiveHolder::openFile(const std::string& name, int n, const std::string& dir) {
  // Closing first also resets heldFault, so the reason recorded below belongs to this open alone.
  closeFile();
  heldRel = std::to_string(n) + "/" + dir;
  heldName = name;
  // Readable too: the append checks the file's last line.
  heldFd = vistfiles::openArchiveFile(uuid, heldRel, name, O_RDWR | O_CREAT | O_APPEND, &heldFault);
  return heldFd >= 0;
}

outfiles::AppendResult ArchiveHolder::writeRecord(int64_t time, int quality, double value) {
  const outfiles::AppendResult result =
      vistfiles::appendArchiveLine(uuid, heldRel, heldName, heldFd, heldFault, time, quality, value);
  // The flag is only raised here, and neither openFile nor closeFile lowers it, so a record spread
  // over several files is judged as a whole.
  if (result == outfiles::AppendResult::kFailed) heldRecordFailed_ = true;
  return result;
}

// Reading the flag also resets it, so ask once per record, after its last line: a second call
// would give true whatever happened.
bool ArchiveHolder::heldRecordStored() {
  const bool stored = !heldRecordFailed_;
  heldRecordFailed_ = false;
  return stored;
}

void ArchiveHolder::closeFile() {
  // Reset even when no file is open, so that a failed open's reason does not outlive closeFile.
  heldFault = vistfiles::ArchiveOpenFault();
  if (heldFd < 0) return;
  ::close(heldFd);
  heldFd = -1;
}
