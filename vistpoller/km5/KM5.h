// KM5: the driver of one KM-5 heat meter (a plain KM-5, an AT-T that speaks the same
// protocol, or a KM-5-6i with up to three heat systems behind one serial number).
//
// Link (KM5Link.cpp): every query fills a command record (Km5Record.h), `request` sends
// it with the meter address and both check bytes, and retries: error replies (0xEF, 0xF0,
// 0xF1, 0xFB) at the start up to ten times more (then false, Connected stays 1), damaged or
// missing replies up to twenty exchanges in all (then false, Connected 0).
// Polling (KM5.cpp): `isTimeToRun` grants a pass every 360 s (or on a force-update file)
// but never while the meter's own clock is within minutes 57..0 of an hour, and after a
// clock query that failed only once a pause is over (20 s, doubled after each failure in a
// row up to the poll period); `run_main`
// reads status and eleven current-value pages of each heat system into item files, and
// the hourly and daily archives when due; `getDescription` publishes model, firmware and
// flow limits. Archives (KM5Archives.cpp): each walk (hourly, daily, errors, per heat
// system) is a walk of the archive ledger (ArchiveHolder's walks): it reads the ring from
// the ledger's point on and hands each record over whole, and the ledger decides which file
// takes which record, so a file that fails holds no other file back.
//
// Owned by KM5_base (one per uuid on a shared port) or by the single-bus runner. Every
// operation runs on the daemon's one thread and blocks until its exchanges are over. A
// failure is never thrown: it is logged, reported by the result and reflected in the
// "Connected" item.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/due_timer.h"
#include "common/retry_backoff.h"
#include "vistpoller/HCDBaseDriver.h"
#include "vistpoller/UniLog.h"
#include "vistpoller/km5/Km5Record.h"

class KM5 : public HCDBaseDriver {
 public:
  static const int kMaxSubsystems = 3;
  static const int kMaxErrorReplies = 10;
  static const int kMaxFailures = 20;
  static const int kHourBorderQuietSeconds = 300;

  KM5(const std::string& uuid, bool km56i, bool att);
  ~KM5() override;

  // --- HCDBaseDriver
  std::string getDisplayName() override { return name; }
  std::string getDriverType() override { return "KM5"; }
  // The serial goes out as eight decimal digits.
  bool acceptsAddress(uint32_t serial) const override { return serial <= 99999999u; }
  int getKindCode() override { return 768; }
  bool is_all_archives_ok() override;
  void run_main() override;
  void setUUID(const std::string& id) override;
  bool needDescription() override { return !descriptionRead; }
  void getDescription() override { readDescription(); }
  bool isTimeToRun() override;

  // The description of every heat system; true when the last one was read whole.
  bool readDescription();
  void set_tty(int fd) { tty_fd = fd; }
  // The configured heat systems, at most three (the address carries 0..2).
  int subsystems() const;

  // --- link (one query each; false or -1 on failure)
  bool request(km5::CommandRecord& r, bool updateConnected);
  bool getModel();
  bool getVersion();
  bool getStatus();
  bool readEEPROM(int address, int count, uint8_t* destination);
  int getFirstRecordIdx(int type);
  int getLastRecordIdx(int type);
  int getRecordCount(int type);
  bool needUpdateArchives(int type);
  // The network address from the configured serial number; false for serial 0.
  bool getNetaddrFromConfig();
  void writeState(const std::string& text);

  // --- current values and archives
  bool getAllCurrentValues();
  bool getArchives(int type);
  int GetErrorArchives();
  int getStringNumberByDate(int type, const struct tm& when);
  // Stores the values of one current-value reply (page `index` of the pack).
  void decodeCurrentPage(int index, const km5::CommandRecord& r);
  // Hands one hourly or daily record over to the walk under way, whole: its totals at the
  // record's time and its interval values one period earlier. False when a file not passed
  // over lacks it still (the ledger offers it again).
  bool writeArchiveRecord(int type, const km5::CommandRecord& r, time_t recordTime);
  void archiveHealth();
  bool isGvs() const;
  // The published item name of a current value's driver name, and the archive code of an
  // archive value's (type 0 hourly, 1 daily, others the name itself); each logs the
  // conversion.
  std::string convertMomentName(const std::string& name);
  std::string convertArchiveName(const std::string& name, int type);

  std::string name = "KM5";
  int subsystem = 0;
  bool km56i;
  bool isATT = false;
  bool isATT_mustbe;
  int model = -1;
  float version = -1.0f;
  uint8_t netaddr[4] = {0, 0, 0, 0};
  uint8_t Gstatus[8] = {};
  uint32_t Cstatus = 0;
  uint32_t SC = 0;
  int TSMode[kMaxSubsystems] = {-1, -1, -1};
  int64_t param_MDateTime = 0;
  int64_t timeOfHourBorder = 0;
  // The back-off of a meter whose clock query fails: no query before retryAt is due (at once
  // when the board's clock was set back since).
  static const int kFirstRetryPauseSeconds = 20;
  RetryBackoff retryBackoff{kFirstRetryPauseSeconds, kPollPeriodSeconds};
  base::DueTimer retryAt;
  int64_t lastUpdateCheck[5][kMaxSubsystems] = {};
  // The point of each walk as its ledger left it at the end of the walk (or at start-up),
  // for the archive health; the walks themselves start from the ledger's point.
  int64_t last_request_HOUR[kMaxSubsystems] = {};
  int64_t last_request_DAY[kMaxSubsystems] = {};
  int64_t last_request_ERROR[kMaxSubsystems] = {};
  bool archives_ok[kMaxSubsystems] = {true, true, true};
  bool descriptionRead = false;
  std::map<std::string, float> currentValues;

 protected:
  // One exchange: the 16 frame bytes out, the reply (at most 72 bytes) in. Tests replace it.
  virtual void exchange(const uint8_t* frame, ExchangeReply& reply);

 private:
  void sendRequest(km5::CommandRecord& r);
  int archiveInfo(int type, int field, const char* state, const char* start, const char* result);
  bool startIndexes(int type, int64_t resumePoint, int* start, int* last, int* count);
  // The newest hourly, daily or error record (kHourly, kDaily, kErrors) of the current heat
  // system that every file its records go to holds: the point of a meter new to the ledger
  // (ArchiveHolder::newestHeldByAll over every file of every model, each line's time taken
  // back to its record's; lines past the clocks not counted, missing or empty files left
  // out; the newest error event itself); 0 when none.
  int64_t pointFromFiles(int type);
  // Begins the ledger walk of `type` for the current heat system and gives its point; an
  // hourly or daily point past the clocks is moved back to pointFromFiles (logged).
  int64_t beginArchiveWalk(int type);
  // The point of the walk of `type` as the ledger keeps it; asks the meter nothing.
  int64_t archivePoint(int type);
  // last_request_HOUR, _DAY or _ERROR of the current heat system.
  int64_t& pointShown(int type);
  // The hourly or daily walk of getArchives, without the error walks around it.
  bool readArchive(int type);
  void logBoth(const std::string& text);

  std::unique_ptr<UniLog> messages;
  std::unique_ptr<UniLog> debug;
  std::unique_ptr<UniLog> general;
};

KM5* createKM5(const std::string& uuid, bool km56i, bool att);

// The local time of a record's date block (d1..d7: day, month, year - 2000, a byte, hour,
// minute, second, all BCD) starting at reply data byte `at`; false when not all received.
bool km5RecordTime(const km5::CommandRecord& r, int at, struct tm* out);

// The values of one hourly or daily record (reply data d8..d63) that the model's row of
// the archive parameter table takes, by driver name: totals (stamped with the record's
// time) and values over the record's interval (GVS and KM-5-6i names already applied).
struct Km5ArchiveValues {
  std::vector<std::pair<std::string, float>> totals, interval;
};
Km5ArchiveValues km5ArchiveValues(int model, bool gvsSystem, const km5::CommandRecord& r);

// The driver state file's line for `text` at local time `now`: "[dd.mm.yyyy hh:mm:ss]
// [uuid]  text\n", cut to 511 characters.
std::string km5StateLine(int64_t now, const std::string& uuid, const std::string& text);
