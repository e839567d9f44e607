// The KM-5 driver's polling: construction, address, the hour-border rule, the pass over
// the heat systems, the current-value pack and the description.
#include "vistpoller/km5/KM5.h"

#include <cstdio>
#include <cstring>

#include "base/due_timer.h"
#include "common/syspaths.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/Km5Tables.h"

using namespace km5;

namespace {

// A string shorter than the prefix compares unequal, so it needs no length check of its own.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// No leading zero is written: 0x05 gives "5" and 0x78 gives "78".
std::string hexByte(uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%X", b);
  return buf;
}

}  // namespace

// The caller owns the returned object.
KM5* createKM5(const std::string& uuid, bool km56i, bool att) { return new KM5(uuid, km56i, att); }

// Leaves `out` untouched when fewer than eight bytes are there. The result follows struct tm, so
// day, month and year bytes 15 03 24 in BCD become tm_mday 15, tm_mon 2 and tm_year 124. The
// fields are not range-checked here, and tm_isdst of -1 leaves daylight saving for mktime to
// settle.
bool km5RecordTime(const CommandRecord& r, int at, struct tm* out) {
  if (!hasData(r, at, 8)) return false;
  *out = tm();
  out->tm_mday = fromBcd(dataByte(r, at + 1));
  out->tm_mon = fromBcd(dataByte(r, at + 2)) - 1;
  out->tm_year = fromBcd(dataByte(r, at + 3)) + 100;
  out->tm_hour = fromBcd(dataByte(r, at + 5));
  out->tm_min = fromBcd(dataByte(r, at + 6));
  out->tm_sec = fromBcd(dataByte(r, at + 7));
  out->tm_isdst = -1;
  return true;
}

KM5::KM5(const std::string& id, bool km56iFlagArg, bool att) : km56i(km56iFlagArg), isATT_mustbe(att) {
  uuid = id;
  driverName = name;
  const int64_t now = vist::now();
  for (int s = 0; s < kMaxSubsystems; ++s) {
    lastUpdateCheck[kHourly][s] = now - 1800;
    lastUpdateCheck[kDaily][s] = now - 1800;
    for (int type : {kMonthly, kYearly, kErrors}) lastUpdateCheck[type][s] = now;
  }
  const std::string base = syspaths::path("/tmp/uni_logs." + id + ".");
  messages.reset(new UniLog(UniLog::kToFile, base + "messages.txt", ""));
  debug.reset(new UniLog(UniLog::kToFile, base + "debug.txt", ""));
  general.reset(new UniLog(UniLog::kToFile, base + "general.txt", ""));
  general->text("KM5 driver creating.");
  archiveDateLog = [this](const std::string& text) { logBoth(text); };
  logBoth("Forming driver names for OPC.");
  // setUUID takes no system number, so the member itself is the loop counter. It ends at
  // kMaxSubsystems, one past the last slot of the per-system arrays, and has to be put back to 0
  // before anything indexes with it.
  for (subsystem = 0; subsystem < kMaxSubsystems; ++subsystem) setUUID(id);
  subsystem = 0;
  logBoth("subsystem_count = " + std::to_string(subsystem_count));
}

KM5::~KM5() = default;

// Clamps the configured count to 0..3, because the loops over heat systems use it to index arrays
// of kMaxSubsystems entries.
int KM5::subsystems() const {
  if (subsystem_count < 0) return 0;
  return subsystem_count > kMaxSubsystems ? kMaxSubsystems : subsystem_count;
}

// Speaks for the current `subsystem` only, and is false as long as the model is unknown (-1).
bool KM5::isGvs() const { return model == 1 && startsWith(systemTypes[subsystem], "gvs"); }

bool KM5::getNetaddrFromConfig() {
  logBoth("Start get netaddr from config. ");
  if (tc_sernum == 0) {
    logBoth("tc_tmp_sernum = 0, ERROR.");
    return false;
  }
  uint32_t serial = tc_sernum;
  // The lowest pair of decimal digits goes first: serial 12345678 gives 78, 56, 34, 12, each pair
  // as one BCD byte.
  for (int i = 0; i < 4; ++i, serial /= 100) netaddr[i] = toBcd(static_cast<int>(serial % 100));
  logBoth(std::string("is km56i ? ") + (km56i ? "yes" : "no"));
  if (km56i) {
    logBoth("Its KM5-6i, select subsystem");
    // The heat system replaces the low digit of the last byte: with the serial above, system 1
    // turns 0x12 into 0x11. The address therefore depends on `subsystem` and must be built again
    // whenever that changes.
    netaddr[3] = static_cast<uint8_t>((netaddr[3] & 0xF0) | (subsystem & 0x0F));
  }
  logBoth("Subsystem = " + std::to_string(subsystem) + ", netaddr = " + hexByte(netaddr[0]) + "_" +
          hexByte(netaddr[1]) + "_" + hexByte(netaddr[2]) + "_" + hexByte(netaddr[3]));
  return true;
}

bool KM5::isTimeToRun() {
  if (configurationError) return false;
  int64_t now = vist::now();
  // A board clock set back past the last run ends the period (base/due_timer.h).
  if (static_cast<double>(base::SecondsSince(now, lastRunTime)) < getPollPeriod()) {
    // A forced pass is granted without asking the meter for its clock, and lastRunTime stays as it
    // is, so the regular period goes on counting from the last regular grant.
    if (checkForceUpdate(0)) {
      logBoth("Force update!");
      return true;
    }
    return false;
  }
  if (!getNetaddrFromConfig()) return false;
  now = vist::now();
  if (!retryAt.Due(now)) return false;
  logBoth("Time of hour border.");
  logBoth("currentTime = " + std::to_string(now) + ", timeOfHourBorder = " + std::to_string(timeOfHourBorder));
  // The refused minutes 57 to 0 span four minutes, so a pause of five from any point in them ends
  // past the border: seen at 57:00, the meter is asked again at 02:00.
  if (base::SecondsSince(now, timeOfHourBorder) < kHourBorderQuietSeconds) {
    logBoth("Return false");
    return false;
  }
  CommandRecord r;
  km5::clearRecord(r);
  const uint8_t page[1] = {0};
  setCommand(r, kCmdPage, page, 1);
  struct tm clock;
  if (!request(r, false) || !km5RecordTime(r, 0, &clock)) {
    // The cap is set at each failure because the poll period is asked for anew. The pause counts
    // from `now`, which was taken before the query, so time spent on its retries is part of the
    // pause.
    retryBackoff.setLongest(getPollPeriod());
    retryAt.ArmIn(now, retryBackoff.failed());
    return false;
  }
  retryBackoff.succeeded();
  retryAt.Clear();
  logBoth("HeatMeter datetime => " + std::to_string(clock.tm_mday) + "." + std::to_string(clock.tm_mon) + "." +
          std::to_string(clock.tm_year) + " " + std::to_string(clock.tm_hour) + ":" + std::to_string(clock.tm_min) +
          ":" + std::to_string(clock.tm_sec));
  // Only here does a regular pass start a new period. Any other minute, even one no clock shows,
  // counts as the hour border and starts the quiet time instead.
  if (clock.tm_min >= 1 && clock.tm_min <= 56) {
    lastRunTime = now;
    return true;
  }
  timeOfHourBorder = now;
  return false;
}

void KM5::run_main() {
  general->text("START: RUN_MAIN");
  // One full pass over the heat system in `subsystem`, which the caller sets first. Item numbers
  // are one higher than that index. _DriverStatus shows the stage: 0 at the start, 2 for current
  // values, 3 and 4 for the hourly and daily archives, 5 for errors, 6 at the end, also when the
  // address could not be built.
  auto pass = [this] {
    const int n = subsystem + 1;
    setItemInt(0, uuid, "_DriverStatus", n);
    if (!getNetaddrFromConfig()) {
      logBoth("Get all commands and has description: failure.");
      setItemInt(6, uuid, "_DriverStatus", n);
      return;
    }
    getAllCurrentValues();
    logBoth("Get all commands and has description: success.");
    writeState("Flush instant data");
    for (const auto& v : currentValues) {
      const std::string item = convertMomentName(v.first);
      const double value = static_cast<double>(v.second);
      setItemDouble(value, uuid, item, km56i ? n : 1);
      for (UniLog* log : {messages.get(), debug.get()}) {
        log->line(0).put(item).put(" = ").put(value);
        if (km56i) log->put(", subsystem = ").put(subsystem);
        log->line(1);
      }
    }
    writeState("End flush instant data");
    // Emptied after publishing, so that a page which fails next time, or belongs to the next heat
    // system, does not publish these values again.
    currentValues.clear();
    if (needUpdateArchives(kHourly)) {
      general->text("Need update hourly DB");
      getArchives(kHourly);
    }
    if (needUpdateArchives(kDaily)) {
      general->text("Need update daily DB");
      getArchives(kDaily);
    }
    // Has to come after the archive walks, which move the last-request points it compares, and
    // after the current values, which bring the meter's time.
    archiveHealth();
    setItemInt(6, uuid, "_DriverStatus", n);
  };
  if (km56i) {
    writeState("run main km56i");
    logBoth("Start main function, km5-6i");
    for (int i = 0; i < subsystems(); ++i) {
      general->text("START " + std::to_string(i) + "subsystem read");
      subsystem = i;
      logBoth("Set subsystem = " + std::to_string(i));
      pass();
      general->text("END " + std::to_string(i) + "subsystem read");
    }
  } else {
    writeState("run main");
    logBoth("Start main function");
    subsystem = 0;
    pass();
  }
  general->text("END: RUN_MAIN");
}

// A failed status query or page costs only its own items; the rest is still read. The result is
// false when no page stored a value, and the clock page alone does not count as one.
bool KM5::getAllCurrentValues() {
  const int n = subsystem + 1;
  setItemInt(2, uuid, "_DriverStatus", n);
  writeState("get all");
  logBoth("Get all current values start.");
  if (getStatus()) {
    uint64_t g = 0;
    // Gstatus holds the lowest byte first, so the loop starts from byte 7: bytes 01 00 00 00 00 00
    // 00 02 give 0x0200000000000001.
    for (int i = 7; i >= 0; --i) g = g << 8 | Gstatus[i];
    setItemU64(g, uuid, "EG", n);
    setItemInt(static_cast<int32_t>(Cstatus), uuid, "ER", n);
    setItemInt(TSMode[subsystem], uuid, "TSMode", n);
    setItemInt(static_cast<int32_t>(SC), uuid, "SC", n);
  }
  writeState("gen pack for current data");
  logBoth("Start generate pack with commands. ");
  debug->text("Commands list: ");
  for (int i = 0; i < kCurrentPageCount; ++i)
    debug->text(std::to_string(i) + ". Cmd: " + std::to_string(currentPages()[i].command) +
                ", data: " + std::to_string(currentPages()[i].selector));
  logBoth("Do request for get all parameters");
  logBoth("Count commands = " + std::to_string(kCurrentPageCount));
  for (int i = 0; i < kCurrentPageCount; ++i) {
    CommandRecord r;
    km5::clearRecord(r);
    const uint8_t selector[1] = {currentPages()[i].selector};
    setCommand(r, currentPages()[i].command, selector, 1);
    if (!request(r, true)) continue;
    decodeCurrentPage(i, r);
  }
  return !currentValues.empty();
}

// A name without an entry in the table is published unchanged.
std::string KM5::convertMomentName(const std::string& name) {
  const auto it = momentNames().find(name);
  const std::string item = it == momentNames().end() ? name : it->second;
  logBoth("Convert moment driver name for OPC. " + name + " -> " + item);
  return item;
}

void KM5::decodeCurrentPage(int index, const CommandRecord& r) {
  const CurrentPage& page = currentPages()[index];
  if (page.clock) {
    struct tm meter;
    if (!km5RecordTime(r, 0, &meter)) return;
    // Starting from the board's local time keeps its daylight-saving flag, since the meter sends
    // none. The hour that repeats at a clock change is thus read with the board's present offset.
    const time_t now = static_cast<time_t>(vist::now());
    struct tm present;
    localtime_r(&now, &present);
    present.tm_mday = meter.tm_mday;
    present.tm_mon = meter.tm_mon;
    present.tm_year = meter.tm_year;
    present.tm_hour = meter.tm_hour;
    present.tm_min = meter.tm_min;
    present.tm_sec = meter.tm_sec;
    if (debug->enabled()) {
      uint8_t bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = dataByte(r, i);
      debug->text("CURDATE: ");
      debug->dump(bytes, 8);
      const struct {
        const char* label;
        int byte;
        int field;
      } fields[] = {{"mday: ", 1, present.tm_mday}, {"mon : ", 2, present.tm_mon}, {"year: ", 3, present.tm_year},
                    {"hour: ", 5, present.tm_hour}, {"min : ", 6, present.tm_min},  {"sec : ", 7, present.tm_sec}};
      // The two columns differ by design for month and year: March 2024 shows 3 against 2 and 24
      // against 124, because struct tm counts months from 0 and years from 1900.
      for (const auto& f : fields)
        debug->line(0).put(f.label).put(fromBcd(bytes[f.byte])).put(", timeinfo: ").put(f.field).line(1);
    }
    param_MDateTime = static_cast<int64_t>(mktime(&present));
    setMeterClock(param_MDateTime);
    setItemLong(param_MDateTime, uuid, "MDateTime", subsystem + 1);
    return;
  }
  // Worked out once for the page; it holds back the gated fields alone, while the others are
  // stored whatever the firmware.
  const bool gate = passesGate(version, page.gate, isATT);
  for (int f = 0; f < page.fieldCount; ++f) {
    const ValueField& field = page.fields[f];
    if (field.gated && !gate) continue;
    float value;
    if (!dataFloat(r, field.offset, &value)) continue;
    bool alt = false;
    // The same reply cell goes by another name on some models. Model 6 satisfies both Model5or6
    // and Model6, and an unknown model (-1) takes the plain name.
    switch (field.rule) {
      case NameRule::Plain: break;
      case NameRule::Gvs: alt = isGvs(); break;
      case NameRule::Model3: alt = model == 3; break;
      case NameRule::Model5or6: alt = model == 5 || model == 6; break;
      case NameRule::Model6: alt = model == 6; break;
    }
    currentValues[alt ? field.alt : field.name] = value;
  }
  // A constant mark, not a reading: it is stored even if the page's own floats were missing.
  if (gate && page.gvsConversion && isGvs()) currentValues["GVSConversion"] = 1.0f;
}

void KM5::archiveHealth() {
  const int s = subsystem;
  logBoth("Comapare archive times for regularing EXTDS");
  logBoth("param_MDateTime = " + std::to_string(param_MDateTime));
  logBoth("last Hour request for " + std::to_string(s) + " subsystem = " + std::to_string(last_request_HOUR[s]));
  logBoth("last Day request for " + std::to_string(s) + " subsystem = " + std::to_string(last_request_DAY[s]));
  // The limits differ at the edge: an hourly lag of exactly 14400 s still passes, while a daily
  // lag of exactly 86400 s is late. A point of 0 makes the lag the meter's whole epoch time, hence
  // late; before the first meter clock reading param_MDateTime is 0 and nothing counts as late.
  const bool late = param_MDateTime - last_request_HOUR[s] > 14400 || param_MDateTime - last_request_DAY[s] >= 86400;
  if (late) logBoth("Difftime very large. Need stop EXTDS");
  archives_ok[s] = !late;
  const char* verdict = late ? "Archives are not OK. Stop EXTDS" : "Archives are OK. Start EXTDS";
  logBoth(verdict);
  general->text(verdict);
}

bool KM5::readDescription() {
  bool outcome = false;
  for (int i = 0; i < subsystems(); ++i) {
    subsystem = i;
    const int n = i + 1;
    writeState("get description");
    logBoth("Start get description.");
    getNetaddrFromConfig();
    if (getModel()) {
      std::string text = "-1";
      if (km56i) {
        text = "KM5-6\xD0\xB8";
      } else if (isATT) {
        // A model outside 1..7 is published as AT-T-0, whereas an unknown plain KM-5 keeps the
        // text "-1".
        text = "AT-T-" + std::to_string(model >= 1 && model <= 7 ? model : 0);
        debug->text("model is " + text);
      } else if (model >= 1 && model <= 6) {
        text = "KM5-" + std::to_string(model);
      }
      logBoth(std::string("isATT_mustbe = ") + (isATT_mustbe ? "yes" : "no") + ", isATT = " + (isATT ? "yes" : "no"));
      // The wrong kind of device on this address ends the whole description. Returning here leaves
      // descriptionRead as it was, so a description still needed stays needed.
      if (isATT_mustbe != isATT) {
        setConnected(false, uuid);
        return false;
      }
      setItemString(text, uuid, "MeterModel", n);
    }
    const bool versionOk = getVersion();
    if (versionOk) setItemDouble(static_cast<double>(version), uuid, "Firmware", n);
    // Minimums are kept in the meter as percentages of their maximums. A limit whose
    // cell could not be read is left unpublished rather than published as 0.
    const FlowLimitCells* cells = flowLimitCells(km56i, i);
    // Each minimum stands right after its maximum; the percentage step below relies on this order
    // to find the maximum at k - 1.
    struct Limit {
      const char* name;
      bool ok;
      float value;
    } limits[4] = {{"M1max", false, 0}, {"M1min", false, 0}, {"M2max", false, 0}, {"M2min", false, 0}};
    if (cells) {
      const int addresses[4] = {cells->m1max, cells->m1minPercent, cells->m2max, cells->m2minPercent};
      for (int k = 0; k < 4; ++k) {
        uint8_t bytes[4];
        limits[k].ok = readEEPROM(addresses[k], 4, bytes);
        if (limits[k].ok) limits[k].value = floatOfWord(readWord(bytes));
      }
      // A percentage means nothing without its maximum, so the minimum is dropped when either read
      // failed. With a maximum of 50 and a stored 4, the published minimum is 2.
      for (int k : {1, 3}) {
        limits[k].ok = limits[k].ok && limits[k - 1].ok;
        if (limits[k].ok) limits[k].value = limits[k].value * limits[k - 1].value / 100.0f;
      }
    }
    // The limits are read even if the version query failed, but they and the port items are
    // published only when it succeeded.
    if (versionOk) {
      for (const Limit& l : limits)
        if (l.ok) setItemDouble(static_cast<double>(l.value), uuid, l.name, n);
      setItemString(std::to_string(tc_sernum), uuid, "SerialNumber", n);
      setItemDouble(1.0, uuid, "PortNum", n);
      setItemString("RS-485", uuid, "PortType", n);
      setItemInt(tc_parity, uuid, "Parity", n);
      setItemString("1", uuid, "NumStopBits", n);
      setItemString("8", uuid, "NumDataBits", n);
    }
    bool ok = versionOk;
    if (model == -1) {
      logBoth("ERROR: KM5 model: unknown!");
      ok = false;
    } else {
      logBoth("KM5 model: " + std::to_string(model));
    }
    if (version == -1.0f) {
      logBoth("ERROR: KM5 version: unknown!");
      ok = false;
    } else {
      messages->line(0).put("KM5 version: ").put(version).line(1);
    }
    // Overwritten on each turn, so the last heat system decides the result; with no heat systems
    // it stays false.
    outcome = ok;
  }
  descriptionRead = outcome;
  return outcome;
}
