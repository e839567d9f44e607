// ArchiveDateGuard: keeps a meter's lying archive dates out of the archive files and the
// resume points. The meter's driver thread tells it the meter's clock as read in the same
// archive pass; before archive records are written it drops those stamped later than
// that clock (with a margin of one record interval) or with a date that cannot be
// (erased memory, no date), logging each such record once; and it keeps a resume point
// about to be stored at or before the clock.
//
// Owned by the meter's CJSONRPCConnector and used only on the meter's driver thread.
// Never throws; with no clock known only the dates that cannot be are dropped.
#pragma once

#include <deque>
#include <list>
#include <utility>

#include "meterd/daemon/JSONRPCParameterMap.h"

class ArchiveDateGuard {
 public:
  // The meter's clock read in this pass (seconds); 0 or a date that cannot be: none known.
  void SetMeterClock(long clock);
  long MeterClock() const { return m_clock; }

  // Removes the records of `values` whose dates the meter cannot have written yet or at all.
  // `kind` (4 hourly, 5 daily) gives the margin of records of no archive kind of their own.
  void Screen(std::list<OneParameterFromHCD>& values, JSONRPCParameterType kind);

  // `point` when it is not later than the meter's clock, else the clock.
  long Clamp(long point) const;

  // The margin of a record of type `type` handed over in a list of kind `kind`: one interval.
  static long IntervalOf(JSONRPCParameterType type, JSONRPCParameterType kind);

 private:
  // True the first time (kind, time) is seen; remembers the last few only.
  bool FirstReport(JSONRPCParameterType kind, long time);

  long m_clock = 0;
  std::deque<std::pair<int, long>> m_reported;
};
