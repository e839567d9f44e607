// ArchiveDateGuard: keeps a meter's lying archive dates out of the archive files and the
// resume points. The meter's driver thread tells it the meter's clock as read in the same
// archive pass and the board's clock of that moment; before archive records are written it
// drops those stamped later than the meter's clock, or (while the board's clock is set)
// later than the board's clock, with a margin of one record interval, or with a date that
// cannot be (erased memory, no date), logging each such record once; and it keeps a resume
// point about to be stored at or before the meter's clock and the board's clock plus one
// record interval (common/archive_dates.h). It also logs once each episode of a meter clock
// more than a day away from the board's.
//
// Its warnings start with their verdict and fit the logger's 127 characters with a meter id
// of 36 characters (the builders below give their texts).
//
// Owned by the meter's CJSONRPCConnector and used only on the meter's driver thread.
// Never throws; with no clock known only the dates that cannot be are dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <utility>

#include "common/archive_dates.h"
#include "meterd/daemon/JSONRPCParameterMap.h"

class ArchiveDateGuard {
 public:
  explicit ArchiveDateGuard(std::string meter_id) : m_id(std::move(meter_id)) {}

  // The meter's clock read in this pass (seconds; 0 or a date that cannot be: none known)
  // and the board's clock when it was read (a board clock that is not set bounds nothing).
  void SetClocks(long meter_clock, int64_t board_clock);
  long MeterClock() const { return m_clock; }

  // Removes the records of `values` whose dates the meter cannot have written yet or at all.
  // `kind` (4 hourly, 5 daily) gives the margin of records of no archive kind of their own.
  void Screen(std::list<OneParameterFromHCD>& values, JSONRPCParameterType kind);

  // `point`, a resume point of `kind`, kept at or before the clocks (ClampResumePoint).
  long Clamp(long point, JSONRPCParameterType kind) const;

  // The margin of a record of type `type` handed over in a list of kind `kind`: one interval.
  static long IntervalOf(JSONRPCParameterType type, JSONRPCParameterType kind);

  // --- the warning lines, verdict first
  // A record of interval `interval` stamped `record` that gets verdict `v` (not kFits)
  // against the clocks: "<verdict>: hourly record <date> of <id>, past meter clock <date>".
  static std::string RecordWarning(const char* verdict, const std::string& meter_id, int64_t interval,
                                   int64_t record, archive_dates::Verdict v, int64_t meter_clock,
                                   int64_t board_clock);
  // A stored resume point of `kind_word` ("hourly", "daily") with verdict `v` (not kFits),
  // and what became of it (`verdict`: "Resume point dropped", "Resume point clamped"):
  // "<verdict>: hourly <date> of <id>, past board clock <date>".
  static std::string ResumePointWarning(const char* verdict, const std::string& meter_id, const char* kind_word,
                                        int64_t point, archive_dates::Verdict v, int64_t meter_clock,
                                        int64_t board_clock);
  // The start of an episode of a meter clock more than a day away from the board's.
  static std::string DriftWarning(const std::string& meter_id, int64_t meter_clock, int64_t board_clock);

 private:
  // True the first time (kind, time) is seen; remembers the last few only.
  bool FirstReport(JSONRPCParameterType kind, long time);

  std::string m_id;
  long m_clock = 0;
  int64_t m_board = 0;
  archive_dates::ClockDriftEpisodes m_drift;
  std::deque<std::pair<int, long>> m_reported;
};
