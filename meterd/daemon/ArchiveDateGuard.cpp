#include "meterd/daemon/ArchiveDateGuard.h"

#include <algorithm>

#include "common/archive_dates.h"
#include "meterd/daemon/logger.h"

namespace {
// Enough to cover every record of one catch-up: a bad record read again in later passes
// is then still reported only once.
const size_t kReportMemory = 256;
}  // namespace

void ArchiveDateGuard::SetMeterClock(long clock) {
  m_clock = archive_dates::Check(clock, 0, 0) == archive_dates::Verdict::kFits ? clock : 0;
}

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

bool ArchiveDateGuard::FirstReport(JSONRPCParameterType kind, long time) {
  const std::pair<int, long> key(kind, time);
  if (std::find(m_reported.begin(), m_reported.end(), key) != m_reported.end()) return false;
  m_reported.push_back(key);
  if (m_reported.size() > kReportMemory) m_reported.pop_front();
  return true;
}

void ArchiveDateGuard::Screen(std::list<OneParameterFromHCD>& values, JSONRPCParameterType kind) {
  for (auto it = values.begin(); it != values.end();) {
    const archive_dates::Verdict v = archive_dates::Check(it->time, m_clock, IntervalOf(it->type, kind));
    if (v == archive_dates::Verdict::kFits) {
      ++it;
      continue;
    }
    if (FirstReport(kind, it->time)) {
      if (v == archive_dates::Verdict::kFuture) {
        METERD_LOG(addWarning,
                   "CJSONRPCConnector::SendArchParameters_tofile archive record stamped %s is later than the "
                   "meter's clock %s: not written.",
                   archive_dates::DateText(it->time).c_str(), archive_dates::DateText(m_clock).c_str());
      } else {
        METERD_LOG(addWarning,
                   "CJSONRPCConnector::SendArchParameters_tofile archive record stamped %ld has a date that "
                   "cannot be: not written.",
                   it->time);
      }
    }
    it = values.erase(it);
  }
}

long ArchiveDateGuard::Clamp(long point) const { return static_cast<long>(archive_dates::ClampResumePoint(point, m_clock)); }
