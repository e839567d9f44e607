// HCD_VISTmodbus: the driver of one VIST meter read over Modbus RTU. Each pass reads, for
// every heat system the meter reports (at most three), its specifications and current
// values (VistRegisterBlocks.h), writes them as items, and once an hour downloads the
// hourly archive records that are new since the last download into the staging files,
// handing them over to tc_tmp_archives when the download succeeds.
//
// Every request is tried up to 30 times (600 ms each) and then given up, so a dead meter
// delays the others on the line but never stops them. "Connected" follows the last
// attempt: 1 when it got a valid reply. All state lives in the driver; drivers on one line
// share only the port descriptor. Daemon thread only; times come from vist::now().
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vistpoller/HCDBaseDriver.h"
#include "vistpoller/UniLog.h"
#include "vistpoller/vistmodbus/VistRegisterBlocks.h"

struct VistArchiveHeaderData {
  uint32_t mask = 0;
  uint16_t recs_count = 0;
  uint16_t next_rec_index = 0;
  uint16_t max_records = 0;
};

// Where an archive download starts: the record number to ask for first and the time of
// that record.
struct VistArchiveStart {
  int index;
  int64_t timestamp;
};
VistArchiveStart vistArchiveStart(const VistArchiveHeaderData& header, int64_t headerDate, int64_t lastRequestDate);

class HCD_VISTmodbus : public HCDBaseDriver {
 public:
  static const int kMaxErrors = 30;  // attempts per request
  static const int kTimeoutMs = 600;
  static const int kMaxSubsystems = 3;

  explicit HCD_VISTmodbus(const std::string& id);
  ~HCD_VISTmodbus() override;

  std::string getDisplayName() override;
  std::string getDriverType() override { return "VISTmodbus"; }
  // The serial is the meter's slave address: 1 to 247 (0 is the broadcast nobody answers).
  bool acceptsAddress(uint32_t serial) const override { return serial >= 1 && serial <= 247; }
  int getKindCode() override { return 0; }
  void setParam(int) override {}
  void run_main() override;
  void setUUID(const std::string& id) override { uuid = id; }

  void set_tty(int fd);
  int sendRequest(int fd, const VistRegisterBlock& block, uint8_t* reply, int s, bool range);
  bool runBatch(int fd, const VistRegisterBlock* blocks, int count, int arg, int s, bool range);
  bool get_archive();
  // What the archive parsers hand over (VistRegisterBlocks.h), within get_archive's walks:
  // the meter's header of time `h`, offered to every header file that lacks it, and one
  // record of time `t` (at local time `when`), offered whole to every record file.
  void offerArchiveHeader(int64_t h);
  void offerArchiveRecord(const struct tm& when, int64_t t);
  bool needArchiveUpdate(int s);
  void markArchiveRead(int s);
  bool archivesActual() const;

  std::unique_ptr<UniLog> log;
  int slaveAddress = 0;
  int currentSubsystem = 0;
  int subsystemCount = -1;
  uint8_t replyBuffers[11][kReplyBufferSize];
  VistArchiveHeaderData arch_header_data;
  struct tm headerDate;
  struct tm requestDate;
  bool recordValid = false;
  bool recordsPending = false;
  // The last header parsed did not reach all its files: the download is due again soon,
  // while the meter still shows that header.
  bool headerNotStored = false;
  int64_t MDateTime = 0;
  // The newest hourly record and header of each heat system as the last download left them
  // (before the first: the newest staged hour plus one): where the archive ledger's walks
  // stood at its start, moved on by what it read. The walks start from the ledger's points,
  // never from these.
  int64_t last_request_date[kMaxSubsystems];
  int64_t last_request_date_header[kMaxSubsystems];
  int64_t lastArchiveRead[kMaxSubsystems];
  bool archiveActual[kMaxSubsystems];
  std::vector<std::pair<std::string, double>> currentValues;
  std::vector<std::pair<std::string, int32_t>> currentIntValues;
  std::string systemName = "not_set";

  // Kept by the parsers.
  uint16_t pointsGP[4] = {0, 0, 0, 0};
  uint16_t pointsMV[4] = {0, 0, 0, 0};
  bool archiveHasTime = false;
  bool archiveHasEnergy = false;
  bool archiveHasVolume[3] = {false, false, false};
  bool archiveHasMass[3] = {false, false, false};
  uint8_t archiveExponents[4] = {0, 0, 0, 0};
  int archiveRecordLength = 1;
};

HCDBaseDriver* createHCD_VISTmodbus(const std::string& id);

// The staging codes whose newest lines give a new driver its first resume points.
extern const char* const kVistModbusHourlyCodes[8];
