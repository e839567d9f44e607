// HCD_VIST: the hourly archive download of each virtual device.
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

bool HCD_VIST::get_archives(int v) {
  setItemInt(3, uuid, "_DriverStatus", v + 1);
  selected_subsystem = v;
  log_->text("get_archives start");
  // A record that reached only some of its files leaves them one record apart (the walk
  // stops at it; a header is written once per download, whenever it is newer): that is no
  // disagreement, and the older time makes the record come again to the files that lack
  // it. Files further apart disagree, and are emptied and read again from the meter.
  last_request_archive_header[v] =
      checkArchiveIntegrity(codeList(kArchiveHeaderCodes, 8), v + 1, true, ArchiveHolder::kAnyDistance);
  int64_t stored = checkArchiveIntegrity(codeList(kArchiveRecordCodes, 20), v + 1, true, kHour);
  if (stored != 0) stored += kHour;
  // Not past where this run's last download stopped: a file that had no line yet when a
  // record failed on it says nothing.
  if (!archivePointHeld[v] || stored < last_request_archive_data[v]) last_request_archive_data[v] = stored;
  archivePointHeld[v] = true;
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
      const int64_t oldest = getOldestRecordTime();
      if (oldest == 0) {
        log_->text("Failure: No TColdestTimestamp - get_archives fail.");
        return false;
      }
      if (oldest - kHour > last_request_archive_data[v]) {
        log_->text("perform: last_request_archive_data = 0");
        last_request_archive_data[v] = 0;
      }
      const int32_t index = archiveStartIndex(last_request_archive_data[v], oldest, ArchiveRecNum);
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

bool HCD_VIST::flushArchiveHeader() {
  const int v = selected_subsystem;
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
  // A header dated past the meter's clock is not written and moves nothing; the records
  // are read all the same.
  if (!archiveTimeFits(headerTime, kHour)) return true;
  if (last_request_archive_header[v] >= headerTime) {
    log_->text("Current header timestamp is exists, return false");
    return false;
  }
  vistLogf(*log_, "Ok, flush_archives. New max timestamp = %lld", static_cast<long long>(headerTime));
  for (const VistArchiveValue& value : archive.values) addDouble(value.code, value.value);
  const struct tm when = localTm(headerTime);
  if (!flushPending(&when, 0, 192, v + 1, true)) {
    log_->text("Archive header not written; read again next time");
    return false;
  }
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
  const int64_t last = last_request_archive_data[v];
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
  const struct tm when = localTm(recordTime - kHour);
  const bool pending = flushPending(&when, 0, 192, v + 1, true);
  const bool qualified = flushQualified(&when, 0, v + 1, true);
  if (!pending || !qualified) {
    // The walk ends below the record: records written after it would leave a gap that no
    // later download fills.
    log_->text("Archive record not written; read again next time");
    return false;
  }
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
