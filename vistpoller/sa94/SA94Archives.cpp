// The SA-94 archives: where reading starts in the meter's two-segment rings, the walk
// forward through the blocks, and the archive lines written from the records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/archive_records.h"
#include "base/files.h"
#include "base/output_files.h"
#include "common/archive_dates.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/sa94/SA94.h"
#include "vistpoller/sa94/SA94Codec.h"
#include "vistpoller/sa94/SA94Records.h"
#include "vistpoller/sa94/SA94Tables.h"

using sa94::SA94Frame;

namespace {

const int kHeatSystem = 1;
const int kGoodQuality = 192;
const char* const kArchiveDir = "tc_archives";

int firstSegment(int archiveKind) {
  switch (archiveKind) {
    case sa94::HOURLY_DB: return 2;
    case sa94::DAILY_DB: return 4;
    case sa94::ERROR_DB: return 6;
    default: return -1;
  }
}

const char* archiveName(int archiveKind) {
  switch (archiveKind) {
    case sa94::HOURLY_DB: return "HOURLY_DB";
    case sa94::DAILY_DB: return "DAILY_DB";
    default: return "ERROR_DB";
  }
}

const char* prevEnergyName(int archiveKind) { return archiveKind == sa94::DAILY_DB ? "_dPrevE" : "_hPrevE"; }

std::string prevEnergyRel() { return std::to_string(kHeatSystem) + "/" + kArchiveDir; }

// The ledger's walk of each archive, and the least time between two of its records (error
// events may share a second).
const char* walkName(int archiveKind) {
  return archiveKind == sa94::HOURLY_DB ? "hourly" : archiveKind == sa94::DAILY_DB ? "daily" : "errors";
}
int64_t walkStep(int archiveKind) {
  return archiveKind == sa94::HOURLY_DB ? 3600 : archiveKind == sa94::DAILY_DB ? 86400 : 1;
}

// The archive codes a record of the kind may carry, whatever the firmware and the status:
// every value of every layout, a placeholder under each code the status may choose.
std::vector<std::string> recordCodes(int archiveKind) {
  const std::vector<sa94::RecordLayout>& layouts =
      archiveKind == sa94::DAILY_DB ? sa94::DAILY_DB_LAYOUTS() : sa94::HOURLY_DB_LAYOUTS();
  std::set<std::string> codes;
  for (const sa94::RecordLayout& layout : layouts)
    for (const sa94::LayoutRow& row : layout.rows) {
      if (!row.inUse || (row.fieldType != 2 && row.fieldType != 3)) continue;
      codes.insert(row.name);
      for (const unsigned status : {0x00u, 0x02u, 0x44u}) {
        std::string name = row.name;
        sa94::chooseArchiveCode(archiveKind, name, layout.firmwareId, status);
        codes.insert(name);
      }
    }
  return std::vector<std::string>(codes.begin(), codes.end());
}

const char* archiveWord(int archiveKind) {
  switch (archiveKind) {
    case sa94::HOURLY_DB: return "Hourly";
    case sa94::DAILY_DB: return "Daily";
    default: return "Error";
  }
}

}  // namespace

void SA94::loadResumePoints() {
  // The points as the ledger keeps them (a meter new to it: from its files), for the data
  // service's pause before the first walk.
  for (const int kind : {sa94::HOURLY_DB, sa94::DAILY_DB, sa94::ERROR_DB}) {
    beginWalk(walkName(kind), kHeatSystem, walkStep(kind), pointFromFiles(kind));
    resumePoint(kind) = endWalk();
  }
  dailyPrevE = readPrevEnergy(sa94::DAILY_DB);
  hourlyPrevE = readPrevEnergy(sa94::HOURLY_DB);
  const struct {
    const char* label;
    int64_t value;
  } points[] = {{"DAILY_DB", LastTimestampDaily}, {"HOURLY_DB", LastTimestampHourly}, {"ERROR_DB", LastTimestampError}};
  for (const auto& p : points)
    general_->line(0).put("Last timestamp for ").put(p.label).put(": ").put(static_cast<long long>(p.value))
        .put(" => ").put(sa94TimeText(p.value)).line(1);
}

int64_t SA94::pointFromFiles(int archiveKind) {
  if (archiveKind == sa94::ERROR_DB) return getLastArchiveTimestamp("_A57", kHeatSystem, kArchiveDir);
  // The hour and day totals are written one period after their record time; take it back.
  std::vector<std::string> shifted, plain;
  for (const std::string& code : recordCodes(archiveKind))
    (isHourDayArchiveName(code) ? shifted : plain).push_back(code);
  const int64_t shift = archiveKind == sa94::DAILY_DB ? 86400 : 3600;
  const int64_t totals = newestHeldByAll(shifted, kHeatSystem, kArchiveDir);
  const int64_t others = newestHeldByAll(plain, kHeatSystem, kArchiveDir);
  const int64_t fromTotals = totals > 0 ? totals - shift : 0;
  if (fromTotals <= 0) return others;
  return others > 0 && others < fromTotals ? others : fromTotals;
}

int64_t& SA94::resumePoint(int archiveKind) {
  if (archiveKind == sa94::HOURLY_DB) return LastTimestampHourly;
  if (archiveKind == sa94::DAILY_DB) return LastTimestampDaily;
  return LastTimestampError;
}

int64_t SA94::beginArchiveWalk(int archiveKind) {
  const int64_t fallback = pointFromFiles(archiveKind);
  const int64_t point = beginWalk(walkName(archiveKind), kHeatSystem, walkStep(archiveKind), fallback);
  const int64_t interval = archiveKind == sa94::DAILY_DB ? 86400 : 3600;
  if (!resumePointPastClock(point, interval)) return point;
  // Taken while a clock lied: read again from the newest line the clocks allow, kept, and
  // walked from.
  walkLedger()->SetPoint(resumePointNotPastClock(point, fallback, archiveName(archiveKind), interval));
  endWalk();
  return beginWalk(walkName(archiveKind), kHeatSystem, walkStep(archiveKind), fallback);
}

bool SA94::getArchives(int archiveKind) {
  messages_->text("Start getArchives");
  SA94Frame frame;
  if (!selectMeter(frame)) return false;
  messages_->text(std::string("Archives type : ") + archiveName(archiveKind));
  setItem("_DriverStatus", archiveKind == sa94::HOURLY_DB ? 3 : archiveKind == sa94::DAILY_DB ? 4 : 5);
  const int64_t point = beginArchiveWalk(archiveKind);
  // However the reading ends, what it wrote stays and the ledger keeps where it is.
  WalkEnd end(*this, &resumePoint(archiveKind));
  messages_->line(0).put("*last_timestamp = ").put(static_cast<long long>(point)).line(1);
  if (archiveKind != sa94::ERROR_DB) carryFromPoint(archiveKind, point);

  int segment = -1;
  int block = 0;
  int position = 0;
  int64_t oldest = 0;
  if (point > 0) {
    bool found = false;
    // Events of the point's own second are read again: the files that hold them take none.
    if (!findStartAfter(archiveKind, point, archiveKind == sa94::ERROR_DB, found, oldest, segment, block, position))
      return false;
    if (!found) {
      // Nothing in the meter is later than what is stored.
      sendEnd(frame);
      return true;
    }
  } else {
    if (!getFirstRecordInfo(archiveKind, oldest, segment, block)) return false;
    position = 0;
  }
  if (segment < 2 || segment > 7) return false;
  if (oldest > 0) walkFirstHeld(oldest);

  messages_->text("Start read archives from SA94");
  // One turn of the two segments at most: a ring without an erased block or record, and
  // with nothing stored yet, has no other end.
  const int maxBlocks = 2 * blocksPerSegment();
  int blocksRead = 0;
  bool reading = true;
  while (reading && blocksRead < maxBlocks) {
    for (int b = block; b < blocksPerSegment() && blocksRead < maxBlocks; ++b) {
      if (archiveKind == sa94::ERROR_DB && b < firstDataBlock(archiveKind)) continue;
      general_->line(0).put("Segment = ").put(segment).put(", block = ").put(b).line(1);
      messages_->line(0).put("Read ").put(archiveName(archiveKind)).put(", segment = ").put(segment)
          .put(", block_index = ").put(b).line(1);
      ++blocksRead;
      if (!ReadArchiveRecord(frame, segment, b)) {
        messages_->text("ReadArchiveRecord false");
        return false;
      }
      if (isErasedBlock(frame.reply)) {
        reading = false;
        break;
      }
      const bool more = archiveKind == sa94::ERROR_DB ? ErrorArchiveParsing(frame, position, point)
                                                      : parseBlock(archiveKind, frame, position, point);
      position = 0;
      if (!more) {
        reading = false;
        break;
      }
    }
    segment = pairedSegment(segment);
    block = 0;
  }
  sendEnd(frame);
  return true;
}

bool SA94::getFirstRecordInfo(int archiveKind, int64_t& time, int& segment, int& block) {
  messages_->text(std::string("Start Get First record info for ") + archiveWord(archiveKind) + " archives");
  const int first = firstSegment(archiveKind);
  if (first < 0) return false;
  const int segments[2] = {first, pairedSegment(first)};
  bool has[2] = {false, false};
  int64_t times[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    SA94Frame frame;
    sa94::initFrame(frame, tc_sernum);
    if (!ReadArchiveRecord(frame, segments[i], firstDataBlock(archiveKind))) return false;
    if (isErasedRecord(archiveKind, frame.reply)) continue;
    times[i] = sa94::recordTime(archiveKind, frame.reply);
    has[i] = times[i] != -1;
  }
  int pick = 1;
  if (has[0] && has[1])
    pick = times[1] < times[0] ? 1 : 0;
  else if (has[0])
    pick = 0;
  segment = segments[pick];
  time = has[pick] ? times[pick] : 0;
  block = firstDataBlock(archiveKind);
  return true;
}

bool SA94::findLastRecord(int archiveKind, int& segment, int& block) {
  segment = -1;
  block = -1;
  const int first = firstSegment(archiveKind);
  if (first < 0) return false;
  for (const int seg : {first, pairedSegment(first)}) {
    int lo = firstDataBlock(archiveKind);
    int hi = blocksPerSegment();
    SA94Frame frame;
    sa94::initFrame(frame, tc_sernum);
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (!ReadArchiveRecord(frame, seg, mid)) return false;
      if (isErasedBlock(frame.reply))
        hi = mid;
      else
        lo = mid + 1;
    }
    if (hi >= blocksPerSegment()) continue;
    if (hi == firstDataBlock(archiveKind)) {
      const int other = pairedSegment(seg);
      if (!ReadArchiveRecord(frame, other, blocksPerSegment() - 1)) return false;
      if (!isErasedBlock(frame.reply)) {
        segment = other;
        block = blocksPerSegment() - 1;
        return true;
      }
      continue;
    }
    segment = seg;
    block = hi - 1;
    return true;
  }
  return true;
}

bool SA94::findStartAfter(int archiveKind, int64_t resume, bool atPoint, bool& found, int64_t& oldest, int& segment,
                          int& block, int& position) {
  found = false;
  oldest = 0;
  segment = block = position = -1;
  messages_->text(std::string("Start get record by timestamp for ") + archiveWord(archiveKind) + " archives");
  messages_->line(0).put("Search timestamp = ").put(static_cast<long long>(resume)).put(" => ")
      .put(sa94TimeText(resume)).line(1);
  int oldestSegment = -1;
  int oldestBlock = 0;
  if (!getFirstRecordInfo(archiveKind, oldest, oldestSegment, oldestBlock)) return false;
  if (oldest == 0) return true;  // both segments empty
  if (resume < oldest) {
    messages_->line(0).put("Timestamp( ").put(static_cast<long long>(resume)).put(" ) < tmp_timestamp( ")
        .put(static_cast<long long>(oldest)).put(" )").line(1);
    found = true;
    segment = oldestSegment;
    block = oldestBlock;
    position = 0;
    return true;
  }
  int lastSegment = -1;
  int lastBlock = -1;
  if (!findLastRecord(archiveKind, lastSegment, lastBlock)) return false;

  messages_->text("Start search");
  const int perBlock = recordsPerBlock(archiveKind);
  const int size = recordSize(archiveKind);
  // The older segment first: every record in it is older than those of the other.
  for (const int seg : {oldestSegment, pairedSegment(oldestSegment)}) {
    messages_->line(0).put("Segment_index = ").put(seg).line(1);
    int lo = firstDataBlock(archiveKind);
    int hi = seg == lastSegment ? lastBlock : blocksPerSegment() - 1;
    SA94Frame frame;
    sa94::initFrame(frame, tc_sernum);
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (!ReadArchiveRecord(frame, seg, mid)) return false;
      const uint8_t* last = frame.reply + (perBlock - 1) * size;
      if (isErasedRecord(archiveKind, frame.reply)) {
        hi = mid;
      } else if (sa94::recordTime(archiveKind, frame.reply) < resume && !isErasedRecord(archiveKind, last) &&
                 sa94::recordTime(archiveKind, last) < resume) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    messages_->text("Searching record in block");
    if (!ReadArchiveRecord(frame, seg, hi)) return false;
    for (int k = 0; k < perBlock; ++k) {
      const uint8_t* record = frame.reply + k * size;
      if (isErasedRecord(archiveKind, record)) break;
      const int64_t t = sa94::recordTime(archiveKind, record);
      if (t < resume) continue;
      found = true;
      segment = seg;
      block = hi;
      position = k;
      if (t == resume && !atPoint) {
        messages_->line(0).put("Found record! Segment_index = ").put(seg).put(", block_num = ").put(hi)
            .put(", position = ").put(k).line(1);
        // Reading starts with the record after the stored one.
        if (++position >= perBlock) {
          position = 0;
          if (++block >= blocksPerSegment()) {
            block = 0;
            segment = pairedSegment(seg);
          }
        }
      }
      return true;
    }
  }
  return true;
}

bool SA94::parseBlock(int archiveKind, const SA94Frame& frame, int& position, int64_t point) {
  if (archiveKind == sa94::ERROR_DB) return ErrorArchiveParsing(frame, position, point);
  messages_->text("Start block parsing");
  messages_->line(0).put("Last timestamp ").put(archiveName(archiveKind)).put(": ")
      .put(static_cast<long long>(point)).line(1);
  const int size = recordSize(archiveKind);
  const int perBlock = recordsPerBlock(archiveKind);
  const sa94::RecordLayout* layout = sa94::layoutFor(archiveKind, firmwareId_);
  const int64_t now = vist::now();
  const int64_t shift = archiveKind == sa94::HOURLY_DB ? 3600 : 86400;
  for (int k = position < 0 ? 0 : position; k < perBlock; ++k) {
    const uint8_t* record = frame.reply + k * size;
    if (debug_->enabled()) {
      debug_->line(0).put("Position = ").put(k).line(1);
      debug_->dump(record, static_cast<unsigned>(size));
    }
    if (isErasedRecord(archiveKind, record)) {
      messages_->text("Is null record");
      return false;
    }
    const sa94::DecodedRecord decoded = sa94::decodeRecord(archiveKind, layout, record, size, supportT3, now);
    if (decoded.implausible) {
      clearPending();
      return true;
    }
    if (!archiveTimeFits(decoded.time, shift)) {
      clearPending();
      continue;
    }
    if (decoded.time <= point) {
      clearPending();
      return false;
    }
    // The hour and day totals' line stands one period after the record (the fields one
    // period on, read the same way as the record's own: standard time).
    struct tm shifted = decoded.when;
    if (archiveKind == sa94::HOURLY_DB)
      shifted.tm_hour += 1;
    else
      shifted.tm_mday += 1;
    for (const sa94::DecodedValue& v : decoded.values) {
      double value = v.value;
      std::string name = v.name;
      sa94::chooseArchiveCode(archiveKind, name, firmwareId_, statusByte);
      const bool total = isHourDayArchiveName(name);
      const int64_t lineTime = total ? decoded.time + shift : decoded.time;
      if ((archiveKind == sa94::HOURLY_DB && v.name == sa94::ArchiveCodes().at(0)) ||
          (archiveKind == sa94::DAILY_DB && v.name == sa94::ArchiveCodes().at(28)))
        carryEnergy(archiveKind, name, lineTime, value);
      messages_->line(0).put("New archive record => ").put(name).put(" = ").put(value).put(", ")
          .put(sa94TimeText(lineTime)).line(1);
      addDouble(name, value);
      stagePending(total ? &shifted : &decoded.when, kGoodQuality, kHeatSystem, false);
    }
    offerRecord(decoded.time);
  }
  position = 0;
  return true;
}

bool SA94::ErrorArchiveParsing(const SA94Frame& frame, int& position, int64_t point) {
  const int perBlock = recordsPerBlock(sa94::ERROR_DB);
  messages_->line(0).put("ErrorArchiveParsing start").line(1);
  messages_->line(0).put("Position = ").put(position).put(", recs_count = ").put(perBlock).line(1);
  const int64_t now = vist::now();
  for (int k = position < 0 ? 0 : position; k < perBlock; ++k) {
    const uint8_t* record = frame.reply + k * recordSize(sa94::ERROR_DB);
    if (isErasedRecord(sa94::ERROR_DB, record)) {
      messages_->text("isNullRecord");
      return false;
    }
    sa94::ErrorEvent event = sa94::decodeErrorRecord(record, now);
    messages_->line(0).put("Read record => ").put(event.code).put(" :: ")
        .put(event.quality == 0 ? "stop" : "start").put(" :: ").put(sa94TimeText(event.time)).line(1);
    if (event.implausible) {
      clearPending();
      return true;
    }
    if (!archiveTimeFits(event.time, 3600)) continue;
    messages_->line(0).put("LastTimestampError = ").put(static_cast<long long>(point))
        .put(", new record time = ").put(static_cast<long long>(event.time)).line(1);
    // The walk reads from the point's own second: only an earlier event ends it.
    if (event.time < point) {
      clearPending();
      messages_->text("New record time less LastTimestamp, return STOP");
      return false;
    }
    messages_->text("Add New record");
    addInt("_A57", event.code);
    stagePending(&event.when, event.quality, kHeatSystem, false);
    offerRecord(event.time);
  }
  position = 0;
  return true;
}

void SA94::carryFromPoint(int archiveKind, int64_t point) {
  if (point <= 0) return;
  // The walk reads the records after its point, which may lie below records read before (a
  // file behind): the total carried into a zero reading is then the one of the point's
  // record, as its energy line holds it, not the one carried since.
  const bool daily = archiveKind == sa94::DAILY_DB;
  const std::string& name = sa94::ArchiveCodes().at(daily ? 28 : 0);
  double held = 0.0;
  if (heldValue(name, point + (daily ? 86400 : 3600), held)) (daily ? dailyPrevE : hourlyPrevE) = held;
}

void SA94::carryEnergy(int archiveKind, const std::string& name, int64_t lineTime, double& value) {
  double& previous = archiveKind == sa94::DAILY_DB ? dailyPrevE : hourlyPrevE;
  // A zero total takes the previous one. A record read again (the resume point was held
  // below a record that did not reach all its files) must give the line its file holds,
  // whatever total was carried since: that line's total is the one carried then.
  double held = 0.0;
  if (value == 0.0 && heldValue(name, lineTime, held)) previous = held;
  sa94::carryPrevEnergy(value, previous);
  writePrevEnergy(archiveKind, previous);
}

bool SA94::heldValue(const std::string& name, int64_t lineTime, double& value) {
  const int dir = vistfiles::tree(uuid).OpenDir(outfiles::MeterTree::kArchive, archiveRel(kHeatSystem, false), false);
  if (dir < 0) return false;
  base::UniqueFd fd = base::open_regular_at(dir, name, O_RDONLY);
  ::close(dir);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return false;
  std::string line;
  if (!outfiles::FindRecordLine(fd.get(), st.st_size, lineTime, &line)) return false;
  // "<time>,<quality>,<value>"
  const std::string::size_type first = line.find(',');
  const std::string::size_type comma = first == std::string::npos ? first : line.find(',', first + 1);
  if (comma == std::string::npos) return false;
  const char* text = line.c_str() + comma + 1;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || !std::isfinite(v)) return false;
  value = v;
  return true;
}

std::string SA94::prevEnergyPath(int archiveKind) const {
  return meterDir(kHeatSystem) + "/" + kArchiveDir + "/" + (archiveKind == sa94::DAILY_DB ? "_dPrevE" : "_hPrevE");
}

double SA94::readPrevEnergy(int archiveKind) {
  // Read through the shared writer's tree: a link or FIFO planted at the name reads as none.
  const int dir = vistfiles::tree(uuid).OpenDir(outfiles::MeterTree::kArchive, prevEnergyRel(), false);
  if (dir < 0) return 0.0;
  base::UniqueFd fd = base::open_regular_at(dir, prevEnergyName(archiveKind), O_RDONLY);
  ::close(dir);
  if (!fd) return 0.0;
  char text[32] = {};
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0.0;
  text[n] = '\0';
  if (char* end = std::strchr(text, '\n')) end[1] = '\0';
  return std::strtod(text, nullptr);
}

void SA94::writePrevEnergy(int archiveKind, double value) {
  std::string text;
  if (!outfiles::FormatFinite(value, "%f", &text)) {
    general_->text("Previous energy is not a finite number; not written.");
    return;
  }
  // Replaced whole: a reader, or a restart after power loss, sees the old or the new value.
  if (!vistfiles::tree(uuid).Replace(outfiles::MeterTree::kArchive, prevEnergyRel(), prevEnergyName(archiveKind),
                                     text, -1, true, false))
    general_->text("Cannot write previous energy: " + prevEnergyPath(archiveKind));
}
