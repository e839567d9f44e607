/*
 * Reads the clock, current values, identity and hourly or daily archives of a meter over Modbus
 * and returns them as lists of parameters. SaveConnector has to accept a Modbus port before init
 * runs; init then builds the archive dictionaries and proves the line by reading the clock. The
 * value and archive calls check both conditions through Ready. get_all_system_values sets
 * oldArchive, which later selects the request codes, the dictionary and the record parser in
 * ReadWindow. ReadWindow walks the archive from newer records to older ones and closes it with
 * endReadArch before each return.
 */
#include "meterd/drivers/ChcdMAGIKAAXXX.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/archive_dates.h"
#include "common/shown_text.h"
#include "meterd/drivers/MAGIKAArchRecord.h"
#include "meterd/daemon/ArchiveDateGuard.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/cmodbusconnector.h"
#include "meterd/daemon/logger.h"

namespace {

const int kClockRegister = 15, kClockRegisters = 6;
const int kCalcRegister = 11;
const int kModelRegister = 801, kModelRegisters = 8;
const int kSerialRegister = 0, kSerialRegisters = 4;
// A failed clock read costs the whole connection in init and in the current-value pass, so one
// lost answer is not enough to give up.
const int kClockTries = 3;

// %g keeps six significant digits: 12.5 gives "12.5", but 1234567 gives "1.23457e+06".
std::string General(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Quality is fixed at OPC_GOOD, so call this only for values that were really obtained; a failed
// read adds no entry at all.
OneParameterFromHCD Value(JSONRPCparameter param, JSONRPCParameterType type, const std::string& text,
                          const std::string& unit, long time) {
  return OneParameterFromHCD(param, type, text, unit, OPC_GOOD, 0, 0, time);
}

}  // namespace

ChcdMAGIKAAXXX::~ChcdMAGIKAAXXX() = default;

// The braces fill WindowCodes in the order its fields are declared, so reordering the fields would
// silently change the requests. Any type but hourly gets the daily codes; get_arch_values has
// turned other types away by then.
ChcdMAGIKAAXXX::WindowCodes ChcdMAGIKAAXXX::CodesFor(JSONRPCParameterType type, bool oldTemplate) {
  if (type == JPT_HOURLY_ARCH) return oldTemplate ? WindowCodes{5, 6, 11, 8} : WindowCodes{30, 6, 31, 8};
  return oldTemplate ? WindowCodes{1, 2, 10, 4} : WindowCodes{20, 2, 21, 4};
}

void ChcdMAGIKAAXXX::SaveConnector(CConnector* port) {
  CModbusConnector* modbus = dynamic_cast<CModbusConnector*>(port);
  if (!modbus) return;  // init refuses to run on such a port
  // The port starts with answer times of minutes; a silent meter would hold the line
  // (and every other meter on it) that long for each request.
  modbus->SetTimeOut(kTimeOutMs);
  connector.reset(new CMAGIKAAXXXConnector(modbus, m_ledIndication));
  connector->setNetAddress(static_cast<int>(SerialAddress(
      "ChcdMAGIKAAXXX::SaveConnector", CModbusConnector::kLowestSlave, CModbusConnector::kHighestSlave, 1)));
  // Set last, once the connector exists and has its address: Ready and init take this flag as
  // leave to use the pointer.
  connectorReady = true;
}

// Guards each use of connector in the public readers. It only logs and returns false, so each
// caller picks its own failure result: an empty list, false or -1.
bool ChcdMAGIKAAXXX::Ready(const char* operation) const {
  if (tablesReady && connectorReady) return true;
  METERD_LOG(addWarning, "ChcdMAGIKAAXXX::%s - ERROR! Connector or driver is not initialized.", operation);
  return false;
}

void ChcdMAGIKAAXXX::init() {
  if (!tablesReady) {
    hourlyAttrs = MagikaOldDictionary(ParamsArchHour);
    dailyAttrs = MagikaOldDictionary(ParamsArchDay);
    hourlyNewAttrs = MagikaNewDictionary(true);
    dailyNewAttrs = MagikaNewDictionary(false);
  }
  // Set even if the port check below throws, so a repeated init does not build the dictionaries
  // again.
  tablesReady = true;
  if (!connectorReady) {
    METERD_LOG(addError, "ChcdMAGIKAAXXX::init - The port is not a Modbus port. Chcd disconnected!");
    throw CDisconnectException();
  }
  // The value is only logged here; what counts is that the meter answers. Without an answer the
  // driver disconnects instead of starting.
  long clock = 0;
  if (!ReadClock(kClockTries, clock)) {
    METERD_LOG(addError, "ChcdMAGIKAAXXX::init - Could not read MDateTime. Chcd disconnected!");
    throw CDisconnectException();
  }
  METERD_LOG(addDebug, "ChcdMAGIKAAXXX::init - meter clock %ld", clock);
}

// Takes six BCD bytes in the order year, month, day, hour, minute, second, with years counted from
// 2000. Bytes 24 03 05 become tm_year 124, tm_mon 2, tm_mday 5.
long ChcdMAGIKAAXXX::ClockOf(const unsigned char bcd[6]) {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = 100 + bcdToDec(bcd[0]);
  t.tm_mon = bcdToDec(bcd[1]) - 1;
  t.tm_mday = bcdToDec(bcd[2]);
  t.tm_hour = bcdToDec(bcd[3]);
  t.tm_min = bcdToDec(bcd[4]);
  t.tm_sec = bcdToDec(bcd[5]);
  // The six bytes hold no daylight saving flag; -1 marks it as unknown.
  t.tm_isdst = -1;
  long add = 0;
  if (t.tm_hour > 23) t.tm_hour = 0, add = 86400;  // the meter's hour 24 is 0 of the next day
  const long clock = archive_dates::RecordTimeAsLong(archive_dates::LocalSeconds(&t));
  // A negative result must stay negative: adding the day to -1 would give 86399, which looks like
  // a real time.
  return clock < 0 ? clock : clock + add;
}

// Makes a single attempt and writes time only on success, so after false the caller's variable is
// unchanged.
bool ChcdMAGIKAAXXX::ReadCurDevTime(long& time) {
  unsigned short regs[kClockRegisters] = {};
  if (connector->SendReadRequest(kClockRegister, kClockRegisters, regs) <= 0) {
    METERD_LOG(addWarning, "ChcdMAGIKAAXXX::ReadCurDevTime - ERROR! Could not read sensors current time.");
    return false;
  }
  unsigned char bcd[6];
  for (int i = 0; i < 6; ++i) bcd[i] = CMAGIKAAXXXConnector::ByteW(regs, i);
  time = ClockOf(bcd);
  // Hex format prints BCD digits as they read: byte 0x24 shows as 24.
  METERD_LOG(addDebug, "ChcdMAGIKAAXXX::ReadCurDevTime - %02x.%02x.%02x %02x:%02x:%02x", bcd[2], bcd[1], bcd[0], bcd[3],
                      bcd[4], bcd[5]);
  return true;
}

bool ChcdMAGIKAAXXX::ReadClock(int tries, long& time) {
  for (int i = 0; i < tries; ++i)
    if (ReadCurDevTime(time)) return true;
  return false;
}

std::list<OneParameterFromHCD> ChcdMAGIKAAXXX::get_all_curtime_cur_integ_values() {
  // Taken once before the requests, so the whole set carries the same time however long the reads
  // last.
  const long now = Now();
  std::list<OneParameterFromHCD> out;
  if (!Ready("get_all_curtime_cur_integ_values")) return out;
  long clock = 0;
  if (!ReadClock(kClockTries, clock)) {
    METERD_LOG(addError, "ChcdMAGIKAAXXX::get_all_curtime_cur_integ_values - Could not read MDateTime. Chcd disconnected!");
    throw CDisconnectException();
  }
  out.push_back(Value(JP_MDateTime, JPT_SYSTEM, std::to_string(clock), "", now));
  for (const _MAGIKAAXXX_CUR& row : ParamsCur) {
    if (row.param == JP_NONE) continue;
    unsigned short regs[2] = {};
    // Table registers count from 1 and requests from 0, so register 1 is asked for as 0. row.count
    // must not exceed 2, the size of regs. A row that fails is skipped and the others are still
    // delivered.
    if (connector->SendReadRequest(row.reg - 1, row.count, regs) <= 0) {
      METERD_LOG(addWarning, "ChcdMAGIKAAXXX::get_all_curtime_cur_integ_values - ERROR! Could not read reg_addr %d.",
                            row.reg);
      continue;
    }
    // The first register holds the high half of the float: 0x4148 and 0x0000 join to 0x41480000,
    // which is 12.5. memcpy moves the bits without breaking aliasing rules.
    const uint32_t bits = (static_cast<uint32_t>(regs[0]) << 16) | regs[1];
    float value;
    memcpy(&value, &bits, sizeof value);
    if (row.param == JP_IT1) value /= 60;  // minutes on the meter, hours out
    const std::string text = General(value);
    out.push_back(Value(row.param, row.type, text, row.unit, now));
    METERD_LOG(addDebug, "ChcdMAGIKAAXXX::get_all_curtime_cur_integ_values - %d reg %d = %s", static_cast<int>(row.param),
                        row.reg, text.c_str());
  }
  return out;
}

std::list<OneParameterFromHCD> ChcdMAGIKAAXXX::get_all_system_values() {
  const long now = Now();
  std::list<OneParameterFromHCD> out;
  if (!Ready("get_all_system_values")) return out;
  unsigned short version = 0;
  if (connector->SendReadRequest(CMAGIKAAXXXConnector::kVersionRegister, 1, &version) <= 0) return out;
  // Only the high byte is compared, so 0x4A03 matches as well as 0x4A00. The flag set here steers
  // ReadWindow, so for such a meter this call has to come before the archive reads.
  if (version == 0 || (version >> 8) == 0x4A) {
    oldArchive = true;
    out.push_back(Value(JP_SC, JPT_SYSTEM, "1", "", now));
  } else {
    unsigned short model[kModelRegisters] = {};
    // Byte 0 is a length that counts itself: 9 means eight characters, in bytes 1 to 8. The limit
    // of 15 keeps the loop inside the eight registers.
    if (connector->SendReadRequest(kModelRegister, kModelRegisters, model) > 0 &&
        CMAGIKAAXXXConnector::ByteW(model, 0) <= 15) {
      const int len = CMAGIKAAXXXConnector::ByteW(model, 0);
      std::string text;
      for (int i = 1; i < len; ++i) text.push_back(static_cast<char>(CMAGIKAAXXXConnector::ByteW(model, i)));
      text = showntext::shown(text);  // a value file and a log line: one line, whatever was sent
      out.push_back(Value(JP_MeterModel, JPT_SYSTEM, text, "string", now));
      METERD_LOG(addDebug, "ChcdMAGIKAAXXX::get_all_system_values - model %s", text.c_str());
      unsigned short calc = 0;
      if (connector->SendReadRequest(kCalcRegister, 1, &calc) > 0) {
        out.push_back(Value(JP_SC, JPT_SYSTEM, calc ? "2" : "1", "", now));
        METERD_LOG(addDebug, "ChcdMAGIKAAXXX::get_all_system_values - calc %u SC %s", calc, calc ? "2" : "1");
      }
    }
  }
  unsigned short serial[kSerialRegisters] = {};
  const int got = connector->SendReadRequest(kSerialRegister, kSerialRegisters, serial);
  if (got > 0) {
    std::string text;
    // Byte 0 is skipped. Four registers give bytes 1 to 7; the second bound keeps the index inside
    // serial whatever count is returned.
    for (int i = 1; i < 2 * got && i < 2 * kSerialRegisters; ++i)
      text.push_back(static_cast<char>(CMAGIKAAXXXConnector::ByteW(serial, i)));
    text = showntext::shown(text);
    out.push_back(Value(JP_SerialNumber, JPT_SYSTEM, text, "string", now));
    METERD_LOG(addDebug, "ChcdMAGIKAAXXX::get_all_system_values - serial %s", text.c_str());
  }
  return out;
}

bool ChcdMAGIKAAXXX::GetTimestamps(Timestamps* t) {
  t->m_firstHourly = 0;
  t->m_firstDaily = 0;
  if (!Ready("GetTimestamps")) return false;
  long clock = 0;
  if (!ReadCurDevTime(clock)) return false;
  // Integer division drops minutes and seconds first: clock 10000000 becomes 9997200, and the
  // result is 6796800.
  t->m_firstHourly = clock / 3600 * 3600 - 3200400;  // 889 hours
  t->m_meterTime = clock;
  t->m_firstDaily = local_midnight(clock) - 31968000;  // 370 days
  return true;
}

// Returns -1 on failure and 0 on success; a type without an archive also gives 0 and leaves the
// list alone.
int ChcdMAGIKAAXXX::get_arch_values(JSONRPCParameterType type, long beg_dt, long end_dt,
                                    std::list<OneParameterFromHCD>* list) {
  if (!Ready("get_arch_values")) return -1;
  METERD_LOG(addDebug, "ChcdMAGIKAAXXX::get_arch_values - beg_dt %ld, end_dt %ld", beg_dt, end_dt);
  if (type != JPT_HOURLY_ARCH && type != JPT_DAILY_ARCH) return 0;
  return ReadWindow(type, beg_dt, end_dt, list);
}

// Returns 0 once a kept record lies at or before beg_dt. On -1 the list may already hold the newer
// part of the window.
int ChcdMAGIKAAXXX::ReadWindow(JSONRPCParameterType type, long beg_dt, long end_dt,
                               std::list<OneParameterFromHCD>* list) {
  const bool hourly = type == JPT_HOURLY_ARCH;
  const long step = hourly ? 3600 : 86400;
  METERD_LOG(addDebug, "ChcdMAGIKAAXXX::get_arch_values - %s%s Arch Type", oldArchive ? "Old " : "",
                      hourly ? "Hourly" : "Daily");
  const WindowCodes codes = CodesFor(type, oldArchive);
  // One step past the end, so the walk starts beyond the window: an hourly end of 10:00 gives a
  // target of 11:00.
  const time_t targetTime = end_dt + step;
  struct tm target;
  localtime_r(&targetTime, &target);
  if (!hourly) target.tm_hour = 24;  // the end of that day

  // Before a date column the values carry the clock; a record without any date ends the
  // window at once (its time stays at the start of the window).
  long recordTime = beg_dt;
  long meterClock = 0;  // 0: not known
  bool search = true;
  if (ReadCurDevTime(recordTime)) {
    meterClock = recordTime;
    const time_t clockTime = recordTime;
    struct tm clock;
    localtime_r(&clockTime, &clock);
    const bool sameMonth = target.tm_year == clock.tm_year && target.tm_mon == clock.tm_mon;
    // Near the present the search is skipped. With the clock at 14:20, an hourly end of 13:00
    // gives target hour 14 and counts as recent; 12:00 does not. For days, a clock on the 15th
    // accepts a target from the 14th on. A target in another month is always searched for.
    const bool recent = hourly ? sameMonth && target.tm_mday == clock.tm_mday && target.tm_hour >= clock.tm_hour
                               : sameMonth && target.tm_mday + 1 >= clock.tm_mday;
    if (recent) {
      search = false;
      METERD_LOG(addDebug, "ChcdMAGIKAAXXX::get_arch_values - No need to find arch string");
    }
  } else {
    recordTime = beg_dt;
  }

  std::vector<std::string> items;
  if (connector->readArchTemplate(&items, static_cast<unsigned char>(codes.templateSelector)) == -1) {
    connector->endReadArch(codes.endCode);
    METERD_LOG(addWarning, "ChcdMAGIKAAXXX::get_arch_values - ERROR! Could not get arch template.");
    return -1;
  }
  if (search && connector->findArchString(&target, codes.streamSelector, codes.searchCode) != 2) {
    connector->endReadArch(codes.endCode);
    struct tm searched = target;
    METERD_LOG(addWarning, "ChcdMAGIKAAXXX::get_arch_values - ERROR! Could not find arch string for date %d.",
                          static_cast<int>(mktime(&searched)));
    return -1;
  }

  // The records of the window, one beyond it at each end, and a bound for meters whose
  // record times stop falling.
  const long maxRecords = (end_dt >= beg_dt ? (end_dt - beg_dt) / step + 1 : 1) + kExtraRecords;
  long previous = 0;
  for (long n = 0;; ++n) {
    if (n >= maxRecords) {
      connector->endReadArch(codes.endCode);
      METERD_LOG(addWarning, "ChcdMAGIKAAXXX::get_arch_values - ERROR! %ld records read without reaching %ld.", n,
                            beg_dt);
      return -1;
    }
    const int length = connector->readSizeArchString(codes.streamSelector);
    if (length < 1) {
      connector->endReadArch(codes.endCode);
      METERD_LOG(addWarning, "ChcdMAGIKAAXXX::get_arch_values - ERROR! Could not read arch string size.");
      return -1;
    }
    // Rounds up for odd lengths: 7 bytes need 4 registers, and 7 / 2 + 1 is 4. An even length
    // leaves one spare zero register.
    std::vector<unsigned short> buffer(length / 2 + 1, 0);
    if (connector->read1003RegString(buffer.data(), static_cast<unsigned short>(length)) == -1) {
      connector->endReadArch(codes.endCode);
      METERD_LOG(addWarning, "ChcdMAGIKAAXXX::get_arch_values - ERROR! Could not read arch string.");
      return -1;
    }
    std::list<OneParameterFromHCD> record;
    const long before = recordTime;
    const int regs = static_cast<int>(buffer.size());
    if (oldArchive)
      parseArchString(hourly ? hourlyAttrs : dailyAttrs, buffer.data(), regs, items, &record, recordTime);
    else
      parseArchString2013(hourly ? hourlyNewAttrs : dailyNewAttrs, buffer.data(), regs, items, &record, recordTime);
    // A record dated past the meter's clock or the board's, or with no date at all (erased
    // memory), is passed over: ending the walk on it would lose the true records behind it.
    const archive_dates::Verdict verdict = archive_dates::Check(recordTime, meterClock, Now(), step);
    if (verdict != archive_dates::Verdict::kFits) {
      METERD_LOG(addWarning, "%s",
                 ArchiveDateGuard::RecordWarning("Passed over", m_pJSONRPCConnector ? m_pJSONRPCConnector->Id() : "",
                                                 step, recordTime, verdict, meterClock, Now())
                     .c_str());
      // The rejected time must not carry into the next record, whose values may come before its
      // date column. Skipped records still count towards maxRecords, so a run of them cannot loop
      // forever.
      recordTime = before;
      continue;
    }
    // Against the last record kept: one passed over before it (the newest ones may lie past
    // a clock) gives no order.
    if (previous != 0 && recordTime >= previous) {
      connector->endReadArch(codes.endCode);
      METERD_LOG(addWarning, "ChcdMAGIKAAXXX::get_arch_values - ERROR! Record time %ld does not fall below %ld.",
                            recordTime, previous);
      return -1;
    }
    previous = recordTime;
    // Only the window's own records: the one past its end belongs to the next window and
    // the one before its start to the previous, so every record is handed over once.
    if (recordTime >= beg_dt && recordTime <= end_dt) list->splice(list->begin(), record);
    if (beg_dt >= recordTime) {
      METERD_LOG(addDebug, "ChcdMAGIKAAXXX::parseArchString - Reached begin time: beg_dt %ld, arch_dt %ld.", beg_dt,
                          recordTime);
      connector->endReadArch(codes.endCode);
      return 0;
    }
  }
}

// Constructed during static initialisation, so the driver registers itself without an explicit
// call.
const RegisterDriver kRegistration({"ChcdMAGIKAAXXX", {{10, "magika-axxx", KeyMatch::Whole}}, &NewDriver<ChcdMAGIKAAXXX>});
