/*
 * Talks to a heat meter with two heat systems over Modbus and turns its registers and archive
 * records into OneParameterFromHCD values. SaveConnector() must supply the port first. init() then
 * identifies the meter and loads its configuration, which the later reads rely on for the request
 * size and the way heat is computed. Current values go through ReadBlock(), which leaves its
 * registers in the shared regBuffer, so a block has to be decoded before the next one is read.
 * Archive records take a separate path, from get_arch_values() through read_arch() to
 * ExchangeRecord(), and read_state_TS() decides beforehand whether archives may be read at all.
 */
#include "meterd/drivers/ChcdTSRV042.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "meterd/drivers/TSRVModbus.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/cmodbusconnector.h"
#include "meterd/daemon/logger.h"

using namespace tsrv042;

namespace {

const char kMaker[] = "VZLJOT";

// Six decimals are written, so 1.5 becomes "1.500000"; a number too long for the buffer is cut by
// snprintf at 63 characters, not written past its end.
std::string Fixed(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// Quality is good unless the caller passes another one, which only read_arch() does, through its
// push helper.
OneParameterFromHCD Value(JSONRPCparameter p, JSONRPCParameterType type, const std::string& text, const char* unit,
                          int system, long time, JSONRPCOPCQuality quality = OPC_GOOD) {
  return OneParameterFromHCD(p, type, text, unit, quality, 0, static_cast<unsigned char>(system), time);
}

// Archive numbers of the vendor function, hourly and daily.
struct ArchiveNumbers {
  // system and integral are indexed by heat system, while sensors is one archive that covers both.
  // A daily read of system 1 thus uses archives 4 and 10, plus the shared 13.
  int system[2], integral[2], sensors;
};
const ArchiveNumbers kHourly = {{0, 3}, {6, 9}, 12};
const ArchiveNumbers kDaily = {{1, 4}, {7, 10}, 13};

}  // namespace

// A port of another type leaves connector null. init() then refuses to start, and the public read
// methods test the pointer before using it; the helpers below them do not.
void ChcdTSRV042::SaveConnector(CConnector* port) {
  connector = dynamic_cast<CModbusConnector*>(port);
  if (connector) connector->SetTimeOut(kTimeOutMs);
  slaveAddress = static_cast<int>(SerialAddress("ChcdTSRV042::SaveConnector", CModbusConnector::kLowestSlave,
                                                CModbusConnector::kHighestSlave, 1));
}

// A wait that is cut short becomes CDisconnectException, which unwinds whatever read is in
// progress. Zero or a negative value returns at once without looking for a stop. The cast to long
// comes before the multiplication, so 10 ms gives 10000 microseconds without int arithmetic.
void ChcdTSRV042::Pause(int ms) {
  if (ms > 0 && !WaitUsec(static_cast<long>(ms) * 1000)) throw CDisconnectException();
}

// Tries a block up to three times and reports success only when at least one register arrived. The
// data stays in regBuffer until the next call, which clears it. maxTransaction must already be set
// by set_connect(), as it is passed on as the request limit.
bool ChcdTSRV042::ReadBlock(const TSRV042Block& block) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Clearing before each attempt keeps registers of an earlier block or a failed attempt from
    // being taken for this one's.
    memset(regBuffer, 0, sizeof regBuffer);
    METERD_LOG(addDebug, "ChcdTSRV042::read_config: ask current time\r");
    const int got = tsrv::ReadBlock(connector, slaveAddress, block.addr, block.count, regBuffer, maxTransaction,
                                    block.input, m_ledIndication);
    // The pause comes before the flush, so late bytes of this exchange have time to arrive and are
    // dropped before the next request. This happens after a success as well.
    Pause(m_blockPauseMs);
    connector->Flushes();
    METERD_LOG(addDebug, "\n\r");
    if (got > 0) return true;
  }
  return false;
}

// Asks for the slave ID up to three times and takes the model text and the largest request size
// from the reply. It has to succeed before any ReadBlock(), which uses that size. The connector is
// not tested here; init() does that.
bool ChcdTSRV042::set_connect() {
  connector->Flushes();
  unsigned char id[128];
  for (int attempt = 0; attempt < 3; ++attempt) {
    memset(id, 0, sizeof id);
    const int n = connector->ReportSlaveID(slaveAddress, sizeof id, id, m_ledIndication);
    if (n >= 1) {
      // The reported length is limited to the 128 bytes of id, so a count of 200 would still have
      // the parser look at 128 only.
      tsrv::ParseSlaveId(id, n < static_cast<int>(sizeof id) ? n : static_cast<int>(sizeof id), &slaveIdText,
                         &maxTransaction);
      METERD_LOG(addInfo, "ChcdTSRV042::set_connect - Read %s.", slaveIdText.c_str());
      METERD_LOG(addInfo, "ChcdTSRV042::set_connect - Maximum transaction length %d registers.\r", maxTransaction);
      return true;
    }
    Pause(m_blockPauseMs);
    connector->Flushes();
  }
  METERD_LOG(addWarning, "ChcdTSRV042::set_connect - Error initializing connection.\r");
  return false;
}

// Reads the configuration block by block, decoding each before the next read overwrites regBuffer.
// A failed block makes the method return false, and init() then repeats the whole pass,
// identification included; autoreverse is the one exception.
bool ChcdTSRV042::read_config() {
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: ask current time\r");
  if (!ReadBlock(kClockAndNumber)) {
    METERD_LOG(addWarning, "ChcdTSRV042::read_config - Error reading current time and number.\r");
    return false;
  }
  // Registers 0 and 1 form the 32-bit clock, registers 2 and 3 the serial number. The raw clock
  // passes through tsrv::MeterClock() here and in get_current_timestamp(), so both give meterClock
  // the same meaning.
  meterClock = tsrv::MeterClock(RegisterPair32(regBuffer[0], regBuffer[1]));
  serialNumber = RegisterPair32(regBuffer[2], regBuffer[3]);
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: SN %lu, tstamp %lu, now %lu\r", static_cast<unsigned long>(serialNumber),
                      static_cast<unsigned long>(meterClock), static_cast<unsigned long>(Now()));
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: ask TS config\r");
  if (!ReadBlock(kTsConfig)) {
    METERD_LOG(addWarning, "ChcdTSRV042::read_config - Error reading TS configuration.\r");
    return false;
  }
  tsConfig.init(regBuffer);
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: TS inUse [%d,%d], enthalpyUsed [%d,%d]\r", tsConfig.inUse[0],
             tsConfig.inUse[1], tsConfig.enthalpyUsed[0], tsConfig.enthalpyUsed[1]);
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: ask TS schemes\r");
  if (!ReadBlock(kSchemes)) {
    METERD_LOG(addWarning, "ChcdTSRV042::read_config - Error reading scheme configuration.\r");
    return false;
  }
  schemes.init(regBuffer);
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: schemes [%d,%d]\r", schemes.schemes[0], schemes.schemes[1]);
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: ask TS autoreverse\r");
  // This setting is optional: after three failed attempts it counts as 0 and the configuration
  // goes on.
  if (ReadBlock(kAutoReverse)) {
    autoReverse = RegisterLowByte(regBuffer[0]);
    METERD_LOG(addDebug, "ChcdTSRV042::read_config: autoReverse %d\r", autoReverse);
  } else {
    autoReverse = 0;
    METERD_LOG(addWarning, "ChcdTSRV042::read_config - Error reading scheme configuration.\r");
  }
  // The heat-calculation block is read as the meter's tools read it; its twelve registers
  // do not hold the setting, so heat is always the sum of its heating and hot-water parts.
  heatCalc[0] = heatCalc[1] = 0;
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: ask heat calc cfg\r");
  // Nothing is decoded from this block, yet a meter that does not answer it fails the pass.
  if (!ReadBlock(kHeatCalc)) {
    METERD_LOG(addWarning, "ChcdTSRV042::read_config - Error reading heat calc configuration.\r");
    return false;
  }
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: heat calc TS[0,1] x%x, x%x\r", static_cast<unsigned>(heatCalc[0]),
             static_cast<unsigned>(heatCalc[1]));
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: ask sensors config\r");
  if (!ReadBlock(kSensorsConfig)) {
    METERD_LOG(addWarning, "ChcdTSRV042::read_config - Error reading sensors configuration.\r");
    return false;
  }
  sensorsConfig.init(regBuffer);
  const CConfSensors_TSRV042& c = sensorsConfig;
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: conf PR %d,%d,%d,%d\r", c.pr[0], c.pr[1], c.pr[2], c.pr[3]);
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: conf PT %d,%d,%d,%d,%d,%d\r", c.pt[0], c.pt[1], c.pt[2], c.pt[3],
             c.pt[4], c.pt[5]);
  METERD_LOG(addDebug, "ChcdTSRV042::read_config: conf PD %d,%d,%d,%d\r", c.pd[0], c.pd[1], c.pd[2], c.pd[3]);
  return true;
}

// Ends either with an identified and configured meter or with CDisconnectException. The port test
// must stay first, because set_connect() uses the connector unchecked.
void ChcdTSRV042::init() {
  if (!connector) {
    METERD_LOG(addError, "ChcdTSRV042::init - The port is not a Modbus port. Chcd disconnected!");
    throw CDisconnectException();
  }
  connected = false;
  for (int pass = 0; pass < kInitPasses && !connected; ++pass) {
    // read_config() runs only after a successful set_connect(), since its block reads need the
    // request size found there.
    connected = set_connect() && read_config();
    // Also reached after a successful pass, so a stop request can still end init() here.
    Pause(1);
  }
  if (!connected) {
    METERD_LOG(addError, "ChcdTSRV042::init - No answer after %d passes. Chcd disconnected!", kInitPasses);
    throw CDisconnectException();
  }
}

// The result is left in initSchemes and cleanArchives; the return value is 1 whenever the method
// returns. An unreadable state block throws CDisconnectException, so callers need no test of their
// own.
int ChcdTSRV042::read_state_TS() {
  METERD_LOG(addDebug, "ChcdTSRV042::read_state_TS: ask initSchemes\r");
  if (!ReadBlock(kState)) {
    METERD_LOG(addWarning, "ChcdTSRV042::read_state_TS - Error reading state.\r");
    throw CDisconnectException();
  }
  CInitSchemes_TSRV042 state;
  state.init(regBuffer);
  initSchemes = state.initSchemes, cleanArchives = state.cleanArchives;
  METERD_LOG(addDebug, "ChcdTSRV042::get_arch_values: initSchemes %lu, cleanArchives %lu\r",
                      static_cast<unsigned long>(initSchemes), static_cast<unsigned long>(cleanArchives));
  return 1;
}

// On failure meterClock keeps its earlier value, so callers must test the result before using it.
bool ChcdTSRV042::get_current_timestamp() {
  if (!ReadBlock(kClock)) {
    METERD_LOG(addWarning, "ChcdTSRV042::get_current_timestamp - Error reading timestamp.\r");
    return false;
  }
  meterClock = tsrv::MeterClock(RegisterPair32(regBuffer[0], regBuffer[1]));
  METERD_LOG(addDebug, "ChcdTSRV042::get_current_timestamp: tstamp %lu, now %lu\r",
             static_cast<unsigned long>(meterClock), static_cast<unsigned long>(Now()));
  return true;
}

// The timestamps are written only after a fresh clock read; on false, *t is left untouched. Both
// archive limits are counted back from the meter's clock, not from the host's.
bool ChcdTSRV042::GetTimestamps(Timestamps* t) {
  if (!connector || !get_current_timestamp()) return false;
  // Integer division drops the minutes and seconds. A clock of 1700001234 becomes 1699999200, and
  // the oldest hour offered is then 1694638800.
  t->m_firstHourly = meterClock / 3600 * 3600 - 5360400;  // 1489 hours
  t->m_firstDaily = local_midnight(meterClock) - 31708800;  // 367 days
  t->m_meterTime = meterClock;
  return true;
}

// Unlike the current-value read, this one throws when the state, clock or limits cannot be read,
// so a partly filled list is never returned. Without a port the list is empty.
std::list<OneParameterFromHCD> ChcdTSRV042::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  if (!connector) return out;
  read_state_TS();
  if (!get_current_timestamp()) {
    METERD_LOG(addWarning, "ChcdTSRV042::get_all_system_values - Error reading system status or timestamp.\r");
    throw CDisconnectException();
  }
  METERD_LOG(addDebug, "ChcdTSRV042::get_all_system_values\r");
  const long now = Now();
  // The meter's clock is the value here, while the host's time is the timestamp. It is sent for
  // both systems; maker, model and serial number go under system 0 alone.
  for (int s = 0; s < 2; ++s) out.push_back(Value(JP_MDateTime, JPT_SYSTEM, std::to_string(meterClock), "", s, now));
  m_driverSettings["manufacturer"] = kMaker;
  out.push_back(Value(JP_MeterManufacturer, JPT_SYSTEM, kMaker, "", 0, now));
  out.push_back(Value(JP_MeterModel, JPT_SYSTEM, slaveIdText, "", 0, now));
  out.push_back(Value(JP_SerialNumber, JPT_SYSTEM, std::to_string(serialNumber), "", 0, now));
  METERD_LOG(addDebug, "ChcdTSRV042::get_all_system_values:read limits\r");
  if (!ReadBlock(kLimits)) {
    METERD_LOG(addWarning, "ChcdTSRV042::get_all_system_values - Error reading limits.\r");
    throw CDisconnectException();
  }
  CConfLimits_TSRV042 limits;
  limits.init(regBuffer);
  for (int s = 0; s < 2; ++s)
    METERD_LOG(addDebug, "ChcdTSRV042::get_all_system_values: limits TS[%d] min %g,%g, max %g,%g\r", s,
               limits.minFlow[2 * s], limits.minFlow[2 * s + 1], limits.maxFlow[2 * s], limits.maxFlow[2 * s + 1]);
  // Limits lie in pairs, two channels per system: system 0 uses entries 0 and 1, system 1 entries
  // 2 and 3.
  for (int s = 0; s < 2; ++s) {
    METERD_LOG(addDebug, "ChcdTSRV042::get_all_system_values: store limits for TS[%d]\r", s);
    out.push_back(Value(JP_M1max, JPT_LIMIT, Fixed(limits.maxFlow[2 * s]), "m3/h", s, now));
    out.push_back(Value(JP_M2max, JPT_LIMIT, Fixed(limits.maxFlow[2 * s + 1]), "m3/h", s, now));
    out.push_back(Value(JP_M1min, JPT_LIMIT, Fixed(limits.minFlow[2 * s]), "m3/h", s, now));
    out.push_back(Value(JP_M2min, JPT_LIMIT, Fixed(limits.minFlow[2 * s + 1]), "m3/h", s, now));
  }
  return out;
}

// Collects what it can. A failed block of work time, error time, flow, sensors or totals only
// leaves out its own values, while a failed clock, contingency or heat block ends the read with
// the list as it stands. An unreadable state block throws.
std::list<OneParameterFromHCD> ChcdTSRV042::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  if (!connector) return out;
  const long now = Now();
  read_state_TS();
  if (!get_current_timestamp()) return out;
  out.push_back(Value(JP_MDateTime, JPT_SYSTEM, std::to_string(meterClock), "", 0, now));
  if (ReadBlock(kWorkTime)) {
    CTimeWorkTS_TSRV042 w;
    w.init(regBuffer);
    for (int s = 0; s < 2; ++s)
      METERD_LOG(addDebug, "ChcdTSRV042::get cur values:TS[%d] TwCO [%lu(min), %g(h)], TwGvs [%lu(min), %g(h)]\r", s,
                 static_cast<unsigned long>(w.TwCO[s]), w.TwCO[s] / 60.0, static_cast<unsigned long>(w.TwGvs[s]),
                 w.TwGvs[s] / 60.0);
    uint32_t tw[2];
    for (int s = 0; s < 2; ++s) {
      // The two counters are in minutes and are combined before the conversion to hours, so 90
      // minutes is sent as "1.500000".
      tw[s] = Tsrv042WorkTime(w.TwCO[s], w.TwGvs[s]);
      out.push_back(Value(JP_IT1, JPT_INTEGRAL, Fixed(tw[s] / 60.0f), "h", s, now));
    }
    METERD_LOG(addDebug, "ChcdTSRV042::get cur values: TW TS[0,1] [%lu, %lu](min) [%g, %g](h)\r",
               static_cast<unsigned long>(tw[0]), static_cast<unsigned long>(tw[1]), tw[0] / 60.0, tw[1] / 60.0);
  }
  for (int s = 0; s < 2; ++s) {
    // The systems have separate blocks here, so a failure for one does not cost the other its
    // value.
    if (!ReadBlock(kErrorTime[s])) continue;
    const uint32_t minutes = RegisterPair32(regBuffer[0], regBuffer[1]);
    out.push_back(Value(JP_A29, JPT_INTEGRAL, Fixed(minutes / 60.0f), "h", s, now));
    METERD_LOG(addDebug, "ChcdTSRV042::get cur values:TS[%d] Terr_nw %g\r", s, minutes / 60.0);
  }
  // A failure here also gives up the flow, sensor, total and heat values that would follow.
  if (!ReadBlock(kContingency)) return out;
  CNSH16_TSRV042 ns;
  ns.init(regBuffer);
  uint32_t er[2];
  for (int s = 0; s < 2; ++s) {
    out.push_back(Value(JP_EG, JPT_CURRENT, std::to_string(ns.ns[s]), "", s, now));
    // The error bits are derived from the decoded copy in ns, which stays valid while the next two
    // reads overwrite regBuffer.
    er[s] = Tsrv042NsErrors(ns.ns[s]);
  }
  // Both blocks must answer before JP_ER is sent. If one does not, the list ends with the JP_EG
  // values already added.
  if (!ReadBlock(kContingency2) || !ReadBlock(kContingency32)) return out;
  for (int s = 0; s < 2; ++s) {
    out.push_back(Value(JP_ER, JPT_CURRENT, std::to_string(er[s]), "", s, now));
    METERD_LOG(addDebug, "ChcdTSRV042::get cur values:TS[%d] errors ER 0x%x(%lu)\r", s, er[s],
               static_cast<unsigned long>(er[s]));
  }
  if (ReadBlock(kVolumeFlow)) {
    CResultSensV_TSRV042 v;
    v.init(regBuffer);
    for (int s = 0; s < 2; ++s) {
      for (int c = 0; c < 2; ++c) {
        // Channels are numbered through both systems: system 1 with c = 1 gives k = 3, reported as
        // JP_Q2 of system 1.
        const int k = 2 * s + c;
        out.push_back(Value(c ? JP_Q2 : JP_Q1, JPT_CURRENT, Fixed(v.volRate[k]), "m3/h", s, now));
        METERD_LOG(addDebug, "ChcdTSRV042::get cur values:TS[%d] VolRate[%d] %g\r", s, k, v.volRate[k]);
      }
    }
  }
  if (ReadBlock(kSensors)) {
    CResultSensM_TSRV042 m;
    m.init(regBuffer);
    auto channel = [&](int s, int k) {
      METERD_LOG(addDebug, "ChcdTSRV042::get cur values:TS[%d] M[%d]=%g, t[%d]=%g, P[%d]=%g\r", s, k, m.massRate[k],
                 k, m.temp[k], k, m.pressure[k]);
    };
    for (int s = 0; s < 2; ++s) {
      out.push_back(Value(JP_M1, JPT_CURRENT, Fixed(m.massRate[2 * s]), "t/h", s, now));
      out.push_back(Value(JP_T1, JPT_CURRENT, Fixed(m.temp[2 * s]), "grad C", s, now));
      out.push_back(Value(JP_P1, JPT_CURRENT, Fixed(m.pressure[2 * s] * kAtPerMPa), "atm", s, now));
      channel(s, 2 * s);
      // tsw and ta exist once in the block, so the same two readings are sent under both systems.
      out.push_back(Value(JP_T3, JPT_CURRENT, Fixed(m.tsw), "grad C", s, now));
      out.push_back(Value(JP_Ta, JPT_CURRENT, Fixed(m.ta), "grad C", s, now));
      METERD_LOG(addDebug, "ChcdTSRV042::get cur values:TS[%d] tsw[%d]=%g, ta[%d]=%g\r", s, s, m.tsw, s, m.ta);
      out.push_back(Value(JP_M2, JPT_CURRENT, Fixed(m.massRate[2 * s + 1]), "t/h", s, now));
      out.push_back(Value(JP_T2, JPT_CURRENT, Fixed(m.temp[2 * s + 1]), "grad C", s, now));
      out.push_back(Value(JP_P2, JPT_CURRENT, Fixed(m.pressure[2 * s + 1] * kAtPerMPa), "atm", s, now));
      channel(s, 2 * s + 1);
    }
  }
  if (ReadBlock(kVolumeAndMass)) {
    CResultVAndM_TSRV042 vm;
    vm.init(regBuffer);
    // The log shows each total as the meter keeps it: integer part and fraction.
    auto total = [&](int s, JSONRPCparameter p, const char* name, double value, int reg, const char* unit) {
      // The value sent comes from the decoded vm, but the log line takes its parts from regBuffer.
      // No other block may therefore be read before the last call of this helper.
      const std::string text = Fixed(value);
      out.push_back(Value(p, JPT_INTEGRAL, text, unit, s, now));
      METERD_LOG(addDebug, "ChcdTSRV042::get cur values:TS[%d] int %s [%g,%g] %s\r", s, name,
                 static_cast<double>(RegisterPair32(regBuffer[reg], regBuffer[reg + 1])),
                 RegisterPairFloat(regBuffer[reg + 2], regBuffer[reg + 3]), text.c_str());
    };
    for (int s = 0; s < 2; ++s) {
      // The last number is the first of four registers: two for the integer part, two for the
      // fraction. Volumes start at registers 0, 4, 8 and 12, masses at 28, 32, 36 and 40, so IM1
      // of system 1 begins at 36.
      total(s, JP_IM1, "IM1", vm.mass[2 * s], 28 + 8 * s, "t");
      total(s, JP_IM2, "IM2", vm.mass[2 * s + 1], 32 + 8 * s, "t");
      total(s, JP_IQ1, "V1", vm.volume[2 * s], 8 * s, "m3");
      total(s, JP_IQ2, "V2", vm.volume[2 * s + 1], 4 + 8 * s, "m3");
    }
  }
  if (!ReadBlock(kHeat)) return out;
  CResultTS_TSRV042 heat;
  heat.init(regBuffer);
  for (int s = 0; s < 2; ++s)
    METERD_LOG(addDebug, "ChcdTSRV042::get cur values:TS[%d] Int Qco=%g, Qgvs=%g, Qts=%g\r", s, heat.Qco[s],
               heat.Qgvs[s], heat.Qts[s]);
  for (int s = 0; s < 2; ++s) {
    // With heatCalc at 0, parts of 10.5 and 2.25 are sent as 12.75; read_arch() applies the same
    // choice to archive records, which keeps current and archived heat comparable.
    const double q = heatCalc[s] ? heat.Qts[s] : heat.Qco[s] + heat.Qgvs[s];
    out.push_back(Value(JP_IE1, JPT_INTEGRAL, Fixed(q), "GCal", s, now));
    METERD_LOG(addDebug, "ChcdTSRV042::get cur values:TS[%d] Int Qts %s [%g] \r", s, Fixed(q).c_str(), q);
  }
  return out;
}

// Requests one archive record, up to three times, and copies its bytes to data, which must have
// room for the record's full length. Any reply that fails a check is dropped and asked for again.
// *quality is only ever lowered to OPC_BAD, so the caller must set it beforehand.
void ChcdTSRV042::ExchangeRecord(RecordKind kind, int archive, long t0, unsigned char* data,
                                 JSONRPCOPCQuality* quality) {
  const int n = kind == kSystemRecord     ? CArchiveTS_TSRV042::kLength
                : kind == kIntegralRecord ? CIntArchiveTS_TSRV042::kLength
                                          : CSensorsArchiveTS_TSRV042::kLength;
  const bool sensors = kind == kSensorsRecord;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Pause(m_exchangePauseMs);
    connector->Flushes();
    // One buffer carries the request out and the reply back, so it is cleared and the request
    // rebuilt for each attempt.
    unsigned char buf[tsrv::kReplyBufferLength] = {};
    tsrv::ArchiveRequest(buf, slaveAddress, archive, t0);
    const int total = connector->SendRawRequest(slaveAddress, buf, tsrv::kArchiveRequestLength, m_ledIndication);
    if (total < 0) {
      if (kind == kSystemRecord)
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch res %d, Error reading archives.\r", total);
      else if (kind == kIntegralRecord)
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch - Error reading all archives.\r");
      else
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch sensors - Error reading all archives.\r");
      continue;
    }
    // The sensors reply is first checked for its address bytes and only then for its length.
    if (sensors && total < 4) {
      METERD_LOG(addWarning, "ChcdTSRV042::read_arch sensors - Not enough data returned %d", total);
      continue;
    }
    // Besides the record, the reply holds three leading bytes and the two CRC bytes of Modbus RTU,
    // so a 60-byte record needs at least 65.
    if (!sensors && total < n + 5) {
      METERD_LOG(addWarning, "ChcdTSRV042::read_arch - Not enough data returned %d, need %d\r", total, n + 5);
      continue;
    }
    if (!tsrv::ReplyIsFrom(buf, slaveAddress)) {
      if (kind == kSystemRecord)
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch - Invalid data format.\r");
      else if (kind == kIntegralRecord)
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch - Invalid data format.");
      else
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch sensors - Invalid data format.\r");
      continue;
    }
    if (sensors && total < n) {
      METERD_LOG(addWarning, "ChcdTSRV042::read_arch sensors - Not enough data returned %d, need %d\r", total, n);
      continue;
    }
    // The third byte is the reply's own data length. It must equal the length expected for this
    // kind, or the decoder would read fields from the wrong places.
    if (buf[2] != n) {
      if (sensors)
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch sensors - Invalid data length.\r");
      else
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch - Invalid data length.\r");
      continue;
    }
    memcpy(data, buf + 3, n);
    // A record without a time is a valid answer, so it is not asked for again; its values go out
    // marked bad.
    if (tsrv::EmptyTime(data)) {
      if (sensors)
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch sensors - Invalid data time.\r");
      else
        METERD_LOG(addWarning, "ChcdTSRV042::read_arch - Invalid data time.\r");
      *quality = OPC_BAD;
      // Sensor values are then decoded from zero bytes, while the other two kinds keep the bytes
      // the meter sent.
      if (sensors) memset(data, 0, n);
    }
    return;
  }
  // get_arch_values() catches this and ends the range at the hour or day that could not be read.
  throw CWrongPacketException();
}

// Fetches five records for one hour or day, two per system and one for the sensors, and adds
// values only once all five are in. An exception on the way therefore leaves nothing of this hour
// or day in the list.
void ChcdTSRV042::read_arch(std::list<OneParameterFromHCD>& out, long t, JSONRPCParameterType type) {
  read_state_TS();
  const bool hourly = type == JPT_HOURLY_ARCH;
  const char* name = hourly ? "HOURLY" : "DAILY";
  const time_t tt = t;
  struct tm tm;
  localtime_r(&tt, &tm);
  // The time is cut to the start of its local hour, or of its local day for daily records:
  // 14:37:20 becomes 14:00:00 or 00:00:00.
  tm.tm_min = tm.tm_sec = 0;
  if (!hourly) tm.tm_hour = 0;
  // Midnight can have another daylight-saving state than t itself, so mktime() must work it out
  // anew; with the flag kept, the start of a changeover day could be an hour off.
  tm.tm_isdst = -1;
  const long t0 = static_cast<long>(mktime(&tm));
  const unsigned long t0u = static_cast<unsigned long>(t0);
  // This is a normal return, not an error, so the caller's loop carries on with the next hour or
  // day.
  if (cleanArchives != 0) {
    METERD_LOG(addDebug, "\n\rChcdTSRV042::read_arch at %lu : cleanArchives!=0, return...\r", t0u);
    return;
  }
  const int day = tm.tm_mday, month = tm.tm_mon + 1, year = tm.tm_year + 1900, hour = tm.tm_hour;
  METERD_LOG(addDebug, "\n\rChcdTSRV042::read_arch at %lu (%02d-%02d-%d %02d:00:00)\r", t0u, day, month, year, hour);
  const ArchiveNumbers& numbers = hourly ? kHourly : kDaily;
  const JSONRPCParameterType integral = hourly ? JPT_HOURLY_INTEGRAL_ARCH : JPT_DAILY_INTEGRAL_ARCH;
  // Quality is kept per record: an empty record of one system marks only the values taken from it,
  // and the rest stay good.
  JSONRPCOPCQuality qSystem[2] = {OPC_GOOD, OPC_GOOD}, qIntegral[2] = {OPC_GOOD, OPC_GOOD}, qSensors = OPC_GOOD;
  // All five records pass through this buffer, so each is decoded before the next request. Its 256
  // bytes are enough because ExchangeRecord() accepts only lengths that fit in the reply's one
  // length byte.
  unsigned char data[256];
  CArchiveTS_TSRV042 sys[2];
  CIntArchiveTS_TSRV042 integ[2];
  CSensorsArchiveTS_TSRV042 sens;
  for (int s = 0; s < 2; ++s) {
    METERD_LOG(addDebug, "ChcdTSRV042::read_arch %d (%s), TS %d\r", numbers.system[s], name, s);
    ExchangeRecord(kSystemRecord, numbers.system[s], t0, data, &qSystem[s]);
    sys[s].init(data);
    const CArchiveTS_TSRV042& a = sys[s];
    // The record's time counts the meter's local time as if it were UTC.
    const time_t recorded = a.time;
    struct tm r;
    gmtime_r(&recorded, &r);
    METERD_LOG(addDebug, "ChcdTSRV042::read_arch: record time %lu (need %lu):\r", static_cast<unsigned long>(a.time),
               t0u);
    METERD_LOG(addDebug, "ChcdTSRV042::read_arch: rec date %02d-%02d-%d %02d:%02d:%02d\r", r.tm_mday, r.tm_mon + 1,
               r.tm_year + 1900, r.tm_hour, r.tm_min, r.tm_sec);
    METERD_LOG(addDebug, "ChcdTSRV042::read_arch: TS %d status 0x%x, sensorsFailure 0x%x, ns 0x%x, ctrlData 0x%x\r", s,
               a.status, a.sensorsFailure, static_cast<unsigned>(a.ns), a.ctrlData);
    METERD_LOG(addDebug, "ChcdTSRV042::read_arch: TS %d Tw_OT %lu, Tw_GVS %lu, Qot %g, Qgvs %g, Qts %g\r", s,
               static_cast<unsigned long>(a.Tw_OT), static_cast<unsigned long>(a.Tw_GVS), a.Qot, a.Qgvs, a.Qts);
  }
  METERD_LOG(addDebug, "\n\rChcdTSRV042::read_arch integral at %lu (%02d-%02d-%d %02d:00:00)\r", t0u, day, month,
             year, hour);
  for (int s = 0; s < 2; ++s) {
    METERD_LOG(addDebug, "ChcdTSRV042::read_arch integral %d (%s), TS %d\r", numbers.integral[s], name, s);
    ExchangeRecord(kIntegralRecord, numbers.integral[s], t0, data, &qIntegral[s]);
    integ[s].init(data);
    METERD_LOG(addDebug, "ChcdTSRV042::read_arch: int record time %lu (need %lu)\r",
               static_cast<unsigned long>(integ[s].time), t0u);
  }
  METERD_LOG(addDebug, "ChcdTSRV042::read_arch sensors %d (%s) at %lu (%02d-%02d-%d %02d:00:00)\r", numbers.sensors,
             name, t0u, day, month, year, hour);
  ExchangeRecord(kSensorsRecord, numbers.sensors, t0, data, &qSensors);
  sens.init(data);
  METERD_LOG(addDebug, "ChcdTSRV042::read_arch: sensors record time %lu (need %lu)\r",
             static_cast<unsigned long>(sens.time), t0u);

  auto push = [&](JSONRPCparameter p, JSONRPCParameterType ty, const std::string& text, const char* unit, int s,
                  JSONRPCOPCQuality q) {
    // Values carry the requested start time t0; the time stored in the record goes only to the
    // log.
    out.push_back(Value(p, ty, text, unit, s, t0, q));
    METERD_LOG(addDebug, "ChcdTSRV042::read_arch: param %d, type %d, TS %d = %s %s, quality %d\r", p, ty, s,
               text.c_str(), unit, q);
  };
  for (int s = 0; s < 2; ++s) {
    const CArchiveTS_TSRV042& a = sys[s];
    push(JP_IT1, integral, Fixed(Tsrv042WorkTime(a.Tw_OT, a.Tw_GVS) / 60.0f), "h", s, qSystem[s]);
    push(JP_IE1, integral, Fixed(heatCalc[s] ? a.Qts : a.Qot + a.Qgvs), "GCal", s, qSystem[s]);
    // Errors from the status word and from the contingency bits are merged with OR, so a bit set
    // in either one is reported.
    push(JP_ER, type, std::to_string(Tsrv042StatusErrors(a.status) | Tsrv042NsErrors(a.ns)), "", s, qSystem[s]);
  }
  for (int s = 0; s < 2; ++s) {
    push(JP_A29, integral, Fixed(integ[s].Terr_nw / 60.0f), "h", s, qIntegral[s]);
    push(JP_A25, integral, Fixed(integ[s].Terr_np / 60.0f), "h", s, qIntegral[s]);
  }
  for (int k = 0; k < 4; ++k) {
    // Four channels are split into two per system: k = 2 gives system 1, channel 0. Adding c to
    // the first code relies on the parameter for the second channel directly following it in
    // JSONRPCparameter.
    const int s = k / 2, c = k % 2;
    push(static_cast<JSONRPCparameter>(JP_IM1 + c), integral, Fixed(sens.mass[k]), "t", s, qSensors);
    push(static_cast<JSONRPCparameter>(JP_IQ1 + c), integral, Fixed(sens.volume[k]), "m3", s, qSensors);
    push(static_cast<JSONRPCparameter>(JP_T1 + c), type, Fixed(sens.temperature[k]), "grad C", s, qSensors);
    push(static_cast<JSONRPCparameter>(JP_P1 + c), type, Fixed(sens.pressure[k] * kAtPerMPa), "atm", s, qSensors);
  }
  // The cold-water and air readings exist once per record and are repeated for both systems.
  for (int s = 0; s < 2; ++s) {
    push(JP_T3, type, Fixed(sens.coldTemperature), "grad C", s, qSensors);
    push(JP_P3, type, Fixed(sens.coldPressure * kAtPerMPa), "atm", s, qSensors);
    push(JP_Ta, type, Fixed(sens.airTemperature), "grad C", s, qSensors);
  }
}

// Returns 0 when the whole range was gone through, 2 for a type other than hourly or daily, and 3
// without a port, with cleanArchives set or when a record could not be read. A disconnect is not
// caught here and ends the call.
int ChcdTSRV042::get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* out) {
  if (type != JPT_HOURLY_ARCH && type != JPT_DAILY_ARCH) return 2;
  if (!connector) return 3;
  const bool hourly = type == JPT_HOURLY_ARCH;
  const long step = hourly ? 3600 : 86400;
  read_state_TS();
  if (cleanArchives != 0) return 3;
  try {
    // Both ends are included: hourly from 7200 to 14400 reads 7200, 10800 and 14400. If from lies
    // after to, nothing is read and 0 is returned. read_arch() reads the state again at each step,
    // so a change of cleanArchives during a long range is noticed.
    for (long t = from; t <= to; t += step) read_arch(*out, t, type);
  } catch (const CWrongPacketException&) {
    // The hours (days) read before stay in the list; the framework writes them once.
    if (out->empty())
      METERD_LOG(addWarning, hourly ? "ChcdTSRV042::ReadHourlyArch archive hourly info is absent."
                                    : "ChcdTSRV042::ReadDailyArch archive daily info is absent.");
    else
      METERD_LOG(addInfo, hourly ? "ChcdTSRV042::ReadHourlyArch readed all hourly values."
                                 : "ChcdTSRV042::ReadDailyArch readed all daily values.");
    // The code is the same whether or not earlier hours or days were read, so the caller has to
    // look at the list to tell.
    return 3;
  }
  METERD_LOG(addDebug, "ChcdTSRV042::get_arch_values - Reading %s archive.", hourly ? "HOURLY" : "DAILY");
  return 0;
}

// The constructor of this object enters the driver in the registry during static initialisation,
// so no other code here refers to it.
const RegisterDriver kRegistration({"ChcdTSRV042", {{12, "tsrv-042", KeyMatch::Whole}}, &NewDriver<ChcdTSRV042>});
