/*
 * Reads a TEM-104 heat meter through a CTEM10xConnector and turns its memory blocks and archive
 * records into lists of parameters. SaveConnector has to come first, then init, which reads the
 * identity, the configuration and the per-system channel maps that the later readings rely on.
 * Exchanges share the one buffer m_pBuf, so an answer must be parsed before the next SendData
 * overwrites it. Current integrals and archive records have the same layout and are both parsed by
 * CSysIntTEM104.
 */
#include "meterd/drivers/ChcdTEM104.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/shown_text.h"
#include "meterd/drivers/TEMDriverCommon.h"
#include "meterd/drivers/TEMRecordCommon.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"

using temdriver::Fixed;
using temdriver::Value;

namespace {

// ------------------------------------------------------------------ tables
// Error-bit word: each meter bit (of the status byte S or the status word W) sets one bit.
struct ErrorBit {
  bool word;  // false: S, true: W
  unsigned meterBit;
  uint32_t erBit;
};
// Meter bits without a row here are dropped from the error word; they still reach the caller in
// the raw JP_EG value.
const ErrorBit kErrorBits[] = {
    {false, 0x01, 0x2},     {false, 0x08, 0x4},      {true, 0x0008, 0x8},      {true, 0x0040, 0x40},
    {false, 0x40, 0x200},   {true, 0x8000, 0x8000},  {false, 0x02, 0x20000},   {false, 0x10, 0x40000},
    {true, 0x0010, 0x80000}, {true, 0x0080, 0x100000},
};

// Hours and days between the meter clock and its oldest hourly and daily records.
const long kHourlyDepth = 7779600;   // 2161 hours
// GetTimestamps counts this back from local midnight, and the hourly depth from the last full
// hour.
const long kDailyDepth = 31881600;   // 369 days

// kgf/cm2 per the meter's pressure unit, after the division by 10 of current values.
const double kAt = 10.19716213;

const char kHourlyName[] = "HOURLY";
const char kDailyName[] = "DAILY";

// Packs two decimal digits into one byte, for values 0 to 99: 25 becomes 0x25.
unsigned char Bcd(int v) { return static_cast<unsigned char>((v / 10) << 4 | v % 10); }

}  // namespace

// The buffer is sized for a whole archive record. The length of any answer read into it must not
// exceed kRecordLength.
ChcdTEM104::ChcdTEM104() : m_pBuf(new unsigned char[tem104::kRecordLength]()) {}

ChcdTEM104::~ChcdTEM104() {
  delete m_pConnector;
  delete[] m_pBuf;
}

// May be called again: the former connector is deleted before the new one takes its place.
void ChcdTEM104::SaveConnector(CConnector* port) {
  delete m_pConnector;
  m_pConnector = new CTEM10xConnector(port, m_ledIndication);
  m_address = temdriver::LinkAddress(SerialAddress("ChcdTEM104::SaveConnector", 0, UINT32_MAX, 1));
}

// Used for current and archived status alike. S = 0x09 with W = 0x0040 matches three rows and
// gives 0x2 | 0x4 | 0x40 = 0x46.
uint32_t ChcdTEM104::ErrorWord(unsigned char statusByte, uint16_t statusWord) {
  uint32_t er = 0;
  for (const ErrorBit& b : kErrorBits)
    if ((b.word ? statusWord : statusByte) & b.meterBit) er |= b.erBit;
  return er;
}

// The count comes from the meter, so it is capped before it bounds the loops over m_sysCon and the
// per-system fields of a record.
int ChcdTEM104::Systems() const { return std::min<int>(m_config.systemCount, tem104::kMaxSystems); }

bool ChcdTEM104::set_connect() {
  if (!m_pConnector->SendData(DA_IDENT, m_address, 0, tem104::kIdentLength, m_pBuf)) {
    METERD_LOG(addWarning, "ChcdTEM104::set_connect - Error initializing connection.");
    return false;
  }
  // The identity becomes MeterModel and log lines: one line, whatever the meter sent.
  m_ident = showntext::shown(std::string(reinterpret_cast<const char*>(m_pBuf), tem104::kIdentLength));
  METERD_LOG(addInfo, "ChcdTEM104::set_connect - Read %s.", m_ident.c_str());
  return true;
}

// Returns false at the first failed exchange; systems read before it have already replaced their
// m_sysCon entries.
bool ChcdTEM104::read_config() {
  if (!m_pConnector->SendData(DA_MEMORY, m_address, tem104::kConfigAddress, tem104::kConfigLength, m_pBuf)) {
    METERD_LOG(addWarning, "ChcdTEM104::read_config - Error reding configuration.");
    return false;
  }
  // Must precede the loop: Systems() depends on m_config, and the loop's first SendData overwrites
  // the buffer that both init calls parse.
  m_config.init(m_pBuf);
  m_addrRec.init(m_pBuf + tem104::kAddrRecAddress);
  for (int j = 0; j < Systems(); ++j) {
    if (!m_pConnector->SendData(DA_MEMORY, m_address, tem104::kSysConAddress + tem104::kSysConStep * j,
                                tem104::kSysConLength, m_pBuf)) {
      METERD_LOG(addWarning, "ChcdTEM104::read_config - Error reding structure SysCon.");
      return false;
    }
    m_sysCon[j].init(m_pBuf);
  }
  return true;
}

// Refreshes the record pointers alone, without reading the whole configuration again. ReadPrevious
// works from what this or read_config last stored.
bool ChcdTEM104::read_addr_rec() {
  if (!m_pConnector->SendData(DA_MEMORY, m_address, tem104::kAddrRecAddress, tem104::kAddrRecLength, m_pBuf)) {
    METERD_LOG(addWarning, "ChcdTEM104::read_addr_rec - Error reding configuration.");
    return false;
  }
  m_addrRec.init(m_pBuf);
  return true;
}

// On failure clock is left unset, so callers must test the result before using it.
bool ChcdTEM104::ReadClock(long& clock, const char* warning) {
  if (!m_pConnector->SendData(DA_CLOCK, m_address, tem104::kClockAddress, tem104::kClockLength, m_pBuf)) {
    METERD_LOG(addWarning, "%s", warning);
    return false;
  }
  CCurTimeTEM104 t;
  t.init(m_pBuf);
  clock = t.get();
  return true;
}

bool ChcdTEM104::get_current_timestamp(long& clock) {
  return ReadClock(clock, "ChcdTEM104::get_current_timestamp - Error reding current date and time.");
}

void ChcdTEM104::init() {
  temdriver::ConnectRounds(
      "ChcdTEM104",
      [this] {
        // When the identity cannot be read, && skips the configuration. m_bConnected keeps the
        // outcome of the latest attempt.
        m_bConnected = set_connect() && read_config();
        return m_bConnected != 0;
      },
      [this] { return WaitUsec(1000); });
}

// A failed clock or pointer read gives an empty list. A later failure returns what was gathered so
// far, so callers may get some systems without the others, or current values without integrals.
std::list<OneParameterFromHCD> ChcdTEM104::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  long clock;
  if (!get_current_timestamp(clock)) return out;
  if (!read_addr_rec()) return out;
  // Values are stamped with Now(); the meter's own clock goes out only as the value of
  // JP_MDateTime.
  const long now = Now();
  out.push_back(Value(JP_MDateTime, JPT_SYSTEM, std::to_string(clock), "", 0, now));
  const int n = Systems();
  for (int j = 0; j < n; ++j) {
    if (!m_pConnector->SendData(DA_PARAMS, m_address, tem104::kSysParAddress + tem104::kSysParStep * j,
                                tem104::kSysParLength, m_pBuf))
      return out;
    CSysParTEM104 p;
    p.init(m_pBuf);
    const CSysConTEM104& sc = m_sysCon[j];
    const int t = sc.systemType;
    // GbyType, TbyType and PbyType are indexed by the scheme, so an unknown one skips the measured
    // values; the status values below still go out.
    if (t < tem104::kSchemes) {
      for (int i = 0; i < tem104::GbyType[t]; ++i) {
        // The slot i numbers the published parameter and the channel c picks the data: if slot 0
        // names channel 2, channel 2's flow goes out as JP_Q1.
        const int c = sc.flowChannel[i];
        if (c >= tem104::kChannels) continue;  // names no channel of the meter
        // A nonzero substitute replaces the measurement: volume flow is then reported as 0.0 and
        // mass flow as that percentage of the channel's flowConstant. With s = 50 and a constant
        // of 20 the mass flow is 10 t/h.
        const unsigned char s = sc.flowSubstitute[c];
        out.push_back(Value(JP_Q1 + i, JPT_CURRENT, s ? "0.0" : Fixed(p.volumeFlow[c]), "m3/h", j, now));
        out.push_back(Value(JP_M1 + i, JPT_CURRENT, Fixed(s ? s * m_config.flowConstant[c] / 100.0f : p.massFlow[c]),
                            "t/h", j, now));
      }
      for (int i = 0; i < tem104::TbyType[t]; ++i) {
        const int c = sc.tempChannel[i];
        if (c >= tem104::kChannels) continue;
        // Zero means that no substitute is set, so the measured temperature is used.
        const unsigned char s = sc.tempSubstitute[c];
        out.push_back(
            Value(JP_T1 + i, JPT_CURRENT, s ? std::to_string(s) : Fixed(p.temperature[c]), "grad C", j, now));
      }
      for (int i = 0; i < tem104::PbyType[t]; ++i) {
        const int c = sc.pressChannel[i];
        if (c >= tem104::kChannels) continue;
        // A substitute is in the same unit as a measured value and goes through the same
        // conversion: 6 becomes 0.6 * 10.197, about 6.118 at.
        const double pressure = sc.pressSubstitute[c] ? sc.pressSubstitute[c] : p.pressure[c];
        out.push_back(Value(JP_P1 + i, JPT_CURRENT, Fixed(pressure / 10 * kAt), "at", j, now));
      }
    }
    // The status byte fills the low eight bits and the word sits above it: S = 0x09 and W = 0x0040
    // give 0x4009, or 16393.
    out.push_back(Value(JP_EG, JPT_CURRENT, std::to_string(p.statusByte + 256u * p.statusWord), "", j, now));
    out.push_back(Value(JP_ER, JPT_CURRENT, std::to_string(ErrorWord(p.statusByte, p.statusWord)), "", j, now));
  }
  if (!m_pConnector->SendData(DA_MEMORY, m_address, tem104::kIntegralsAddress, tem104::kRecordLength, m_pBuf))
    return out;
  CSysIntTEM104 r;
  r.init(m_pBuf);
  for (int j = 0; j < n; ++j) {
    // The sum is made in double to keep the fraction beside a large whole part; in float, 16777216
    // + 0.5 would come out as 16777216.
    out.push_back(Value(JP_IE1, JPT_INTEGRAL, Fixed(r.energyWhole[j] + static_cast<double>(r.energyFraction[j])),
                        "Gkal", j, now));
    out.push_back(Value(JP_IT1, JPT_INTEGRAL, Fixed(r.runTime[j] / 3600.0f), "h", j, now));
    const CSysConTEM104& sc = m_sysCon[j];
    // Energy and run time do not depend on the scheme and are already in the list; only the
    // channel integrals are skipped.
    if (sc.systemType >= tem104::kSchemes) continue;
    for (int i = 0; i < tem104::GbyType[sc.systemType]; ++i) {
      const int c = sc.flowChannel[i];
      if (c >= tem104::kChannels) continue;
      out.push_back(Value(JP_IQ1 + i, JPT_INTEGRAL, Fixed(r.volumeWhole[c] + static_cast<double>(r.volumeFraction[c])),
                          "m3", j, now));
      out.push_back(Value(JP_IM1 + i, JPT_INTEGRAL, Fixed(r.massWhole[c] + static_cast<double>(r.massFraction[c])),
                          "t", j, now));
    }
  }
  return out;
}

// The meter time is repeated for each system, while the other values go out once, under system 0.
// Identity and serial number come from what init stored, yet a failed clock read still empties the
// list.
std::list<OneParameterFromHCD> ChcdTEM104::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  long clock;
  if (!get_current_timestamp(clock)) return out;
  const long now = Now();
  for (int j = 0; j < Systems(); ++j) out.push_back(Value(JP_MDateTime, JPT_SYSTEM, std::to_string(clock), "", j, now));
  out.push_back(Value(JP_MeterManufacturer, JPT_SYSTEM, m_driverSettings["manufacturer"], "", 0, now));
  out.push_back(Value(JP_MeterModel, JPT_SYSTEM, m_ident, "", 0, now));
  out.push_back(Value(JP_SC, JPT_SYSTEM, "1", "", 0, now));
  out.push_back(Value(JP_SerialNumber, JPT_SYSTEM, std::to_string(m_config.serialNumber), "", 0, now));
  return out;
}

bool ChcdTEM104::GetTimestamps(Timestamps* t) {
  long clock;
  if (!get_current_timestamp(clock)) return false;
  // Cuts the clock to the full hour first: 8000000 becomes 7999200, and the first hourly point is
  // 219600.
  t->m_firstHourly = clock - clock % 3600 - kHourlyDepth;
  t->m_firstDaily = local_midnight(clock) - kDailyDepth;
  t->m_meterTime = clock;
  return true;
}

// Returns 2 for a type other than hourly or daily, otherwise 0, even when no record was found or a
// read failed.
int ChcdTEM104::get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* list) {
  if (type != JPT_HOURLY_ARCH && type != JPT_DAILY_ARCH) return 2;
  const bool hourly = type == JPT_HOURLY_ARCH;
  const ERecType kind = hourly ? RT_HOUR : RT_DAY;
  const long step = hourly ? 3600 : 86400;
  // The last record read moves only with values that reach the caller: a walk that the
  // line ends leaves it where it was.
  unsigned short last = index;
  // Each time point from from to to is searched one step later. Hourly with from = 0 and to = 7200
  // searches 3600, 7200 and 10800; from greater than to searches nothing.
  for (long t = from + step; from <= to && t <= to + step; t += step) {
    // Checked before each search, so a stop request waits for one search and one record read at
    // most.
    if (StopRequested()) throw CDisconnectException();
    const time_t tt = static_cast<time_t>(t);
    struct tm l;
    localtime_r(&tt, &l);
    // The search takes local time in BCD. tm_mon counts from 0, and tm_year from 1900, so 2024 is
    // 124 - 100 = 24, sent as 0x24.
    const unsigned short r = m_pConnector->recordSearch(m_address, kind, Bcd(l.tm_hour), Bcd(l.tm_mday),
                                                        Bcd(l.tm_mon + 1), Bcd(l.tm_year - 100));
    // Neighbouring time points can find the same record; comparing with the last one read keeps it
    // from being listed twice in a row.
    if (r == CTEM10xConnector::kNoRecord || r == last) continue;
    // A record whose read failed is searched again at the next time point or call.
    if (read_arch(*list, static_cast<unsigned>(r) * tem104::kRecordLength, type)) last = r;
    METERD_LOG(addDebug, "ChcdTEM104::get_arch_values - Reading %s archive.", hourly ? kHourlyName : kDailyName);
  }
  index = last;
  return 0;
}

// Appends one record's values for each system. The only failure exit comes before the first
// push_back, so false means that list is unchanged.
bool ChcdTEM104::read_arch(std::list<OneParameterFromHCD>& list, unsigned int address, JSONRPCParameterType type) {
  if (!m_pConnector->SendData(DA_ARCHIVE, m_address, address, tem104::kRecordLength, m_pBuf)) return false;
  CSysIntTEM104 r;
  r.init(m_pBuf);
  // The time comes from the record's own stamp, not from the time point searched. Only hourly
  // records use the stamp's hour; the others are given hour 0.
  const long time = TemRecordTime(r.stamp[7], r.stamp[6], r.stamp[5], type == JPT_HOURLY_ARCH ? r.stamp[4] : 0);
  const JSONRPCParameterType e = type == JPT_DAILY_ARCH ? JPT_DAILY_INTEGRAL_ARCH : JPT_HOURLY_INTEGRAL_ARCH;
  for (int j = 0; j < Systems(); ++j) {
    list.push_back(Value(JP_IE1, e, Fixed(r.energyWhole[j] + static_cast<double>(r.energyFraction[j])), "Gkal", j, time));
    list.push_back(Value(JP_IT1, e, Fixed(r.runTime[j] / 3600.0f), "h", j, time));
    list.push_back(Value(JP_A26, e, Fixed(r.timer156[j] / 3600.0f), "h", j, time));
    list.push_back(Value(JP_A27, e, Fixed(r.timer124[j] / 3600.0f), "h", j, time));
    list.push_back(Value(JP_A28, e, Fixed(r.timer140[j] / 3600.0f), "h", j, time));
    list.push_back(Value(JP_A29, e, Fixed(r.timer172[j] / 3600.0f), "h", j, time));
    const CSysConTEM104& sc = m_sysCon[j];
    if (sc.systemType < tem104::kSchemes) {
      for (int i = 0; i < tem104::GbyType[sc.systemType]; ++i) {
        const int c = sc.flowChannel[i];
        if (c >= tem104::kChannels) continue;
        list.push_back(Value(JP_IQ1 + i, e, Fixed(r.volumeWhole[c] + static_cast<double>(r.volumeFraction[c])), "m3",
                             j, time));
        list.push_back(Value(JP_IM1 + i, e, Fixed(r.massWhole[c] + static_cast<double>(r.massFraction[c])), "t", j,
                             time));
      }
      // Archive temperatures and pressures are kept by slot, not by channel.
      for (int i = 0; i < tem104::TbyType[sc.systemType]; ++i)
        list.push_back(Value(JP_T1 + i, type, Fixed(r.temperatureX100[j][i] / 100.0f), "grad C", j, time));
      // No division by 10 here, unlike current pressures: a stored 60 is 0.6, about 6.118 at, the
      // same as a current reading of 6.
      for (int i = 0; i < tem104::PbyType[sc.systemType]; ++i)
        list.push_back(Value(JP_P1 + i, type, Fixed(r.pressureX100[j][i] / 100.0 * kAt), "at", j, time));
    }
    // Daily and monthly lists carry only the translated error word, not the raw status.
    if (type == JPT_HOURLY_ARCH)
      list.push_back(Value(JP_EG, type, std::to_string(r.statusByte[j] + 256u * r.statusWord[j]), "", j, time));
    list.push_back(Value(JP_ER, type, std::to_string(ErrorWord(r.statusByte[j], r.statusWord[j])), "", j, time));
  }
  return true;
}

// Gives an empty list when the meter has no such record or its read fails. The pointer is an
// address that includes kArchiveBase, while read_arch counts from the start of the archive, hence
// the subtraction. Pointers are not refreshed here.
std::list<OneParameterFromHCD> ChcdTEM104::ReadPrevious(int k, JSONRPCParameterType type) {
  std::list<OneParameterFromHCD> out;
  if (m_addrRec.prevPointer[k] != CAddrRecTEM104::kNone)
    read_arch(out, m_addrRec.prevPointer[k] - tem104::kArchiveBase, type);
  return out;
}

// The index picks the pointer: 0 for the previous hour, 1 for the day, 2 for the month.
std::list<OneParameterFromHCD> ChcdTEM104::get_all_hourly_values() { return ReadPrevious(0, JPT_HOURLY_ARCH); }
std::list<OneParameterFromHCD> ChcdTEM104::get_all_daily_values() { return ReadPrevious(1, JPT_DAILY_ARCH); }
std::list<OneParameterFromHCD> ChcdTEM104::get_all_monthly_values() { return ReadPrevious(2, JPT_MONTHLY_ARCH); }

namespace {
// Constructed during static initialisation, so the driver is registered without a call from any
// function here.
const RegisterDriver kRegistration({"ChcdTEM104", {{5, "tem-104", KeyMatch::Whole}}, &NewDriver<ChcdTEM104>});
}  // namespace
