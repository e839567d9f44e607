/*
 * Polls a heat meter that serves three heat systems and turns its answers into timestamped
 * parameter values: current readings, settings and archive records. Requests are built from byte
 * templates in Send, and init comes first, because it learns the protocol version and the archive
 * size. GetTimestamps then finds the oldest record and leaves its times in m_timestamps, where
 * get_arch_values picks its starting point. An archive value travels from get_arch_values through
 * FindArchRecNum, which fetches and checks a 256-byte page, to parse_inWork, which walks that page
 * with the row table from ArchivePage. m_archMain and m_archErr hold state for one page at a time,
 * while m_omegaConfig carries settings from GetOmegaConfig to GetSystemData.
 */
#include "meterd/drivers/ChcdOmegatr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/checksums.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"
#include "meterd/family/ValueRow.h"

using cursortext::Fixed;
using cursortext::General;

namespace {

// Request templates: byte 0 is the network address, written by the link layer into the
// request's own copy.
const unsigned char s_GetSerialNum[] = {0x00, 0x04, 0x00, 0xC8, 0x00, 0x01};
// In the 0x66 requests byte 2 selects the item: 0 for the version, 3 for the archive size, 8 for
// the channel. init takes the value from answer bytes 3 and 4, behind address, function and byte
// count.
const unsigned char s_GetProtVersion[] = {0x00, 0x66, 0x00};
// The firmware is asked with item 0 as well: the meters answer it with major and minor.
const unsigned char s_GetSWVersion[] = {0x00, 0x66, 0x00};
const unsigned char s_GetArchSize[] = {0x00, 0x66, 0x03};
const unsigned char s_GetTcwChan[] = {0x00, 0x66, 0x08};
const unsigned char s_ReadTimeMin[] = {0x00, 0x04, 0x00, 0x96, 0x00, 0x05};
// Bytes 2 to 5 are the start register and the register count, both filled in by
// ReadInputRegisters.
const unsigned char s_ReadInpRegs[] = {0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
// Modbus function 0x14, Read File Record, with one sub-request on file 1. GetOmegaConfig
// overwrites bytes 6 to 9, the record number and the length, so the length of 10 given here is
// replaced by 16.
const unsigned char s_ReadGenRef1[] = {0x00, 0x14, 0x07, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A};
// Bytes 3 and 4 take the record number, high byte first (SetArchPointer).
const unsigned char s_SetArchPtr[] = {0x00, 0x64, 0x01, 0x00, 0x00};
// Bytes 2 to 4 are replaced before sending: byte 2 picks the part of the record, bytes 3 and 4 its
// number. ReadHeader sends 2 in byte 2, FindArchRecNum sends 0 and then 6 for the two page halves.
const unsigned char s_GetArchData[] = {0x00, 0x64, 0x00, 0x00, 0x01};
// Bytes 3 to 6 take hour, day, month and year - 2000 of the wanted record.
const unsigned char s_FindArchNumHourly[] = {0x00, 0x68, 0x02, 0x00, 0x00, 0x00, 0x00};
// Byte 3 stays at 0x18, hour 24, which marks a daily record; the date goes into bytes 4 to 6.
const unsigned char s_FindArchNumDaily[] = {0x00, 0x68, 0x00, 0x18, 0x00, 0x00, 0x00};

// Used as a divisor: a pressure of 0.5 MPa becomes 0.5 / 0.0980665 = 5.0986 kgf/cm2.
const double kMPaPerKgfCm2 = 0.0980665;
const char kMaker[] = "ЗАО \"Омега-Сенсор\"";
const char kModel[] = "Омега-ТР";

// The position in this list is the scheme code that GetSystemData stores in konturType, so a new
// name may only be appended; inserting one would rename the schemes behind it.
const char* const kSchemeNames[] = {"Открытый",   "Закрытый", "Закр, расходомер в обр.", "Счетчик V",
                                    "Счетчик М",  "Тупиковый", "Подпитка", "Резерв", "Счетчик Vt",
                                    "Закр. с подп.", "Закр. обр. с подп."};

// Codes 0 to 10 have a name. A code outside the list gives a single blank instead of reading past
// the array.
std::string SchemeName(int code) {
  return code >= 0 && code < static_cast<int>(sizeof kSchemeNames / sizeof kSchemeNames[0]) ? kSchemeNames[code]
                                                                                             : " ";
}

// The big-endian single at answer byte `i`, through the checked subscript.
float FloatAt(const COMEGATRSmartBuffer& b, int i) {
  // Each byte is widened to 32 unsigned bits before its shift, as shifting a byte of 0x80 or more
  // by 24 in a signed int would reach the sign bit. The bytes 41 20 00 00 give 0x41200000, which
  // is 10.0.
  const uint32_t w = static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
                     static_cast<uint32_t>(b[i + 2]) << 8 | static_cast<uint32_t>(b[i + 3]);
  float f;
  // Copies the bit pattern; a cast of the pointer would break the aliasing rules, and a cast of
  // the value would convert the number.
  memcpy(&f, &w, 4);
  return f;
}

uint32_t U32At(const COMEGATRSmartBuffer& b, int i) {
  return static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
         static_cast<uint32_t>(b[i + 2]) << 8 | static_cast<uint32_t>(b[i + 3]);
}

// In-place conversions of the configuration block (big-endian on the wire).
float ConvFloat(unsigned char* p) {
  // The swap changes the block itself, so later readers such as GetSystemData can copy the field
  // out in host order. Calling this twice on the same bytes would turn them back. It assumes a
  // little-endian host.
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
  float f;
  memcpy(&f, p, 4);
  return f;
}
uint16_t ConvU16(unsigned char* p) {
  std::swap(p[0], p[1]);
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Takes calendar numbers as people write them and returns seconds since the epoch for local time.
// mktime normalises what is out of range, so hour 24 of 31 December becomes 00:00 of 1 January.
// With tm_isdst at 0 the time is read as standard time.
long LocalTime(int year, int month, int day, int hour) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = 0;
  return static_cast<long>(mktime(&t));
}

// Judges whether a record header holds a usable date. The lower year limit matters: callers add
// 2000 to the year byte, so a header with a zero year gives 2000 and is refused.
bool ValidDate(int day, int month, int year) {
  return day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 2001 && year <= 2099;
}

}  // namespace

namespace {

// The unit keys of the OMEGA-TR rows (texts in the unit table, FillUnitTable).
enum OmegaUnit : int32_t {
  OU_DATE_1 = 1, OU_DATE_2 = 2, OU_DATE_3 = 3, OU_DATE_4 = 4,  // the page's date bytes
  OU_HEAT = 7,          // Гкал
  OU_MASS = 8,          // т3
  OU_VOLUME = 10,       // м3
  // parse_inWork divides rows with this unit by kMPaPerKgfCm2, so the unit belongs on values that
  // arrive in MPa.
  OU_PRESSURE = 16,     // Aтм
  OU_TEMPERATURE = 17,  // C
  // parse_inWork divides rows with this unit by 60, so the unit belongs on values that arrive in
  // minutes.
  OU_HOURS = 19,        // ч
  OU_BLANK_30 = 30, OU_BLANK_35 = 35, OU_BLANK_36 = 36, OU_BLANK_38 = 38,
};

// The totals that come as a main part and an extension (m_archMain).
enum OmegaTotal : int8_t { TOTAL_HEAT = 0, TOTAL_MASS_1, TOTAL_MASS_2, TOTAL_VOLUME_1, TOTAL_VOLUME_2 };

// Adds the settings peculiar to this meter to the common row builder. The setters return the
// object itself, so calls can be chained, and ArchivePage copies a half-filled Value to start
// several similar rows.
class Value : public RowBuilder<Value, OmegaRow> {
 public:
  using RowBuilder::RowBuilder;
  Value& special(OmegaSpecial s) { m_row.special = s; return *this; }
  Value& dumped(const char* title) { m_row.dumpTitle = title; return *this; }
  // In a daily page such a row is passed on as JPT_DAILY_ARCH in place of the daily integral kind;
  // in an hourly page it changes nothing.
  Value& dailyKind() { m_row.dailyKind = true; return *this; }
  // The total is the row of m_archMain in which parse_inWork keeps the main part until the
  // extension arrives. Main part and extension must therefore name the same total, and the main
  // part must come earlier in the page.
  Value& mainPartOf(OmegaTotal t) { m_row.special = OmegaSpecial::MainPart; m_row.total = t; return *this; }
  Value& extensionOf(OmegaTotal t) { m_row.special = OmegaSpecial::Extension; m_row.total = t; return *this; }
};

// A date byte of the page: consumed only.
Value DateByte(uint32_t raw, int32_t unit) {
  return Value(raw).unit(unit).type(VT_UBYTE).size(1).kind(KIND_OF_REQUEST).special(OmegaSpecial::Skipped);
}
// The checksum of a half page: consumed only.
Value HalfChecksum() {
  return Value(62).unit(OU_BLANK_38).type(VT_USHORT).size(2).kind(KIND_OF_REQUEST).special(OmegaSpecial::Skipped);
}
// The status byte of a heat system.
Value ErrorStatus() {
  // The row takes four bytes of the page, but parse_inWork converts the first of them alone.
  return Value(52).unit(OU_BLANK_30).param(JP_EG).type(VT_ULONG).size(4).kind(KIND_OF_REQUEST)
      .special(OmegaSpecial::ErrorStatus);
}

// The rows of a page in their order.
class Page {
 public:
  Page& add(const Value& v) {
    m_rows.push_back(v.row());
    return *this;
  }
  // The value of each heat system 0, 1, 2.
  Page& perSystem(const Value& v) {
    // Works on a copy, so the system number set for one row does not leak into the caller's value.
    for (uint32_t s = 0; s < 3; ++s) add(Value(v).sys(s));
    return *this;
  }
  // Two values of each heat system: both of system 0, then of 1, then of 2.
  Page& pairPerSystem(const Value& first, const Value& second) {
    // Both values of a system lie side by side on the wire. For the masses at offset 16 that gives
    // system 0 at 16 and 20, system 1 at 24 and 28, system 2 at 32 and 36.
    for (uint32_t s = 0; s < 3; ++s) add(Value(first).sys(s)).add(Value(second).sys(s));
    return *this;
  }
  // Returns a copy because ArchivePage calls it on a temporary Page; a reference would dangle once
  // that expression ends.
  std::vector<OmegaRow> rows() const { return m_rows; }

 private:
  std::vector<OmegaRow> m_rows;
};

// The page of one archive record: 83 rows over 256 bytes; first half rows 0..45.
std::vector<OmegaRow> ArchivePage() {
  // Shared starting points for the rows below. The rows carry no offset of their own: a row's
  // place is the sum of the sizes before it, so a wrong size or a missing row would shift the
  // values behind it. The offsets in the comments below allow a check.
  const Value total = Value(0).type(VT_FLOAT).size(4).kind(KIND_INTEGRAL);
  const Value temperature = Value(0).unit(OU_TEMPERATURE).type(VT_FLOAT).size(4);
  const Value pressure = Value(0).unit(OU_PRESSURE).type(VT_FLOAT).size(4);
  const Value hourlyByte = Value(0).unit(OU_HOURS).type(VT_UBYTE).size(1).kind(JPT_HOURLY_ARCH);
  const Value minutes = Value(0).unit(OU_HOURS).type(VT_USHORT).size(2);
  return Page()
      // 0: the page's hour, day, month, year - 2000
      .add(DateByte(3, OU_DATE_4)).add(DateByte(2, OU_DATE_3)).add(DateByte(1, OU_DATE_2)).add(DateByte(0, OU_DATE_1))
      // 4: heat total, main part
      .perSystem(Value(total).raw(6).unit(OU_HEAT).param(JP_IE1).mainPartOf(TOTAL_HEAT))
      // 16: mass totals 1 and 2, main parts
      .pairPerSystem(Value(total).raw(8).unit(OU_MASS).param(JP_IM1).mainPartOf(TOTAL_MASS_1),
                     Value(total).raw(9).unit(OU_MASS).param(JP_IM2).mainPartOf(TOTAL_MASS_2))
      // 40: temperatures 1 and 2
      .pairPerSystem(Value(temperature).raw(28).param(JP_T1), Value(temperature).raw(29).param(JP_T2))
      // 64: pressures 1 and 2 (MPa)
      .pairPerSystem(Value(pressure).raw(34).param(JP_P1), Value(pressure).raw(35).param(JP_P2))
      // 88: working time (minutes)
      .perSystem(Value(40).unit(OU_HOURS).param(JP_IT1).type(VT_ULONG).size(4).kind(KIND_INTEGRAL)
                     .dumped("TimeOfWork").dailyKind())
      // 100
      .add(Value(55).unit(OU_BLANK_36).type(VT_UBYTE).size(1))
      // 101: error status of each heat system
      .perSystem(ErrorStatus())
      // 113: Event, Evmin
      .add(Value(56).unit(OU_BLANK_35).type(VT_UBYTE).size(1).special(OmegaSpecial::LoggedOnly))
      .add(Value(57).unit(OU_HOURS).type(VT_UBYTE).size(1).special(OmegaSpecial::LoggedOnly))
      // 115
      .perSystem(Value(hourlyByte).raw(58))
      .perSystem(Value(hourlyByte).raw(46))
      .perSystem(Value(hourlyByte).raw(47))
      // 124: ArchFmt, 125, 126: CRC of the first half
      .add(Value(59).unit(OU_BLANK_36).type(VT_UBYTE).size(1).special(OmegaSpecial::LoggedOnly))
      .add(Value(60).unit(OU_BLANK_36).type(VT_UBYTE).size(1).special(OmegaSpecial::Skipped))
      .add(HalfChecksum())
      // 128: heat total, extension
      .perSystem(Value(total).raw(7).unit(OU_HEAT).param(JP_IE1).extensionOf(TOTAL_HEAT))
      // 140: mass totals, extensions
      .pairPerSystem(Value(total).raw(11).unit(OU_MASS).param(JP_IM1).extensionOf(TOTAL_MASS_1),
                     Value(total).raw(12).unit(OU_MASS).param(JP_IM2).extensionOf(TOTAL_MASS_2))
      // 164: volume totals, main parts
      .pairPerSystem(Value(total).raw(15).unit(OU_VOLUME).param(JP_IQ1).mainPartOf(TOTAL_VOLUME_1),
                     Value(total).raw(16).unit(OU_VOLUME).param(JP_IQ2).mainPartOf(TOTAL_VOLUME_2))
      // 188: volume totals, extensions
      .pairPerSystem(Value(total).raw(18).unit(OU_VOLUME).param(JP_IQ1).extensionOf(TOTAL_VOLUME_1),
                     Value(total).raw(19).unit(OU_VOLUME).param(JP_IQ2).extensionOf(TOTAL_VOLUME_2))
      // 212: temperature 3, 216: outside temperature
      .add(Value(temperature).raw(37).param(JP_T3))
      .add(Value(temperature).raw(39).param(JP_Ta))
      // 220: Terr_nw (minutes)
      .perSystem(Value(41).unit(OU_HOURS).param(JP_A29).type(VT_ULONG).size(4).kind(KIND_INTEGRAL))
      // 232: time of power-on
      .add(Value(43).unit(OU_HOURS).type(VT_ULONG).size(4).kind(KIND_INTEGRAL).special(OmegaSpecial::LoggedOnly)
               .dumped("TimeOfPowerOn"))
      // 236: Tfots, 242: Tmax, 248: Tdt (minutes)
      .perSystem(Value(minutes).raw(58).param(JP_A27))
      .perSystem(Value(minutes).raw(46).param(JP_A28))
      .perSystem(Value(minutes).raw(47).param(JP_A26))
      // 254: CRC of the second half
      .add(HalfChecksum())
      .rows();
}

}  // namespace

// Built once during static initialisation and then only read, so parse_inWork can walk it for page
// after page.
const std::vector<OmegaRow> Chcd_OMEGATR::s_ArchTSSettings = ArchivePage();

Chcd_OMEGATR::Chcd_OMEGATR() : LinkDriver({"Chcd_OMEGATR", true, true, kHighestAddress}) {}

int Chcd_OMEGATR::ConvErrOMEGATR(unsigned int status) { return ConvErrModbusAscii(status); }

// Fills the unit texts that parse_inWork looks up by row.dim. init calls this as its last step.
int Chcd_OMEGATR::fillPropertiesString() { return FillUnitTable(m_mapPropertiesString, UnitTable::OMEGATR); }

// Sends one request made from a template, with fillLen bytes of `fill` laid over it from fillAt
// on. The template itself stays untouched, so it can serve the next request.
COMEGATRSmartBuffer Chcd_OMEGATR::Send(const unsigned char* tmpl, int size, const char* name,
                                       const unsigned char* fill, int fillAt, int fillLen) {
  // Room for the longest template, which has 10 bytes. A template over 16 bytes, or a fill
  // reaching past the end, would overrun this array, as nothing here checks the sizes.
  unsigned char request[16];
  memcpy(request, tmpl, size);
  if (fill) memcpy(request + fillAt, fill, fillLen);
  return m_pLowLevelConnector->SendString(request, static_cast<unsigned short>(size), name, false);
}

// Modbus function 4. A start of 0x10E0 with 12 registers fills in 10 E0 00 0C. The callers expect
// three leading bytes and then two bytes per register, hence 3 + 2 * 12 = 27 as their minimum
// length for that read.
COMEGATRSmartBuffer Chcd_OMEGATR::ReadInputRegisters(unsigned start, unsigned count, const char* name) {
  const unsigned char fill[4] = {static_cast<unsigned char>(start >> 8), static_cast<unsigned char>(start),
                                 static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
  return Send(s_ReadInpRegs, sizeof s_ReadInpRegs, name, fill, 2, 4);
}

void Chcd_OMEGATR::init() {
  // The version assumed when the meter does not tell its own. It is below the limits tested
  // further down, so such a meter is not asked for firmware, archive size or channel.
  m_protVersion = 2;
  memset(m_omegaConfig, 0, sizeof m_omegaConfig);
  memset(konturType, 0, sizeof konturType);
  for (int s = 0; s < 3; ++s) m1Max[s] = m2Max[s] = m1Min[s] = m2Min[s] = dn1[s] = dn2[s] = 0;
  m_system.serialNumber = 0;
  m_system.firmwareCode = 0;
  try {
    // Serves the log lines alone; it stays 0 until the serial number answer has supplied the
    // meter's address.
    unsigned addr = 0;
    COMEGATRSmartBuffer b = Send(s_GetSerialNum, sizeof s_GetSerialNum, "GetSerialNumber");
    if (b.Remaining() < 7) {
      METERD_LOG(addCritical, "Init:read SerialNum failed for addr %u: not enough data %d !!!\r\n", 0u, b.Remaining());
    } else {
      m_system.serialNumber = static_cast<uint32_t>(b[3] * 256 + b[4]);
      addr = static_cast<unsigned>(b[0]);
      METERD_LOG(addInfo, "Init:SerialNum %u\r\n", m_system.serialNumber);
    }
    b = Send(s_GetProtVersion, sizeof s_GetProtVersion, "GetProtVersion");
    if (b.Remaining() == 0) {
      METERD_LOG(addCritical, "Init:GetProtVersion failed for addr %u !!!\r\n", addr);
    } else if (b.Remaining() < 4) {
      METERD_LOG(addCritical, "Init:GetProtVersion failed for addr %u: not enough data %d !!!\r\n", addr, b.Remaining());
      METERD_LOG(addInfo, "Init:ProtVersion %u\r\n", m_protVersion);
    } else if (b[2] < 2) {
      METERD_LOG(addCritical, "Init:GetProtVersion failed for addr %u: byte cnt %d !!!\r\n", addr, b[2]);
      METERD_LOG(addInfo, "Init:ProtVersion %u\r\n", m_protVersion);
    } else {
      m_protVersion = static_cast<uint32_t>(b[3] * 256 + b[4]);
      METERD_LOG(addInfo, "Init:ProtVersion %u\r\n", m_protVersion);
    }
    // The three queries in this block are for meters with a newer protocol. A short answer to one
    // of them is passed over and the next is still sent.
    if (m_protVersion > 5) {
      m_system.modelCode = 0;
      m_system.modelText = "0";
      b = Send(s_GetSWVersion, sizeof s_GetSWVersion, "GetSWVersion");
      if (b.Remaining() >= 5) {
        m_system.firmwareCode = static_cast<uint32_t>(b[3] * 256 + b[4]);
        m_system.firmware = std::to_string(b[3]) + "." + std::to_string(b[4]);
        METERD_LOG(addInfo, "Init:Firmware Version %s\r\n", m_system.firmware.c_str());
      }
      b = Send(s_GetArchSize, sizeof s_GetArchSize, "GetArchSize");
      if (b.Remaining() >= 5) {
        // Both archive searches take this as the number of records. If the answer is too short,
        // the member keeps the value it had before.
        m_archRecCount = static_cast<uint16_t>(b[3] * 256 + b[4]);
        METERD_LOG(addInfo, "Init:Arch size %u\r\n", m_archRecCount);
      }
      if (m_protVersion >= 10) {
        b = Send(s_GetTcwChan, sizeof s_GetTcwChan, "GetSWVersion");
        if (b.Remaining() >= 5) {
          const unsigned channel = static_cast<unsigned>(b[4]);
          if (channel == 255)
            METERD_LOG(addInfo, "Init: tsw channel %u (tsw value defined in config!)\r\n", channel);
          else
            METERD_LOG(addInfo, "Init: tsw channel %u\r\n", channel);
        }
      }
    }
  } catch (const CWrongPacketException&) {
    METERD_LOG(addDebug, "Init: exception\r\n");
    // Tells the caller that the connection is unusable; the unit table below is then not filled by
    // this call.
    throw CDisconnectException();
  }
  fillPropertiesString();
}

// Returns the meter's clock as epoch seconds, or the host's clock when the answer is empty or too
// short. A caller cannot tell the two apart from the result. Exceptions of the link layer pass
// through.
long Chcd_OMEGATR::GetCurrentTimestamp() {
  METERD_LOG(addInfo, "In GetCurrentTimestamp \r\n");
  COMEGATRSmartBuffer b = Send(s_ReadTimeMin, sizeof s_ReadTimeMin, "GetCurrentTimestamp");
  const int len = b.Remaining();
  // Five values of four bytes follow the three leading bytes: 3 + 5 * 4 = 23. The value of each is
  // in its first byte, so the code reads bytes 3, 7, 11, 15 and 19.
  if (len >= 23) {
    struct tm t = {};
    // The meter counts years from 2000 and struct tm from 1900: a byte of 24 becomes 124, the year
    // 2024. Months go from 1-based to 0-based.
    t.tm_year = b[3] + 100;
    t.tm_mon = b[7] - 1;
    t.tm_mday = b[11];
    t.tm_hour = b[15];
    t.tm_min = b[19];
    t.tm_isdst = 0;
    METERD_LOG(addInfo, "current time heat meter - %02d.%02d.%04d %02d:%02d:%02d\r\n", t.tm_mday, t.tm_mon + 1,
              t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return static_cast<long>(mktime(&t));
  }
  if (len > 0) METERD_LOG(addInfo, "GetCurrentTimestamp: failed SendString, ret len %d \r\n", len);
  const long now = static_cast<long>(time(nullptr));
  if (len == 0) METERD_LOG(addInfo, "GetCurrentTimestamp: current time %ld \r\n", now);
  return now;
}

// Reads the configuration block part by part into m_omegaConfig and then turns its numeric fields
// into host order in place. A short answer ends the reading early but is no error: the result is 0
// either way. A broken packet becomes CDisconnectException.
int Chcd_OMEGATR::GetOmegaConfig() {
  METERD_LOG(addDebug, "GetOmegaConfig: ask Config \r");
  int fill = 0;
  try {
    // 18 parts of 16 registers, 32 bytes each, make 576 bytes. The record number advances by 16
    // per part, so part 2 starts at 32.
    for (int p = 0; p < 18; ++p) {
      METERD_LOG(addDebug, "GetOmegaConfig: ask part %d\r", p);
      const unsigned r = 16u * static_cast<unsigned>(p);
      const unsigned char rec[4] = {static_cast<unsigned char>(r >> 8), static_cast<unsigned char>(r), 0x00, 0x10};
      COMEGATRSmartBuffer b = Send(s_ReadGenRef1, sizeof s_ReadGenRef1, "GetConfData", rec, 6, 4);
      const int len = b.Remaining();
      // Byte 3 is the length of the file response, which counts the reference type at byte 4 and
      // the data from byte 5 on. A full part has 33 there, needs 37 bytes in total and yields 33 -
      // 1 = 32 bytes of data.
      if (len < 4 || len <= b[3] + 3) break;
      // The part's data: what its file response length says, but never more than the
      // answer holds from byte 5 on nor than the block has room for.
      int n = b[3] - 1;
      n = std::min(n, len - 5);
      // Keeps the copy inside m_omegaConfig whatever lengths the meter reports.
      n = std::min(n, kConfigBytes - fill);
      if (n < 0) n = 0;
      for (int i = 0; i < n; ++i) m_omegaConfig[fill + i] = static_cast<unsigned char>(b[5 + i]);
      fill += n;
      METERD_LOG(addDebug, "GetOmegaConfig: got %d bytes, full cnt %d\r", n, fill);
    }
  } catch (const CWrongPacketException&) {
    METERD_LOG(addDebug, "GetOmegaConfig: exception\r\n");
    throw CDisconnectException();
  }
  METERD_LOG(addDebug, "GetOmegaConfig: got %d bytes of config struct\r", fill);
  METERD_LOG(addDebug, "GetOmegaConfig: net_addr %d(x%02x) \r", m_omegaConfig[122], m_omegaConfig[122]);
  // The fixed offsets from here on follow the meter's layout of the block. The conversions are
  // needed even where the value is merely logged, because they leave the block itself in host
  // order.
  unsigned char* c = m_omegaConfig;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 6; ++j) {
      const float v = ConvFloat(c + 72 + 24 * i + 4 * j);
      METERD_LOG(addDebug, "GetOmegaConfig: Plim[%d][%d] %g (MPa)\r", i, j, v);
    }
  METERD_LOG(addDebug, "GetOmegaConfig: SerialNum %u\r", static_cast<unsigned>(ConvU16(c + 120)));
  // The results are dropped on purpose: what counts is the swap inside the block. The 12 values
  // fill bytes 128 to 151 and the 16 values of the next line bytes 152 to 183.
  for (int i = 0; i < 12; ++i) ConvU16(c + 128 + 2 * i);
  for (int i = 0; i < 16; ++i) ConvU16(c + 152 + 2 * i);
  for (int i = 0; i < 6; ++i) {
    const float v = ConvFloat(c + 192 + 4 * i);
    METERD_LOG(addDebug, "GetOmegaConfig: price[%d] %g (m3/pulse)\r", i, v);
  }
  for (int k = 0; k < 6; ++k)
    for (int j = 0; j < 4; ++j) {
      const float v = ConvFloat(c + 216 + 16 * k + 4 * j);
      METERD_LOG(addDebug, "GetOmegaConfig: tlim[%d][%d] %g \r", k, j, v);
    }
  const unsigned type = ConvU16(c + 490);
  METERD_LOG(addDebug, "GetOmegaConfig: Type %u (x%x)\r", type, type);
  for (int n = 0; n < 6; ++n) {
    // A flow channel takes 10 bytes: minimum and maximum as singles, then the diameter as a 16-bit
    // number. Channel 3 starts at 492 + 30 = 522. GetSystemData relies on the same layout.
    unsigned char* ch = c + 492 + 10 * n;
    const float lo = ConvFloat(ch), hi = ConvFloat(ch + 4);
    const unsigned diam = ConvU16(ch + 8);
    METERD_LOG(addDebug, "GetOmegaConfig: FlowMin[%d] %g, FlowMax[%d] %g, Diam[%d] %u \r", n, lo, n, hi, n, diam);
  }
  return 0;
}

// Reads the scheme code of each heat system from the meter and takes flow limits and diameters
// from m_omegaConfig. It has to run after GetOmegaConfig, which fills that block and puts the
// numbers into host order; before it the limits would come out as zeros or byte-swapped.
int Chcd_OMEGATR::GetSystemData() {
  METERD_LOG(addDebug, "GetSystemData: ask Kontur Type\r");
  static const unsigned kScheme[3] = {0x00A3, 0x00AC, 0x00B5};
  try {
    for (int s = 0; s < 3; ++s) {
      COMEGATRSmartBuffer b = ReadInputRegisters(kScheme[s], 1, "GetSystemData");
      // One register gives an answer of five bytes, and the code is the first data byte. On a
      // shorter answer the system keeps its previous code.
      if (b.Remaining() >= 5) konturType[s] = static_cast<uint8_t>(b[3]);
    }
  } catch (const CWrongPacketException&) {
    METERD_LOG(addDebug, "GetSystemData: exception\r\n");
    throw CDisconnectException();
  }
  for (int s = 0; s < 3; ++s) {
    float f;
    int16_t d;
    // Two channels belong to a heat system, 2s for pipe 1 and 2s + 1 for pipe 2. System 1 uses
    // channels 2 and 3, at offsets 512 and 522.
    const unsigned char* ch1 = m_omegaConfig + 492 + 10 * (2 * s);
    const unsigned char* ch2 = ch1 + 10;
    // Copied with memcpy because the fields need not be aligned: offset 502, for one, is no
    // multiple of 4.
    memcpy(&f, ch1, 4), m1Min[s] = f;
    memcpy(&f, ch2, 4), m2Min[s] = f;
    memcpy(&f, ch1 + 4, 4), m1Max[s] = f;
    memcpy(&f, ch2 + 4, 4), m2Max[s] = f;
    memcpy(&d, ch1 + 8, 2), dn1[s] = d;
    memcpy(&d, ch2 + 8, 2), dn2[s] = d;
  }
  METERD_LOG(addDebug, "GetSystemData: Kontur type %d,%d,%d \r\n", konturType[0], konturType[1], konturType[2]);
  METERD_LOG(addDebug, "GetSystemData: M1min(m3h) %g,%g,%g, M2min(m3h) %g,%g,%g \r\n", m1Min[0], m1Min[1], m1Min[2],
            m2Min[0], m2Min[1], m2Min[2]);
  METERD_LOG(addDebug, "GetSystemData: M1max(m3h) %g,%g,%g, M2max(m3h) %g,%g,%g \r\n", m1Max[0], m1Max[1], m1Max[2],
            m2Max[0], m2Max[1], m2Max[2]);
  METERD_LOG(addDebug, "GetSystemData: TS[1,2,3]: DN1 %g,%g,%g, DN2 %g,%g,%g \r\n", dn1[0], dn1[1], dn1[2], dn2[0],
            dn2[1], dn2[2]);
  return 1;
}

// Reads the current values and totals block by block. A block with too short an answer is left out
// and the next one is still asked; a broken packet ends the cycle, but what was collected up to
// then is returned.
std::list<OneParameterFromHCD> Chcd_OMEGATR::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  auto push = [&out](JSONRPCparameter p, JSONRPCParameterType k, const std::string& v, int s, long t) {
    out.emplace_back(p, k, v, std::string(), OPC_GOOD, 0, static_cast<unsigned char>(s), t);
  };
  auto logValue = [](const char* name, int s, int p, int k, double v) {
    METERD_LOG(addDebug, "param %s[%d] - %d;%d  val - %g, OMEGATROPCQuality - %d, ERR - %d\r", name, s, p, k, v, 192, 0);
  };
  long t = 0;
  try {
    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: call GetCurrentDate\r");
    // One clock reading stamps the whole cycle, so values from different requests can be matched
    // by their time.
    t = GetCurrentTimestamp();
    for (int s = 0; s < 3; ++s) push(JP_MDateTime, JPT_SYSTEM, std::to_string(t), s, t);

    COMEGATRSmartBuffer b = ReadInputRegisters(0x0069, 3, "GetCurrentData");
    if (b.Remaining() >= 9) {
      for (int s = 0; s < 3; ++s) {
        // One status byte per heat system, at bytes 3, 4 and 5, converted before it is passed on.
        const unsigned raw = static_cast<unsigned>(b[3 + s]);
        const int word = ConvErrOMEGATR(raw);
        METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: TS[%d] raw err %u, IErr %d (x%x) \r\n", s, raw, word,
                  word);
        METERD_LOG(addDebug, "param iERParam[%d] - %d;%d  val - %d, OMEGATROPCQuality - %d, ERR - 0\r", s, JP_ER,
                  JPT_CURRENT, word, 192);
        push(JP_ER, JPT_CURRENT, std::to_string(word), s, t);
      }
    }

    // Blocks of two values per heat system at 3 + 8s and 7 + 8s.
    struct PairBlock {
      const char* line;
      unsigned start;
      JSONRPCparameter first, second;
      const char *firstName, *secondName;
      double divisor;
    };
    // The divisor turns pressures from MPa into kgf/cm2; the other blocks are passed on unchanged
    // with a divisor of 1.
    static const PairBlock kPairs[] = {
        {"get_all_curtime_cur_integ_values: ask P\r", 0x10E0, JP_P1, JP_P2, "P1", "P2", kMPaPerKgfCm2},
        {"get_all_curtime_cur_integ_values: ask temperature\r", 0x10D4, JP_T1, JP_T2, "t1", "t2", 1},
        {"get_all_curtime_cur_integ_values: ask Gv\r", 0x114E, JP_Q1, JP_Q2, "G1", "G2", 1},
        {"get_all_curtime_cur_integ_values: ask Gm\r", 0x115A, JP_M1, JP_M2, "M1", "M2", 1},
    };
    for (const PairBlock& pb : kPairs) {
      METERD_LOG(addDebug, "%s", pb.line);
      b = ReadInputRegisters(pb.start, 12, "GetCurrentData");
      // 12 registers hold six singles, 24 bytes after the three leading ones. The last value read,
      // the second one of system 2, starts at 7 + 16 = 23 and ends at byte 26.
      if (b.Remaining() < 27) continue;
      for (int s = 0; s < 3; ++s) {
        const double v1 = FloatAt(b, 3 + 8 * s) / pb.divisor, v2 = FloatAt(b, 7 + 8 * s) / pb.divisor;
        logValue(pb.firstName, s, pb.first, JPT_CURRENT, v1);
        push(pb.first, JPT_CURRENT, Fixed(v1, 6), s, t);
        logValue(pb.secondName, s, pb.second, JPT_CURRENT, v2);
        push(pb.second, JPT_CURRENT, Fixed(v2, 6), s, t);
      }
    }

    // Totals: a main part, then its extension; `pairs` values per heat system.
    struct TotalBlock {
      const char *mainLine, *extLine;
      unsigned mainStart, extStart;
      int pairs;  // 1: one total per heat system, 2: two
      JSONRPCparameter first, second;
      const char *firstName, *secondName;
    };
    static const TotalBlock kTotals[] = {
        {"get_all_curtime_cur_integ_values: ask Qo\r", "get_all_curtime_cur_integ_values: ask Qo ext\r", 0x10C2,
         0x1112, 1, JP_IE1, JP_IE1, "Qo(IE)", "Qo(IE)"},
        {"get_all_curtime_cur_integ_values: ask M\r", "get_all_curtime_cur_integ_values: ask M ext\r", 0x10C8, 0x113C,
         2, JP_IM1, JP_IM2, "IM1", "IM2"},
        {"get_all_curtime_cur_integ_values: ask V\r", "get_all_curtime_cur_integ_values: ask V ext\r", 0x11C9, 0x11F9,
         2, JP_IQ1, JP_IQ2, "V1", "V2"},
    };
    for (const TotalBlock& tb : kTotals) {
      // A single takes two registers, and there are three systems: 6 registers for one total per
      // system, 12 for two. The matching answers need 15 and 27 bytes.
      const unsigned count = 6u * tb.pairs;
      const int minimum = 3 + 12 * tb.pairs;
      double main[3][2] = {};
      bool mainRead = false;
      METERD_LOG(addDebug, "%s", tb.mainLine);
      b = ReadInputRegisters(tb.mainStart, count, "GetCurrentData");
      if (b.Remaining() >= minimum) {
        mainRead = true;
        for (int s = 0; s < 3; ++s)
          for (int k = 0; k < tb.pairs; ++k) {
            // Values are ordered by system and then by total. With two totals per system, the
            // second one of system 1 is number 2 * 1 + 1 = 3 and starts at 3 + 12 = 15.
            main[s][k] = FloatAt(b, 3 + 4 * (tb.pairs * s + k));
            logValue(k ? tb.secondName : tb.firstName, s, k ? tb.second : tb.first, JPT_INTEGRAL, main[s][k]);
          }
      }
      METERD_LOG(addDebug, "%s", tb.extLine);
      // The extension is requested even if the main part failed; the check after it then drops the
      // total, since an extension alone would look like a meter that had started again near zero.
      b = ReadInputRegisters(tb.extStart, count, "GetCurrentData");
      // A total without its main part has no value this cycle.
      if (b.Remaining() < minimum || !mainRead) continue;
      for (int s = 0; s < 3; ++s)
        for (int k = 0; k < tb.pairs; ++k) {
          // Added as doubles to keep the fine part: 16777216 + 0.25 has no exact single, so a sum
          // in single precision would lose the extension.
          const double v = main[s][k] + FloatAt(b, 3 + 4 * (tb.pairs * s + k));
          const JSONRPCparameter p = k ? tb.second : tb.first;
          logValue(k ? tb.secondName : tb.firstName, s, p, JPT_INTEGRAL, v);
          push(p, JPT_INTEGRAL, Fixed(v, 6), s, t);
        }
    }

    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: ask Tw\r");
    b = ReadInputRegisters(0x10EC, 6, "GetCurrentData");
    if (b.Remaining() >= 15) {
      for (int s = 0; s < 3; ++s) {
        // The meter counts minutes and hours are passed on: 90 becomes 1.5.
        const double v = U32At(b, 3 + 4 * s) / 60.0;
        logValue("TW(IT1)", s, JP_IT1, JPT_INTEGRAL, v);
        push(JP_IT1, JPT_INTEGRAL, Fixed(v, 6), s, t);
      }
    }

    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: ask Terr lq,hq,dt\r");
    b = ReadInputRegisters(0x10F9, 6, "GetCurrentData");
    if (b.Remaining() >= 15) {
      static const struct {
        // Answer byte of system 0; systems 1 and 2 follow directly. The three groups thus cover
        // bytes 4 to 12, one byte of minutes per system.
        int first;
        JSONRPCparameter p;
        const char* name;
      } kTimes[] = {{4, JP_A27, "Terr_lq"}, {7, JP_A28, "Terr_hq"}, {10, JP_A26, "Terr_dt"}};
      for (const auto& e : kTimes)
        for (int s = 0; s < 3; ++s) {
          const double v = b[e.first + s] / 60.0;
          logValue(e.name, s, e.p, JPT_CURRENT, v);
          push(e.p, JPT_CURRENT, Fixed(v, 6), s, t);
        }
    }
  } catch (const CWrongPacketException&) {
    METERD_LOG(addInfo, "get_all_curtime_cur_integ_values: exception!\r");
  }
  return out;
}

// Reads the settings afresh and lists them for each of the three heat systems. The values carry
// the host's time, not the meter's, and the meter-wide texts are repeated for every system.
std::list<OneParameterFromHCD> Chcd_OMEGATR::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  try {
    // The order is fixed: GetSystemData takes its limits from the block that GetOmegaConfig fills
    // and converts.
    GetOmegaConfig();
    GetSystemData();
  } catch (const CWrongPacketException&) {
    return out;
  }
  const long now = static_cast<long>(time(nullptr));
  auto push = [&out, now](JSONRPCparameter p, JSONRPCParameterType k, const std::string& v, int s) {
    out.emplace_back(p, k, v, std::string(), OPC_GOOD, 0, static_cast<unsigned char>(s), now);
  };
  for (int s = 0; s < 3; ++s) {
    push(JP_MeterManufacturer, JPT_SYSTEM, kMaker, s);
    push(JP_MeterModel, JPT_SYSTEM, kModel, s);
    push(JP_Firmware, JPT_SYSTEM, m_system.firmware, s);
    push(JP_SerialNumber, JPT_SYSTEM, std::to_string(m_system.serialNumber), s);
  }
  for (int s = 0; s < 3; ++s) push(JP_TSType, JPT_SYSTEM, SchemeName(konturType[s]), s);
  for (int s = 0; s < 3; ++s) {
    // A pipe whose two limits are both zero counts as not configured and gets a blank. If one of
    // them is set, both are passed on, so a minimum of 0 beside a maximum of 30 appears as a
    // number.
    const bool pipe1 = m1Max[s] != 0 || m1Min[s] != 0, pipe2 = m2Max[s] != 0 || m2Min[s] != 0;
    push(JP_M1max, JPT_LIMIT, pipe1 ? Fixed(m1Max[s], 6) : " ", s);
    push(JP_M1min, JPT_LIMIT, pipe1 ? Fixed(m1Min[s], 6) : " ", s);
    push(JP_M2max, JPT_LIMIT, pipe2 ? Fixed(m2Max[s], 6) : " ", s);
    push(JP_M2min, JPT_LIMIT, pipe2 ? Fixed(m2Min[s], 6) : " ", s);
  }
  for (int s = 0; s < 3; ++s) {
    push(JP_DN1, JPT_LIMIT, Fixed(dn1[s], 6), s);
    push(JP_DN2, JPT_LIMIT, Fixed(dn2[s], 6), s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Archives.

// The check of each page half: CRC-16/XMODEM.
int Chcd_OMEGATR::ArchCRC16(const unsigned char* data, unsigned int len) { return Crc16(data, len, 0x1021, 0x0000); }

// Sets the meter's record pointer to record `r`. True means the meter confirmed with status 0.
// `empty` is written on every call and lets the caller tell silence from a refusal, as both return
// false.
bool Chcd_OMEGATR::SetArchPointer(unsigned r, const char* name, bool* empty) {
  const unsigned char rec[2] = {static_cast<unsigned char>(r >> 8), static_cast<unsigned char>(r)};
  COMEGATRSmartBuffer b = Send(s_SetArchPtr, sizeof s_SetArchPtr, name, rec, 3, 2);
  *empty = b.Remaining() == 0;
  // Byte 2 is the byte count. Without a data byte there is no status to judge, so this counts as
  // failure too.
  if (b.Remaining() < 4 || b[2] == 0) return false;
  if (b[3] != 0) {
    METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum: set record ptr failed with err %d !!!\n", b[3]);
    return false;
  }
  return true;
}

namespace {
// The first times of an oldest record's header: T (its hour, 24 carried over) and D
// (its day at 00:00). A daily record (hour 24) is the record of its own day: carried over
// to the next day, the walk would start a day late and pass it by.
void FirstTimes(int hour, int day, int month, int year, long* T, long* D) {
  *T = LocalTime(year, month, day, hour);
  *D = LocalTime(year, month, day, 0);
}
}  // namespace

// The header of the record at `index`: 1 with its first times, 0 without a record or with
// a date that is no date (after its log line); throws CDisconnectException for an empty or
// short answer. `search` names the caller in the log lines.
int Chcd_OMEGATR::ReadHeader(unsigned index, const char* search, long* T, long* D) {
  // These three bytes replace bytes 2 to 4 of the template: the part number 2, which asks for the
  // header, and the record index with its high byte first.
  const unsigned char req[3] = {0x02, static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
  COMEGATRSmartBuffer b = Send(s_GetArchData, sizeof s_GetArchData, "GetTimestamps", req, 2, 3);
  if (b.Remaining() == 0) {
    METERD_LOG(addInfo, "min daily arch: ret empty record !!!\n");
    throw CDisconnectException();
  }
  // The meter says "no record at this index" with a byte count of 0, an answer of three
  // bytes: judged before the length, or an archive that is not full could never be searched.
  if (b.Remaining() >= 3 && b[2] == 0) {
    METERD_LOG(addInfo, "min daily arch: record has no data !!!\n");
    return 0;
  }
  if (b.Remaining() < 7) {
    METERD_LOG(addInfo, "min daily arch: record has not enough data !!!\n");
    throw CDisconnectException();
  }
  const int hour = b[3], day = b[4], month = b[5], year = b[6] + 2000;
  METERD_LOG(addDebug, "Chcd_OMEGATR::%s:record time arch raw - %02d.%02d.%04d %02d:%02d \r\n", search, day, month, year,
            hour, 0);
  if (!ValidDate(day, month, year)) {
    METERD_LOG(addInfo, "Chcd_OMEGATR::%s: record has wrong timestamp, need find correct date!\n", search);
    return 0;
  }
  FirstTimes(hour, day, month, year, T, D);
  return 1;
}

// The quick attempt: reads the header at the highest index, which holds the oldest record once the
// archive is full. It returns false when that place has no usable record, and GetTimestamps then
// goes on to the search. The meter time is stored in either case once it has been read.
bool Chcd_OMEGATR::GetTimestamps1(Timestamps* ts) {
  try {
    METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps1: call GetCurrentTimestamp()\r");
    const long clock = GetCurrentTimestamp();
    ts->m_meterTime = m_timestamps.m_meterTime = clock;
    METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps1: find min date ArchRecDaily/Hourly, curr %lu, start %lu\r",
              static_cast<unsigned long>(clock), static_cast<unsigned long>(clock - 7776000));
    METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps1: set record ptr to x%X, max records x%X(%d)\n", 0u,
              static_cast<unsigned>(m_archRecCount), m_archRecCount);
    bool empty = false;
    if (!SetArchPointer(0, "GetTimestamps", &empty)) {
      METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps1: record ptr was not set!!!\n");
      throw CDisconnectException();
    }
    // With a record count of 0 the subtraction wraps to 65535, and the test below catches it
    // before a request is sent.
    const uint16_t i = static_cast<uint16_t>(m_archRecCount - 1);
    if (i >= m_archRecCount) return false;
    METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps1: ask record x%X(%d), max x%X(%d)\r", i, i, m_archRecCount,
              m_archRecCount);
    long T = 0, D = 0;
    bool result = false;
    if (ReadHeader(i, "GetTimestamps1", &T, &D)) {
      // An hourly record is stamped with the end of its hour but stored under the start, so a
      // header of 14:00 gives 13:00. The test keeps the result from going below 0. The daily time
      // is 00:00 of the header's own day.
      ts->m_firstHourly = m_timestamps.m_firstHourly = T < 3600 ? 0 : T - 3600;
      ts->m_firstDaily = m_timestamps.m_firstDaily = D;
      result = true;
    }
    METERD_LOG(addInfo, "Chcd_OMEGATR::GetTimestamps1:min daily time %u, min hourly time %u\n",
              static_cast<unsigned>(ts->m_firstDaily), static_cast<unsigned>(ts->m_firstHourly));
    return result;
  } catch (const std::exception& e) {
    METERD_LOG(addCritical, "Chcd_OMEGATR::GetTimestamps1: exception occured: %s\r\n", e.what());
    return false;
  }
}

// Finds the oldest record of a partly filled archive by halving. It relies on the records lying
// without gaps from index 0 upwards, so that beyond the last valid header no other follows. T and
// D keep the times of the last valid header read.
bool Chcd_OMEGATR::GetTimestamps2(Timestamps* ts) {
  try {
    METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps2: call GetCurrentTimestamp()\r");
    const long clock = GetCurrentTimestamp();
    ts->m_meterTime = m_timestamps.m_meterTime = clock;
    METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps2: set record ptr to x%X, max records x%X(%d)\n", 0u,
              static_cast<unsigned>(m_archRecCount), m_archRecCount);
    bool empty = false;
    if (!SetArchPointer(0, "GetTimestamps", &empty)) {
      METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps2: record ptr was not set!!!\n");
      throw CDisconnectException();
    }
    METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps2: ask records, max x%X(%d)\r", m_archRecCount, m_archRecCount);
    const int n = m_archRecCount;
    // p, lo and hi are counts, so index p - 1 is read. With 8 places and 5 records: p = 4 is
    // valid, p = 6 is not, p = 5 is valid and next to hi = 6, so the record at index 4 is the
    // oldest.
    int p = n / 2, hi = n, lo = 0;
    bool found = false, done = false;
    long T = 0, D = 0;
    for (;;) {
      METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps2: ask record x%X(%d), n1 %d, n2 %d\r", p - 1, p - 1, hi, lo);
      // A count of 1 or less is not probed: the search ends without a result unless a valid header
      // was seen before.
      if (p <= 1) break;
      const bool valid = ReadHeader(static_cast<unsigned>(p - 1), "GetTimestamps2", &T, &D) == 1;
      if (valid)
        METERD_LOG(addDebug, "Chcd_OMEGATR::GetTimestamps2: record %d(x%X) found, timestamp %lu\r\n", p, p,
                  static_cast<unsigned long>(T));
      if (valid) {
        // Halfway up towards the lowest count known to be invalid. When the gap is 1 there is
        // nothing left to test between them, and this record is the result. Count n itself is not
        // tried here, as GetTimestamps1 has already read that index.
        const int m = p + (hi - p) / 2;
        if (m >= n || hi - p <= 1) {
          done = true;
          break;
        }
        found = true;
        lo = p;
        p = m;
      } else {
        // Halfway down towards the highest valid count. If the two are neighbours, m equals lo and
        // that header is read once more, after which the branch above ends the search.
        const int m = lo + (p - lo) / 2;
        if (m <= 0) break;
        hi = p;
        p = m;
      }
    }
    if (!done && !found) return false;
    ts->m_firstHourly = m_timestamps.m_firstHourly = T < 3600 ? 0 : T - 3600;
    ts->m_firstDaily = m_timestamps.m_firstDaily = D;
    METERD_LOG(addInfo, "Chcd_OMEGATR::GetTimestamps2:min daily time %u, min hourly time %u\n",
              static_cast<unsigned>(ts->m_firstDaily), static_cast<unsigned>(ts->m_firstHourly));
    return true;
  } catch (const std::exception& e) {
    METERD_LOG(addCritical, "Chcd_OMEGATR::GetTimestamps2: exception occured: %s\r\n", e.what());
    return false;
  }
}

// The single read comes first because it settles a full archive with one header; the halving
// search runs only if that fails.
bool Chcd_OMEGATR::GetTimestamps(Timestamps* ts) { return GetTimestamps1(ts) || GetTimestamps2(ts); }

// Collects the archive values of one kind between `from` and `to`, one record per day or hour. It
// returns 2 for a kind other than hourly or daily, and otherwise 0, even when nothing was found.
// m_timestamps must already hold the first times from GetTimestamps.
int Chcd_OMEGATR::get_arch_values(JSONRPCParameterType kind, long from, long to,
                                  std::list<OneParameterFromHCD>* list) {
  const bool hourly = kind == JPT_HOURLY_ARCH;
  if (!hourly && kind != JPT_DAILY_ARCH) return 2;
  const long clock = GetCurrentTimestamp();
  METERD_LOG(addInfo, "get_arch_values: hour switch possible - need wait!\r\n");
  struct tm c;
  const time_t ct = static_cast<time_t>(clock);
  localtime_r(&ct, &c);
  // In the last and the first minute of an hour nothing is read, since the meter may be writing a
  // new record then. The call returns 0 and adds nothing to the list.
  if (c.tm_min == 0 || c.tm_min == 59) return 0;
  try {
    if (!hourly) {
      METERD_LOG(addInfo, "get_arch_values: want ask Daily values from %lu to %lu \r", static_cast<unsigned long>(from),
                static_cast<unsigned long>(to));
      METERD_LOG(addInfo, "get_arch_values: MaxTimeDay %lu, meter time %lu \r",
                static_cast<unsigned long>(m_timestamps.GetMaxTimeDay()),
                static_cast<unsigned long>(m_timestamps.m_meterTime));
      // Daily pages are timed at 00:00 of their day, and FindArchRecNum drops a page earlier than
      // `from`. So `from` must not be later than midnight of the first wanted day, or that day is
      // left out.
      for (long t = from; t <= to; t += 86400) {
        METERD_LOG(addInfo, "Start read Daily values at %lu, JSON type %d[%s], OMEGATR type %d\r",
                  static_cast<unsigned long>(t), 5, "DAILY", 1);
        if (t >= m_timestamps.m_firstDaily) FindArchRecNum(t, from, to, JPT_DAILY_ARCH, 1, list);
      }
    } else {
      METERD_LOG(addInfo, "get_arch_values: want ask Hourly values from %lu to %lu \r", static_cast<unsigned long>(from),
                static_cast<unsigned long>(to));
      METERD_LOG(addInfo, "get_arch_values: MaxTimeHour %lu, meter time %lu \r",
                static_cast<unsigned long>(m_timestamps.GetMaxTimeDay()),
                static_cast<unsigned long>(m_timestamps.m_meterTime));
      // The meter stamps an hour with its end while callers name its start. The walk and both
      // limits are therefore moved by 3600: the value for 13:00 is asked for as 14:00, and
      // FindArchRecNum moves its time back.
      for (long t = from + 3600; t <= to + 3600; t += 3600) {
        METERD_LOG(addInfo, "Start read Hourly values at %lu, JSON type %d[%s], OMEGATR type %d\r",
                  static_cast<unsigned long>(t), 4, "HOURLY", 0);
        if (t >= m_timestamps.m_firstHourly) FindArchRecNum(t, from + 3600, to + 3600, JPT_HOURLY_ARCH, 0, list);
      }
    }
  } catch (const std::exception&) {
    // Even when the walk breaks off, the values gathered so far are handed to the connector, if
    // there is one, before the exception goes on to the caller.
    if (list->empty()) {
      METERD_LOG(addWarning, hourly ? "CHcdOMEGATR::ReadHourlyArch archive hourly info is absent."
                                   : "CHcdOMEGATR::ReadDailyArch archive daily info is absent.");
    } else {
      METERD_LOG(addInfo, hourly ? "CHcdOMEGATR::ReadHourlyArch readed all hourly values."
                                : "CHcdOMEGATR::ReadDailyArch readed all daily values.");
      if (m_pJSONRPCConnector) m_pJSONRPCConnector->SendArchParameters_tofile(*list, kind, false);
    }
    throw CDisconnectException();
  }
  return 0;
}

// Fetches the record for time `t`, checks it and passes it to parse_inWork. It returns 1 when a
// page was parsed and 0 when the record is absent or does not fit, so the caller's walk goes on.
// Silence, short answers and a refused pointer throw instead. Nothing enters the list before both
// halves have passed.
int Chcd_OMEGATR::FindArchRecNum(long t, long from, long to, JSONRPCParameterType kind, int daily,
                                 std::list<OneParameterFromHCD>* list) {
  if (daily != 0 && daily != 1) return 0;
  struct tm q;
  const time_t tt = static_cast<time_t>(t);
  localtime_r(&tt, &q);
  COMEGATRSmartBuffer b;
  if (!daily) {
    METERD_LOG(addInfo, "Chcd_OMEGATR::FindArchRecNum: rqst date- %lu, %02d.%02d.%04d %02d:00 \r",
              static_cast<unsigned long>(t), q.tm_mday, q.tm_mon + 1, q.tm_year + 1900, q.tm_hour);
    // tm_year counts from 1900 and the meter from 2000: 2024 is 124 and is sent as 24.
    const unsigned char date[4] = {static_cast<unsigned char>(q.tm_hour), static_cast<unsigned char>(q.tm_mday),
                                   static_cast<unsigned char>(q.tm_mon + 1),
                                   static_cast<unsigned char>(q.tm_year - 100)};
    b = Send(s_FindArchNumHourly, sizeof s_FindArchNumHourly, "FindArchRecNum", date, 3, 4);
  } else {
    METERD_LOG(addInfo, "Chcd_OMEGATR::FindArchRecNum: rqst date- %lu, %02d.%02d.%04d 24:00 \r",
              static_cast<unsigned long>(t), q.tm_mday, q.tm_mon + 1, q.tm_year + 1900);
    // The hour is missing here because the template already holds 24 for it.
    const unsigned char date[3] = {static_cast<unsigned char>(q.tm_mday), static_cast<unsigned char>(q.tm_mon + 1),
                                   static_cast<unsigned char>(q.tm_year - 100)};
    b = Send(s_FindArchNumDaily, sizeof s_FindArchNumDaily, "FindArchRecNum", date, 4, 3);
  }
  if (b.Remaining() == 0) {
    METERD_LOG(addInfo, "Chcd_OMEGATR::FindArchRecNum: FindArchRecNum failed - empty result !!!\n");
    throw CWrongPacketException();
  }
  if (b.Remaining() < 4) {
    METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum - NOT ENOUGH DATA returned: %d !!!\r\n", b.Remaining());
    throw CWrongPacketException();
  }
  const unsigned r = static_cast<unsigned>(b[2] * 256 + b[3]);
  METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum: rec num %u(x%x)\r", r, r);
  // The meter's mark for "no such record". This is an ordinary gap in the archive, so the walk
  // continues with the next time.
  if (r == 0xFFFF) {
    char text[32];
    asctime_r(&q, text);
    METERD_LOG(addDebug, "Chcd_OMEGATR::ReadArchData - No data in arch to %s\r\n", text);
    return 0;
  }
  bool empty = false;
  if (!SetArchPointer(r, "FindArchRecNum", &empty)) {
    if (empty) METERD_LOG(addInfo, "Chcd_OMEGATR::FindArchRecNum: set record ptr failed - empty result !!!\n");
    throw CWrongPacketException();
  }
  METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum: record x%X, ptr set OK, ask record\r", r);

  // Three leading bytes and the two halves of 128 bytes. The head imitates an answer, so the
  // buffer made from it has the usual shape; parse_inWork steps over it.
  unsigned char page[259] = {0x00, 0x80, 0x00};
  long P = 0;
  for (int half = 0; half < 2; ++half) {
    const unsigned char req[3] = {static_cast<unsigned char>(half ? 6 : 0), static_cast<unsigned char>(r >> 8),
                                  static_cast<unsigned char>(r)};
    b = Send(s_GetArchData, sizeof s_GetArchData, "FindArchRecNum", req, 2, 3);
    const int len = b.Remaining();
    if (len == 0) {
      METERD_LOG(addInfo, "Chcd_OMEGATR::FindArchRecNum: ret empty record !!!\n");
      throw CWrongPacketException();
    }
    // Three leading bytes plus a full half of 128. With fewer, the checksum at data bytes 126 and
    // 127 would lie outside the answer.
    if (len < 131) {
      METERD_LOG(addInfo, "Chcd_OMEGATR::FindArchRecNum: record - NOT ENOUGH DATA RETURNED all %d !!!\n", len);
      throw CWrongPacketException();
    }
    if (b[2] < 128) {
      METERD_LOG(addInfo, "Chcd_OMEGATR::FindArchRecNum: record - NOT ENOUGH DATA RETURNED - all %d, data %d !!!\n", len,
                b[2]);
      throw CWrongPacketException();
    }
    METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum: record data len %d\n", b[2]);
    const unsigned char* data = b.Data() + 3;
    // The date is in the first half alone. P is set here and still holds when the second half goes
    // through the range check below.
    if (half == 0) {
      int hour = data[0];
      const int day = data[1], month = data[2], year = data[3] + 2000;
      METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum: record time - %02d.%02d.%04d %02d:%02d \r\n", day, month, year,
                hour, 0);
      // Hour 24 marks a daily record and 0 to 23 an hourly one, so a daily request accepts 24 only
      // and an hourly request refuses it.
      if (daily ? hour != 24 : hour > 23) {
        METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum: ask daily record - returned hourly record! Skip...\r\n");
        return 0;
      }
      // Dates the page at the start of its own day. Left at 24, LocalTime would carry it over to
      // the next day.
      if (daily) hour = 0;
      P = LocalTime(year, month, day, hour);
      METERD_LOG(addDebug, "arch page date - %02d.%02d.%04d %02d:%02d \r\n", day, month, year, hour, 0);
      // The record found need not be the one asked for. Year, month and day are compared with the
      // request, and a page of another date is skipped without an error.
      if (year != q.tm_year + 1900) {
        METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum - Returned Year %d != requested %d! \r\n", year,
                  q.tm_year + 1900);
        return 0;
      }
      if (month != q.tm_mon + 1) {
        METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum - Returned Month %d != requested %d! \r\n", month,
                  q.tm_mon + 1);
        return 0;
      }
      if (day != q.tm_mday) {
        METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum - Returned Day %d != requested %d! \r\n", day, q.tm_mday);
        return 0;
      }
      if (!daily && hour != q.tm_hour) {
        METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum - Returned Hour %d != requested %d! \r\n", hour, q.tm_hour);
        // Unlike a wrong date, a wrong hour throws, which ends the caller's walk.
        throw CWrongPacketException();
      }
      // Cleared once per page, after the header has been accepted. parse_inWork ORs status bits
      // into m_archErr and adds to what m_archMain holds, so leftovers of the previous page would
      // mix into this one.
      memset(m_archMain, 0, sizeof m_archMain);
      memset(m_archErr, 0, sizeof m_archErr);
    }
    // The checksum covers the first 126 bytes of the half and is stored after them, high byte
    // first. One bad half discards the record as a whole, because parsing starts only after the
    // loop.
    const int crc = ArchCRC16(data, 126);
    if (crc != data[126] * 256 + data[127]) {
      METERD_LOG(addCritical, "Chcd_OMEGATR::FindArchRecNum - WRONG ARCH PAGE CRC: x%04x, got x%02x%02x\r\n", crc,
                data[126], data[127]);
      return 0;
    }
    struct tm pt;
    const time_t ptt = static_cast<time_t>(P);
    localtime_r(&ptt, &pt);
    METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum: arch time %lu  %02d-%02d-%04d %02d:%02d\r",
              static_cast<unsigned long>(P), pt.tm_mday, pt.tm_mon + 1, pt.tm_year + 1900, pt.tm_hour, pt.tm_min);
    // For hourly records the caller has already moved the limits by an hour, so they match P, the
    // end of the hour.
    if (P < from || P > to) return 0;
    memcpy(page + 3 + 128 * half, data, 128);
    METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum: save part %d, size %d\r", half + 1, 128);
  }
  // An hourly page of 14:00 is stored under 13:00, the start of the hour it covers; a daily page
  // keeps its midnight.
  const long recordTime = daily ? P : P - 3600;
  if (gl_pLog && gl_pLog->isAvailable(7)) gl_pLog->dump("Chcd_OMEGATR::FindArchRecNum: dump: ", page, 259);
  METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum: parsing received records, len %d\r", 259);
  parse_inWork(COMEGATRSmartBuffer::FromFrame(page, 259), list, kind, daily, 0, recordTime);
  METERD_LOG(addDebug, "Chcd_OMEGATR::FindArchRecNum finished.\r");
  return 1;
}

// Turns the bytes at `at` into text and, if `value` is given, a number, according to the row's
// type. Types 0 to 4 are decoded here and 5 to 7 by the buffer's own methods. On a wrong size or
// type it returns "ERR" and leaves `value` untouched, so the caller should set that beforehand.
std::string Chcd_OMEGATR::ParseToString(const OMEGATRViewSettings& row, unsigned short size, COMEGATRSmartBuffer at,
                                        int littleEndian, double* value) {
  const JSONRPCparameter param = static_cast<JSONRPCparameter>(row.jsonParm);
  double v = 0;
  std::string text;
  auto tooLong = [&]() {
    METERD_LOG(addCritical, "Chcd_OMEGATR::ParseToString - too long value - %d. need additional work\r\n", size);
    return std::string("ERR");
  };
  switch (row.type) {
    case 0:
    case 1: {
      if (size != 1) return "ERR";
      at.Need(1, 1, "ParseToString");
      METERD_LOG(addDebug, "Chcd_OMEGATR::ParseToString:type %d, size %d, buff[hex]: %02x\r", row.type, size, at[0]);
      // Type 0 is signed: the byte 0xFF gives -1, while type 1 gives 255.
      v = row.type == 0 ? static_cast<double>(static_cast<signed char>(at[0])) : at[0];
      v = cursortext::Scale(v, row.dec_pos);
      text = General(v, 6);
      break;
    }
    case 2:
    case 3:
    case 4: {
      const int width = row.type == 4 ? 4 : 2;
      if (size > width) return tooLong();
      at.Need(size, width, "ParseToString");
      uint32_t raw = 0;
      // Little-endian puts byte i at bit 8 * i; otherwise each step moves the earlier bytes up.
      // The bytes 01 02 give 513 in the first case and 258 in the second.
      for (int i = 0; i < width; ++i) raw = littleEndian ? raw | static_cast<uint32_t>(at[i]) << (8 * i) : raw << 8 | at[i];
      if (width == 2)
        METERD_LOG(addDebug, "Chcd_OMEGATR::ParseToString:type %d, size %d, buff[hex]: %02x,%02x\r", row.type, size,
                  at[0], at[1]);
      else
        METERD_LOG(addDebug, "Chcd_OMEGATR::ParseToString:type %d, size %d, buff[hex]: %02x,%02x,%02x,%02x\r", row.type,
                  size, at[0], at[1], at[2], at[3]);
      // The bits were collected unsigned, and the cast gives them their sign: 0xFFFE is -2 for
      // type 2 and 65534 for type 3.
      if (row.type == 2) v = static_cast<int16_t>(raw);
      else if (row.type == 3) v = static_cast<uint16_t>(raw);
      else v = static_cast<int32_t>(raw);
      v = cursortext::Scale(v, row.dec_pos);
      text = General(v, 6);
      break;
    }
    case 5:
    case 6:
    case 7: {
      if (size > (row.type == 7 ? 8 : 4)) return tooLong();
      if (row.type == 7) {
        at.Need(size, 8, "ParseToString");
        METERD_LOG(addDebug,
                  "Chcd_OMEGATR::ParseToString:type %d, size %d, buff[hex]: %02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x\r",
                  row.type, size, at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7]);
        text = at.GetDoubleAsString(size, param, row.dec_pos, littleEndian, &v);
      } else {
        at.Need(size, 4, "ParseToString");
        METERD_LOG(addDebug, "Chcd_OMEGATR::ParseToString:type %d, size %d, buff[hex]: %02x,%02x,%02x,%02x\r", row.type,
                  size, at[0], at[1], at[2], at[3]);
        text = row.type == 5 ? at.GetULongAsString(size, param, row.dec_pos, littleEndian, &v)
                             : at.GetFloatAsString(size, param, row.dec_pos, littleEndian, &v);
      }
      break;
    }
    default:
      METERD_LOG(addCritical, "Chcd_OMEGATR::ParseToString - wrong value type - %d.\r\n", row.type);
      return "ERR";
  }
  if (value) *value = v;
  return text;
}

// Walks the page with the row table, one row at a time, and appends the resulting values under
// `time`. It expects m_archMain and m_archErr to be cleared for this page, which FindArchRecNum
// does. The fifth argument is not used.
int Chcd_OMEGATR::parse_inWork(COMEGATRSmartBuffer page, std::list<OneParameterFromHCD>* list,
                               JSONRPCParameterType kind, int daily, int, long time) {
  // Steps over the three leading bytes, so that the first row starts at offset 0 of the page.
  page += 3;
  METERD_LOG(addDebug, "Chcd_OMEGATR::parse_inWork: arch time %lu  \r", static_cast<unsigned long>(time));
  int parsed = 0;
  // Whichever way a row is handled, the buffer has to move on by row.size before the next one; a
  // path that forgot it would misread the rest of the page.
  for (int i = 0; i < static_cast<int>(s_ArchTSSettings.size()) && page.Remaining() > 0; ++i) {
    const OmegaRow& row = s_ArchTSSettings[i];
    const uint32_t raw = row.rawParam;
    const int sys = static_cast<int>(row.sys & 0xFF);
    // Logs the four raw bytes before the row is decoded; it does not consume them.
    if (row.dumpTitle) {
      page.Need(4, 4, "parse_inWork");
      m_pLowLevelConnector->logging(page.Data(), 4, row.dumpTitle);
    }
    if (row.special == OmegaSpecial::Skipped) {
      page += row.size;
      continue;
    }
    if (row.special == OmegaSpecial::ErrorStatus) {
      const unsigned status = static_cast<unsigned>(page[0]);
      const unsigned conv = static_cast<unsigned>(ConvErrOMEGATR(status & 0xFF));
      // Collects the status by OR, so several status rows for one system add up. The result is not
      // passed on here but after the last row.
      for (int s = 0; s < 3; ++s)
        if (sys == static_cast<int>(SYS_COMMON) || sys == s) m_archErr[s] |= conv;
      METERD_LOG(addDebug, "raw param[%d] %d(%s): size %d, system %u, val raw x%X, conv %u\r", i, raw, "Err_Type",
                row.size, static_cast<unsigned>(sys), status, conv);
      page += row.size;
      continue;
    }
    JSONRPCParameterType k;
    // The table serves hourly and daily pages alike, so a row names its kind in general terms and
    // the request decides: a total becomes the daily or the hourly integral kind, and a plain
    // value takes the requested kind.
    if (row.jsonType == KIND_OF_REQUEST || row.jsonType == 0) k = kind;
    else if (row.jsonType == KIND_INTEGRAL) k = daily ? JPT_DAILY_INTEGRAL_ARCH : JPT_HOURLY_INTEGRAL_ARCH;
    else k = static_cast<JSONRPCParameterType>(row.jsonType);
    if (row.dailyKind && daily) k = JPT_DAILY_ARCH;
    METERD_LOG(addDebug, "raw param[%d] %d, size %d, sys %d, dim %d, dec_pos %d, jsonParm %d, jsonType %d", i, raw,
              row.size, sys, row.dim, row.dec_pos, row.jsonParm, k);
    // A row without a parameter has nowhere to go, so it is stepped over undecoded, unless it is
    // marked to appear in the log.
    if (row.jsonParm == JP_NONE && row.special != OmegaSpecial::LoggedOnly) {
      METERD_LOG(addDebug, "param - %d;%d : skip UNKNOWN_JSONRPC!\r\n", row.jsonParm, k);
      page += row.size;
      continue;
    }
    double v = 0;
    // The 0 selects big-endian, the byte order of the page.
    std::string text = ParseToString(row, static_cast<unsigned short>(row.size), page, 0, &v);
    // The meter counts minutes and pressures in MPa; hours and kgf/cm2 are passed on.
    if (row.dim == OU_HOURS) {
      // The text was made from the raw number, so it has to be made anew after the division: 90
      // minutes give 1.5 hours.
      v /= 60;
      text = Fixed(v, 6);
    }
    if (row.dim == OU_PRESSURE) {
      v /= kMPaPerKgfCm2;
      text = Fixed(v, 6);
    }
    bool records = row.jsonParm != JP_NONE;
    if (row.special == OmegaSpecial::MainPart) {
      // Kept for the extension, which comes in the second half of the page, and not passed on
      // itself: a total with its main part alone would be incomplete.
      for (int s = 0; s < 3; ++s)
        if (sys == static_cast<int>(SYS_COMMON) || sys == s) m_archMain[row.total][s] = v;
      records = false;
    } else if (row.special == OmegaSpecial::Extension) {
      // Completes the total with the main part stored earlier for the same system. A main part of
      // 1200 and an extension of 0.75 are passed on as 1200.75.
      v += m_archMain[row.total][sys < 3 ? sys : 0];
      text = Fixed(v, 6);
    }
    if (!records) {
      METERD_LOG(addDebug, "param - %d;%d  val - %s, skip!\r\n", row.jsonParm, k, text.c_str());
    } else {
      for (int s = 0; s < 3; ++s) {
        // A row of system 16 is passed on three times, once for each heat system; a row of system
        // 0, 1 or 2 once.
        if (sys != 16 && sys != s) continue;
        list->emplace_back(static_cast<JSONRPCparameter>(row.jsonParm), k, text, m_mapPropertiesString[row.dim],
                           OPC_GOOD, 0, static_cast<unsigned char>(s), time);
        ++parsed;
        METERD_LOG(addDebug, "param - %d;%d, sys - %d, val - %s, VKT9OPCQuality - %d, ERR - %d\r\n", row.jsonParm, k, s,
                  text.c_str(), 192, 0);
      }
    }
    page += row.size;
  }
  METERD_LOG(addDebug, "Chcd_OMEGATR::parse_inWork: parsed %d values, store system errors  [ x%X, x%X, x%X ]\r", parsed,
            m_archErr[0], m_archErr[1], m_archErr[2]);
  // The error words come last because the status rows must have been read first. All three are
  // passed on, a word of 0 included, so a system without errors is reported as such.
  for (int s = 0; s < 3; ++s) {
    list->emplace_back(JP_ER, kind, std::to_string(m_archErr[s]), std::string(), OPC_GOOD, 0,
                       static_cast<unsigned char>(s), time);
    METERD_LOG(addDebug, "param iERParam[%d] - %d;%d  val - %d, VKT9OPCQuality - %d, ERR - 0\r", s, JP_ER, kind,
              static_cast<int>(m_archErr[s]), 192);
  }
  METERD_LOG(addInfo, "Chcd_OMEGATR::parse_inWork:Done.\r");
  return 0;
}

namespace {
// Constructing this object during static initialisation enters the driver, with its keys and its
// factory function, in the registry. Nothing else here refers to it.
const RegisterDriver kRegistration({"Chcd_OMEGATR", {{17, "omega-tr", KeyMatch::Whole}}, &NewDriver<Chcd_OMEGATR>});
}  // namespace
