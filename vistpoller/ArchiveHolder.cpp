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

ArchiveHolder::~ArchiveHolder() { closeFile(); }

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
  meterClock_ = archive_dates::Check(clock, 0, 0) == archive_dates::Verdict::kFits ? clock : 0;
  const int64_t board = vist::now();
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
  const archive_dates::Verdict v = archive_dates::Check(t, meterClock_, board, interval);
  if (v == archive_dates::Verdict::kFits) return true;
  if (std::find(reportedDates_.begin(), reportedDates_.end(), t) == reportedDates_.end()) {
    reportedDates_.push_back(t);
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
  const bool fields = archive_dates::FieldsCanBe(when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                                                 when.tm_min, when.tm_sec);
  return archiveTimeFits(fields ? timeOf(when) : -1, interval);
}

bool ArchiveHolder::resumePointPastClock(int64_t point, int64_t interval) const {
  return archive_dates::ResumePointVerdict(point, meterClock_, vist::now(), interval) != archive_dates::Verdict::kFits;
}

int64_t ArchiveHolder::resumePointNotPastClock(int64_t point, int64_t mended, const std::string& what,
                                               int64_t interval) {
  const int64_t board = vist::now();
  const archive_dates::Verdict v = archive_dates::ResumePointVerdict(point, meterClock_, board, interval);
  if (v == archive_dates::Verdict::kFits) return point;
  noteArchiveDate("Resume point " + what + " " + archive_dates::DateText(point) + " is later than " +
                  clockPassed(v, meterClock_, board) + ": resuming from " + archive_dates::DateText(mended) + ".");
  return mended;
}

bool ArchiveHolder::flushPending(const struct tm* when, int /*kind*/, int quality, int n, bool toTmp) {
  if (!archiveTimeFits(timeOf(*when), kLongestInterval)) {
    clearPending();
    return true;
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
    pendingQualified.clear();
    return true;
  }
  bool stored = true;
  for (const auto& e : pendingQualified)
    if (appendLine(e.name, *when, e.value, e.quality, n, toTmp) == outfiles::AppendResult::kFailed) stored = false;
  pendingQualified.clear();
  return stored;
}

bool ArchiveHolder::openFile(const std::string& name, int n, const std::string& dir) {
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
  if (result == outfiles::AppendResult::kFailed) heldRecordFailed_ = true;
  return result;
}

bool ArchiveHolder::heldRecordStored() {
  const bool stored = !heldRecordFailed_;
  heldRecordFailed_ = false;
  return stored;
}

void ArchiveHolder::closeFile() {
  heldFault = vistfiles::ArchiveOpenFault();
  if (heldFd < 0) return;
  ::close(heldFd);
  heldFd = -1;
}
