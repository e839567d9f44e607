// The KM-5 driver's archive copy: hourly, daily and error rings read from the ledger's
// points on, one request per record, each record handed over whole.
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/archive_dates.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5.h"
#include "vistpoller/km5/Km5Tables.h"

using namespace km5;

namespace {

struct tm localOf(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm l;
  localtime_r(&tt, &l);
  return l;
}

std::string dateText(const struct tm& l) {
  return std::to_string(l.tm_mday) + "/" + std::to_string(l.tm_mon + 1) + "/" + std::to_string(l.tm_year + 1900) +
         " " + std::to_string(l.tm_hour) + " : " + std::to_string(l.tm_min) + " : " + std::to_string(l.tm_sec);
}

// The record indexes of one read: start .. last, or, when the ring has wrapped (last
// before start), start .. count and then 0 .. last; the meter numbers its slots up to the
// record count inclusive.
class IndexWalk {
 public:
  IndexWalk(int start, int last, int count) : next_(start), last_(last), count_(count), wrapped_(last >= start) {}
  bool nextIndex(int* out) {
    if (!wrapped_) {
      if (next_ <= count_) {
        *out = next_++;
        return true;
      }
      wrapped_ = true;
      next_ = 0;
    }
    if (next_ > last_) return false;
    *out = next_++;
    return true;
  }

 private:
  int next_, last_, count_;
  bool wrapped_;
};

// A record request, sent again up to twenty times in a row when it fails.
const int kRecordRetries = 20;

// The ledger's walk of each archive type, and the least time between two of its records
// (error events may share a second).
const char* walkName(int type) { return type == kHourly ? "hourly" : type == kDaily ? "daily" : "errors"; }
int64_t walkStep(int type) { return type == kHourly ? 3600 : type == kDaily ? 86400 : 1; }

// The archive codes of every value a record of `type` (kHourly, kDaily) may carry, whatever
// the model: totals (lines at the record's time) or values over the record's interval.
std::vector<std::string> recordCodes(int type, int kind) {
  const std::map<std::string, std::string>& codes = type == kHourly ? hourlyCodes() : dailyCodes();
  std::set<std::string> out;
  for (int model = 1; model <= 7; ++model) {
    const ArchiveParam* row = archiveParams(model);
    for (int k = 0; k < kArchiveParamCount; ++k) {
      if (!row[k].present || row[k].kind != kind) continue;
      std::vector<std::string> names = {row[k].name};
      // A GVS meter's second channel is its third.
      if (names[0] == "T2") names.push_back("T3");
      if (names[0] == "P2") names.push_back("P3");
      for (const std::string& name : names) {
        const auto it = codes.find(name);
        out.insert(it == codes.end() ? name : it->second);
      }
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

}  // namespace

int KM5::getStringNumberByDate(int type, const struct tm& when) {
  writeState("get string by date for archives");
  CommandRecord r;
  km5::clearRecord(r);
  const uint8_t data[5] = {static_cast<uint8_t>(type), toBcd(when.tm_mday), toBcd(when.tm_mon + 1),
                           toBcd(when.tm_year + 1900 - 2000), toBcd(when.tm_hour)};
  setCommand(r, kCmdRecordByDate, data, 5);
  if (!request(r, true)) return -1;
  const int number = dataU16(r, 1);
  if (number < 0) return -1;
  logBoth(std::string("Archive : ") + archiveTypeName(type) + ". Get string number by date : " +
          std::to_string(when.tm_mday) + "/" + std::to_string(when.tm_mon) + "/" + std::to_string(when.tm_year) +
          " at " + std::to_string(when.tm_hour) + ", string number at archive database => " + std::to_string(number));
  return number;
}

bool KM5::startIndexes(int type, int64_t resumePoint, int* start, int* last, int* count) {
  *count = getRecordCount(type);
  if (*count < 0) return false;
  *last = getLastRecordIdx(type);
  if (*last < 0) return false;
  if (resumePoint == 0) {
    *start = getFirstRecordIdx(type);
    logBoth("Get first record idx. First idx = " + std::to_string(*start));
  } else {
    *start = getStringNumberByDate(type, localOf(resumePoint));
  }
  if (*start < 0) return false;
  logBoth("First archive string: " + std::to_string(*start));
  logBoth("Last archive string: " + std::to_string(*last));
  logBoth("Records count : " + std::to_string(*count));
  closeArchiveFiles();
  return true;
}

int64_t KM5::pointFromFiles(int type) {
  const int n = subsystem + 1;
  if (type == kErrors) return getLastArchiveTimestamp(kErrorCode, n, "tc_archives");
  const int64_t totals = newestHeldByAll(recordCodes(type, 1), n, "tc_archives");
  int64_t interval = newestHeldByAll(recordCodes(type, 0), n, "tc_archives");
  // An hourly interval line stands an hour before its record. A daily one stands a day
  // before a record at midnight, but only at the midnight of its own day before a record
  // of another hour: its line time is all that is sure to be held.
  if (interval > 0 && type == kHourly) interval += 3600;
  if (totals <= 0) return interval;
  return interval > 0 && interval < totals ? interval : totals;
}

int64_t& KM5::pointShown(int type) {
  const int s = subsystem;
  return type == kHourly ? last_request_HOUR[s] : type == kDaily ? last_request_DAY[s] : last_request_ERROR[s];
}

int64_t KM5::beginArchiveWalk(int type) {
  const int64_t fallback = pointFromFiles(type);
  const int64_t point = beginWalk(walkName(type), subsystem + 1, walkStep(type), fallback);
  if (type == kErrors) return point;
  // A point dated past the meter's clock or the board's (records written while a clock
  // lied) is taken again from the newest line the clocks allow, kept, and walked from.
  const int64_t margin = walkStep(type);
  if (!resumePointPastClock(point, margin)) return point;
  walkLedger()->SetPoint(
      resumePointNotPastClock(point, fallback, type == kHourly ? "last_request_HOUR" : "last_request_DAY", margin));
  endWalk();
  return beginWalk(walkName(type), subsystem + 1, walkStep(type), fallback);
}

int64_t KM5::archivePoint(int type) {
  beginWalk(walkName(type), subsystem + 1, walkStep(type), pointFromFiles(type));
  return endWalk();
}

bool KM5::getArchives(int type) {
  writeState("get archives");
  logBoth("Starts get archives. ");
  if (type == kHourly) GetErrorArchives();
  const bool read = readArchive(type);
  if (read && type == kHourly) GetErrorArchives();
  return read;
}

bool KM5::readArchive(int type) {
  const int n = subsystem + 1;
  setItemInt(type == kHourly ? 3 : 4, uuid, "_DriverStatus", n);
  logBoth(type == kHourly ? "Type: Hourly. " : "Type: Daily. ");
  const int64_t from = beginArchiveWalk(type);
  // However the read ends, what it wrote stays and the ledger keeps where it is.
  WalkEnd end(*this, &pointShown(type));
  logBoth("Last request date : " + std::to_string(from) + " = " + dateText(localOf(from)));
  int start, last, count;
  if (!startIndexes(type, from, &start, &last, &count)) return false;
  const int64_t margin = walkStep(type);
  IndexWalk walk(start, last, count);
  int index;
  while (walk.nextIndex(&index)) {
    clearPending();
    CommandRecord r;
    bool got = false;
    for (int failures = 0; failures <= kRecordRetries && !got; ++failures) {
      km5::clearRecord(r);
      const uint8_t data[5] = {static_cast<uint8_t>(type), static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                               static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
      setCommand(r, kCmdRecord, data, 5);
      got = request(r, true);
    }
    if (!got) return false;
    struct tm when;
    if (!km5RecordTime(r, 0, &when)) continue;
    const struct tm stamped = when;  // the meter's fields, before mktime normalises them
    const int64_t t = archive_dates::LocalSeconds(&when);
    logBoth("Begin = " + std::to_string(start) + ", end = " + std::to_string(last) + ", idx = " + std::to_string(index));
    if (t <= from) {
      general->text(std::string("last request ") + (type == kHourly ? "hour" : "day") + "(" + std::to_string(from) +
                    ") > record day(" + std::to_string(t) + ") => continue\n");
      clearPending();
      continue;
    }
    // The KM-5 also keeps to the board's clock when it is not set: a record past it waits.
    if (!archiveDateFits(stamped, margin) || t > vist::now() + margin) {
      clearPending();
      continue;
    }
    writeArchiveRecord(type, r, static_cast<time_t>(t));
  }
  return true;
}

Km5ArchiveValues km5ArchiveValues(int model, bool gvsSystem, const CommandRecord& r) {
  Km5ArchiveValues out;
  const ArchiveParam* params = archiveParams(model);
  if (!params) return out;
  for (int k = 0; k < kArchiveParamCount; ++k) {
    const ArchiveParam& p = params[k];
    float value;
    if (!p.present || !dataFloat(r, 8 + 4 * k, &value)) continue;
    std::string name = p.name;
    if (p.kind == 1) {
      out.totals.emplace_back(name, value);
      continue;
    }
    if (model == 1 && gvsSystem) {
      if (name == "T2") name = "T3";
      if (name == "P2") name = "P3";
    }
    if (model == 7 && !gvsSystem && (name == "T3" || name == "P3")) continue;
    out.interval.emplace_back(name, value);
  }
  return out;
}

std::string KM5::convertArchiveName(const std::string& name, int type) {
  std::string code = name;
  const char* typeText = "";
  if (type == kHourly || type == kDaily) {
    const std::map<std::string, std::string>& codes = type == kHourly ? hourlyCodes() : dailyCodes();
    const auto it = codes.find(name);
    if (it != codes.end()) code = it->second;
    typeText = type == kHourly ? "Type: Hourly. " : "Type: Daily. ";
  }
  logBoth(std::string("Convert archive driver name for OPC. ") + typeText + name + " -> " + code);
  return code;
}

bool KM5::writeArchiveRecord(int type, const CommandRecord& r, time_t recordTime) {
  const int n = subsystem + 1;
  const bool gvsSystem = systemTypes[subsystem].compare(0, 3, "gvs") == 0;
  const Km5ArchiveValues values = km5ArchiveValues(model, gvsSystem, r);
  // Queues the values under their archive codes; the lines that log them follow.
  auto queue = [this, type](const std::vector<std::pair<std::string, float>>& list) {
    std::vector<std::pair<std::string, float>> queued;
    for (const auto& v : list) {
      queued.emplace_back(convertArchiveName(v.first, type), v.second);
      addFloat(queued.back().first, v.second);
    }
    return queued;
  };
  auto logValues = [this](const std::vector<std::pair<std::string, float>>& queued) {
    for (const auto& v : queued)
      for (UniLog* log : {messages.get(), debug.get()})
        log->line(0).put(v.first).put(" = ").put(v.second).line(1);
  };
  clearPending();
  const auto totals = queue(values.totals);
  struct tm at = localOf(recordTime);
  logBoth("Archive date: " + dateText(at));
  logValues(totals);
  stagePending(&at, 192, n, false);

  logValues(queue(values.interval));
  struct tm before = localOf(static_cast<int64_t>(recordTime) - (type == kHourly ? 3600 : 86400));
  if (type == kDaily && (before.tm_hour != 0 || before.tm_min != 0 || before.tm_sec != 0)) {
    before.tm_hour = before.tm_min = before.tm_sec = 0;
    before.tm_mday += 1;
    before.tm_isdst = -1;
    mktime(&before);
  }
  stagePending(&before, 192, n, false);
  logBoth("Archives end: last_request_date: " + std::to_string(static_cast<int64_t>(recordTime)) + " => " + dateText(at));
  return offerRecord(static_cast<int64_t>(recordTime));
}

int KM5::GetErrorArchives() {
  const int s = subsystem;
  const int n = s + 1;
  setItemInt(5, uuid, "_DriverStatus", n);
  writeState("get error archives");
  logBoth("Start get error archives. ");
  const int count = getRecordCount(kErrors);
  if (count < 0) return 0;
  const int last = getLastRecordIdx(kErrors);
  if (last < 0) return 0;
  // Events may share a second: the walk reads from the point's own second, and the files
  // that hold its events take none of them again.
  const int64_t from = beginArchiveWalk(kErrors);
  WalkEnd end(*this, &last_request_ERROR[s]);
  logBoth("Last request error[ " + std::to_string(s) + " ] = " + std::to_string(from));
  int start;
  if (from == 0) {
    logBoth("last_request_ERROR[subsystem] == 0");
    start = getFirstRecordIdx(kErrors);
  } else {
    logBoth("last_request_ERROR[subsystem] != 0");
    start = getStringNumberByDate(kErrors, localOf(from));
  }
  if (start < 0) return 0;
  logBoth("First archive string: " + std::to_string(start));
  logBoth("Last archive string: " + std::to_string(last));
  logBoth("Records count : " + std::to_string(count));
  closeArchiveFiles();
  IndexWalk walk(start, last, count);
  int index;
  bool failed = false;
  while (!failed && walk.nextIndex(&index)) {
    writeState("get error archives");
    CommandRecord r;
    bool got = false;
    for (int failures = 0; failures <= kRecordRetries && !got; ++failures) {
      km5::clearRecord(r);
      const uint8_t data[5] = {static_cast<uint8_t>(kErrors), static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                               static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
      setCommand(r, kCmdErrorRecord, data, 5);
      got = request(r, true);
    }
    if (!got) {
      failed = true;
      continue;
    }
    clearPending();
    struct tm when;
    if (!km5RecordTime(r, 0, &when)) continue;
    const struct tm stamped = when;  // the meter's fields, before mktime normalises them
    const int64_t t = archive_dates::LocalSeconds(&when);
    // A record dated ahead of the meter's clock or the board's is skipped and moves no
    // point: one wrong meter clock would otherwise hide every later error record.
    if (!archiveDateFits(stamped, 3600) || t > vist::now() + 3600) continue;
    if (t < from) continue;
    const uint8_t byte = dataByte(r, 0);
    const int quality = (byte & 0x80) ? 192 : 0;
    const int code = byte & 0x7F;
    addInt(kErrorCode, code);
    logBoth("GetErrorArchives: Hourly ER: " + std::to_string(code));
    logBoth("GetErrorArchives: Daily ER: " + std::to_string(code));
    stagePending(&when, quality, n, false);
    offerRecord(t);
  }
  writeState("end error archives");
  logBoth("GetErrorArchives end.");
  return 0;
}
