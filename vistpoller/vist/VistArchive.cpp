// HCD_VIST: the hourly archive download of each virtual device.
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "vistpoller/ItemFiles.h"
#include "vistpoller/vist/HCD_VIST.h"

namespace {

const int kMaxArchErrors = kVistMaxErrors + 10;
const int kOldestAttempts = 15;
// Archive lines carry the start of the hour a record closes.
const int64_t kHour = 3600;
// An archive is up to date while its newest record is at most this far behind the meter.
const double kActualSeconds = 14400.0;

// The two walks of a heat system's archive, each with its own ledger.
const char* const kHeaderWalk = "header";
const char* const kRecordWalk = "hourly";
const char* const kStaging = "tmp_archives";

std::vector<std::string> codeList(const char* const* codes, int count) { return {codes, codes + count}; }

struct tm localTm(int64_t t) {
  const time_t when = static_cast<time_t>(t);
  struct tm out = {};
  localtime_r(&when, &out);
  return out;
}

std::string timeText(int64_t t) {
  const struct tm l = localTm(t);
  char text[64];
  strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &l);
  return text;
}

}  // namespace

void HCD_VIST::runArchives() {
  FlushCurrentValues();
  if (virtdev_cnt == -1) return;
  for (int v = 0; v < virtdev_cnt && v < kMaxVirtDevs; ++v) {
    selected_subsystem = v;
    setItemInt(6, uuid, "_DriverStatus", v + 1);
    if (needUpdateArchives(v)) {
      vistLogf(*log_, "Runnig archives for subsystem %d, stopping EXT DS", v);
      if (get_archives(v) && !copyTmpArchives(v + 1, "tc_tmp_archives"))
        log_->text("Staging archives not all handed over; again on the next download");
    }
    const double behind = difftime(static_cast<time_t>(MDateTime), static_cast<time_t>(last_request_archive_data[v]));
    archiveActual[v] = behind <= kActualSeconds;
    if (archiveActual[v])
      log_->text("Actual Archives = TRUE;");
    else
      vistLogf(*log_, "Actual Archives = FALSE; Difftime( MDateTime(%lld), last request Hour(%lld)) > 4 hour",
               static_cast<long long>(MDateTime), static_cast<long long>(last_request_archive_data[v]));
  }
  // The pass is over for every heat system read, whether or not its archive ran.
  for (int v = 0; v < virtdev_cnt && v < kMaxVirtDevs; ++v) setItemInt(6, uuid, "_DriverStatus", v + 1);
  log_->text("EXIT");
}

int64_t HCD_VIST::headerWalk(int n, int64_t firstHeld) {
  return beginWalk(
      kHeaderWalk, n, kHour, [this, n] { return newestHeldByAll(codeList(kArchiveHeaderCodes, 8), n, kStaging); },
      firstHeld);
}

int64_t HCD_VIST::recordWalk(int n, int64_t firstHeld) {
  return beginWalk(
      kRecordWalk, n, kHour,
      [this, n] {
        // Lines carry the start of the hour their record closes.
        const int64_t line = newestHeldByAll(codeList(kArchiveRecordCodes, 20), n, kStaging);
        return line != 0 ? line + kHour : 0;
      },
      firstHeld);
}

bool HCD_VIST::get_archives(int v) {
  setItemInt(3, uuid, "_DriverStatus", v + 1);
  selected_subsystem = v;
  log_->text("get_archives start");
  const int n = v + 1;
  // Below a staging folder that cannot be opened every line would be refused, and the
  // records would count as handed over: the process ends first, as the hand-over would.
  ::close(stagingFolderOrExit(n));
  const WalkEnd walkEnd(*this);
  // Where the walks stand: the newest header and the newest record that every staging file
  // not passed over holds.
  last_request_archive_header[v] = headerWalk(n);
  last_request_archive_data[v] = recordWalk(n);
  // Some file lacks records the others hold.
  const bool recordsBehind = last_request_archive_data[v] < walkLedger()->Reach();
  endWalk();
  archiveHeaderTime = 0;
  archiveHeaderOffered = false;
  if (virtdev_cnt == -1) {
    readDescription();
    return true;
  }
  if (swVersion <= 100) {
    vistLogf(*log_, "Warning! Incompatible VIST SW version %d", swVersion);
    return false;
  }
  if (static_cast<int32_t>(tc_sernum) != -1 && v != -1) {
    script.selectedBuffer = script.archHeader;
    log_->text("Do request : Archive Header");
    if (!do_request(*this, reqArchiveHeader, kNoRecCount)) {
      log_->text("Archive header request: failure");
    } else {
      log_->text("Archive header request: success");
      if (!flushArchiveHeader()) {
        log_->text("Flush archive header: failure");
        return false;
      }
      // Records are read after a new header, and while some file lacks one or the last
      // download did not reach the header's, whether or not the header is new; with none of
      // these there is nothing to hand over.
      const bool recordsDue =
          archiveHeaderOffered || recordsBehind || last_request_archive_data[v] + kHour < archiveHeaderTime;
      if (!recordsDue) {
        log_->text("Archive header and records are stored already: nothing to hand over");
        return false;
      }
      if (!readArchiveRecords(v)) return false;
    }
  } else {
    log_->text("WARNING! VIST network number is invalid.");
  }
  log_->text("Determine get_archives() end..");
  const int64_t header = last_request_archive_header[v];
  const int64_t data = last_request_archive_data[v] + kHour;
  const double diff = difftime(static_cast<time_t>(data), static_cast<time_t>(header));
  vistLogf(*log_, "header_date = %lld", static_cast<long long>(header));
  vistLogf(*log_, "delta_date + 3600 = %lld", static_cast<long long>(data));
  vistLogf(*log_, "difftime => %f", diff);
  return diff >= 0;
}

bool HCD_VIST::readArchiveRecords(int v) {
  const int n = v + 1;
  const int64_t oldest = getOldestRecordTime();
  if (oldest == 0) {
    log_->text("Failure: No TColdestTimestamp - get_archives fail.");
    return false;
  }
  // The walk of the records: from the oldest record a staging file lacks (that the meter
  // still holds), every record to every file; a file that fails holds no other file back.
  recordWalk(n, oldest);
  int64_t point = checkArchiveIntegrity(vistRecordFiles(archive.mask), n, true, kHour);
  if (oldest - kHour > point) {
    log_->text("perform: last_request_archive_data = 0");
    point = 0;
  }
  walkLast = point;
  last_request_archive_data[v] = point;
  const int32_t index = archiveStartIndex(point, oldest, ArchiveRecNum);
  if (index > 0) {
    vistLogf(*log_, "Selecting record(index) : %d", index);
    if (!do_request(*this, reqArchiveSetPosData, index)) {
      log_->text("Failure: Selecting record fail.");
      return false;
    }
    log_->text("Success: Selecting record.");
  }
  int errors = 0;
  int records = 0;
  bool going = true;
  while (going) {
    if (errors > kMaxArchErrors) {
      vistLogf(*log_, "Err_cnt(%d) > VISTMaxArchErrors+10(%d) => return", errors, kMaxArchErrors);
      return false;
    }
    // A meter that keeps answering with stored records would hold the line for ever.
    if (records >= ArchiveRecNum) {
      vistLogf(*log_, "Read %d records, the header's count: stop", records);
      break;
    }
    log_->text("Do request next record");
    if (!do_request(*this, reqArchiveNext, kNoRecCount)) {
      log_->text("Failure: next record request");
      going = false;
      vistLogf(*log_, "Archive retriving FAILED!%d", kMaxArchErrors);
      break;
    }
    log_->text("Success: next record request");
    bool crcError = false;
    going = flushArchiveData(&crcError);
    log_->text(std::string("flush archive data end: ") + (going ? "success" : "failure"));
    if (crcError) {
      log_->text("ERROR_CRC_CALC");
      ++errors;
      vistLogf(*log_, "Error count = %d of MaxErrors = %d", errors, kMaxArchErrors);
    } else {
      errors = 0;
      ++records;
    }
  }
  do_request(*this, reqArchiveEnd, kNoRecCount);
  return true;
}

bool HCD_VIST::flushArchiveHeader() {
  const int v = selected_subsystem;
  const int n = v + 1;
  archive = decodeArchiveHeader(bufferBytes(script.archHeader));
  if (!archive.checksumOk) {
    log_->text("Incoming CRC != calc CRC, return false");
    return false;
  }
  log_->text("CRC ok");
  const uint8_t* t = archive.time;
  vistLogf(*log_, "Archive header time: %d:%d:%d", t[0], t[1], t[2]);
  vistLogf(*log_, "Archive header date: %d.%d.%d", t[3], t[4], t[5]);
  const int64_t headerTime = archiveTime(t);
  ArchiveRecNum = archive.recNum;
  ArchiveRecMax = archive.recMax;
  ArchiveRecNew = archive.recNew;
  archiveHeaderTime = headerTime;
  // A header dated past the meter's clock is not written and moves nothing; the records
  // are read all the same.
  if (!archiveTimeFits(headerTime, kHour)) return true;
  // The meter holds only its current header: a file that lacks an older one lacks it for good.
  const WalkEnd walkEnd(*this);
  const int64_t stored = headerWalk(n, headerTime);
  if (stored >= headerTime) {
    log_->text("Current header timestamp is exists");
    last_request_archive_header[v] = stored;
    return true;
  }
  vistLogf(*log_, "Ok, flush_archives. New max timestamp = %lld", static_cast<long long>(headerTime));
  for (const VistArchiveValue& value : archive.values) addDouble(value.code, value.value);
  const struct tm when = localTm(headerTime);
  if (!flushPending(&when, 0, 192, n, true))
    log_->text("Archive header not written to every file; a file that lacks it takes it while the meter shows it");
  archiveHeaderOffered = true;
  last_request_archive_header[v] = headerTime;
  return true;
}

bool HCD_VIST::flushArchiveData(bool* checksumError) {
  const int v = selected_subsystem;
  *checksumError = false;
  log_->text("Start flush archive data");
  const VistArchiveRecord record = decodeArchiveRecord(bufferBytes(script.archHeader), archive);
  if (!record.checksumOk) {
    log_->text("Incoming CRC != calc CRC  ==> error = error_crc_calc, return true");
    *checksumError = true;
    // One back, so that the next "+" brings the same record again.
    do_request(*this, reqArchivePrev, kNoRecCount);
    return true;
  }
  log_->text("CRC ok");
  const int64_t recordTime = archiveTime(record.time);
  log_->text("Archive record timestamp: " + timeText(recordTime));
  // A record stamped past the meter's clock, or with no date, is skipped: written, it
  // would hold every later read back.
  if (!archiveTimeFits(recordTime, kHour)) return true;
  const int64_t last = walkLast;
  if (last > 0 && recordTime - last > kHour) {
    log_->text("Record's timestamp less that coming record's timestamp ");
    log_->text("return false");
    return false;
  }
  if (last >= recordTime) {
    log_->text("Current data timestamp is exists, return true");
    return true;
  }
  for (const VistArchiveValue& value : record.values) {
    switch (value.queue) {
      case kQueueDouble: addDouble(value.code, value.value); break;
      case kQueueInt: addInt(value.code, static_cast<int32_t>(value.value)); break;
      case kQueueQualified: addQualified(value.code, value.value, value.quality); break;
    }
  }
  // One record, handed over whole: a file that cannot take its line holds no other file
  // back and is offered it again on the next download.
  const struct tm when = localTm(recordTime - kHour);
  stagePending(&when, 192, v + 1, true);
  stageQualified(&when, v + 1, true);
  if (!offerRecord(recordTime)) log_->text("Archive record not written to every file; offered again next time");
  walkLast = recordTime;
  last_request_archive_data[v] = recordTime;
  return true;
}

int64_t HCD_VIST::getOldestRecordTime() {
  log_->text("Start get timestamp oldest's record");
  for (int attempt = 0; attempt < kOldestAttempts; ++attempt) {
    if (!do_request(*this, reqArchiveSetOldPosition, kNoRecCount)) {
      log_->text("Failure: do_request(pVISTdrv,reqArchiveSetOldPosition) fail");
      continue;
    }
    if (!do_request(*this, reqArchiveCurrentData, kNoRecCount)) {
      log_->text("Failure: do_request(pVISTdrv,reqArchiveCurrentData) fail");
      continue;
    }
    int64_t when = 0;
    if (!getDateFromArchiveBuff(&when)) {
      log_->text("Failure: getDateFromArchiveBuff fail");
      continue;
    }
    vistLogf(*log_, "Success: oldest's record timestamp = %lld", static_cast<long long>(when));
    return when;
  }
  return 0;
}

bool HCD_VIST::getDateFromArchiveBuff(int64_t* when) {
  *when = 0;
  log_->text("getDateFromArchiveBuff");
  const VistBytes packet = bufferBytes(script.archHeader);
  const size_t end = static_cast<size_t>(packet.at(3)) + 4;
  if (packet.at(12) != packet.sum(13, end)) {
    log_->text("pRec->crc != calc_crc");
    return false;
  }
  log_->text("pRec->crc == calc_crc");
  uint8_t t[6];
  for (int i = 0; i < 6; ++i) t[i] = packet.at(6 + static_cast<size_t>(i));
  *when = archiveTime(t);
  return true;
}
