// CHcdBaseDriver: the base of every heat-meter driver. A driver class adds only its
// meter's protocol (SaveConnector ... get_arch_values); this class runs the driver's
// thread: it waits for the scheduler's grant of one poll cycle, connects (init, system
// values, "Connected" 1), reads current values, catches up the daily and hourly archives
// in bounded steps, tells whether the archives lag, gives the cycle back and sleeps its
// poll period (ended early by the force-update flag). Any exception ends the attempt:
// "Connected" 0, a pause that grows with each failure in a row (1 s, 2 s, 4 s, ... up to
// the poll period), and a new connection at the next grant after it. A stop request
// (stopreq::Stopped from the waits of the exchanges) ends the thread's cycle at once and
// writes nothing more. Pause files stop reading.
//
// Threads: the driver thread runs functionThread; the scheduler (main thread) calls
// ReadyForCycle, GrantCycle, CycleRequested and ArchivesAreActual. All meter exchanges
// of a driver happen between the grant and the moment it gives the cycle back, so the
// drivers of one process never use the shared port at the same time. Stop() (thread
// base) ends the thread promptly at any wait; the owner stops it before deleting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "base/due_timer.h"
#include "common/retry_backoff.h"
#include "meterd/daemon/CJSONRPCConnector.h"
#include "meterd/daemon/JSONRPCParameterMap.h"
#include "meterd/daemon/myThread.h"

class CConnector;

class CHcdBaseDriver : public myThreadAttached {
 public:
  static const char* const pauseIndicationFile;     // "/tmp/pause_hmd"
  static const char* const pauseAllIndicationFile;  // "/tmp/pause_hmd_all"
  // How often flag files are looked at while waiting on them: often enough for people
  // and outside programs, seldom enough that ten idle drivers cost next to nothing.
  static const long kFlagPollUsec = 1000000;

  // "period_current" is read as strtol reads it and then kept within 0 and the longest
  // period (also for numbers past the range of long, and on a 32-bit board); a period of
  // 1 s or less is paced by m_shortPeriodPauseUsec instead of the end-of-cycle sleep.
  static constexpr long kMaxPollPeriodSeconds = 30L * 86400;  // constexpr: inline, so std::min may bind it
  static const long kShortPeriodPauseUsec = 2000000;
  // The pause after the first failed connection; it doubles with each further failure.
  static const long kFirstRetryPauseUsec = 1000000;
  static long PollPeriodSeconds(const std::string& setting);

  CHcdBaseDriver();
  ~CHcdBaseDriver() override;

  void functionThread(myThreadAttached* self) override;
  virtual int HowMuchPassHourIntervals() { return 1; }
  // True for a driver that stamps each hourly record with the end of its hour (the meter's
  // own label) rather than its start: its newest stored stamp then names the hour that
  // began 3600 s earlier, and the catch-up resumes at that stamp, not one hour past it.
  virtual bool HourlyStampsAtHourEnd() const { return false; }
  virtual void SaveConnector(CConnector* port) = 0;
  virtual void init() = 0;
  virtual std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() = 0;
  virtual std::list<OneParameterFromHCD> get_all_system_values() = 0;
  virtual bool GetTimestamps(Timestamps* out) = 0;
  // The records of `type` whose hours (days) lie in [from, to], named by their starts; an
  // hourly read also hands over the events of its window (HourlyEventWindow).
  virtual int get_arch_values(JSONRPCParameterType type, long from, long to,
                              std::list<OneParameterFromHCD>* out) = 0;

  // The events (journal entries with times of their own) an hourly read hands over beside
  // its records: those timed after `after` and no later than `upTo`.
  struct EventWindow {
    long after = 0;
    long upTo = 0;
    bool Holds(long t) const { return t > after && t <= upTo; }
  };

  // The driver factory: builds the driver for settings["manufacturer"], wires it to the
  // meter's connector and the shared port, stores the settings and starts its thread.
  // The caller owns the result and checks IsRunning().
  static CHcdBaseDriver* create_and_init(std::map<std::string, std::string> settings, CConnector* port,
                                         CJSONRPCConnector* rpc);
  // The driver class the factory's table names for a "manufacturer" value.
  static std::string DriverClassFor(const std::string& manufacturer);

  void save_init_params(std::map<std::string, std::string> settings);
  bool ArchivesAreActual() const { return m_pauseExempt ? false : m_archivesActual.load(); }
  bool PermissionToReadData();
  // True when the stored archives lag the walk clock (the stored hours end more than two hours
  // before the newest complete one, or a complete day is missing); false without a meter
  // clock and while the meter's clock runs far ahead of the board's (MeterClockFarAhead).
  // Driver thread.
  bool GetSkeepToStart();
  // The poll-period sleep by the board's clock: ends once `seconds` have passed on it, when the
  // clock was set back past its start (base/due_timer.h), or on a force-update file.
  void Sleep(int seconds);
  void WaitVKT7(int period);
  long ReadHourlyArch();
  long ReadDailyArch();

  // Scheduler side of the cycle handshake.
  bool ReadyForCycle() const { return m_ready; }
  bool CycleRequested() const { return m_cycleRequest; }
  void GrantCycle();

  // The clock of the archive arithmetic (seconds since 1970); tests replace it.
  void SetClock(std::function<long()> now) { m_now = std::move(now); }

  std::atomic<bool> m_pauseExempt{false};
  std::atomic<bool> m_cycleRequest{false};
  CJSONRPCConnector* m_pJSONRPCConnector = nullptr;
  std::map<std::string, std::string> m_driverSettings;
  bool m_ledIndication = true;
  std::atomic<bool> m_archivesActual{true};

  // Set by SaveConnector when the meter's settings cannot be used (an address the make
  // cannot have): every connection attempt then fails without talking to the meter.
  bool m_configurationError = false;

  // The meter's address from the "serial" setting, read once by SaveConnector: `absent`
  // without the setting, else a decimal number from `lowest` to `highest`
  // (common/address_text.h). Any other text is a configuration error: an Error line that
  // begins with `where`, m_configurationError set, and `absent` returned (never used on the
  // line, since no connection attempt then reaches the meter).
  uint32_t SerialAddress(const char* where, uint32_t lowest, uint32_t highest, uint32_t absent);
  // The pause after each cycle when the poll period is 1 s or less (or no number), so the
  // cycles never follow one another without a pause; the end-of-cycle sleep makes none
  // below 2 s. Set before the thread starts; tests shorten it.
  long m_shortPeriodPauseUsec = kShortPeriodPauseUsec;
  // The wait of the pause after a failed connection (µs); false ends the thread (a stop).
  // Set before the thread starts; tests record the pauses instead of waiting them.
  std::function<bool(int64_t usec)> m_retryWait;

 protected:
  long Now() const { return m_now(); }
  // The one rule of every make that reads an event journal by time beside its hourly
  // records: the events of get_arch_values(JPT_HOURLY_ARCH, from, to) are those after `from`
  // up to the end of the hour `to`. An event goes with the walk's step of the hour it falls
  // in, one on an hour's border with the hour it ends (CJSONRPCConnector::StepOf), so the
  // windows of one walk meet without a gap and no event is read twice in a walk. The first
  // window of a walk begins at the walk's point instead (the hour before `from` for a make
  // whose records carry the start of their hour): every walk reads the events of the
  // point's own step again, as a walk read again for a file behind does, so that what an
  // event file takes of that step does not hang on whether another file failed (an event
  // the meter logged there after the walk before read it, or reads otherwise now, reaches
  // the files alike). The writer finds the lines a file holds already and takes none twice.
  EventWindow HourlyEventWindow(long from, long to) const;

 private:
  // One walk of an archive from the ledger's point (CJSONRPCConnector::BeginArchWalk), ended
  // however the walk ends (a lost connection throws out of it): what it wrote is kept.
  class ArchWalk {
   public:
    ArchWalk(CJSONRPCConnector* files, JSONRPCParameterType kind, long firstHeld);
    ~ArchWalk();
    ArchWalk(const ArchWalk&) = delete;
    ArchWalk& operator=(const ArchWalk&) = delete;

   private:
    CJSONRPCConnector* m_files;
    JSONRPCParameterType m_kind;
  };
  // Sets the point the events of the hourly walk under way begin at, for the walk's life.
  class WalkEvents {
   public:
    WalkEvents(long* slot, long after);
    ~WalkEvents();
    WalkEvents(const WalkEvents&) = delete;
    WalkEvents& operator=(const WalkEvents&) = delete;

   private:
    long* m_slot;
  };
  // The stored resume point of `kind` (4 or 5) checked against the meter's clock and the
  // board's (common/archive_dates.h: ResumePointVerdict). One past the meter's clock (stored
  // before such dates were refused) would skip every record the meter holds: it is logged,
  // dropped from the store and 0 (none) is given instead. One past only the board's clock
  // (stored from the meter's clock while the board's was not set) is logged, clamped to the
  // latest point the board's clock allows (archive_dates::ClampResumePoint), stored and given.
  long StoredResumePoint(JSONRPCParameterType kind, long meterTime);
  // The start of the newest stored hour (from the stored hourly resume point as above), 0
  // when none is stored.
  long NewestStoredHour(long meterTime);
  // The clock an archive walk of records of `interval` reads up to: the meter's, but while
  // the board's clock is set no later than it plus `interval`, since records past that are
  // not written and would be read again in every pass (a meter whose clock reads 2099 would
  // hold the line for its whole 90-day walk each hour).
  long WalkClock(long meterTime, long interval) const;
  // True while the meter's clock runs more than a day ahead of the board's (set) clock
  // (archive_dates::ClocksApart; ArchiveDateGuard logs each such episode once). Such a meter
  // may stamp its records by that clock, so that none can be written and its resume points
  // stay behind: a walk from the point up to the board's clock would then ask the same
  // records pass after pass. Its walks start with FarAheadStart, and its archives count as
  // actual (GetSkeepToStart). Once its clock is right it walks from its points again. A
  // clock more than a day behind is walked as any other: its records are written and its
  // points move.
  bool MeterClockFarAhead(long meterTime) const;
  // One request of the walk: the records of `kind` from `from` to `to`, logged as the walk
  // logs them ("readed all ... values." / "archieve ... info is absent.") and handed to the
  // writer. Tells whether the meter gave none, only records no file may take yet (stamped
  // past the clocks), or some a file may take.
  enum class StepFound { kNothing, kNoneStorable, kStorable };
  StepFound WalkStep(JSONRPCParameterType kind, long from, long to, long meterTime, bool tmp);
  // Where the walk of `kind` of a meter whose clock runs far ahead goes on this pass: first
  // the kFarAheadWindow records from `from` (or from where the last pass left off past
  // records stamped by the wrong clock). Records a file may take: the ordinary walk after
  // them (so a meter whose stamps are right loses none). Only records stamped
  // past the clocks: this pass is done (a value past `last` is returned), and the next one
  // asks the window after them, so the work of a pass stays that size however long the
  // clock stays wrong. No record at all (a point older than the meter's memory, a new meter
  // asked at the floor): on from the window's end in steps of `span`, no further than an
  // ordinary walk, so that the meter's oldest records are reached in the same pass.
  long FarAheadStart(JSONRPCParameterType kind, long from, long last, long interval, long span, long meterTime,
                     bool tmp);
  static const int kFarAheadWindow = 2;
  // The first record time a far-ahead walk of hourly [0] and daily [1] records asks, past
  // windows whose records were all stamped past the clocks; 0 outside such an episode.
  long m_farAheadCursor[2] = {0, 0};
  // The point the events of the hourly walk under way begin at (HourlyEventWindow); 0
  // outside a walk.
  long m_walkEventsAfter = 0;
  // Waits for the scheduler's grant while showing the driver as ready; false on stop.
  bool WaitForGrant();
  void GiveCycleBack();
  // Waits like Sleep() until `end` is due (at once when the board's clock was set back past
  // the time it was armed at, base/due_timer.h); false on stop.
  bool WaitUntilOrForceUpdate(const base::DueTimer& end);

  std::atomic<bool> m_ready{false};
  RetryBackoff m_backoff;
  std::function<long()> m_now;
};
