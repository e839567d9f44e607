#include "meterd/drivers/ChcdTSRV.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/cmodbusconnector.h"
#include "meterd/daemon/logger.h"
#include "meterd/drivers/TSRVModbus.h"

namespace {

const double kAtPerMPa = 10.19716213;
const int kChannelsReported = 3;  // a fourth channel's numbers would name other quantities

std::string Fixed(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

OneParameterFromHCD Value(int p, JSONRPCParameterType type, const std::string& text, const char* unit, int system,
                          long time, JSONRPCOPCQuality quality = OPC_GOOD) {
  return OneParameterFromHCD(static_cast<JSONRPCparameter>(p), type, text, unit, quality, 0,
                             static_cast<unsigned char>(system), time);
}

}  // namespace

void ChcdTSRV::SaveConnector(CConnector* port) {
  m_pModbus = dynamic_cast<CModbusConnector*>(port);
  if (m_pModbus) m_pModbus->SetTimeOut(kTimeOutMs);
  m_slave = static_cast<int>(SerialAddress("ChcdTSRV::SaveConnector", CModbusConnector::kLowestSlave,
                                                  CModbusConnector::kHighestSlave, 1));
}

int ChcdTSRV::Read(int addr, int count, bool input) {
  return tsrv::ReadBlock(m_pModbus, m_slave, addr, count, m_regs, m_maxRegs, input, m_ledIndication);
}

bool ChcdTSRV::set_connect() {
  m_pModbus->Flushes();
  unsigned char id[128] = {};
  const int n = m_pModbus->ReportSlaveID(m_slave, sizeof id, id, m_ledIndication);
  if (n < 1) {
    METERD_LOG(addWarning, "ChcdTSRV::set_connect - Error initializing connection.");
    return false;
  }
  tsrv::ParseSlaveId(id, n < 128 ? n : 128, &m_slaveId, &m_maxRegs);
  METERD_LOG(addInfo, "ChcdTSRV::set_connect - Read %s.", m_slaveId.c_str());
  METERD_LOG(addInfo, "ChcdTSRV::set_connect - Maximum transaction length %d registers.", m_maxRegs);
  return true;
}

bool ChcdTSRV::read_config() {
  if (Read(0x8000, 4, true) <= 0) {
    METERD_LOG(addWarning, "ChcdTSRV::read_config - Error reding current time and number.");
    return false;
  }
  m_clock = tsrv::MeterClock(RegisterPair32(m_regs[0], m_regs[1]));
  m_serial = RegisterPair32(m_regs[2], m_regs[3]);
  if (Read(278, 108, false) <= 0) {
    METERD_LOG(addWarning, "ChcdTSRV::read_config - Error reding configuration.");
    return false;
  }
  m_conf.init(m_regs);
  return true;
}

void ChcdTSRV::init() {
  if (!m_pModbus) {
    METERD_LOG(addError, "ChcdTSRV::init - The port is not a Modbus port. Chcd disconnected!");
    throw CDisconnectException();
  }
  m_connected = false;
  for (int pass = 0; pass < kInitPasses && !m_connected; ++pass) {
    m_connected = set_connect() && read_config();
    if (!WaitUsec(1000)) throw CDisconnectException();
  }
  if (!m_connected) {
    METERD_LOG(addError, "ChcdTSRV::init - No answer after %d passes. Chcd disconnected!", kInitPasses);
    throw CDisconnectException();
  }
}

bool ChcdTSRV::get_current_timestamp() {
  if (Read(0x8000, 2, true) <= 0) {
    METERD_LOG(addWarning, "ChcdTSRV::get_current_timestamp - Error reding timestamp.");
    return false;
  }
  m_clock = tsrv::MeterClock(RegisterPair32(m_regs[0], m_regs[1]));
  return true;
}

void ChcdTSRV::read_state_TS(CConStateTS_TSRV& state) {
  if (Read(68, 4, true) <= 0) {
    METERD_LOG(addWarning, "ChcdTSRV::read_state_TS - Error reding system configuration.");
    throw CDisconnectException();
  }
  state.init(m_regs);
}

std::list<OneParameterFromHCD> ChcdTSRV::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  if (!m_pModbus) return out;
  CConStateTS_TSRV state;
  read_state_TS(state);
  if (!get_current_timestamp()) return out;
  const long now = Now();
  out.push_back(Value(JP_MDateTime, JPT_SYSTEM, std::to_string(m_clock), "", 0, now));
  CTimeResult_TSRV times = {};
  CNSH_TSRV ns;
  if (Read(0x8016, 42, true) <= 0) return out;
  times.init(m_regs);
  if (Read(0x806A, 6, true) <= 0) return out;
  ns.init(m_regs);
  for (int s = 0; s < 3; ++s) {
    if (!state.InUse(s)) continue;
    out.push_back(Value(JP_IT1, JPT_INTEGRAL, Fixed(times.ts[s].counter0 / 3600.0), "h", s, now));
    out.push_back(Value(JP_SC, JPT_SYSTEM, times.ts[s].changed ? "1" : "0", "", s, now));
    out.push_back(Value(JP_EG, JPT_CURRENT, std::to_string(ns.words[s]), "", s, now));
    out.push_back(Value(JP_ER, JPT_CURRENT, std::to_string(Tsrv024Errors(ns.words[s])), "", s, now));
    for (int c = 0; c < kChannelsReported; ++c) {
      if (!m_conf.channelInUse[s][c]) continue;
      if (Read(Tsrv024SensorsRegister(s, c), 8, true) > 0) {
        CResultSensors_TSRV r;
        r.init(m_regs);
        out.push_back(Value(JP_Q1 + c, JPT_CURRENT, Fixed(r.volumeFlow), "m3/h", s, now));
        out.push_back(Value(JP_M1 + c, JPT_CURRENT, Fixed(r.massFlow), "t/h", s, now));
        out.push_back(Value(JP_T1 + c, JPT_CURRENT, Fixed(r.temperature), "grad C", s, now));
        out.push_back(Value(JP_P1 + c, JPT_CURRENT, Fixed(r.pressure * kAtPerMPa), "at", s, now));
      }
      if (Read(Tsrv024TotalsRegister(s, c), 18, true) > 0) {
        CResultVEndM r;
        r.init(m_regs);
        out.push_back(Value(JP_IM1 + c, JPT_INTEGRAL, Fixed(static_cast<double>(r.massInt) + r.massFrac), "t", s, now));
        out.push_back(
            Value(JP_IQ1 + c, JPT_INTEGRAL, Fixed(static_cast<double>(r.volumeInt) + r.volumeFrac), "m3", s, now));
      }
    }
    if (Read(Tsrv024HeatRegister(s), 12, true) > 0) {
      CResultTS_TSRV r;
      r.init(m_regs);
      out.push_back(Value(JP_IE1, JPT_INTEGRAL, Fixed(static_cast<double>(r.heatInt) + r.heatFrac), "GCal", s, now));
    }
  }
  return out;
}

std::list<OneParameterFromHCD> ChcdTSRV::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  if (!m_pModbus) return out;
  CConStateTS_TSRV state;
  read_state_TS(state);
  if (!get_current_timestamp()) {
    METERD_LOG(addWarning, "ChcdTSRV::get_all_system_values - Error reding system status or timestamp.");
    throw CDisconnectException();
  }
  const long now = Now();
  for (int s = 0; s < 3; ++s)
    if (state.InUse(s)) out.push_back(Value(JP_MDateTime, JPT_SYSTEM, std::to_string(m_clock), "", s, now));
  out.push_back(Value(JP_MeterManufacturer, JPT_SYSTEM, m_driverSettings["manufacturer"], "", 0, now));
  out.push_back(Value(JP_MeterModel, JPT_SYSTEM, m_slaveId, "", 0, now));
  out.push_back(Value(JP_SerialNumber, JPT_SYSTEM, std::to_string(m_serial), "", 0, now));
  for (int s = 0; s < 3; ++s) {
    if (!state.InUse(s)) continue;
    for (int c = 0; c < 2; ++c) {
      if (!m_conf.channelInUse[s][c]) continue;
      if (Read(Tsrv024LimitsRegister(s, c), 4, false) <= 0) {
        METERD_LOG(addWarning, "ChcdTSRV::get_all_system_values - Error reding limits.");
        throw CDisconnectException();
      }
      CConfLimits_TSRV l;
      l.init(m_regs);
      out.push_back(Value(c ? JP_M2max : JP_M1max, JPT_LIMIT, Fixed(l.maximum), "m3/h", s, now));
      out.push_back(Value(c ? JP_M2min : JP_M1min, JPT_LIMIT, Fixed(l.minimum), "m3/h", s, now));
    }
  }
  return out;
}

bool ChcdTSRV::GetTimestamps(Timestamps* ts) {
  if (!m_pModbus || !get_current_timestamp()) return false;
  ts->m_firstHourly = m_clock / 3600 * 3600 - 5360400;  // 1489 hours
  ts->m_meterTime = m_clock;
  ts->m_firstDaily = local_midnight(m_clock) - 31708800;  // 367 days
  return true;
}

int ChcdTSRV::Exchange(unsigned char* buf, int length) {
  return m_pModbus->SendRawRequest(m_slave, buf, length, m_ledIndication);
}

void ChcdTSRV::read_arch(std::list<OneParameterFromHCD>& list, long time, JSONRPCParameterType type) {
  CConStateTS_TSRV state;
  read_state_TS(state);
  const bool hourly = type == JPT_HOURLY_ARCH;
  const time_t t = time;
  struct tm tm;
  localtime_r(&t, &tm);
  tm.tm_min = tm.tm_sec = 0;
  if (!hourly) tm.tm_hour = 0;
  tm.tm_isdst = -1;
  const long R = static_cast<long>(mktime(&tm));
  for (int s = 0; s < 3; ++s) {
    if (!state.InUse(s)) continue;
    unsigned char buf[tsrv::kReplyBufferLength] = {};
    tsrv::ArchiveRequest(buf, m_slave, hourly ? 3 * s : 3 * s + 1, R);
    if (Exchange(buf, tsrv::kArchiveRequestLength) < 0) {
      METERD_LOG(addWarning, "ChcdTSRV::read_arch - Error reading all archives.");
      continue;
    }
    if (!tsrv::ReplyIsFrom(buf, m_slave) || buf[2] != CArchiveTS_TSRV::kLength ||
        (!buf[3] && !buf[4] && !buf[5] && !buf[6])) {
      METERD_LOG(addWarning, "ChcdTSRV::read_arch - Invalid data format.");
      continue;
    }
    CArchiveTS_TSRV a;
    a.init(buf + 3);
    list.push_back(Value(JP_IE1, type, Fixed(a.heat), "GCal", s, R));
    list.push_back(Value(JP_IT1, type, Fixed(a.workMinutes / 60.0), "h", s, R));
    list.push_back(Value(JP_A25, type, Fixed(a.minutes25 / 60.0), "h", s, R));
    list.push_back(Value(JP_A29, type, Fixed((a.minutes29[0] + a.minutes29[1] + a.minutes29[2]) / 60.0), "h", s, R));
    for (int c = 0; c < kChannelsReported; ++c) {
      if (!m_conf.channelInUse[s][c]) continue;
      list.push_back(Value(JP_IM1 + c, type, Fixed(a.mass[c]), "t", s, R));
      list.push_back(Value(JP_IQ1 + c, type, Fixed(a.volume[c]), "m3", s, R));
      list.push_back(Value(JP_T1 + c, type, Fixed(a.temperature[c] / 100.0), "grad C", s, R));
      list.push_back(Value(JP_P1 + c, type, Fixed(a.pressure[c] / 1000.0 * kAtPerMPa), "at", s, R));
    }
  }
  unsigned char buf[tsrv::kReplyBufferLength] = {};
  tsrv::ArchiveRequest(buf, m_slave, hourly ? 18 : 19, R);
  if (Exchange(buf, tsrv::kArchiveRequestLength) < 0) {
    METERD_LOG(addWarning, "ChcdTSRV::read_arch - Error reading archive by heat.");
    return;
  }
  if (!tsrv::ReplyIsFrom(buf, m_slave) || buf[2] != CIntArchiveTS_TSRV::kLength ||
      (!buf[3] && !buf[4] && !buf[5] && !buf[6])) {
    METERD_LOG(addWarning, "ChcdTSRV::read_arch - Invalid data format.");
    return;
  }
  CIntArchiveTS_TSRV totals;
  totals.init(buf + 3);
  for (int j = 0; j < 3; ++j)
    if (state.InUse(j))
      list.push_back(Value(JP_IE1, hourly ? JPT_HOURLY_INTEGRAL_ARCH : JPT_DAILY_INTEGRAL_ARCH, Fixed(totals.heat[j]),
                           "GCal", j, R));
}

// The journal record at position p of heat system s: false (logged) when the exchange fails
// or the answer is not a journal record.
bool ChcdTSRV::ReadJournalRecord(int s, int p, CLogNS_TSRV* rec) {
  unsigned char buf[tsrv::kReplyBufferLength] = {
      static_cast<unsigned char>(m_slave), tsrv::kVendorFunction, 0, static_cast<unsigned char>(12 + s), 0, 1, 0,
      static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p & 0xFF)};
  if (Exchange(buf, 9) < 0) {
    METERD_LOG(addWarning, "ChcdTSRV::read_logNS - Error reading a journal of contingencies.");
    return false;
  }
  if (!tsrv::ReplyIsFrom(buf, m_slave) || buf[2] != CLogNS_TSRV::kLength) {
    METERD_LOG(addWarning, "ChcdTSRV::read_logNS - Invalid data format.");
    return false;
  }
  rec->init(buf + 3);
  return true;
}

// True when the journal of heat system s still holds, where the read in progress goes on
// from, the record it found there: the record at the position, or (a position before every
// record) the oldest record after it. A meter writes its journal on over its oldest
// records, and its records move on from a position it has written over (or rewritten): a
// walk on from there would pass records of the range.
bool ChcdTSRV::LogPositionHolds(int s) {
  const bool before = m_readLogTime[s] == kLogBeforeEveryRecord;
  int p = m_readLogPos[s] + (before ? 1 : 0);
  if (p < 0 || p > kJournalLength - 1) p = 0;  // a position before 0 (-1, or kJournalLength): the walk on reads 0
  CLogNS_TSRV rec;
  if (!ReadJournalRecord(s, p, &rec)) return false;
  const uint32_t raw = static_cast<uint32_t>(rec.time);
  const long found = raw == 0 || raw == 0xFFFFFFFFu ? kLogTimeUnknown : tsrv::MeterClock(raw);
  return found == (before ? m_readLogNextTime[s] : m_readLogTime[s]);
}

// Every event of the journal in (from, to] is handed over whenever it is asked for: a file
// that failed to take one gets it when the walk is asked again from before it. The position
// kept from the last read is a shortcut only: the ring is walked on from it when the record
// there is no later than `from`, so that every record after `from` lies ahead of it, and
// when the meter still holds that record there (read again once a call: LogPositionHolds);
// else (the first read, a read asked from an earlier time, a position the meter's journal
// has moved past, a scan that failed) the whole ring is scanned.
void ChcdTSRV::read_logNS(std::list<OneParameterFromHCD>& list, long from, long to) {
  CConStateTS_TSRV state;
  read_state_TS(state);
  const auto event = [&](const CLogNS_TSRV& rec, int s, long T) {
    return Value(JP_EG, JPT_HOURLY_ARCH, std::to_string(rec.code & 0x1F), "", s, T,
                 (rec.code & 0x80) ? OPC_BAD : OPC_GOOD);
  };
  const auto pause = [this] {
    if (m_journalPauseMs > 0 && !WaitUsec(m_journalPauseMs * 1000L)) throw CDisconnectException();
  };
  for (int s = 0; s < 3; ++s) {
    if (!state.InUse(s)) continue;
    if (!m_readLogChecked[s] && m_readLogTime[s] != kLogTimeUnknown && m_readLogTime[s] <= from &&
        !LogPositionHolds(s))
      m_readLogTime[s] = kLogTimeUnknown;
    m_readLogChecked[s] = true;
    int p = m_readLogPos[s];
    CLogNS_TSRV rec;
    if (m_readLogTime[s] != kLogTimeUnknown && m_readLogTime[s] <= from) {
      // On from the record at the position, in time order, up to the first empty record, the
      // first one past `to`, or the first one older than the last (the ring's oldest, after
      // its newest).
      for (int n = 0; n < kJournalLength; ++n) {
        if (++p > kJournalLength - 1) p = 0;
        if (!ReadJournalRecord(s, p, &rec)) break;
        const uint32_t raw = static_cast<uint32_t>(rec.time);
        if (raw == 0 || raw == 0xFFFFFFFFu) break;
        const long T = tsrv::MeterClock(raw);
        if (T > to || T < m_readLogTime[s]) break;
        m_readLogPos[s] = static_cast<int16_t>(p);
        m_readLogTime[s] = T;
        if (T > from) list.push_back(event(rec, s, T));
        pause();
      }
      continue;
    }
    // The whole ring: its events of the range, in time order, and the position of its newest
    // record up to `to` (or the one before its oldest record past `to`).
    long bestAfter = LONG_MAX, bestBefore = kLogTimeUnknown;
    int afterPos = 0, beforePos = 0;
    bool whole = true;
    std::vector<std::pair<long, OneParameterFromHCD>> found;
    for (int n = 0; n < kJournalLength; ++n) {
      if (++p > kJournalLength - 1) p = 0;
      if (!ReadJournalRecord(s, p, &rec)) {
        whole = false;
        break;
      }
      const uint32_t raw = static_cast<uint32_t>(rec.time);
      if (raw != 0 && raw != 0xFFFFFFFFu) {
        const long T = tsrv::MeterClock(raw);
        if (T > to) {
          if (T < bestAfter) afterPos = p - 1, bestAfter = T;
        } else {
          if (T > bestBefore) beforePos = p, bestBefore = T;
          if (T > from) found.emplace_back(T, event(rec, s, T));
        }
      }
      pause();
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const std::pair<long, OneParameterFromHCD>& a, const std::pair<long, OneParameterFromHCD>& b) {
                       return a.first < b.first;
                     });
    for (const auto& f : found) list.push_back(f.second);
    if (!whole) {
      m_readLogTime[s] = kLogTimeUnknown;
    } else if (bestBefore != kLogTimeUnknown) {
      m_readLogPos[s] = static_cast<int16_t>(beforePos), m_readLogTime[s] = bestBefore;
    } else {
      // No record up to `to`: every record lies ahead of the position, which stays where it
      // was for an empty ring.
      if (bestAfter != LONG_MAX) m_readLogPos[s] = static_cast<int16_t>(afterPos);
      m_readLogTime[s] = kLogBeforeEveryRecord;
      m_readLogNextTime[s] = bestAfter != LONG_MAX ? bestAfter : kLogTimeUnknown;
    }
  }
}

int ChcdTSRV::get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* list) {
  if (type != JPT_HOURLY_ARCH && type != JPT_DAILY_ARCH) return 2;
  if (!m_pModbus) return 3;
  const bool hourly = type == JPT_HOURLY_ARCH;
  const long step = hourly ? 3600 : 86400;
  // The journal positions move only with a read that returns: an exception drops the
  // list, and the records it held are then read again.
  memcpy(m_readLogPos, m_logPos, sizeof m_logPos);
  memcpy(m_readLogTime, m_logTime, sizeof m_logTime);
  memcpy(m_readLogNextTime, m_logNextTime, sizeof m_logNextTime);
  for (bool& checked : m_readLogChecked) checked = false;
  try {
    for (long t = from; t <= to; t += step) {
      read_arch(*list, t, type);
      if (hourly) read_logNS(*list, t, t + step);
    }
  } catch (const CWrongPacketException&) {
    return 3;
  }
  memcpy(m_logPos, m_readLogPos, sizeof m_logPos);
  memcpy(m_logTime, m_readLogTime, sizeof m_logTime);
  memcpy(m_logNextTime, m_readLogNextTime, sizeof m_logNextTime);
  METERD_LOG(addDebug, "ChcdTSRV::get_arch_values - Reading %s archive.", hourly ? "HOURLY" : "DAILY");
  return 0;
}

const RegisterDriver kRegistration({"ChcdTSRV", {{11, "tsrv-024m", KeyMatch::Whole}}, &NewDriver<ChcdTSRV>});
