/*
 * Reads memory blocks and archive records of a meter over the TEM-10x link and turns them into
 * lists of parameter values. init must succeed first: it loads the configuration, whose channel
 * masks decide which readings belong to which heat system, and the flash geometry that bounds the
 * archive rings. Most reads land in the one buffer m_pBuf, so each block is decoded before the
 * next request. For the archives, Seek places a kept position in the ring and Walk goes forward
 * from it, handing records to read_arch; the position is stored only when a walk has ended without
 * losing the line.
 */
#include "meterd/drivers/ChcdTEM106.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/shown_text.h"
#include "meterd/drivers/TEMDriverCommon.h"
#include "meterd/drivers/TEMRecordCommon.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"

using temdriver::Fixed;
using temdriver::Value;

namespace {

// ------------------------------------------------------------------ tables
const uint16_t kFlash512 = 7972, kFlash1M = 7973;
// Start and slot count of the hour ring, then of the day ring. Both geometries leave 384 bytes per
// hour slot in front of the day ring: 0x51000 / 864 and 0xA2000 / 1728.
const CArchGeomTEM106 kGeometry512 = {0, 864, 0x51000, 368};
const CArchGeomTEM106 kGeometry1M = {0, 1728, 0xA2000, 736};

// Error-bit word: the ER bits each status bit sets.
const uint32_t kErrorBits[8] = {0x00000002, 0x00020000, 0x00000004, 0x00040000,
                                0x00000200, 0x00080008, 0x00100040, 0x00008000};

const double kMWhToGcal = 0.859844982496;
const double kMPaToAt = 10.19716213;
// Channels of each kind reported per heat system: the value numbers have room for three.
const int kMaxPerKind = 3;

const char kHourlyName[] = "HOURLY";
const char kDailyName[] = "DAILY";

// The channels of a mask, lowest first, at most `most`.
std::vector<int> Channels(unsigned char mask, int channels, int most) {
  // Mask 0x0A over four channels gives {1, 3}. Callers use the position in this list for the value
  // number and the entry itself to index the readings, so channel 3 is reported as the second
  // value.
  std::vector<int> out;
  for (int c = 0; c < channels && static_cast<int>(out.size()) < most; ++c)
    if (mask & (1u << c)) out.push_back(c);
  return out;
}

}  // namespace

ChcdTEM106::ChcdTEM106(std::string model)
    : m_pBuf(new unsigned char[tem106::kBufferLength]()), m_model(std::move(model)) {}

// The connector and the buffer belong to the driver; the port handed to SaveConnector is not
// deleted here.
ChcdTEM106::~ChcdTEM106() {
  delete m_pConnector;
  delete[] m_pBuf;
}

// May be called again: the former connector is deleted before a new one is made for the port, and
// the link address is worked out afresh from the serial setting.
void ChcdTEM106::SaveConnector(CConnector* port) {
  delete m_pConnector;
  m_pConnector = new CTEM10xConnector(port, m_ledIndication);
  m_address = temdriver::LinkAddress(SerialAddress("ChcdTEM106::SaveConnector", 0, UINT32_MAX, 1));
}

// Translates a status byte through kErrorBits. Bits 5 and 6 set two ER bits each: status 0x21
// gives 0x00000002 | 0x00080008 = 0x0008000A.
uint32_t ChcdTEM106::ErrorWord(unsigned char status) {
  uint32_t er = 0;
  for (int b = 0; b < 8; ++b)
    if (status & (1u << b)) er |= kErrorBits[b];
  return er;
}

// The count comes from the meter, while the per-system arrays have a fixed size; the cap keeps
// loops over them within bounds.
int ChcdTEM106::Systems() const { return std::min<int>(m_config.m_sysCount, tem106::kMaxSystems); }

int ChcdTEM106::set_connect() {
  if (!m_pConnector->SendData(DA_IDENT, m_address, 0, tem106::kIdentLength, m_pBuf)) {
    METERD_LOG(addWarning, "ChcdTEM106::set_connect - Error initializing connection.");
    return 0;
  }
  // The identity becomes MeterModel and log lines: one line, whatever the meter sent.
  m_ident = showntext::shown(std::string(reinterpret_cast<const char*>(m_pBuf), tem106::kIdentLength));
  METERD_LOG(addInfo, "ChcdTEM106::set_connect - Read %s.", m_ident.c_str());
  return 1;
}

// Loads the configuration and picks the ring geometry by flash type. An unknown type is accepted
// with the 512 Kb geometry, except for the model "tesma-106", where it fails the connection round.
int ChcdTEM106::read_config() {
  if (!m_pConnector->SendData(DA_MEMORY, m_address, tem106::kConfigAddress, tem106::kConfigLength, m_pBuf)) {
    METERD_LOG(addWarning, "ChcdTEM106::read_config - Error reding configuration.");
    return 0;
  }
  m_config.init(m_pBuf);
  // Dropped before the type is judged, so a refused configuration leaves no geometry of an earlier
  // connection behind; Ring and GetTimestamps then report failure.
  m_pArchGeometry.reset();
  if (m_config.m_flashType == kFlash1M) {
    m_pArchGeometry.reset(new CArchGeomTEM106(kGeometry1M));
    METERD_LOG(addInfo, "ChcdTEM106::read_config - flash memory size 1Mb");
    return 1;
  }
  if (m_config.m_flashType == kFlash512) {
    m_pArchGeometry.reset(new CArchGeomTEM106(kGeometry512));
    METERD_LOG(addInfo, "ChcdTEM106::read_config - flash memory size 512Kb");
    return 1;
  }
  if (m_model == "tesma-106") {
    METERD_LOG(addError, "ChcdTEM106::read_config - the device is specified as tesma-106 but it is not");
    return 0;
  }
  m_pArchGeometry.reset(new CArchGeomTEM106(kGeometry512));
  METERD_LOG(addInfo, "ChcdTEM106::read_config - unknown flash memory (def.size 512Kb)");
  return 1;
}

// Refreshes the archive pointers. It is called by init and by the poll of current values, not by
// the archive walk, so a walk sees the write position as of the latest of those calls.
int ChcdTEM106::read_addr_rec() {
  if (!m_pConnector->SendData(DA_MEMORY, m_address, tem106::kAddrRecAddress, tem106::kAddrRecLength, m_pBuf)) {
    METERD_LOG(addWarning, "ChcdTEM106::read_addr_rec - Error reding configuration.");
    return 0;
  }
  m_addrRec.init(m_pBuf);
  return 1;
}

// Returns 0 and leaves `out` untouched when the clock cannot be read.
int ChcdTEM106::get_current_timestamp(long& out) {
  if (!m_pConnector->SendData(DA_MEMORY, m_address, tem106::kClockAddress, tem106::kClockLength, m_pBuf)) {
    METERD_LOG(addWarning, "ChcdTEM106::get_current_timestamp - Error reding current date and time.");
    return 0;
  }
  CCurTimeTEM106 t;
  t.init(m_pBuf);
  out = t.get();
  return 1;
}

void ChcdTEM106::init() {
  temdriver::ConnectRounds(
      "ChcdTEM106",
      [this] {
        // The steps stop at the first failure, and the next round starts over from the
        // identification.
        m_connected = set_connect() && read_config() && read_addr_rec();
        return m_connected;
      },
      [this] { return WaitUsec(1000); });
}

bool ChcdTEM106::GetTimestamps(Timestamps* ts) {
  long clock;
  if (!m_pArchGeometry || !get_current_timestamp(clock)) return false;
  // The clock is cut to its hour, then one more hour and the ring's length are taken off. With 864
  // slots and a clock of 17:30 that is 16:00 of the day 36 days earlier.
  ts->m_firstHourly = (clock / 3600) * 3600 - 3600 - 3600L * m_pArchGeometry->m_hourCount;
  ts->m_meterTime = clock;
  // Days count from local midnight, since daily records are stamped at hour 0 of the local date.
  ts->m_firstDaily = local_midnight(clock) - 86400 - 86400L * m_pArchGeometry->m_dayCount;
  return true;
}

std::list<OneParameterFromHCD> ChcdTEM106::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  long clock;
  // Without the clock or the pointers the result is empty. If only the parameter block fails
  // further down, the list holds the clock row alone.
  if (!get_current_timestamp(clock) || !read_addr_rec()) return out;
  const long now = Now();
  out.push_back(Value(JP_MDateTime, JPT_SYSTEM, std::to_string(clock), "", 0, now));
  if (!m_pConnector->SendData(DA_MEMORY, m_address, tem106::kCurParamAddress, tem106::kCurParamLength, m_pBuf))
    return out;
  CCurParamTEM106 p;
  p.init(m_pBuf);
  for (int s = 0; s < Systems(); ++s) {
    const std::vector<int> flows = Channels(m_config.m_flowMask[s], tem106::kFlowChannels, kMaxPerKind);
    for (size_t k = 0; k < flows.size(); ++k) {
      // Adding k relies on the parameter numbers of a kind being consecutive, from the first to
      // the third.
      out.push_back(Value(JP_Q1 + static_cast<int>(k), JPT_CURRENT, Fixed(p.m_volFlow[flows[k]]), "m3/h", s, now));
      out.push_back(Value(JP_M1 + static_cast<int>(k), JPT_CURRENT, Fixed(p.m_massFlow[flows[k]]), "t/h", s, now));
    }
    const std::vector<int> temps = Channels(m_config.m_tempMask[s], tem106::kTempChannels, kMaxPerKind);
    for (size_t k = 0; k < temps.size(); ++k)
      out.push_back(Value(JP_T1 + static_cast<int>(k), JPT_CURRENT, Fixed(p.m_temp[temps[k]]), "grad C", s, now));
    const std::vector<int> press = Channels(m_config.m_pressMask[s], tem106::kPressChannels, kMaxPerKind);
    for (size_t k = 0; k < press.size(); ++k)
      out.push_back(
          Value(JP_P1 + static_cast<int>(k), JPT_CURRENT, Fixed(p.m_press[press[k]] * kMPaToAt), "at", s, now));
    // A system without a flow channel has no energy channel, and no IE1.
    if (!flows.empty()) {
      const int e = flows[0];
      // The divisor depends on the unit code of the same channel, so it has to be looked up for
      // each channel and not once per meter.
      const double divisor = tem106::EnergyDivisor(p.m_unitCode[e]);
      METERD_LOG(addInfo, "Readed energy = %ld, lenergy = %f, koef = %f\n", static_cast<long>(p.m_energyInt[e]),
                         p.m_energyFrac[e], divisor);
      // The whole part and the fraction are added as doubles, since a float sum would lose the
      // fraction of a large counter. With a divisor of 1, 100 + 0.5 MWh gives 100.5 * 0.859845 =
      // 86.414 GCal.
      out.push_back(Value(JP_IE1, JPT_INTEGRAL,
                          Fixed((p.m_energyInt[e] + static_cast<double>(p.m_energyFrac[e])) * kMWhToGcal / divisor),
                          "GCal", s, now));
    }
    // Work time is kept per system, not per channel, and counts seconds; it is reported even for a
    // system without flow channels.
    out.push_back(Value(JP_IT1, JPT_INTEGRAL, Fixed(static_cast<float>(p.m_workTime[s]) / 3600.0f), "h", s, now));
    for (size_t k = 0; k < flows.size(); ++k) {
      const int c = flows[k];
      const double divisor = tem106::VolumeDivisor(p.m_unitCode[c]);
      METERD_LOG(addInfo, "Readed volume = %ld, lvolume = %f, koef = %f\n", static_cast<long>(p.m_volInt[c]),
                         p.m_volFrac[c], divisor);
      out.push_back(Value(JP_IQ1 + static_cast<int>(k), JPT_INTEGRAL,
                          Fixed((p.m_volInt[c] + static_cast<double>(p.m_volFrac[c])) / divisor), "m3", s, now));
      METERD_LOG(addInfo, "Readed mass = %ld, lmass = %f, koef = %f\n", static_cast<long>(p.m_massInt[c]),
                         p.m_massFrac[c], divisor);
      out.push_back(Value(JP_IM1 + static_cast<int>(k), JPT_INTEGRAL,
                          Fixed((p.m_massInt[c] + static_cast<double>(p.m_massFrac[c])) / divisor), "t", s, now));
    }
    out.push_back(Value(JP_SC, JPT_SYSTEM, p.m_changed[s] ? "1" : "0", "", s, now));
  }
  return out;
}

// Repeats a read until it succeeds, leaving the block in m_pBuf for the caller to decode at once.
// After the last round, or when a stop is requested after a failed try, it ends the connection by
// exception, so a return means the data is there.
void ChcdTEM106::ReadBlockRounds(unsigned address, unsigned length, const char* what) {
  for (int n = 1;; ++n) {
    if (m_pConnector->SendData(DA_MEMORY, m_address, address, length, m_pBuf)) return;
    if (n == temdriver::kInitRounds || StopRequested()) {
      METERD_LOG(addError, "ChcdTEM106::get_all_system_values - The %s was not read in %d rounds.", what, n);
      throw CDisconnectException();
    }
  }
}

std::list<OneParameterFromHCD> ChcdTEM106::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  long clock;
  // A failed clock read gives an empty list, whereas a failed block read further down throws and
  // the rows collected so far are lost.
  if (!get_current_timestamp(clock)) return out;
  const long now = Now();
  for (int s = 0; s < Systems(); ++s) out.push_back(Value(JP_MDateTime, JPT_SYSTEM, std::to_string(clock), "", s, now));
  out.push_back(Value(JP_MeterManufacturer, JPT_SYSTEM, m_driverSettings["manufacturer"], "", 0, now));
  out.push_back(Value(JP_MeterModel, JPT_SYSTEM, m_ident, "", 0, now));
  out.push_back(Value(JP_Firmware, JPT_SYSTEM, "1", "", 0, now));
  out.push_back(Value(JP_SerialNumber, JPT_SYSTEM, std::to_string(m_config.m_serialNumber), "", 0, now));
  ReadBlockRounds(tem106::kCurParamAddress, tem106::kCurParamLength, "current-parameter block");
  CCurParamTEM106 p;
  // Must come before the next ReadBlockRounds, which overwrites m_pBuf with the flow limits.
  p.init(m_pBuf);
  ReadBlockRounds(tem106::kLimitsAddress, tem106::kLimitsLength, "flow-limit block");
  CConfigDTEM106 limits;
  limits.init(m_pBuf);
  for (int s = 0; s < Systems(); ++s) {
    const std::vector<int> flows = Channels(m_config.m_flowMask[s], tem106::kFlowChannels, kMaxPerKind);
    for (size_t k = 0; k < flows.size(); ++k) {
      const int j = flows[k];
      out.push_back(Value(JP_DN1 + static_cast<int>(k), JPT_LIMIT, std::to_string(p.m_dn[j]), "mm", s, now));
      // Diameters are reported for up to three channels, flow limits only for the first two.
      if (k >= 2) continue;
      // Both limits are fractions of the channel's maximum, the upper in percent and the lower in
      // 1/2000 parts. With a maximum of 50, 80 % gives 40 m3/h and a code of 20 gives 20 * 50 /
      // 2000 = 0.5 m3/h.
      const float gMax = m_config.m_gMax[j];
      out.push_back(Value(JP_M1max + static_cast<int>(k), JPT_LIMIT,
                          Fixed(static_cast<float>(m_config.m_gMaxPercent[j]) * gMax / 100.0f), "m3/h", s, now));
      out.push_back(Value(JP_M1min + static_cast<int>(k), JPT_LIMIT,
                          Fixed(static_cast<float>(limits.m_gMinCode[j]) * gMax / 2000.0f), "m3/h", s, now));
    }
  }
  return out;
}

// Returns 2 for an archive kind other than hourly or daily, 3 when a wrong packet broke off the
// walk, otherwise 0. A 0 does not promise records: an unreadable stamp or record also ends the
// walk quietly, to be tried again by a later call.
int ChcdTEM106::get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* out) {
  if (type != JPT_HOURLY_ARCH && type != JPT_DAILY_ARCH) return 2;
  if (from > to) return 0;
  const long step = type == JPT_HOURLY_ARCH ? 3600 : 86400;
  // The resume position moves only with values that reach the caller: a walk that the
  // line ends leaves it where it was.
  int32_t pos = type == JPT_HOURLY_ARCH ? indexHourly : indexDaily;
  int result = 0;
  try {
    // The records of [from, to] and no later one: a record past `to` is the first one the
    // next step of the walk asks for, and is handed over by that step alone.
    if (Seek(from, type, pos)) {
      // From 10:00 to 12:00 the hourly windows are 10-11, 11-12 and 12-12. Neighbours share an
      // end, but `pos` has already passed a record delivered by the earlier window, so it is not
      // given twice.
      for (long w = from;; w += step) {
        Walk(*out, w, std::min(w + step, to), type, pos);
        METERD_LOG(addDebug, "ChcdTEM106::get_arch_values - Reading %s archive.",
                            type == JPT_HOURLY_ARCH ? kHourlyName : kDailyName);
        if (to < w + step) break;
      }
    }
  } catch (const CWrongPacketException&) {
    // Records handed over before the wrong packet are in `out`, so the position below still
    // advances past them. CDisconnectException is not caught, and then the position stays.
    result = 3;
  }
  (type == JPT_HOURLY_ARCH ? indexHourly : indexDaily) = pos;
  return result;
}

// Walks a single window and keeps the same resume position as get_arch_values. The position is
// written last, so an exception from Seek or Walk leaves it as it was.
void ChcdTEM106::read_arch_d(std::list<OneParameterFromHCD>& out, long from, long to, JSONRPCParameterType type) {
  int32_t& pos = type == JPT_HOURLY_ARCH ? indexHourly : indexDaily;
  int32_t walked = pos;
  if (!Seek(from, type, walked)) return;
  Walk(out, from, to, type, walked);
  pos = walked;
}

// Gives the write slot `d` and the bounds of a ring as offsets into the archive; `end` is
// exclusive. False means there is nothing to walk: no pointer (-1), no geometry or no slots.
bool ChcdTEM106::Ring(JSONRPCParameterType type, int32_t* d, int32_t* start, int32_t* end) const {
  const bool hourly = type == JPT_HOURLY_ARCH;
  const int32_t p = m_addrRec.m_cur[hourly ? 0 : 1];
  if (p == -1 || !m_pArchGeometry) return false;
  const int32_t count = hourly ? m_pArchGeometry->m_hourCount : m_pArchGeometry->m_dayCount;
  *d = p - tem106::kFlashBase;
  *start = hourly ? m_pArchGeometry->m_hourStart : m_pArchGeometry->m_dayStart;
  *end = *start + count * static_cast<int32_t>(tem106::kRecordLength);
  return count > 0;
}

// Reads only the stamp of a record, which lets Seek and Walk pass over slots without fetching them
// whole. False means the link failed; a stamp that was read but makes no date returns true with
// `possible` false and `t` untouched.
bool ChcdTEM106::StampTime(unsigned address, JSONRPCParameterType type, bool* possible, long* t) {
  // A local buffer, so looking at a stamp does not disturb a block held in m_pBuf.
  unsigned char stamp[tem106::kStampLength];
  if (!m_pConnector->SendData(DA_ARCHIVE, m_address, address + tem106::kStampOffset, tem106::kStampLength, stamp))
    return false;
  // The hour byte of a daily record is ignored, so it can neither shift the time nor make the
  // stamp impossible.
  const int hour = type == JPT_HOURLY_ARCH ? FromBcd(stamp[0]) : 0;
  const int day = FromBcd(stamp[1]);
  const int month = FromBcd(stamp[2]);
  *possible = !(hour > 23 || day > 31 || month - 1 > 11);
  if (*possible) *t = TemLocalTime(FromBcd(stamp[3]), month, day, hour, 0, 0);
  return true;
}

// Sets `pos` to the slot before the first one to walk, as Walk steps forward before it reads.
// False means a stamp could not be read, and `pos` is then unchanged.
bool ChcdTEM106::Seek(long from, JSONRPCParameterType type, int32_t& pos) {
  int32_t d, start, end;
  if (pos == -1 || !Ring(type, &d, &start, &end)) return true;  // the walk goes round the ring from d
  // A kept position outside the present ring cannot be used; starting from the write slot makes
  // the walk cover the whole ring.
  if (pos < start || pos >= end) {
    pos = d;
    return true;
  }
  const int32_t length = static_cast<int32_t>(tem106::kRecordLength);
  // `first`: the slot the walk is to start at. Back from the kept position to the first
  // record older than `from`, or to the record the meter writes now (every record it holds
  // is then walked): a record of `from` or later never lies behind it. Slots of impossible
  // stamps give no record, and the walk would pass them by.
  int32_t first = pos + length >= end ? start : pos + length;
  int32_t q = pos;
  // Bounded by the number of slots, so the search ends even if it never meets `d` or an older
  // record.
  for (int32_t n = (end - start) / length; n > 0 && q != d; --n) {
    if (StopRequested()) throw CDisconnectException();
    bool possible = false;
    long t = 0;
    // A stamp that cannot be read ends the walk before anything: the next one tries again.
    if (!StampTime(static_cast<unsigned>(q), type, &possible, &t)) return false;
    if (possible) {
      // Take slots stamped 10:00, 11:00 and 12:00 with the position on the last. For a `from` of
      // 11:00, `first` moves back to 12:00 and then 11:00, the 10:00 slot stops the loop, and the
      // walk starts at 11:00.
      if (t < from) break;
      first = q;
    }
    q = q == start ? end - length : q - length;
  }
  // One slot back from `first`, wrapping to the last slot. When the kept record is itself older
  // than `from`, this gives the kept position again.
  pos = first == start ? end - length : first - length;
  return true;
}

// Goes forward from the slot after `pos` and delivers the records stamped within [from, to]. `pos`
// follows every slot that is finished with, so the next window continues there. Stamps are
// expected to rise along the ring, as the first one past `to` ends the walk.
void ChcdTEM106::Walk(std::list<OneParameterFromHCD>& out, long from, long to, JSONRPCParameterType type,
                      int32_t& pos) {
  int32_t d, start, end;
  if (!Ring(type, &d, &start, &end)) return;
  // Without a position the walk begins behind the write slot, where a full ring holds its oldest
  // record.
  if (pos == -1) pos = d;
  const int32_t count = (end - start) / static_cast<int32_t>(tem106::kRecordLength);
  int32_t f = pos;
  if (f >= end || f < start) return;
  for (int32_t n = 0; n < count; ++n) {
    // A stop ends the walk by exception, so the caller's stored position does not move.
    if (StopRequested()) throw CDisconnectException();
    f += tem106::kRecordLength;
    if (f >= end) f = start;
    if (f == d) return;  // the record the meter writes now
    bool possible = false;
    long t = 0;
    // A stamp or record that cannot be read ends the walk before it: the next walk tries it again.
    if (!StampTime(static_cast<unsigned>(f), type, &possible, &t)) return;
    if (!possible) {
      pos = f;  // an impossible stamp: passed for good
      continue;
    }
    // Too old for this window and so for later ones too; passing it saves reading its stamp again.
    if (t < from) {
      pos = f;
      continue;
    }
    if (t > to) return;  // examined again by the next window
    // The position moves only after the values are in `out`; a failed read leaves it on the slot
    // before, and this record is next in line.
    if (!read_arch(out, static_cast<unsigned>(f), type)) return;
    pos = f;
  }
}

// Appends the values of one record under the record's own time. The read comes first, so a failure
// appends nothing.
bool ChcdTEM106::read_arch(std::list<OneParameterFromHCD>& out, unsigned int address, JSONRPCParameterType type) {
  if (!m_pConnector->SendData(DA_ARCHIVE, m_address, address, tem106::kRecordLength, m_pBuf)) return false;
  CArchParTEM106 r;
  r.init(m_pBuf);
  // Only hourly records use the stamp's hour; others are placed at hour 0 of their day.
  const long t = TemRecordTime(r.m_stamp[3], r.m_stamp[2], r.m_stamp[1], type == JPT_HOURLY_ARCH ? r.m_stamp[0] : 0);
  // Counters go out under an integral type and averages under `type` itself, so a daily record
  // yields both JPT_DAILY_INTEGRAL_ARCH and JPT_DAILY_ARCH rows.
  const JSONRPCParameterType e = type == JPT_DAILY_ARCH ? JPT_DAILY_INTEGRAL_ARCH : JPT_HOURLY_INTEGRAL_ARCH;
  for (int s = 0; s < Systems(); ++s) {
    const std::vector<int> flows = Channels(m_config.m_flowMask[s], tem106::kFlowChannels, kMaxPerKind);
    if (!flows.empty()) {
      const int c = flows[0];
      out.push_back(Value(JP_IE1, e,
                          Fixed((r.m_energyInt[c] + static_cast<double>(r.m_energyFrac[c])) * kMWhToGcal /
                                tem106::EnergyDivisor(r.m_unitCode[c])),
                          "GCal", s, t));
    }
    out.push_back(Value(JP_IT1, e, Fixed(r.m_workTime[s] / 3600.0), "h", s, t));
    // The parameter numbers do not follow the counter numbers: A26 takes counter 4, A27 counter 2,
    // A28 counter 3 and A29 counter 5. All are seconds turned into hours.
    out.push_back(Value(JP_A26, e, Fixed(r.m_timeCounter4[s] / 3600.0), "h", s, t));
    out.push_back(Value(JP_A27, e, Fixed(r.m_timeCounter2[s] / 3600.0), "h", s, t));
    out.push_back(Value(JP_A28, e, Fixed(r.m_timeCounter3[s] / 3600.0), "h", s, t));
    out.push_back(Value(JP_A29, e, Fixed(r.m_timeCounter5[s] / 3600.0), "h", s, t));
    for (size_t k = 0; k < flows.size(); ++k) {
      const int c = flows[k];
      const double divisor = tem106::VolumeDivisor(r.m_unitCode[c]);
      out.push_back(Value(JP_IQ1 + static_cast<int>(k), e,
                          Fixed((r.m_volInt[c] + static_cast<double>(r.m_volFrac[c])) / divisor), "m3", s, t));
      out.push_back(Value(JP_IM1 + static_cast<int>(k), e,
                          Fixed((r.m_massInt[c] + static_cast<double>(r.m_massFrac[c])) / divisor), "t", s, t));
    }
    const std::vector<int> temps = Channels(m_config.m_tempMask[s], tem106::kTempChannels, kMaxPerKind);
    for (size_t k = 0; k < temps.size(); ++k)
      out.push_back(Value(JP_T1 + static_cast<int>(k), type, Fixed(r.m_temp[temps[k]]), "grad C", s, t));
    const std::vector<int> press = Channels(m_config.m_pressMask[s], tem106::kPressChannels, kMaxPerKind);
    for (size_t k = 0; k < press.size(); ++k)
      out.push_back(Value(JP_P1 + static_cast<int>(k), type, Fixed(r.m_press[press[k]] * kMPaToAt), "at", s, t));
    // EG is the raw status byte and goes out with hourly records only; ER, its translation by
    // ErrorWord, accompanies every record.
    if (type == JPT_HOURLY_ARCH) out.push_back(Value(JP_EG, type, std::to_string(r.m_status[s]), "", s, t));
    out.push_back(Value(JP_ER, type, std::to_string(ErrorWord(r.m_status[s])), "", s, t));
  }
  return true;
}

// Reads the record behind a previous-record pointer (0 hourly, 1 daily, 2 monthly) as of the last
// read_addr_rec. The list is empty when the pointer is -1 or the read fails. The resume positions
// are not touched.
std::list<OneParameterFromHCD> ChcdTEM106::ReadPrevious(int k, JSONRPCParameterType type) {
  std::list<OneParameterFromHCD> out;
  if (m_addrRec.m_prev[k] != -1)
    read_arch(out, static_cast<unsigned>(m_addrRec.m_prev[k] - tem106::kFlashBase), type);
  return out;
}

std::list<OneParameterFromHCD> ChcdTEM106::get_all_hourly_values() { return ReadPrevious(0, JPT_HOURLY_ARCH); }
std::list<OneParameterFromHCD> ChcdTEM106::get_all_daily_values() { return ReadPrevious(1, JPT_DAILY_ARCH); }
std::list<OneParameterFromHCD> ChcdTEM106::get_all_monthly_values() { return ReadPrevious(2, JPT_MONTHLY_ARCH); }

namespace {
// The key that matched is the model: "tsm-104", "tem-106" or "tesma-106".
const RegisterDriver kRegistration({"ChcdTEM106",
                                    {{6, "tsm-104", KeyMatch::Whole},
                                     {7, "tem-106", KeyMatch::Contained},
                                     {8, "tesma-106", KeyMatch::Contained}},
                                    &NewDriverForKey<ChcdTEM106>});
}  // namespace
