// CJSONRPCConnector: one per meter id. Fetches the meter's settings from the local
// configuration service (JSON-RPC "get_config" over HTTP) and owns every output file of
// that meter: current values under /tmp/<id>/<n>/tc_items/, archive lines under
// /mnt/storage/<id>/<n>/tc_archives/ (or tc_tmp_archives/), the resume points, the
// timestamp files and the force-update flag. The class-wide Start/StopExternalSystem
// remove and write /tmp/extds_pause. All fixed paths go through syspaths (CTL_ROOT).
//
// Construction and GetInitParameters1 run on the main thread at start-up; afterwards only
// the meter's driver thread uses the object. File failures are silent: a value that
// cannot be written is skipped. The folders below /tmp and /mnt/storage are made and
// opened without following links: a folder of a tree that is a link (planted by someone
// else) is logged once and not used, so nothing is written where it points. A value that is a
// number but not a finite one ("nan", "inf") is not written (logged once while it lasts):
// the item keeps its last file. The fetch retries every 5 s until it gets a reply or a
// stop is asked for (SetStopCheck, and the transfer and the pause end at once on the
// process's stop request; the pause is injectable for tests); only a reply that
// parses and whose "jsonrpc" and "id" match the request is taken. A reply that cannot be
// read, however deeply nested, is logged and retried.
#pragma once

#include <json/json.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/archive_ledger.h"
#include "base/output_files.h"
#include "meterd/daemon/ArchiveDateGuard.h"
#include "meterd/daemon/JSONRPCParameterMap.h"

struct ConfigOnePortSettings {
  std::map<std::string, std::string> portParams;
  std::list<std::map<std::string, std::string>> drivers;
};

class CJSONRPCConnector {
 public:
  CJSONRPCConnector(std::string id, int defaultSystem);
  virtual ~CJSONRPCConnector();
  CJSONRPCConnector(const CJSONRPCConnector&) = delete;
  CJSONRPCConnector& operator=(const CJSONRPCConnector&) = delete;

  // A meter id is used as one path component: letters, digits, '-' and '_' only.
  static bool IsValidMeterId(const std::string& id);
  // "http://127.0.0.1:<port>/" with the port of the service (CTL_PORT_HMCONFIG, 8082).
  static std::string ServerAddress();
  // Replaces the pause between tries (default: sleep for that many seconds).
  static void SetRetryPause(std::function<void(unsigned)> pause);
  // Asked before every try and during the pause between tries: once it says true the
  // fetch gives up (the daemon is stopping). Default: never.
  static void SetStopCheck(std::function<bool()> stop);

  // --- configuration fetch
  // Empty when the fetch was given up for a stop.
  std::list<ConfigOnePortSettings> GetInitParameters1();
  // The meter's settings from the service's "get_config" reply `root` (the whole reply
  // object); also prepares the folders of the heating systems it names.
  std::list<ConfigOnePortSettings> SettingsFromReply(const Json::Value& root);
  // 1 with the reply, 0 when given up for a stop.
  int ExecJSONRPCFunc(std::string method, Json::Value params, Json::Value* reply);
  int ExecJSONRPCFuncLowLevel(std::string request, Json::Value* reply);
  // True when `text` is a JSON object with "jsonrpc" "2.0" and the "id" `expected_id`,
  // that is a reply to the request; `*reply` then holds it (untouched otherwise).
  static bool ParseReply(const std::string& text, const Json::Value& expected_id, Json::Value* reply);
  static int JsonToMap(std::map<std::string, std::string>& out, Json::Value object);
  int InitTeplosystemsFromConfig(Json::Value& systems);
  std::string GetCurrentDirName(int index);
  std::string GetArchDirName(int index, bool tmp);
  int DefaultSystem() const { return m_defaultSystem; }

  // --- output files
  int SendParameters_tofile(std::list<OneParameterFromHCD> values);
  void SendControllerConnectionState(bool connected);
  // Hands a batch of the walk's records to the walk's archive ledger (base/archive_ledger.h),
  // between BeginArchWalk and EndArchWalk of `kind` (hourly or daily): each record's values
  // as lines of their files (tc_archives, or tc_tmp_archives for the integral records with
  // `tmp`; integral lines one period after their record), in time order. Records dated later
  // than the meter's clock of this pass (SetMeterClock), later than the board's clock while
  // it is set, or with dates that cannot be are logged and left out (ArchiveDateGuard). A
  // file that cannot take a line holds no other file back; the walks go back for what it
  // lacks until it takes it or, failing for more than a day of records, it is passed over.
  // Error codes with times of their own (events) go with the walk's step they lie in.
  int SendArchParameters_tofile(std::list<OneParameterFromHCD> values, JSONRPCParameterType kind,
                                bool tmp);
  // A walk of `kind`'s archive; `firstHeld` is the oldest record the meter still holds (0:
  // not known). EndArchWalk keeps the ledger's state and stores its point
  // (timestamp_max_hourly / _daily, for the outside readers) within the clocks.
  void BeginArchWalk(JSONRPCParameterType kind, long firstHeld);
  void EndArchWalk(JSONRPCParameterType kind);
  // The oldest record time some file still needs in the walk under way
  // (outfiles::ArchiveLedger::NeededFrom).
  long NeededFrom(JSONRPCParameterType kind);
  // How long an archive append waits for the lock another process (the outside data
  // service) holds on the file; tests shorten it.
  static void SetLockWaitMs(long ms) { s_lockWaitMs = ms; }
  // The meter's clock as the driver read it in the current archive pass, and the board's
  // clock of that moment (the driver's clock).
  void SetMeterClock(long clock, int64_t board_clock) {
    m_dateGuard.SetClocks(clock, board_clock);
    m_boardClock = board_clock;
  }
  const std::string& Id() const { return m_id; }
  // The walk's point is the ledger's (the newest record every file not passed over holds);
  // Put moves it back to `time` (a point the clocks refute), stored at once.
  int PutMaxTimestampArch(JSONRPCParameterType kind, long time);
  long GetMaxTimestampArch(JSONRPCParameterType kind);
  void PutVKT7Timestamp();
  void PutVKT9Timestamp();
  long GetVKT7Timestamp();
  long GetVKT9Timestamp();
  bool IsForceUpdate();
  static void StopExternalSystem();
  static void StartExternalSystem();

 private:
  enum Tree { kCurrentTree = outfiles::MeterTree::kCurrent, kArchTree = outfiles::MeterTree::kArchive };
  // The folder `rel` below the meter's folder of `tree` ("" for the meter's folder itself),
  // made when missing; -1 when it cannot be opened (a link in the way is logged once).
  int OpenTreeDir(Tree tree, const std::string& rel);
  // Makes the folder of system `index` with its `leaf` and returns `leaf`'s path below
  // the meter's folder, cached in `cache` under `key`.
  std::string MakeDir(std::map<int, std::string>& cache, int key, Tree tree, int index, const char* leaf);
  bool ReplaceIn(Tree tree, const std::string& rel, const std::string& name, const std::string& content,
                 long mtime = -1, bool durable = false);
  std::string CurrentRel(int index);
  long ReadNumberIn(Tree tree, const char* name);
  std::string ArchRel(int index, bool tmp);
  // False (logged once per name until a finite value comes) for a value not to be written.
  bool IsWritableValue(const std::string& name, const std::string& value);
  // The ledger of `kind`'s walks (hourly, daily; nullptr for other kinds), read at first use.
  outfiles::ArchiveLedger* Ledger(JSONRPCParameterType kind);
  void StorePoint(JSONRPCParameterType kind);
  // The start of the walk's step (an hour, a local day) that `time` lies in, the step
  // before it for a time on a step's border.
  static long StepOf(long time, long step);

  int m_requestCounter = 1;
  std::string m_id;
  std::string m_currentBase;  // the trusted folders the trees lie in
  std::string m_archBase;
  std::string m_currentRoot;
  std::string m_archRoot;
  std::string m_forceUpdatePath;
  // Paths below the meter's folder ("1/tc_items/"), by system (and tmp flag).
  std::map<int, std::string> m_archDirs;
  std::map<int, std::string> m_currentDirs;
  outfiles::MeterTree m_tree;
  std::set<std::string> m_nonFinite;  // items whose non-finite value is already logged
  int m_defaultSystem;
  ArchiveDateGuard m_dateGuard;
  int64_t m_boardClock = 0;  // the board's clock of the current archive pass; 0: none yet
  std::unique_ptr<outfiles::ArchiveLedger> m_hourlyLedger;
  std::unique_ptr<outfiles::ArchiveLedger> m_dailyLedger;
  std::set<int> m_walking;  // the kinds whose walk is under way
  static long s_lockWaitMs;
};
