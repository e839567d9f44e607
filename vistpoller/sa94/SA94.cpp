/*
 * Runs one polling pass over the meter and publishes what it reads as item files. Identification
 * comes first, because the firmware found there selects the table of current values, the archive
 * geometry and the meaning of the status bits. The status byte read next decides some value names,
 * and the meter clock read with the current values is what archive lag is measured against. A
 * failed identification or status read skips the rest of the pass. The archive walks themselves
 * are started here but work through the geometry helpers at the end.
 */
#include "vistpoller/sa94/SA94.h"

#include <ctime>
#include <vector>

#include "base/due_timer.h"
#include "common/shown_text.h"
#include "common/syspaths.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/sa94/SA94Codec.h"
#include "vistpoller/sa94/SA94Records.h"
#include "vistpoller/sa94/SA94Tables.h"
#include "vistpoller/sa94/SA94Tubes.h"

using sa94::SA94Frame;

namespace {

const int kHeatSystem = 1;
const int kWaitStepSeconds = 2;
const int64_t kHourlyLagSeconds = 14400;
const int64_t kDailyLagSeconds = 86400;

// Settings block (segment 0, block 0): the codes of the two tubes.
struct TubeCodes {
  // These are positions in the settings reply, not codes: the byte at each position holds the code
  // to look up.
  int dn;
  int qmax;
  int qmin;
};
const TubeCodes kTube1 = {36, 37, 38};
const TubeCodes kTube2 = {44, 45, 46};

// Firmware block (segment 0, block 2): the identification text.
const int kFirmwareTextFirst = 1;
// The text begins at reply byte 1, so byte 0 is not part of it.
const int kFirmwareTextLength = 14;

std::string logPath(const std::string& uuid, const char* name) {
  return syspaths::path("/tmp/uni_logs." + uuid + "." + name);
}

}  // namespace

// Gives "?" when the time can't be broken down into local fields, so a log line can still be
// written.
std::string sa94TimeText(int64_t time) {
  const time_t t = static_cast<time_t>(time);
  struct tm local = {};
  if (!::localtime_r(&t, &local)) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

HCDBaseDriver* createSA94(const std::string& uuid) { return new SA94(uuid); }

// The logs are created before loadResumePoints, which writes to general_. Setting the pass times
// 3000 s back, against a threshold of 3600 s, makes the first archive pass due a little over 600 s
// after construction.
SA94::SA94(const std::string& meterUuid) {
  uuid = meterUuid;
  driverName = "SA94";
  messages_.reset(new UniLog(UniLog::kToFile, logPath(uuid, "messages.txt"), ""));
  archiveDateLog = [this](const std::string& text) { messages_->text(text); };
  debug_.reset(new UniLog(UniLog::kToFile, logPath(uuid, "debug.txt"), ""));
  general_.reset(new UniLog(UniLog::kToFile, logPath(uuid, "general.txt"), ""));
  general_->text("SA94::SA94");
  general_->text("UUID = " + uuid);
  lastUpdateHourly = vist::now() - kFirstPassDelaySeconds;
  lastUpdateDaily = lastUpdateHourly;
  general_->text("Last update hourly db : " + sa94TimeText(lastUpdateHourly));
  general_->text("Last update daily db : " + sa94TimeText(lastUpdateDaily));
  loadResumePoints();
}

SA94::~SA94() = default;

void SA94::setItem(const std::string& name, int value) { setItemInt(value, uuid, name, kHeatSystem); }

// The final status 6 is written whether or not the description succeeded, but a failed description
// also skips the wait, so the method then returns at once.
void SA94::run_main() {
  if (configurationError) return;
  setItem("_DriverStatus", 0);
  messages_->text("Start main iteration");
  messages_->text("Start get description..");
  const bool described = readDescription();
  messages_->text(std::string("getDescription = ") + (described ? "Success" : "Failure"));
  if (described) {
    getCurrentParameters();
    // Needs the meter time that getCurrentParameters has just read, and runs before the archives,
    // so it judges lag by the points left by earlier walks.
    updateExtDsPause();
    // The error archive has no timer of its own and shares the hourly one. The results of the
    // walks are not used here: the due check has already stamped the time, so a walk that failed
    // is tried again when the next pass falls due.
    if (isArchivePassDue(0)) {
      messages_->text("Need update archives HOURLY_DB");
      getArchives(sa94::ERROR_DB);
      getArchives(sa94::HOURLY_DB);
    }
    if (isArchivePassDue(1)) {
      messages_->text("Need update archives DAILY_DB");
      getArchives(sa94::DAILY_DB);
    }
    if (!pacedByCaller) waitForNextRun();
  }
  setItem("_DriverStatus", 6);
}

// Firmware must come before status, since readSupportT3 interprets the status byte by firmware id.
// Tube settings are optional: a failure there leaves their items unchanged and the pass goes on.
bool SA94::readDescription() {
  setItem("_DriverStatus", 1);
  if (!getFirmware()) return false;
  ReadTubeSettings();
  return getStatus();
}

bool SA94::getFirmware() {
  messages_->text("Start Get Firmware");
  SA94Frame frame;
  if (!selectMeter(frame)) return false;
  sa94::setFirmwareRead(frame);
  if (!exchange(frame)) return false;
  // One zeroed byte beyond the 14 characters keeps the text terminated even when no space is
  // stripped.
  uint8_t text[kFirmwareTextLength + 1] = {};
  sa94::stripSpaces(frame.reply + kFirmwareTextFirst, text, kFirmwareTextLength);
  FirmwareText = reinterpret_cast<const char*>(text);
  if (!FirmwareText.empty()) setItemString(FirmwareText, uuid, "Firmware", kHeatSystem);
  messages_->text("Firmware text = " + showntext::shown(FirmwareText));
  // Sent before the version lookup, so an unknown firmware also leaves the operation ended.
  sendEnd(frame);

  const sa94::Version* version = sa94::findVersion(FirmwareText);
  if (!version) {
    messages_->text("Unknown heat-meter firmware. Values can not be read :( .");
    setItemString("Unknown", uuid, "_Firmware", kHeatSystem);
    return false;
  }
  firmwareId_ = version->firmwareId;
  extendedArchive = version->extendedStatistics;
  model = version->model;
  if (!model.empty()) setItemString(model, uuid, "MeterModel", kHeatSystem);
  messages_->text(std::string("Find version = ") + version->name);
  messages_->line(0).put("Firmware id = ").put(firmwareId_).line(1);
  messages_->text("SA94 Model = " + model);
  messages_->text(std::string("Archive Statistics are ") + (extendedArchive ? "Extended" : " Not Extended"));
  return true;
}

void SA94::ReadTubeSettings() {
  messages_->text("Start get tubes settings");
  SA94Frame frame;
  if (!selectMeter(frame)) return;
  sa94::setSettingsRead(frame);
  if (!exchange(frame)) return;
  if (debug_->enabled()) {
    debug_->text("ReadTubeSettings");
    debug_->dump(frame.reply, static_cast<unsigned>(frame.replyLength));
  }
  const TubeCodes* tubes[2] = {&kTube1, &kTube2};
  int dn[2];
  float maxFlow[2];
  float minFlow[2];
  for (int k = 0; k < 2; ++k) {
    const unsigned dnCode = frame.reply[tubes[k]->dn];
    const unsigned maxCode = frame.reply[tubes[k]->qmax];
    const int minCode = frame.reply[tubes[k]->qmin];
    messages_->line(0).put("DN").put(k + 1).put(" code = ").put(dnCode).line(1);
    messages_->line(0).put("Q").put(k + 1).put("max code = ").put(maxCode).line(1);
    messages_->line(0).put("Q").put(k + 1).put("min code = ").put(minCode).line(1);
    dn[k] = sa94::dnFromCode(dnCode);
    // The maximum depends on both the flow code and the DN code, and the minimum is derived from
    // that maximum, so this order matters.
    maxFlow[k] = sa94::lookupFlowMax(maxCode, dnCode);
    minFlow[k] = sa94::percentOf(minCode, maxFlow[k]);
  }
  setItem("DN1", dn[0]);
  setItem("DN2", dn[1]);
  setItemDouble(maxFlow[0], uuid, "M1max", kHeatSystem);
  setItemDouble(minFlow[0], uuid, "M1min", kHeatSystem);
  setItemDouble(maxFlow[1], uuid, "M2max", kHeatSystem);
  setItemDouble(minFlow[1], uuid, "M2min", kHeatSystem);
  sendEnd(frame);
}

bool SA94::getStatus() {
  messages_->text("Start get Status");
  SA94Frame frame;
  if (!selectMeter(frame)) return false;
  // The select reply already carries the status in byte 0, so no further read is sent. For 0x94,
  // bits 2 and 4 give _SubsystemType 1 and SC 1; _Status shows 148, while statusByte keeps 0x14
  // with bit 7 cleared.
  const uint8_t s = frame.reply[0];
  setItem("_SubsystemType", (s >> 2) & 1);
  readSupportT3(s);
  setItem("_SupportT3", supportT3 ? 1 : 0);
  setItem("SC", (s >> 4) & 1);
  setItem("_Status", s);
  statusByte = s & 0x7F;
  sendEnd(frame);
  return true;
}

// Values are gathered in currentValues and written after the end command, then cleared so that
// nothing is carried into the next pass.
void SA94::getCurrentParameters() {
  setItem("_DriverStatus", 2);
  messages_->text("Get Current Parameters");
  SA94Frame frame;
  selectMeter(frame);
  const sa94::CurrentSet* set = sa94::currentSetFor(firmwareId_);
  struct tm clock = {};
  bool haveDate = false;
  bool haveTime = false;
  if (set) {
    for (const sa94::CurrentRow& row : set->rows) {
      if (!row.inUse) continue;
      sa94::setParameterRead(frame, row.paramNumber);
      // An unanswered row publishes nothing: its item keeps the last value read.
      if (!exchange(frame)) continue;
      switch (row.valueKind) {
        case 0:
          clock.tm_mday = sa94::fromBcd(frame.reply[1]);
          clock.tm_mon = sa94::fromBcd(frame.reply[2]) - 1;
          // The year byte counts from 2000 and tm_year from 1900: BCD 0x24 becomes 24, then 124,
          // meaning 2024.
          clock.tm_year = 100 + sa94::fromBcd(frame.reply[3]);
          haveDate = true;
          break;
        case 1:
          clock.tm_hour = sa94::fromBcd(frame.reply[1]);
          clock.tm_min = sa94::fromBcd(frame.reply[2]);
          clock.tm_sec = sa94::fromBcd(frame.reply[3]);
          haveTime = true;
          break;
        case 2: {
          std::string name = row.name;
          // The name may depend on firmware and status; an empty one means the value is dropped.
          sa94::renameCurrentParam(name, firmwareId_, statusByte);
          if (name.empty()) break;
          float value = sa94::decodeMeterFloat(frame.reply);
          // A scaleOp other than 0 or 1 leaves the value as decoded.
          if (row.scaleOp == 0) value *= row.factor;
          if (row.scaleOp == 1) value /= row.factor;
          currentValues[name] = value;
          break;
        }
        default:
          break;
      }
    }
    // Date and time arrive in separate replies. With one missing, the other half would be zeros,
    // so the previous meterTime stays.
    if (haveDate && haveTime) {
      const int64_t t = sa94::meterLocalTime(clock);
      if (t > 0) {
        setItemLong(t, uuid, "MDateTime", kHeatSystem);
        meterTime = t;
        setMeterClock(t);
      }
    }
  }
  sendEnd(frame);
  for (const auto& entry : currentValues) setItemDouble(entry.second, uuid, entry.first, kHeatSystem);
  currentValues.clear();
}

// Lag must exceed the limit: 14400 s behind is still current, 14401 s is not. A point of 0
// (nothing stored) counts as behind once the meter clock has been read.
bool SA94::updateExtDsPause() {
  const bool notActual =
      meterTime - LastTimestampHourly > kHourlyLagSeconds || meterTime - LastTimestampDaily > kDailyLagSeconds;
  pauseDataServiceWhileBehind(!notActual, "7200");
  return notActual;
}

// The clock is read before each sleep, so the wait can run one step over: with a period of 10 s,
// the reading of 10 is followed by a last sleep and the wait ends near 12 s. A forced update ends
// it early.
void SA94::waitForNextRun() {
  const int64_t start = vist::now();
  int64_t taken = start;
  // A board clock set back during the wait ends it (base/due_timer.h).
  while (base::SecondsSince(taken, start) < getPollPeriod()) {
    if (checkForceUpdate(0)) return;
    taken = vist::now();
    vist::sleepSeconds(kWaitStepSeconds);
  }
}

// The two segments of a ring map to each other, so applying this twice returns to the start; a
// walk uses it to cross from one to the other. Anything outside 2..7 gives -1.
int SA94::pairedSegment(int segment) {
  switch (segment) {
    case 2: return 3;
    case 3: return 2;
    case 4: return 5;
    case 5: return 4;
    case 6: return 7;
    case 7: return 6;
    default: return -1;
  }
}

// Must agree with recordsPerBlock: size times count fills the 128-byte block, as 64 x 2, 32 x 4 or
// 8 x 16.
int SA94::recordSize(int archiveKind) const {
  if (archiveKind == sa94::HOURLY_DB || archiveKind == sa94::DAILY_DB) return extendedArchive ? 64 : 32;
  if (archiveKind == sa94::ERROR_DB) return 8;
  return 0;
}

int SA94::recordsPerBlock(int archiveKind) const {
  if (archiveKind == sa94::HOURLY_DB || archiveKind == sa94::DAILY_DB) return extendedArchive ? 2 : 4;
  if (archiveKind == sa94::ERROR_DB) return 16;
  return 0;
}

// All 128 bytes must be 0xFF. The archive walk stops at such a block, and the search for the last
// record halves its range on this test.
bool SA94::isErasedBlock(const uint8_t* block) {
  for (int i = 0; i < blockSize(); ++i)
    if (block[i] != 0xFF) return false;
  return true;
}

// An unknown kind has size 0 and is reported as not erased, although the loop finds no differing
// byte.
bool SA94::isErasedRecord(int archiveKind, const uint8_t* record) const {
  const int size = recordSize(archiveKind);
  for (int i = 0; i < size; ++i)
    if (record[i] != 0xFF) return false;
  return size > 0;
}

// The deciding bit moves with the firmware: ids up to 3 always have support, 4 to 13 use bit 1,
// and 14 upward use bit 2. Status 0x02 thus gives true for id 13 but false for id 14.
void SA94::readSupportT3(uint8_t status) {
  if (firmwareId_ >= 14)
    supportT3 = (status & 0x04) != 0;
  else if (firmwareId_ <= 3)
    supportT3 = true;
  else
    supportT3 = (status & 0x02) != 0;
}

// Asking changes the answer: a true result for kind 0 or 1 restarts that timer, so call it once
// per decision. Exactly 3600 s is not yet due.
bool SA94::isArchivePassDue(int kind) {
  int64_t* last = kind == 0 ? &lastUpdateHourly : kind == 1 ? &lastUpdateDaily : nullptr;
  if (!last) return true;
  const int64_t now = vist::now();
  // Due too when the board's clock was set back past the last pass (base/due_timer.h).
  if (base::SecondsSince(now, *last) <= kArchivePassSeconds) return false;
  *last = now;
  return true;
}
