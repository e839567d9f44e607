#include "vistpoller/vistmodbus/HCD_VISTmodbus.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/due_timer.h"
#include "common/archive_dates.h"
#include "common/syspaths.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/LockFiles.h"
#include "vistpoller/SerialTransfer.h"
#include "vistpoller/VistClock.h"

const char* const kVistModbusHourlyCodes[8] = {"A3", "A5", "A7", "A9", "A11", "A13", "A15", "A2"};

namespace {

const int64_t kHour = 3600;
const int64_t kArchivePeriod = 3600;
const int64_t kRetryBase = 3000;  // a due download is tried again 600 s after it was found due
const int64_t kActualLimit = 14400;
const int kMaxRecordTries = 5;

void noDump(const uint8_t*, int, const char*) {}

std::vector<std::string> hourlyCodes() { return {kVistModbusHourlyCodes, kVistModbusHourlyCodes + 8}; }

// The two walks of a heat system's archive, each with its own ledger.
const char* const kHeaderWalk = "header";
const char* const kRecordWalk = "hourly";
const char* const kStaging = "tmp_archives";

// The local fields of t, also past 2038 where time_t is 32-bit.
struct tm localTm(int64_t t) {
  struct tm out = {};
  archive_dates::LocalFields(t, &out);
  return out;
}

}  // namespace

VistArchiveStart vistArchiveStart(const VistArchiveHeaderData& header, int64_t headerDate, int64_t lastRequestDate) {
  int64_t offsetIndex = (headerDate - lastRequestDate - kHour) / kHour;
  VistArchiveStart start;
  if (offsetIndex > header.max_records) {
    start.index = header.next_rec_index;
    if (header.recs_count < header.max_records) start.index = 1;
    start.timestamp = headerDate - static_cast<int64_t>(header.recs_count) * kHour;
    return start;
  }
  start.timestamp = headerDate - offsetIndex * kHour;
  int64_t index = header.next_rec_index - offsetIndex;
  if (index <= 0) {
    offsetIndex -= header.next_rec_index;
    index = header.recs_count - offsetIndex;
  }
  start.index = static_cast<int>(index);
  return start;
}

HCDBaseDriver* createHCD_VISTmodbus(const std::string& id) { return new HCD_VISTmodbus(id); }

HCD_VISTmodbus::HCD_VISTmodbus(const std::string& id) {
  uuid = id;
  driverName = "VISTmodbus";
  log.reset(new UniLog(UniLog::kToFile, syspaths::path("/tmp/uni_logs." + id + ".txt"), ""));
  log->text("VISTmodbus creating.");
  archiveDateLog = [this](const std::string& text) { log->text(text); };
  memset(replyBuffers, 0, sizeof replyBuffers);
  headerDate = tm();
  requestDate = tm();
  const int64_t now = vist::now();
  for (int s = 0; s < kMaxSubsystems; ++s) {
    lastArchiveRead[s] = now - kRetryBase;
    archiveActual[s] = true;
    last_request_date_header[s] = 0;
    // The newest staged hour is stored; the next one wanted is an hour later.
    last_request_date[s] = newestHeldByAll(hourlyCodes(), s + 1, "tmp_archives");
    if (last_request_date[s] != 0) last_request_date[s] += kHour;
  }
  log->text("creating");
}

HCD_VISTmodbus::~HCD_VISTmodbus() = default;

std::string HCD_VISTmodbus::getDisplayName() {
  char buf[150];
  snprintf(buf, sizeof buf, "%s(%s)", "VISTmodbus", systemName.c_str());
  return buf;
}

void HCD_VISTmodbus::set_tty(int fd) {
  if (log->enabled()) log->line(0).put("VISTmodbus::set_tty, tty_fd = ").put(fd).line(1);
  tty_fd = fd;
}

int HCD_VISTmodbus::sendRequest(int fd, const VistRegisterBlock& block, uint8_t* reply, int s, bool range) {
  log->text(std::string("Sending req '") + block.name + "'...");
  int attempts = 0;
  int result = -1;
  slaveAddress = static_cast<int>(tc_sernum);
  const int start = (s >= 0 && s < kMaxSubsystems) ? block.start[s] : block.start[0];
  const int first = start;
  const int second = range ? start + block.count - 1 : block.count;
  do {
    waitWhilePaused(pauseFlag);
    memset(reply, 0, kReplyBufferSize);
    result = block.request(fd, reply, kReplyBufferSize, slaveAddress, first, second, kTimeoutMs, noDump,
                           archiveRecordLength);
    ++attempts;
    log->line(0).put("Received: ").put(result).put(" bytes (").put(2 * block.count).put(" awaiting).").line(1);
    log->text("Dumping packet:");
    for (int i = 0; i < result; i += 16) {
      log->line(0).put("  ");
      for (int j = i; j < result && j < i + 16; ++j) {
        char cell[24];
        snprintf(cell, sizeof cell, "%d:0x%02x ", j - 2, reply[j]);
        log->put(cell);
      }
      log->line(1);
    }
    log->text("Dumping packet done.");
  } while (attempts < kMaxErrors && result < 0);
  log->line(0).put("retries = ").put(attempts).put(", VISTMaxErrors = ").put(kMaxErrors).line(1);
  setConnected(result >= 0, uuid);
  return result;
}

bool HCD_VISTmodbus::runBatch(int fd, const VistRegisterBlock* blocks, int count, int arg, int s, bool range) {
  bool ok = true;
  for (int i = 0; i < count && i < 11; ++i) {
    if (sendRequest(fd, blocks[i], replyBuffers[i], s, range) <= 2) {
      log->line(0).put("FAIL on ").put(i).put(" request. Over. fd = ").put(fd).line(1);
      ok = false;
    }
  }
  if (!ok) return false;
  for (int i = 0; i < count && i < 11; ++i) {
    if (blocks[i].parser) {
      log->text(std::string("Processing '") + blocks[i].name + "'");
      blocks[i].parser(*this, arg, replyBuffers[i] + 2, blocks[i]);
    } else {
      log->line(0).put("SKIP on ").put(i).put(" request.").line(1);
    }
  }
  return true;
}

bool HCD_VISTmodbus::get_archive() {
  const int s = currentSubsystem;
  const int n = s + 1;
  setItemInt(3, uuid, "_DriverStatus", n);
  log->text("Start get archive.. ");
  // Below a staging folder that cannot be opened every line would be refused, and the
  // records would count as handed over: the process ends first, as the hand-over would.
  ::close(stagingFolderOrExit(n));
  const WalkEnd walkEnd(*this);
  // The header parser offers the meter's header to every header file that lacks it.
  last_request_date_header[s] = beginWalk(kHeaderWalk, n, kHour, [this, n] {
    return newestHeldByAll(archiveHeaderFiles(*this), n, kStaging);
  });
  log->text("Read archive records...");
  log->line(0).put("Read archive header for ").put(s).put(" subsystem").line(1);
  if (!runBatch(tty_fd, &vistArchiveHeaderBlock, 1, 0, s, true)) return false;
  endWalk();
  {
    struct tm hd = headerDate;
    char buf[200];
    char when[64];
    strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &hd);
    snprintf(buf, sizeof buf, "Archive specs: mask = 0x%X, recs count = %d, next rec = %d, max recs count = %d. Time: %s",
             static_cast<unsigned>(arch_header_data.mask), arch_header_data.recs_count, arch_header_data.next_rec_index,
             arch_header_data.max_records, when);
    log->text(buf);
  }
  archiveRecordLength = archiveRecordLengthOf(arch_header_data.mask);
  struct tm rd = requestDate;
  const int64_t header_date = archive_dates::LocalSeconds(&rd);
  // The walk of the records: from the oldest record a staging file of the header's record
  // layout lacks (a file the meter no longer writes holds nothing back), every record to
  // every file; a file that fails holds no other file back. The meter holds the
  // recs_count hours before its header's.
  const int64_t firstHeld = header_date - static_cast<int64_t>(arch_header_data.recs_count) * kHour;
  const uint32_t mask = arch_header_data.mask;
  int64_t point = beginWalk(
      kRecordWalk, n, kHour, [this, n, mask] { return newestHeldByAll(archiveRecordFiles(mask), n, kStaging); },
      firstHeld);
  // Nothing stored that the meter still holds: from its oldest record.
  if (point < firstHeld - kHour) point = 0;
  last_request_date[s] = point;
  if (point + kHour >= header_date) recordsPending = false;
  const VistArchiveStart start = vistArchiveStart(arch_header_data, header_date, point);
  VistRegisterBlock record = vistArchiveRecordBlock;
  record.count = static_cast<uint16_t>(start.index);
  int64_t startTimestamp = start.timestamp;
  requestDate = localTm(startTimestamp);
  int done = 0;
  int failures = 0;
  for (;;) {
    if (!recordsPending) break;
    if (failures++ >= kMaxRecordTries) break;
    if (done >= arch_header_data.recs_count) break;
    log->line(0).put("Requesting archive record #").put(static_cast<unsigned>(record.count)).put(", subsystem = ").put(s)
        .line(1);
    if (runBatch(tty_fd, &record, 1, 0, s, false) && recordValid) {
      log->text("Arch record OK");
      failures = 0;
      ++done;
      record.count = record.count >= arch_header_data.recs_count ? 1 : static_cast<uint16_t>(record.count + 1);
      startTimestamp += kHour;
      // A file that failed in this walk is offered nothing more in it: the walk goes on
      // from the oldest record some file still needs.
      const int64_t needed = walkNeededFrom();
      if (recordsPending && needed > startTimestamp) {
        if (needed >= header_date) break;
        const VistArchiveStart on = vistArchiveStart(arch_header_data, header_date, needed - kHour);
        record.count = static_cast<uint16_t>(on.index);
        startTimestamp = on.timestamp;
      }
      requestDate = localTm(startTimestamp);
    } else {
      log->text("Arch record FAIL, retry...");
    }
  }
  const int64_t diff = last_request_date[s] + kHour - last_request_date_header[s];
  log->text("Determine get_archive() end.. ");
  log->line(0).put("last_request_date = ").put(static_cast<long long>(last_request_date[s]))
      .put(", last_request_date_header = ").put(static_cast<long long>(last_request_date_header[s])).line(1);
  log->line(0).put("difftime => ").put(static_cast<long long>(diff)).line(1);
  return failures <= kMaxRecordTries - 1 && diff >= 0;
}

void HCD_VISTmodbus::offerArchiveHeader(int64_t h) {
  const int s = currentSubsystem;
  // The records' times are counted from the header's: a header dated past the meter's
  // clock reads nothing.
  if (s < 0 || s >= kMaxSubsystems || !archiveTimeFits(h, kHour)) {
    recordsPending = false;
    clearPending();
    pendingQualified.clear();
    return;
  }
  last_request_date_header[s] = h;
  // The meter holds only its current header: a file that lacks an older one lacks it for good.
  walkFirstHeld(h);
  if (walkPoint() >= h) {
    clearPending();
    return;
  }
  stagePending(&requestDate, 192, s + 1, true);
  if (!offerRecord(h)) {
    log->text("Archive header not written to every file; asked for again within the hour");
    headerNotStored = true;
  }
}

void HCD_VISTmodbus::offerArchiveRecord(const struct tm& when, int64_t t) {
  const int s = currentSubsystem;
  stagePending(&when, 192, s + 1, true);
  stageQualified(&when, s + 1, true);
  if (!offerRecord(t)) log->text("Archive record not written to every file; offered again on the next download");
  last_request_date[s] = t;
}

bool HCD_VISTmodbus::needArchiveUpdate(int s) {
  if (LockFiles::instance().isLocked(uuid, 1)) return false;
  const int64_t now = vist::now();
  // Due too when the board's clock was set back past the mark (base/due_timer.h).
  if (base::SecondsSince(now, lastArchiveRead[s]) > kArchivePeriod) {
    log->text("Need update archives");
    lastArchiveRead[s] = now - kRetryBase;
    return true;
  }
  log->line(0).put("Archvie start read after ").put((kArchivePeriod - (now - lastArchiveRead[s])) / 60.0)
      .put(" minutes").line(1);
  return false;
}

void HCD_VISTmodbus::markArchiveRead(int s) { lastArchiveRead[s] = vist::now(); }

bool HCD_VISTmodbus::archivesActual() const {
  bool all = true;
  for (int s = 0; s < subsystemCount && s < kMaxSubsystems; ++s) all = all && archiveActual[s];
  return all;
}

void HCD_VISTmodbus::run_main() {
  log->text("In run_main...");
  subsystemCount = kMaxSubsystems;
  for (int s = 0; s < subsystemCount && s < kMaxSubsystems; ++s) {
    const int n = s + 1;
    setItemInt(0, uuid, "_DriverStatus", n);
    log->line(0).put("Start reading ").put(s).put(" heat_system").line(1);
    log->line(0).put("Virtdev count = ").put(subsystemCount).line(1);
    currentSubsystem = s;
    runBatch(tty_fd, vistSpecBlocks, 3, 0, s, true);
    log->text("Requesting main data pack...");
    runBatch(tty_fd, vistDataBlocks, 11, 0, s, true);
    for (const auto& v : currentValues) {
      log->line(0).put(v.first).put(" == ").put(v.second).line(1);
      setItemDouble(v.second, uuid, v.first, n);
    }
    currentValues.clear();
    for (const auto& v : currentIntValues) {
      log->line(0).put(v.first).put(" == ").put(v.second).line(1);
      setItemLong(v.second, uuid, v.first, n);
    }
    currentIntValues.clear();
    if (needArchiveUpdate(s)) {
      // Removed however the download ends, a stop request (stopreq::Stopped) included.
      struct DriverLock {
        explicit DriverLock(const std::string& id) : uuid(id) { LockFiles::instance().lock(uuid, 0); }
        ~DriverLock() { LockFiles::instance().unlock(uuid, 0); }
        const std::string uuid;
      } held(uuid);
      log->text("Start read archives");
      // A hand-over that failed is not a download done: it is tried again soon; so is a
      // header that did not reach every file, while the meter still shows it.
      if (get_archive() && copyTmpArchives(n, "tc_tmp_archives") && !headerNotStored) markArchiveRead(s);
    }
    if (MDateTime - last_request_date[s] > kActualLimit) {
      log->text("Difftime( MDateTime, last request Hour) > 4 hour");
      archiveActual[s] = false;
    } else {
      log->text("Archives are actual: difftime(MDateTime, last_request_hour) < 4 hour");
      archiveActual[s] = true;
    }
    setItemInt(6, uuid, "_DriverStatus", n);
  }
  log->text("VIST modbus run_main done.");
}
