/*
 * Checks archive stamps against the two clocks kept by SetClocks, which therefore has to run
 * before Screen and Clamp in each pass. The verdicts come from archive_dates; the code here
 * chooses the margin through IntervalOf, erases the records that do not fit and words the log
 * lines. The text builders are static and take the clocks as arguments, so CHcdBaseDriver can use
 * them for resume points without a guard object.
 */
#include "meterd/daemon/ArchiveDateGuard.h"

#include <algorithm>

#include "meterd/daemon/logger.h"

namespace {
// Enough to cover every record of one catch-up: a bad record read again in later passes
// is then still reported only once.
const size_t kReportMemory = 256;

// The monthly limit is 28 days, the shortest month, so the 31 days that IntervalOf gives still
// read as "monthly".
const char* IntervalWord(int64_t interval) {
  return interval >= 28 * 86400 ? "monthly" : interval >= 86400 ? "daily" : "hourly";
}

// ", past meter clock <date>" or ", past board clock <date>" for a date verdict; the text of
// a date that cannot be names no clock.
std::string PastWhichClock(archive_dates::Verdict v, int64_t meter_clock, int64_t board_clock) {
  if (v == archive_dates::Verdict::kFuture) return ", past meter clock " + archive_dates::DateText(meter_clock);
  if (v == archive_dates::Verdict::kAheadOfBoard) return ", past board clock " + archive_dates::DateText(board_clock);
  return ", a date that cannot be";
}
}  // namespace

void ArchiveDateGuard::SetClocks(long meter_clock, int64_t board_clock) {
  // With both clocks passed as 0 nothing bounds the value, so this asks only whether it can be a
  // date at all. If not, 0 is stored, which means no clock known.
  m_clock = archive_dates::Check(meter_clock, 0, 0) == archive_dates::Verdict::kFits ? meter_clock : 0;
  m_board = board_clock;
  // m_drift remembers the running episode between passes, so it is asked on each call, with the
  // meter clock already filtered.
  if (m_drift.Begins(m_clock, m_board))
    METERD_LOG(addWarning, "%s", DriftWarning(m_id, m_clock, m_board).c_str());
}

// A record's own archive type outweighs the list it came in: a monthly record in a daily list gets
// 2678400 seconds. Any type not listed takes the margin of the list, 86400 for daily and 3600
// otherwise.
long ArchiveDateGuard::IntervalOf(JSONRPCParameterType type, JSONRPCParameterType kind) {
  switch (type) {
    case JPT_HOURLY_ARCH:
    case JPT_HOURLY_INTEGRAL_ARCH: return 3600;
    case JPT_DAILY_ARCH:
    case JPT_DAILY_INTEGRAL_ARCH: return 86400;
    case JPT_MONTHLY_ARCH: return 31L * 86400;
    default: return kind == JPT_DAILY_ARCH ? 86400 : 3600;
  }
}

// The kind is part of the key, so the same stamp in an hourly and a daily list is logged twice,
// while several values sharing one stamp in one list give a single line.
bool ArchiveDateGuard::FirstReport(JSONRPCParameterType kind, long time) {
  const std::pair<int, long> key(kind, time);
  if (std::find(m_reported.begin(), m_reported.end(), key) != m_reported.end()) return false;
  m_reported.push_back(key);
  // The 257th entry pushes out the oldest, whose record would be logged again if it came back.
  if (m_reported.size() > kReportMemory) m_reported.pop_front();
  return true;
}

void ArchiveDateGuard::Screen(std::list<OneParameterFromHCD>& values, JSONRPCParameterType kind) {
  for (auto it = values.begin(); it != values.end();) {
    const long interval = IntervalOf(it->type, kind);
    const archive_dates::Verdict v = archive_dates::Check(it->time, m_clock, m_board, interval);
    if (v == archive_dates::Verdict::kFits) {
      ++it;
      continue;
    }
    // FirstReport limits the logging only; the record is erased whether or not it was reported
    // before.
    if (FirstReport(kind, it->time))
      METERD_LOG(addWarning, "%s",
                 RecordWarning("Not written", m_id, interval, it->time, v, m_clock, m_board).c_str());
    // erase returns the next element, so the loop must not advance the iterator itself on this
    // path.
    it = values.erase(it);
  }
}

// A resume point has no record type, so its kind stands for both arguments: the margin is 86400
// for daily and 3600 for hourly.
long ArchiveDateGuard::Clamp(long point, JSONRPCParameterType kind) const {
  return static_cast<long>(archive_dates::ClampResumePoint(point, m_clock, m_board, IntervalOf(kind, kind)));
}

std::string ArchiveDateGuard::RecordWarning(const char* verdict, const std::string& meter_id, int64_t interval,
                                            int64_t record, archive_dates::Verdict v, int64_t meter_clock,
                                            int64_t board_clock) {
  // A date that cannot be is shown as its number: it may be no date at all.
  const std::string stamp =
      v == archive_dates::Verdict::kCannotBe ? std::to_string(record) : archive_dates::DateText(record);
  return std::string(verdict) + ": " + IntervalWord(interval) + " record " + stamp + " of " + meter_id +
         PastWhichClock(v, meter_clock, board_clock);
}

std::string ArchiveDateGuard::ResumePointWarning(const char* verdict, const std::string& meter_id,
                                                 const char* kind_word, int64_t point, archive_dates::Verdict v,
                                                 int64_t meter_clock, int64_t board_clock) {
  return std::string(verdict) + ": " + kind_word + " " + archive_dates::DateText(point) + " of " +
         meter_id + PastWhichClock(v, meter_clock, board_clock);
}

// Both dates are given without deciding which clock is wrong.
std::string ArchiveDateGuard::DriftWarning(const std::string& meter_id, int64_t meter_clock, int64_t board_clock) {
  return "Meter clock more than a day off: " + meter_id + " reads " + archive_dates::DateText(meter_clock) +
         ", board " + archive_dates::DateText(board_clock);
}
