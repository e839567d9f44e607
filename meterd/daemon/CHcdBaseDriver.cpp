#include "meterd/daemon/CHcdBaseDriver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/archive_dates.h"
#include "common/stop_request.h"
#include "meterd/daemon/ArchiveDateGuard.h"
#include "meterd/daemon/CycleSignal.h"
#include "meterd/daemon/logger.h"
#include "common/address_text.h"
#include "common/shown_text.h"
#include "common/syspaths.h"

const char* const CHcdBaseDriver::pauseIndicationFile = "/tmp/pause_hmd";
const char* const CHcdBaseDriver::pauseAllIndicationFile = "/tmp/pause_hmd_all";

CHcdBaseDriver::CHcdBaseDriver()
    : m_backoff(kFirstRetryPauseUsec, kShortPeriodPauseUsec),
      m_now([] { return static_cast<long>(time(nullptr)); }) {
  m_retryWait = [this](int64_t usec) {
    // In steps: a pause up to a long poll period does not fit a 32-bit long of µs.
    while (usec > 0) {
      const long step = usec > kFlagPollUsec ? kFlagPollUsec : static_cast<long>(usec);
      if (!WaitUsec(step)) return false;
      usec -= step;
    }
    return true;
  };
}

CHcdBaseDriver::~CHcdBaseDriver() { Stop(); }

void CHcdBaseDriver::save_init_params(std::map<std::string, std::string> settings) {
  m_driverSettings = std::move(settings);
  auto it = m_driverSettings.find("led_indication");
  m_ledIndication = it == m_driverSettings.end() || strtol(it->second.c_str(), nullptr, 10) != 0;
  it = m_driverSettings.find("port_alias");
  m_pauseExempt = it != m_driverSettings.end() &&
                  (it->second == "serial232.0" || it->second == "serial232.D" || it->second == "serial485.4");
}

uint32_t CHcdBaseDriver::SerialAddress(const char* where, uint32_t lowest, uint32_t highest, uint32_t absent) {
  const auto it = m_driverSettings.find("serial");
  if (it == m_driverSettings.end()) return absent;
  uint32_t address = absent;
  if (addresstext::ParseAddressText(it->second, lowest, highest, &address)) return address;
  METERD_LOG(addError, "%s: \"serial\" %s is no address from %lu to %lu, the meter is not polled\r\n", where,
             showntext::shown(it->second.substr(0, 40)).c_str(), static_cast<unsigned long>(lowest),
             static_cast<unsigned long>(highest));
  m_configurationError = true;
  return absent;
}

long CHcdBaseDriver::PollPeriodSeconds(const std::string& setting) {
  errno = 0;
  const long period = strtol(setting.c_str(), nullptr, 10);
  const long longest = kMaxPollPeriodSeconds;  // a value: std::min takes references
  if (errno == ERANGE) return period > 0 ? longest : 0;
  return std::min(std::max(period, 0L), longest);
}

bool CHcdBaseDriver::PermissionToReadData() {
  if (access(syspaths::path(pauseAllIndicationFile).c_str(), F_OK) == 0) return false;
  if (!m_pauseExempt && access(syspaths::path(pauseIndicationFile).c_str(), F_OK) == 0) return false;
  return true;
}

bool CHcdBaseDriver::GetSkeepToStart() {
  Timestamps t;
  if (!GetTimestamps(&t)) return false;
  m_pJSONRPCConnector->SetMeterClock(t.m_meterTime, Now());
  // A meter whose clock runs far ahead cannot catch up before its clock is set right: counted
  // as lagging it would pause the outside data service for every meter of the board for as
  // long as that lasts.
  if (MeterClockFarAhead(t.m_meterTime)) return false;
  const long maxH = NewestStoredHour(t.m_meterTime);
  const long maxD = StoredResumePoint(JPT_DAILY_ARCH, t.m_meterTime);
  const long lastHour = (WalkClock(t.m_meterTime, 3600) / 3600) * 3600 - 3600;
  const long midnight = local_midnight(WalkClock(t.m_meterTime, 86400));
  return lastHour - maxH > 7200 || midnight - 86400 - maxD > 7200;
}

long CHcdBaseDriver::WalkClock(long meterTime, long interval) const {
  return static_cast<long>(archive_dates::LatestResumePoint(meterTime, Now(), interval));
}

bool CHcdBaseDriver::MeterClockFarAhead(long meterTime) const {
  const long board = Now();
  return meterTime > board && archive_dates::ClocksApart(meterTime, board);
}

CHcdBaseDriver::StepFound CHcdBaseDriver::WalkStep(JSONRPCParameterType kind, long from, long to, long meterTime,
                                                   bool tmp) {
  const bool hourly = kind == JPT_HOURLY_ARCH;
  std::list<OneParameterFromHCD> values;
  get_arch_values(kind, from, to, &values);
  if (values.empty()) {
    if (hourly)
      METERD_LOG(addWarning, "CHcdBaseDriver::ReadHourlyArch archieve hourly info is absent.");
    else
      METERD_LOG(addWarning, "CHcdBaseDriver::ReadDailyArch archieve daily info is absent.");
    return StepFound::kNothing;
  }
  if (hourly)
    METERD_LOG(addInfo, "CHcdBaseDriver::ReadHourlyArch readed all hourly values.");
  else
    METERD_LOG(addInfo, "CHcdBaseDriver::ReadDailyArch readed all daily values.");
  // Whether a file may take any of them now, as the writer's date guard judges it (a record
  // stamped past the clocks waits for its time).
  const long board = Now();
  const bool storable = std::any_of(values.begin(), values.end(), [&](const OneParameterFromHCD& v) {
    return archive_dates::Check(v.time, meterTime, board, ArchiveDateGuard::IntervalOf(v.type, kind)) ==
           archive_dates::Verdict::kFits;
  });
  m_pJSONRPCConnector->SendArchParameters_tofile(values, kind, tmp);
  return storable ? StepFound::kStorable : StepFound::kNoneStorable;
}

long CHcdBaseDriver::FarAheadStart(JSONRPCParameterType kind, long from, long last, long interval, long span,
                                   long meterTime, bool tmp) {
  long& cursor = m_farAheadCursor[kind == JPT_HOURLY_ARCH ? 0 : 1];
  long start = std::max(from, cursor);
  long end = std::min(start + (kFarAheadWindow - 1) * interval, last);
  while (start <= last) {
    switch (WalkStep(kind, start, end, meterTime, tmp)) {
      case StepFound::kStorable:
        // Records a file can take: the walk goes on after them as any other (a file that
        // failed to take them holds the point, and the next pass starts there again).
        cursor = 0;
        return end + interval;
      case StepFound::kNoneStorable:
        // Records stamped by the wrong clock: the next pass asks the window after these.
        cursor = end + interval;
        return last + interval;
      case StepFound::kNothing:
        // The meter keeps nothing here (a point older than its memory, a new meter at the
        // floor): on in the ordinary steps, no further than an ordinary walk would go.
        break;
    }
    start = end + interval;
    end = std::min(start + span, last);
  }
  return start;
}

bool CHcdBaseDriver::WaitUntilOrForceUpdate(const base::DueTimer& end) {
  for (;;) {
    if (!WaitUsec(kFlagPollUsec)) return false;
    if (end.Due(Now())) return true;
    if (m_pJSONRPCConnector->IsForceUpdate()) return true;
  }
}

void CHcdBaseDriver::Sleep(int seconds) {
  if (seconds < 2) return;
  base::DueTimer end;
  end.ArmIn(Now(), seconds);
  WaitUntilOrForceUpdate(end);
}

void CHcdBaseDriver::WaitVKT7(int period) {
  const long last = m_pJSONRPCConnector->GetVKT7Timestamp();
  const long now = Now();
  if (now - m_pJSONRPCConnector->GetMaxTimestampArch(JPT_HOURLY_ARCH) > 259200 ||
      now - m_pJSONRPCConnector->GetMaxTimestampArch(JPT_DAILY_ARCH) > 259200 || last >= now ||
      now - last >= period)
    return;
  const long wait = last + period - now;
  METERD_LOG(addInfo, "CHcdBaseDriver::WaitVKT7 sleeping %d seconds", static_cast<int>(wait));
  if (wait <= 1) return;
  base::DueTimer end;
  end.ArmIn(Now(), wait);
  WaitUntilOrForceUpdate(end);
}

CHcdBaseDriver::EventWindow CHcdBaseDriver::HourlyEventWindow(long from, long to) const {
  EventWindow w;
  // The walk's first window only: it starts within the hour after the walk's point.
  const bool first = m_walkEventsAfter > 0 && m_walkEventsAfter < from && m_walkEventsAfter >= from - 3600;
  w.after = first ? m_walkEventsAfter : from;
  w.upTo = to + 3600;
  return w;
}

long CHcdBaseDriver::ReadHourlyArch() {
  Timestamps t;
  if (!GetTimestamps(&t)) return Now() + 10;
  const long next = Now() + HowMuchPassHourIntervals() * 3600 - (t.m_meterTime % 3600) + 60;
  m_pJSONRPCConnector->SetMeterClock(t.m_meterTime, Now());
  const long maxH = NewestStoredHour(t.m_meterTime);
  const long lastHour = (WalkClock(t.m_meterTime, 3600) / 3600) * 3600 - 3600;
  const long floor = lastHour - (ThreadName() == "omega-tr" ? 5184000 : 7776000);
  const bool tmp = ThreadName() == "vkt-7";
  const long firstHeld = std::max(t.m_firstHourly, floor);
  long from = std::max(maxH + 3600, firstHeld);
  // One walk over every step: a file that fails in one step is offered nothing more until
  // the next walk goes back for it, and the others go on.
  ArchWalk walk(m_pJSONRPCConnector, JPT_HOURLY_ARCH, firstHeld);
  // The walk's events begin at its point (the stored point in record time), no further back
  // than the hour before its first record.
  const long point = maxH != 0 && HourlyStampsAtHourEnd() ? maxH + 3600 : maxH;
  WalkEvents events(&m_walkEventsAfter, std::max(from - 3600, point));
  if (!MeterClockFarAhead(t.m_meterTime)) {
    m_farAheadCursor[0] = 0;
  } else if (from <= lastHour) {
    from = FarAheadStart(JPT_HOURLY_ARCH, from, lastHour, 3600, 82800, t.m_meterTime, tmp);
  }
  while (from <= lastHour) {
    WalkStep(JPT_HOURLY_ARCH, from, std::min(from + 82800, lastHour), t.m_meterTime, tmp);
    // Records no file needs any more in this walk (a file behind that failed again is
    // offered nothing more) are not read again.
    from = std::max(from + 86400, m_pJSONRPCConnector->NeededFrom(JPT_HOURLY_ARCH));
  }
  return next;
}

long CHcdBaseDriver::ReadDailyArch() {
  Timestamps t;
  if (!GetTimestamps(&t)) return Now() + 10;
  const long next = Now() + 3660 - (t.m_meterTime % 3600);
  m_pJSONRPCConnector->SetMeterClock(t.m_meterTime, Now());
  const long maxD = StoredResumePoint(JPT_DAILY_ARCH, t.m_meterTime);
  const long midnight = local_midnight(WalkClock(t.m_meterTime, 86400));
  const long floor = midnight - (ThreadName() == "omega-tr" ? 5270400 : 7862400);
  const bool tmp = ThreadName() == "vkt-7";
  const long firstHeld = std::max(t.m_firstDaily, floor);
  long from = std::max(maxD + 86400, firstHeld);
  const long lastDay = midnight - 86400;
  ArchWalk walk(m_pJSONRPCConnector, JPT_DAILY_ARCH, firstHeld);
  if (!MeterClockFarAhead(t.m_meterTime)) {
    m_farAheadCursor[1] = 0;
  } else if (from <= lastDay) {
    from = FarAheadStart(JPT_DAILY_ARCH, from, lastDay, 86400, lastDay - from, t.m_meterTime, tmp);
  }
  if (from <= lastDay) WalkStep(JPT_DAILY_ARCH, from, lastDay, t.m_meterTime, tmp);
  return next;
}

CHcdBaseDriver::WalkEvents::WalkEvents(long* slot, long after) : m_slot(slot) { *m_slot = after; }

CHcdBaseDriver::WalkEvents::~WalkEvents() { *m_slot = 0; }

CHcdBaseDriver::ArchWalk::ArchWalk(CJSONRPCConnector* files, JSONRPCParameterType kind, long firstHeld)
    : m_files(files), m_kind(kind) {
  m_files->BeginArchWalk(kind, firstHeld);
}

CHcdBaseDriver::ArchWalk::~ArchWalk() { m_files->EndArchWalk(m_kind); }

long CHcdBaseDriver::StoredResumePoint(JSONRPCParameterType kind, long meterTime) {
  const long stored = m_pJSONRPCConnector->GetMaxTimestampArch(kind);
  const long board = Now();
  const bool hourly = kind == JPT_HOURLY_ARCH;
  const long interval = hourly ? 3600 : 86400;
  const archive_dates::Verdict v = archive_dates::ResumePointVerdict(stored, meterTime, board, interval);
  if (v == archive_dates::Verdict::kFits) return stored;
  // Past the meter's own clock: what was stored before the lie is not known, and reading
  // again from the oldest record the meter keeps (as for a new meter) may write some lines
  // twice but skips none. Past only the board's clock: the point came from the meter's clock
  // while the board's was not set (or before points were bounded by it), and the records up
  // to it were written; going on from the latest point the board's clock allows reads again
  // only the meter's lead, once the board's clock reaches it.
  // A point past both clocks is refuted by the meter's own clock, whichever of the two bounds
  // it more closely: clamped to the board's clock it would pass the records between what was
  // truly written and the board's time.
  const bool refuted = v == archive_dates::Verdict::kFuture || archive_dates::ResumePointPastClock(stored, meterTime);
  const long mended =
      refuted ? 0 : static_cast<long>(archive_dates::ClampResumePoint(stored, meterTime, board, interval));
  const std::string warning =
      ArchiveDateGuard::ResumePointWarning(refuted ? "Resume point dropped" : "Resume point clamped",
                                           m_pJSONRPCConnector->Id(), hourly ? "hourly" : "daily", stored,
                                           refuted ? archive_dates::Verdict::kFuture : v, meterTime, board);
  METERD_LOG(addWarning, "%s", warning.c_str());
  m_pJSONRPCConnector->PutMaxTimestampArch(kind, mended);
  return mended;
}

long CHcdBaseDriver::NewestStoredHour(long meterTime) {
  const long stored = StoredResumePoint(JPT_HOURLY_ARCH, meterTime);
  return stored != 0 && HourlyStampsAtHourEnd() ? stored - 3600 : stored;
}

void CHcdBaseDriver::GrantCycle() {
  {
    std::lock_guard<std::mutex> g(m_waitMutex);
    m_cycleRequest = true;
  }
  Wake();
}

bool CHcdBaseDriver::WaitForGrant() {
  {
    std::lock_guard<std::mutex> g(m_waitMutex);
    m_ready = !m_cycleRequest;
  }
  CycleSignal::Instance().Notify();
  const bool granted = WaitUntil([this] { return m_cycleRequest.load(); });
  m_ready = false;
  return granted;
}

void CHcdBaseDriver::GiveCycleBack() {
  m_cycleRequest = false;
  CycleSignal::Instance().Notify();
}

void CHcdBaseDriver::functionThread(myThreadAttached*) {
  const bool isVKT7 = ThreadName() == "vkt-7";
  const bool isVKT9 = ThreadName() == "vkt-9";
  METERD_LOG(addInfo, "CHcdBaseDriver::functionThread begin execute thread.");
  const std::string& setting = m_driverSettings["period_current"];
  const int period = static_cast<int>(PollPeriodSeconds(setting));
  if (period <= 1 && gl_pLog)
    gl_pLog->addWarning("CHcdBaseDriver::functionThread poll period \"%s\" is under 2 s: a cycle every %ld ms.",
                        setting.c_str(), m_shortPeriodPauseUsec / 1000);
  // A meter whose connection keeps failing is tried again after a pause that grows up to
  // the poll period, so that it neither floods the line nor holds up the other meters.
  m_backoff.setLongest(period > 1 ? static_cast<int64_t>(period) * 1000000 : m_shortPeriodPauseUsec);
  if (isVKT7) WaitVKT7(period);
  // The next archive walks, timed by the board's clock: due at once too when that clock was
  // set back past the time they were timed at (base/due_timer.h), so that a clock set back by
  // days does not stop the walks until it is back where it was.
  base::DueTimer nextHourly, nextDaily;
  nextHourly.ArmIn(Now(), period <= 600 ? 600 : 0);
  nextDaily = nextHourly;

  for (;;) {
    // Connecting, at start and after every failure.
    if (!WaitForGrant()) return;
    m_pJSONRPCConnector->SendControllerConnectionState(false);
    METERD_LOG(addDebug, "CHcdBaseDriver::functionThread - the original state of the connection controller.");
    try {
      while (!PermissionToReadData())
        if (!WaitUsec(kFlagPollUsec)) return;
      if (m_configurationError) throw CDisconnectException();
      init();
      std::list<OneParameterFromHCD> system = get_all_system_values();
      if (system.empty()) {
        METERD_LOG(addWarning, "CHcdBaseDriver::functionThread system info is absent.");
      } else {
        m_pJSONRPCConnector->SendParameters_tofile(system);
      }
      m_pJSONRPCConnector->SendControllerConnectionState(true);
      m_backoff.succeeded();
      if (isVKT7) m_pJSONRPCConnector->PutVKT7Timestamp();
      if (isVKT9) m_pJSONRPCConnector->PutVKT9Timestamp();
      METERD_LOG(addDebug, "CHcdBaseDriver::functionThread - connecting to controller registered.");

      // Poll cycles; the grant that started the connection also serves the first one.
      for (;;) {
        if (!m_cycleRequest && !WaitForGrant()) return;
        if (PermissionToReadData()) {
          METERD_LOG(addInfo, "CHcdBaseDriver::functionThread begin all current values.");
          m_pJSONRPCConnector->SendParameters_tofile(get_all_curtime_cur_integ_values());
          METERD_LOG(addInfo, "CHcdBaseDriver::functionThread end all current values.");
        }
        if ((isVKT7 || nextHourly.Due(Now())) && PermissionToReadData()) {
          if ((isVKT7 || nextDaily.Due(Now())) && PermissionToReadData()) {
            const long at = Now();
            nextDaily.ArmAt(at, ReadDailyArch());
          }
          const long at = Now();
          nextHourly.ArmAt(at, ReadHourlyArch());
        }
        m_archivesActual = !GetSkeepToStart();
        GiveCycleBack();
        if (StopRequested()) return;
        if (period > 1) {
          Sleep(period);
        } else if (!WaitUsec(m_shortPeriodPauseUsec)) {
          return;
        }
      }
    } catch (const stopreq::Stopped&) {
      // The process is stopping: the exchange in progress is dropped and nothing more is
      // written; the meter itself did not fail, so "Connected" stays as it is.
      GiveCycleBack();
      return;
    } catch (...) {
      if (PermissionToReadData()) {
        m_pJSONRPCConnector->SendControllerConnectionState(false);
        METERD_LOG(addDebug, "CHcdBaseDriver::functionThread - disconnecting from controller registered.");
      }
      GiveCycleBack();
      if (!m_retryWait(m_backoff.failed())) return;
    }
  }
}
