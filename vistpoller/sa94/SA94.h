// SA94: the driver of one SA-94 heat meter on a serial line (meter name "SA94" in normal
// mode, manufacturer "sa-94-2m" on the single bus). Each run_main is one polling pass:
//   "_DriverStatus" 0; description (1: firmware, tube settings, status); current values
//   (2); when due, the error (5) and hourly (3) archives, then the daily one (4); the wait
//   for the poll period (not on the single bus, whose loop grants each pass through
//   isTimeToRun); "_DriverStatus" 6.
// Results go to the item files and archive files of heat system 1 ("Connected" to 1..6).
//
// Link (SA94Link.cpp): every operation selects the meter by address, sends its reads and
// ends with the end command; an exchange is tried up to 24 times and rewrites "Connected".
// Archives (SA94Archives.cpp): each archive is a walk of the archive ledger (ArchiveHolder's
// walks): the meter's two-segment ring is read from the ledger's point on, at most one turn
// of the ring per pass, and each record is handed over whole; the ledger decides which file
// takes which record, so a file that fails holds no other file back.
//
// Single-threaded: the daemon's thread. Clock and sleeps through vistpoller/VistClock.h.
// Failures are logged and shown as false results; nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vistpoller/HCDBaseDriver.h"
#include "vistpoller/UniLog.h"
#include "vistpoller/sa94/SA94Frame.h"
#include "vistpoller/sa94/SA94Naming.h"

class SA94 : public HCDBaseDriver {
 public:
  static const int kExchangeTries = 24;
  static const int kArchivePassSeconds = 3600;
  static const int kFirstPassDelaySeconds = 3000;  // pass times start this far back

  explicit SA94(const std::string& meterUuid);
  ~SA94() override;

  // --- HCDBaseDriver
  void open_tty() override;
  std::string getDriverType() override { return "SA94"; }
  int getKindCode() override { return 768; }
  void run_main() override;

  // --- polling pass steps
  bool readDescription();
  bool getFirmware();
  void ReadTubeSettings();
  bool getStatus();
  void getCurrentParameters();
  // True when the archives lag behind the meter clock (hourly > 4 h, daily > 24 h).
  bool updateExtDsPause();
  void waitForNextRun();

  // --- link
  // One transfer of the frame's request; the reply (0..512 bytes) lands in the frame. Tests
  // put a meter in process behind it.
  virtual void sendRecv(sa94::SA94Frame& frame);
  bool exchange(sa94::SA94Frame& frame);
  bool ReadArchiveRecord(sa94::SA94Frame& frame, int segment, int block);

  // --- archive geometry and status
  static int pairedSegment(int segment);
  int blocksPerSegment() const { return extendedArchive ? 512 : 128; }
  static int blockSize() { return 128; }
  int recordSize(int archiveKind) const;
  int recordsPerBlock(int archiveKind) const;
  static int firstDataBlock(int archiveKind) { return archiveKind == sa94::ERROR_DB ? 2 : 0; }
  static bool isErasedBlock(const uint8_t* block);
  bool isErasedRecord(int archiveKind, const uint8_t* record) const;
  int firmwareId() const { return firmwareId_; }
  // Sets supportT3 from the status byte (byte 0 of the address-select reply).
  void readSupportT3(uint8_t statusByte);
  void updateSupportT3(uint8_t statusByte) { readSupportT3(statusByte); }
  // Kind 0 hourly, 1 daily: more than an hour since the last pass (then stamps it);
  // other kinds: always due.
  bool isArchivePassDue(int kind);
  bool isArchiveUpdateDue(int kind) { return isArchivePassDue(kind); }

  // --- archives
  bool getArchives(int archiveKind);
  bool getFirstRecordInfo(int archiveKind, int64_t& time, int& segment, int& block);
  bool findLastRecord(int archiveKind, int& segment, int& block);
  // Where reading from the point `resume` begins: the record just after the one of that
  // time (with `atPoint`: the first record of that time), or the first record later than
  // it. `found` false: no record is later (nothing to read). `oldest` is the oldest
  // record's time (0: none).
  bool findStartAfter(int archiveKind, int64_t resume, bool atPoint, bool& found, int64_t& oldest, int& segment,
                      int& block, int& position);
  // Hands the records of one block over to the walk under way, from `position` on, up to a
  // record not after `point` (the walk's point; error events: before it); false means stop
  // reading.
  bool parseBlock(int archiveKind, const sa94::SA94Frame& frame, int& position, int64_t point);
  bool ErrorArchiveParsing(const sa94::SA94Frame& frame, int& position, int64_t point);
  double readPrevEnergy(int archiveKind);
  void writePrevEnergy(int archiveKind, double value);

  // --- fields
  std::string FirmwareText;
  int firmwareId_ = 0;
  std::string model;
  bool extendedArchive = false;
  uint8_t statusByte = 0;  // bit 7 cleared
  bool supportT3 = true;
  int64_t meterTime = 0;
  std::map<std::string, float> currentValues;
  int64_t lastUpdateHourly = 0;
  int64_t lastUpdateDaily = 0;
  // The point of each walk as its ledger left it at the end of the walk (or at start-up),
  // for the data service's pause; the walks themselves start from the ledger's point.
  int64_t LastTimestampHourly = 0;
  int64_t LastTimestampDaily = 0;
  int64_t LastTimestampError = 0;
  double hourlyPrevE = 0.0;
  double dailyPrevE = 0.0;

 private:
  int64_t& resumePoint(int archiveKind);
  std::string prevEnergyPath(int archiveKind) const;
  void loadResumePoints();
  // The point of one archive for a meter new to the ledger, from its files: the newest
  // record that every file a record of the kind may go to holds (the day and hour totals'
  // shift taken back; lines past the clocks not counted), files missing or empty left out;
  // for the error events, the newest event's time. 0 when none.
  int64_t pointFromFiles(int archiveKind);
  // Begins the ledger walk of the kind and gives its point; a point past the clocks is
  // moved back to pointFromFiles (logged).
  int64_t beginArchiveWalk(int archiveKind);
  // Before a walk of the hourly (daily) records after `point`: the previous energy total is
  // the one the energy file holds for the point's record, when it holds it.
  void carryFromPoint(int archiveKind, int64_t point);
  // The energy total `value` of a record for the file `name` at `lineTime`, with the
  // previous total carried into a zero (and kept in _hPrevE / _dPrevE).
  void carryEnergy(int archiveKind, const std::string& name, int64_t lineTime, double& value);
  // The value of the line stamped `lineTime` among the last lines of archive file `name`;
  // false when it holds none.
  bool heldValue(const std::string& name, int64_t lineTime, double& value);
  bool sendEnd(sa94::SA94Frame& frame);
  bool selectMeter(sa94::SA94Frame& frame);
  void setItem(const std::string& name, int value);

  std::unique_ptr<UniLog> messages_;
  std::unique_ptr<UniLog> debug_;
  std::unique_ptr<UniLog> general_;
};

// A new driver for the meter `uuid`; the caller owns it.
HCDBaseDriver* createSA94(const std::string& uuid);

// The time as text for log lines ("2026-06-15 12:30:00", local time).
std::string sa94TimeText(int64_t time);
