// HCD_VIST: the driver of one VIST heat meter (one uuid) on the text protocol, with up to
// three virtual devices (heat systems 1 to 3). Each polling pass (run_main) reads the
// meter's description and current values into item files, then, for every virtual device
// whose archive is due (600 s after start, then hourly), downloads the hourly archive into
// tmp_archives and hands it over to tc_tmp_archives when it reached the header's time.
//
// The request engine (VistEngine.h) runs its scripts on this driver; the driver owns the
// script context, its four 300-byte reply buffers and its logger "/tmp/uni_logs.<uuid>.txt".
// Built by the bus wrapper VIST_base (or single-bus mode through createHCD_VIST). Daemon
// thread only; failures are false results and log lines, never exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vistpoller/HCDBaseDriver.h"
#include "vistpoller/NamedBuffer.h"
#include "vistpoller/UniLog.h"
#include "vistpoller/vist/VistArchiveDecode.h"
#include "vistpoller/vist/VistBytes.h"
#include "vistpoller/vist/VistCurrentDecode.h"
#include "vistpoller/vist/VistEngine.h"

class HCD_VIST : public HCDBaseDriver {
 public:
  static const int kMaxVirtDevs = 3;
  // Archives are due this long after the last run; a fresh driver's first run is due 600 s
  // after construction (its clock starts 3000 s back).
  static const int kArchivePeriod = 3600;
  static const int kArchiveRetryShift = 3000;

  explicit HCD_VIST(const std::string& uuid);
  ~HCD_VIST() override;

  std::string getDisplayName() override;
  std::string getDriverType() override { return "VISThydralink"; }
  int getKindCode() override { return 0; }
  bool is_all_archives_ok() override;
  void run_main() override;

  // --- description and current values
  void FlushCurrentValues();
  void readDescription();
  bool requestIntegrators();
  bool requestMoments();
  // Decodes the packet in the buffer into valueSlots; moments also write "EG", "ER", "SC".
  // Returns the mask of values to publish.
  uint32_t flush_values(int mode, int bufferIndex);
  void readVirtDevSpec(const VistBytes& packet);
  void readVirtDevConfig(const VistBytes& packet);

  // --- archives
  void runArchives();
  bool get_archives(int v);
  // The record walk of get_archives, from the meter's oldest record on; false when the meter
  // could not be positioned or kept spoiling its records.
  bool readArchiveRecords(int v);
  // False only for a damaged header; a header every file holds already is no failure.
  bool flushArchiveHeader();
  bool flushArchiveData(bool* checksumError);
  int64_t getOldestRecordTime();
  bool getDateFromArchiveBuff(int64_t* when);
  bool needUpdateArchives(int v);

  UniLog& log() { return *log_; }
  NamedBuffer& buffers() { return *buffers_; }
  VistBytes bufferBytes(int index) {
    return VistBytes(buffers_->data(index), static_cast<size_t>(buffers_->size(index)));
  }

  VISTFunctions script;
  double valueSlots[kVistValueSlots];
  double limitSlots[3][2] = {{0, 0}, {0, 0}, {0, 0}};
  int selected_subsystem = 0;
  int virtdev_cnt = -1;
  int swVersion = -1;
  std::string hcOpcName = "not_set";
  bool fSwap = false;
  VistArchiveHeader archive;  // the last decoded archive header (byte order, mask, exponents)
  int32_t serialNumber = -1;
  std::string firmware;
  std::string meterModel;
  bool archiveActual[kMaxVirtDevs] = {true, true, true};
  int64_t MDateTime = 0;
  int64_t meterTime = 0;
  // The newest header and record of v as the last download left them: where the archive
  // ledger's walks stood at its start, moved on by what it read. The walks start from the
  // ledger's points, never from these.
  int64_t last_request_archive_header[6] = {0, 0, 0, 0, 0, 0};
  int64_t last_request_archive_data[6] = {0, 0, 0, 0, 0, 0};
  // The download under way: the header's time (0: none read), whether it was offered to its
  // files, and the newest record the walk has read.
  int64_t archiveHeaderTime = 0;
  bool archiveHeaderOffered = false;
  int64_t walkLast = 0;
  int64_t last_hour_update[kMaxVirtDevs];
  int ArchiveRecNum = 0, ArchiveRecMax = 0, ArchiveRecNew = 0;

 private:
  // Begins the walk of heat system n's headers or records (ArchiveHolder::beginWalk); a
  // meter new to the ledger starts from the newest line all of the walk's staging files hold.
  int64_t headerWalk(int n, int64_t firstHeld = 0);
  int64_t recordWalk(int n, int64_t firstHeld = 0);

  std::unique_ptr<UniLog> log_;
  std::unique_ptr<NamedBuffer> buffers_;
};

// The driver of one meter for single-bus mode.
HCDBaseDriver* createHCD_VIST(const std::string& uuid);
