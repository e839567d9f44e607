/*
 * Reads two makes of heat meter through one class template; what differs between them comes from
 * the make's table. Each exchange is a 13-byte request passed to Send, and the returned cursor is
 * decoded in place and turned into OneParameterFromHCD entries by Push. init reads the identity
 * and fills the unit table that archive values later take their unit texts from. GetTimestamps
 * stores the meter clock and the oldest archive times, which get_arch_values relies on, so it has
 * to run first. For each hour or day FindArchRecNum then locates and fetches one record, and
 * parse_inWork walks it with the rows built by MakeEskoArchLayout.
 */
#include "meterd/drivers/ChcdEsko.h"

#include <cstdlib>
#include <cstring>

#include "common/shown_text.h"
#include "meterd/drivers/ChcdMTR06.h"
#include "meterd/drivers/ChcdTM3E.h"
#include "meterd/daemon/logger.h"
#include "meterd/family/ValueRow.h"

using cursortext::General;

namespace {

// The request templates of both makes: byte 2 the command letter, byte 3 a
// sub-command, bytes 4.. parameters. Never written: each exchange copies its template.
const unsigned char s_ReadEEPROM[13] = {0x00, 0x00, 0x52, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Bytes 3 and 4 of the memory templates are zero here because ReadMemory puts the address there,
// high byte first.
const unsigned char s_ReadRAM[13] = {0x00, 0x00, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const unsigned char s_ReadFLASH[13] = {0x00, 0x00, 0x4C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const unsigned char s_GetTime[13] = {0x00, 0x00, 0x54, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Byte 4 selects the archive: 0 hourly, 1 daily. These two are sent as they stand, and
// GetTimestamps reads a date stamp from byte 4 of the answer.
const unsigned char s_FindArchRecHourly[13] = {0x00, 0x00, 0x41, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
const unsigned char s_FindArchRecDaily[13] = {0x00, 0x00, 0x41, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
// FindArchRecNum copies one of these and fills bytes 5 to 9 with the wanted date in BCD.
const unsigned char s_FindArchNumHourly[13] = {0x00, 0x00, 0x41, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
const unsigned char s_FindArchNumDaily[13] = {0x00, 0x00, 0x41, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
// The page number goes into bytes 4 and 5, one place later than the address of a memory read,
// because byte 3 holds the sub-command.
const unsigned char s_ReadArchRec1[13] = {0x00, 0x00, 0x41, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Defined for completeness of the command set; the driver never sets the meter's clock.
[[maybe_unused]] const unsigned char s_SetTime[13] = {0x00, 0x00, 0x54, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Memory map shared by both makes.
const unsigned kRamBlock = 0x58;          // working memory of heat system s at 0x58 * s
const unsigned kTaAddress = 0x4A76;       // outside air
const unsigned kIntegralsDate = 0x0200;   // date of the integral totals
// System 1 starts at 0x025B and system 2 at 0x02A7. The stride of 0x4C is 76 bytes, the same size
// as one system's rows in the archive layout.
const unsigned kIntegralBlock = 0x020F;   // integral totals of system s at 0x020F + 0x4C * s
const unsigned kIntegralStride = 0x4C;
// FindArchRecNum multiplies the page by 32 for the flash address, so hourly record 0 is at 0x4400
// and daily record 0 at 0x0400.
const unsigned kHourlyPageBase = 0x220;   // page of hourly record n: n + 0x220
const unsigned kDailyPageBase = 0x20;     // page of daily record n: n + 0x20

const char kMaker[] = "ЗАО \"ЕСКО-3Э\"";

// 0x59 gives 59. The nibbles are not checked, so a byte that is not BCD still yields a number:
// 0xFF gives 165.
int FromBcd(int b) { return (b >> 4) * 10 + (b & 0x0F); }
// Keeps the last two decimal digits only: 26 and 126 both give 0x26.
unsigned char ToBcd(int v) { return static_cast<unsigned char>(((v / 10) % 10) << 4 | (v % 10)); }

// Broken-down local time of five BCD bytes at `i` (year-2000, month, day, hour, minute).
template <class Cursor>
struct tm BcdStamp(const Cursor& b, int i) {
  // tm_year counts from 1900 and tm_mon from 0, so the year byte 0x26 becomes 126 and month 0x01
  // becomes 0. Seconds stay 0.
  struct tm t = {};
  t.tm_year = FromBcd(b[i]) + 100;
  t.tm_mon = FromBcd(b[i + 1]) - 1;
  t.tm_mday = FromBcd(b[i + 2]);
  t.tm_hour = FromBcd(b[i + 3]);
  t.tm_min = FromBcd(b[i + 4]);
  t.tm_isdst = 0;
  return t;
}

// Takes the fields as standard time in the process's time zone. The struct is passed by value
// because mktime rewrites its argument with normalised fields. mktime returns -1 for a time it
// cannot express, and GetTimestamps turns that into 0.
long LocalTime(struct tm t) {
  t.tm_isdst = 0;
  return static_cast<long>(mktime(&t));
}

// The big-endian single at answer byte `i`, through the checked subscript.
template <class Cursor>
float FloatAt(const Cursor& b, int i) {
  // For example the bytes 41 48 00 00 are 12.5.
  unsigned char bytes[4] = {static_cast<unsigned char>(b[i]), static_cast<unsigned char>(b[i + 1]),
                            static_cast<unsigned char>(b[i + 2]), static_cast<unsigned char>(b[i + 3])};
  return cursortext::SingleOfLowBytes(cursortext::Word32(bytes, 0), 4);
}

// High byte first: 0x01, 0x2C is 300.
template <class Cursor>
unsigned U16At(const Cursor& b, int i) {
  return static_cast<unsigned>(b[i]) << 8 | static_cast<unsigned>(b[i + 1]);
}

// "a,b,c" of the first `n` values, for the log lines.
template <class T>
std::string JoinAll(const T* v, int n) {
  // The cast to double makes uint8_t elements print as numbers; appended as they are, they would
  // be taken for characters.
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + General(static_cast<double>(v[i]), 6);
  return s;
}

// A type other than 0 or 1 falls through to the last name, so an unexpected byte from the meter
// still gets a text.
const char* KonturName(int type) {
  return type == 0 ? "Закрытый" : type == 1 ? "Открытый" : "Расходомер";
}

// The unit keys of the ESKO rows (texts in the make's unit table).
enum EskoUnit : int32_t {
  EU_HEAT = 7,           // Гкал
  EU_MASS = 8,           // т3
  EU_BLANK_9 = 9,
  EU_VOLUME = 10,        // м3
  // parse_inWork tests for this unit by the literal 16, so the two must change together or archive
  // pressures go out unconverted.
  EU_PRESSURE = 16,      // Aтм: the parser passes the meter's MPa on in technical atmospheres
  EU_TEMPERATURE = 17,   // C
  EU_HOURS = 19,         // ч
  EU_BLANK_30 = 30,
  EU_BLANK_35 = 35,
  EU_BLANK_37 = 37,
};

// Adds the ESKO-only fields to the shared row builder. It passes itself as the template argument
// so that the shared setters can be followed by special() and dumped() in one chain.
class EskoValue : public RowBuilder<EskoValue, EskoRow> {
 public:
  using RowBuilder::RowBuilder;
  EskoValue& special(EskoSpecial s) { m_row.special = s; return *this; }
  // Only the pointer is kept, so the title has to outlive the layout; the callers here pass string
  // literals.
  EskoValue& dumped(const char* title) { m_row.dumpTitle = title; return *this; }
};

// Byte `b` of the record's stamp (year, month, day, hour, minute).
EskoValue StampByte(uint32_t b) {
  // These rows only move the cursor over the stamp, which FindArchRecNum has already decoded
  // before it calls parse_inWork.
  return EskoValue(b).unit(static_cast<int32_t>(b) + 1).type(ESKO_STAMP_BYTE).size(1).kind(KIND_OF_REQUEST)
      .special(EskoSpecial::Skipped);
}
// Steps over `bytes` bytes. On a skipped row the type has no effect; only the size counts.
EskoValue Gap(int32_t bytes, int32_t type = ESKO_GAP) {
  return EskoValue(48).unit(EU_BLANK_35).type(type).size(bytes).kind(KIND_OF_REQUEST).special(EskoSpecial::Skipped);
}
// A 14-digit total: energy, masses, volumes.
EskoValue Total(uint32_t raw, int32_t unit, int32_t dec) {
  // Seven bytes hold the 14 digits, two to a byte. `dec` is the number of decimals: with 6, the
  // digits 00000012345678 stand for 12.345678.
  return EskoValue(raw).unit(unit).dec(dec).type(ESKO_BCD14).size(7).kind(1);
}
// An 8-digit time counter, hundredths of an hour.
EskoValue Hours(uint32_t raw) { return EskoValue(raw).unit(EU_HOURS).dec(2).type(ESKO_BCD8).size(4).kind(1); }
// A 16-bit fixed-point number, high byte first: 0x1540 is 5440, and 5440 / 256 is 21.25.
EskoValue Temperature(uint32_t raw) { return EskoValue(raw).unit(EU_TEMPERATURE).type(ESKO_U16_256THS).size(2); }
// One byte: 0x32 is 50 hundredths, 0.5 MPa, which parse_inWork turns into about 5.0986 technical
// atmospheres.
EskoValue Pressure(uint32_t raw) {
  return EskoValue(raw).unit(EU_PRESSURE).dec(2).type(ESKO_U8_HUNDREDTHS).size(1);
}

}  // namespace

// Builds the row list that parse_inWork steps through: 11 common rows, three copies of the 17
// system rows and one closing row, 63 in all, which layout.rows has to hold. Nothing in a row
// gives its position; a field is found only by adding up the sizes before it, so a wrong size or a
// dropped row shifts all that follow.
EskoArchLayout MakeEskoArchLayout(int systemsInRecord) {
  // Together these rows cover 27 bytes: 5 of stamp, 5 of gap, 2 + 1 + 2 of readings, 4 of hours
  // and 8 of gap.
  const EskoRow common[11] = {
      StampByte(0), StampByte(1), StampByte(2), StampByte(3), StampByte(4),
      Gap(5),
      Temperature(30).param(JP_T3),
      Pressure(31).param(JP_P3),
      Temperature(32).param(JP_Ta),
      Hours(36).special(EskoSpecial::DecodedOnly).dumped("TimeOfPowerOn"),
      Gap(8),
  };
  // One system's share is 76 bytes: six totals and a gap of 7 bytes each, two temperatures of 2,
  // two pressures of 1, five counters of 4 and the status byte.
  const EskoRow system[17] = {
      Total(6, EU_HEAT, 9).param(JP_IE1),
      Total(7, EU_MASS, 6).param(JP_IM1),
      Total(8, EU_MASS, 6).param(JP_IM2),
      Total(9, EU_BLANK_9, 6).kind(KIND_OF_REQUEST),
      Total(11, EU_VOLUME, 6).param(JP_IQ1),
      Total(12, EU_VOLUME, 6).param(JP_IQ2),
      Gap(7, ESKO_BCD14),
      Temperature(21).dec(2).param(JP_T1),
      Temperature(22).dec(2).param(JP_T2),
      Pressure(27).param(JP_P1),
      Pressure(28).param(JP_P2),
      Hours(33).param(JP_IT1).dumped("TimeOfWork"),
      Hours(38).param(JP_A27),
      Hours(39).param(JP_A28),
      Hours(40).param(JP_A26),
      Hours(41).param(JP_A29).dumped("TimeOfFailure"),
      EskoValue(45).unit(EU_BLANK_30).param(JP_EG).type(VT_UBYTE).size(1).kind(KIND_OF_REQUEST)
          .special(EskoSpecial::StatusByte),
  };
  // The rows before this one cover 27 + 3 * 76 = 255 bytes. A 260-byte answer has 256 left after
  // its 4 leading bytes, so parse_inWork ends its walk at this row.
  const EskoRow last = EskoValue(50).unit(EU_BLANK_37).type(VT_UBYTE).size(2).kind(KIND_OF_REQUEST)
                           .special(EskoSpecial::Skipped);
  EskoArchLayout layout;
  int r = 0;
  for (const EskoRow& row : common) layout.rows[r++] = row;
  // All three blocks are laid out for either make, because the record keeps room for three
  // systems.
  for (uint32_t s = 0; s < 3; ++s) {
    for (EskoRow row : system) {
      row.sys = s;
      // A system the make lacks keeps its rows and their sizes, so the closing row stays in its
      // place, but they are neither decoded nor dumped.
      if (static_cast<int>(s) >= systemsInRecord) {
        row.rawParam = 48;
        row.special = EskoSpecial::Skipped;
        row.dumpTitle = nullptr;
      }
      layout.rows[r++] = row;
    }
  }
  layout.rows[r] = last;
  return layout;
}

template <class Make>
ChcdEsko<Make>::ChcdEsko() : Base({Make::Table().driverClass, true, true, Make::Table().highestAddress}) {}

// Translates the meter's eight status bits into the error word reported as JP_ER. Status 0x05 has
// bits 0 and 2 set and gives 0x2 | 0x4 = 0x6. Bits 4 and 5 share the flag 0x200, and bit 6 has no
// flag, so it leaves no trace in the word.
template <class Make>
int ChcdEsko<Make>::ConvErr(int status) {
  static const int kBits[8] = {0x2, 0x20000, 0x4, 0x40000, 0x200, 0x200, 0, 0x4000};
  int word = 0;
  for (int i = 0; i < 8; ++i)
    if (status & (1 << i)) word |= kBits[i];
  return word;
}

// The one place where this driver adds a value to a list. There is no quality argument: each value
// is handed on as OPC_GOOD, and meter faults travel separately in the JP_ER word.
template <class Make>
void ChcdEsko<Make>::Push(std::list<OneParameterFromHCD>& out, JSONRPCparameter p, JSONRPCParameterType k,
                          const std::string& v, int system, long time, const std::string& unit) {
  out.emplace_back(p, k, v, unit, OPC_GOOD, 0, static_cast<unsigned char>(system), time);
}

// The length is fixed at 13 whatever the command needs, so `request` has to point to 13 bytes.
template <class Make>
typename ChcdEsko<Make>::Cursor ChcdEsko<Make>::Send(const unsigned char* request, const char* label) {
  return m_pLowLevelConnector->SendString(request, 13, label, false);
}

// Reads EEPROM, RAM or flash, depending on the template. The address is cut to 16 bits and sent
// high byte first: 0x4A76 goes out as 0x4A, 0x76. The callers find the data from byte 5 of the
// answer on, whereas the stamps in answers to the archive commands start at byte 4.
template <class Make>
typename ChcdEsko<Make>::Cursor ChcdEsko<Make>::ReadMemory(const unsigned char* tmpl, unsigned address,
                                                           const char* label) {
  unsigned char request[13];
  memcpy(request, tmpl, sizeof request);
  request[3] = static_cast<unsigned char>(address >> 8);
  request[4] = static_cast<unsigned char>(address);
  return Send(request, label);
}

// Clears all three slots whatever the make's number of systems, so a repeated init starts without
// the ranges and error words of an earlier one. The archive starts and the meter clock are not
// touched.
template <class Make>
void ChcdEsko<Make>::ClearConfiguration() {
  memset(m_konturType, 0, sizeof m_konturType);
  memset(m_modif, 0, sizeof m_modif);
  m_kontOn = 0;
  for (int s = 0; s < 3; ++s) {
    m_m1Range[s] = m_m2Range[s] = m_m1Min[s] = m_m2Min[s] = m_m1Max[s] = m_m2Max[s] = m_dn1[s] = m_dn2[s] = 0;
    m_archErr[s] = 0;
    m_rawErr[s] = 0;
  }
  m_ta = 0;
}

template <class Make>
int ChcdEsko<Make>::fillPropertiesString() {
  return FillUnitTable(m_mapPropertiesString, Table().units);
}

// Three EEPROM reads: serial number, model block and firmware. A wrong model or statistics version
// is logged as critical but does not stop the driver; a bad packet does.
template <class Make>
void ChcdEsko<Make>::init() {
  const EskoMakeTable& m = Table();
  const char* pre = m.textPrefix;
  ClearConfiguration();
  m_system.serialNumber = 0;
  m_system.modelCode = 0;
  try {
    METERD_LOG(addDebug, "%sInit: ask SerialNum\r", pre);
    {
      Cursor b = ReadMemory(s_ReadEEPROM, 0x0000, "GetSerialNumber");
      // The serial number is the leading decimal number of eight ASCII characters.
      unsigned serial = 0;
      // Stops at the first character that is not a digit: "00123456" gives 123456, "12A4" gives
      // 12, and no digit at all gives 0. Eight digits are at most 99999999, which fits in 32 bits.
      for (int i = 5; i <= 12 && b[i] >= '0' && b[i] <= '9'; ++i) serial = serial * 10 + static_cast<unsigned>(b[i] - '0');
      m_system.serialNumber = serial;
      METERD_LOG(addDebug, "%sInit:SerialNum %u\r\n", pre, serial);
    }
    METERD_LOG(addDebug, "%sInit: ask Mnemokod(Model)\r", pre);
    {
      Cursor b = ReadMemory(s_ReadEEPROM, 0x0010, "GetModel");
      const unsigned model = static_cast<unsigned>(b[5]), addr = static_cast<unsigned>(b[6]);
      const unsigned version = static_cast<unsigned>(b[7]);
      // Three BCD bytes, highest pair first: 01 23 45 is 12345 hours.
      const unsigned hours = static_cast<unsigned>(FromBcd(b[8]) * 10000 + FromBcd(b[9]) * 100 + FromBcd(b[10]));
      METERD_LOG(addDebug, "%sInit:Model %u, net_addr %u, work offset(hours) %u (%lu sec), stat ver 0x%02x", pre, model,
                          addr, hours, static_cast<unsigned long>(hours) * 3600UL, version);
      if (model != kModelCode && gl_pLog)
        gl_pLog->addCritical("%sInit:Model is wrong for addr %u: %u, need 96!!!\r\n", pre, addr, model);
      // A high nibble of 4 marks the TM3E kind of statistics. A version byte of 0x42 therefore
      // suits a make whose table expects TM3E and is logged for one that does not, and the reverse
      // holds for other nibbles.
      const bool tm3eVersion = (version & 0xF0) == 0x40;
      if (tm3eVersion != m.statisticsMustBeTM3E && gl_pLog) gl_pLog->addCritical(m.statisticsText, pre, addr, version);
      if (m.keepsModel) {
        m_system.modelCode = static_cast<int>(model);
        m_system.modelText = std::to_string(model);
      }
    }
    METERD_LOG(addDebug, "%sInit: ask Firmware Version\r", pre);
    {
      Cursor b = ReadMemory(s_ReadEEPROM, 0x00D8, "GetVersion");
      std::string firmware;
      // At most four characters; a zero byte ends the text earlier.
      for (int i = 5; i <= 8 && b[i] != 0; ++i) firmware += static_cast<char>(b[i]);
      m_system.firmware = showntext::shown(firmware);  // a value file and a log line
      METERD_LOG(addDebug, "%sInit:Firmware Version %s\r\n", pre, m_system.firmware.c_str());
    }
    fillPropertiesString();
  } catch (const CWrongPacketException&) {
    METERD_LOG(addDebug, "%sInit: exception\r\n", pre);
    // A bad packet while the meter is being identified counts as a lost connection, unlike in
    // get_all_curtime_cur_integ_values, which returns what it has.
    throw CDisconnectException();
  }
}

// Reads the configuration from EEPROM: system types and modes, flow ranges, flow limits, then pipe
// diameters. The ranges must come before the limits, which the meter stores as percentages of
// them. The function either returns 1 or throws, so a caller that gets control back has a complete
// set.
template <class Make>
int ChcdEsko<Make>::GetSystemData() {
  const EskoMakeTable& m = Table();
  const char* pre = m.textPrefix;
  const int n = m.systems;
  try {
    METERD_LOG(addDebug, "%sGetSystemData: ask Kontur Type\r", pre);
    {
      Cursor b = ReadMemory(s_ReadEEPROM, 0x0050, "GetSystemData");
      for (int s = 0; s < n; ++s) {
        // The answer has three places for the types (bytes 5 to 7) and three for the modes (8 to
        // 10) even if the make has fewer systems; the unused places are not read.
        m_konturType[s] = static_cast<uint8_t>(b[5 + s]);
        m_modif[s] = static_cast<uint8_t>(b[8 + s] + 1);
      }
      // Keeps one bit for each system the make has: the mask is 0x03 for two systems and 0x07 for
      // three.
      m_kontOn = static_cast<uint8_t>(b[11] & ((1 << n) - 1));
      METERD_LOG(addDebug, "%sGetSystemData: Kontur type %s, modif %s, KontON = x%02x \r\n", pre,
                          JoinAll(m_konturType, n).c_str(), JoinAll(m_modif, n).c_str(), m_kontOn);
    }
    // Flow ranges: 16-bit words in tenths of m3/h, two channels per system, two systems
    // per read.
    for (int first = 0; first < n; first += 2) {
      METERD_LOG(addDebug, first == 0 ? "%sGetSystemData: ask G range for TS[1,2]\r" : "%sGetSystemData: ask G range for TS3\r",
                          pre);
      // Two systems take 2 * 4 = 8 bytes, so the third system's words begin at 0x0081 + 8 =
      // 0x0089. That second read happens only for a make with three systems.
      Cursor b = ReadMemory(s_ReadEEPROM, first == 0 ? 0x0081 : 0x0089, "GetSystemData");
      for (int s = first; s < n && s < first + 2; ++s) {
        const int i = 5 + 4 * (s - first);
        // A word of 0x01F4 is 500 tenths, a range of 50 m3/h.
        m_m1Range[s] = static_cast<float>(U16At(b, i)) / 10.0f;
        m_m2Range[s] = static_cast<float>(U16At(b, i + 2)) / 10.0f;
      }
    }
    METERD_LOG(addDebug, "%sGetSystemData: M1range(m3h) %s, M2range(m3h) %s \r\n", pre, JoinAll(m_m1Range, n).c_str(),
                        JoinAll(m_m2Range, n).c_str());
    // Turns a percentage of the range into m3/h: 2.5 percent of 50 is 1.25. A range of 0 gives 0,
    // which get_all_system_values later shows as a blank limit. The two orders of calculation can
    // round differently in float, so each make keeps its own.
    auto toFlow = [&](float percent, float range) -> float {
      if (range == 0) return 0;
      return m.rangeScaledFirst ? percent * (range / 100.0f) : percent * range / 100.0f;
    };
    METERD_LOG(addDebug, "%sGetSystemData: ask Gmin\r", pre);
    {
      Cursor b = ReadMemory(s_ReadEEPROM, 0x0065, "GetSystemData");
      for (int s = 0; s < n; ++s) {
        // The lower limits come in twentieths of a percent, one byte per channel: 50 is 2.5
        // percent.
        m_m1Min[s] = static_cast<float>(b[5 + 2 * s]) / 20.0f;
        m_m2Min[s] = static_cast<float>(b[6 + 2 * s]) / 20.0f;
      }
      for (int s = 0; s < n; ++s) {
        m_m1Min[s] = toFlow(m_m1Min[s], m_m1Range[s]);
        m_m2Min[s] = toFlow(m_m2Min[s], m_m2Range[s]);
      }
      METERD_LOG(addDebug, "%sGetSystemData:Calc real: M1min(m3h) %s, M2min(m3h) %s \r\n", pre,
                          JoinAll(m_m1Min, n).c_str(), JoinAll(m_m2Min, n).c_str());
    }
    METERD_LOG(addDebug, "%sGetSystemData: ask Gmax\r", pre);
    {
      Cursor b = ReadMemory(s_ReadEEPROM, 0x006B, "GetSystemData");
      for (int s = 0; s < n; ++s) {
        // The upper limits are whole percent, unlike the lower ones, so 100 means the full range.
        m_m1Max[s] = static_cast<float>(b[5 + 2 * s]);
        m_m2Max[s] = static_cast<float>(b[6 + 2 * s]);
      }
      for (int s = 0; s < n; ++s) {
        m_m1Max[s] = toFlow(m_m1Max[s], m_m1Range[s]);
        m_m2Max[s] = toFlow(m_m2Max[s], m_m2Range[s]);
      }
      METERD_LOG(addDebug, "%sGetSystemData:Calc real:  M1max(m3h) %s, M2max(m3h) %s \r\n", pre,
                          JoinAll(m_m1Max, n).c_str(), JoinAll(m_m2Max, n).c_str());
    }
    for (int first = 0; first < n; first += 2) {
      METERD_LOG(addDebug, first == 0 ? "%sGetSystemData: ask DN TS[1,2]\r" : "%sGetSystemData: ask DN TS3\r", pre);
      // Grouped like the flow ranges, two systems to a read and two words to a system, but the
      // words are used unscaled.
      Cursor b = ReadMemory(s_ReadEEPROM, first == 0 ? 0x00A8 : 0x00B0, "GetSystemData");
      for (int s = first; s < n && s < first + 2; ++s) {
        const int i = 5 + 4 * (s - first);
        m_dn1[s] = static_cast<float>(U16At(b, i));
        m_dn2[s] = static_cast<float>(U16At(b, i + 2));
      }
    }
    METERD_LOG(addDebug, "%sGetSystemData: DN1 %s, DN2 %s \r\n", pre, JoinAll(m_dn1, n).c_str(), JoinAll(m_dn2, n).c_str());
  } catch (const CWrongPacketException&) {
    METERD_LOG(addDebug, "%sGetSystemData: exception\r\n", pre);
    throw CDisconnectException();
  }
  return 1;
}

// Asks the meter for its clock and returns it as a Unix time. The result stamps the current values
// and, through GetTimestamps, becomes the meter time.
template <class Make>
long ChcdEsko<Make>::GetCurrentTimestamp() {
  METERD_LOG(addInfo, "In GetCurrentTimestamp \r\n");
  Cursor b = Send(s_GetTime, "GetCurrentTimestamp");
  if (b.Remaining() <= 12) {
    // Only a tolerant exchange could return less; the controller's clock stands in.
    const long now = Now();
    METERD_LOG(addInfo, "GetCurrentTimestamp: failed SendString, ret len %d \r\n", b.Remaining());
    return now;
  }
  struct tm t = {};
  // This answer runs from seconds upwards, the reverse of the archive stamps, and byte 8, between
  // hour and day, is not used. BcdStamp therefore cannot decode it.
  t.tm_sec = FromBcd(b[5]);
  t.tm_min = FromBcd(b[6]);
  t.tm_hour = FromBcd(b[7]);
  t.tm_mday = FromBcd(b[9]);
  t.tm_mon = FromBcd(b[10]) - 1;
  t.tm_year = FromBcd(b[11]) + 100;
  METERD_LOG(addInfo, "current time heat meter - %02d.%02d.%04d %02d:%02d:%02d\r\n", t.tm_mday, t.tm_mon + 1,
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return LocalTime(t);
}

// Reads the clock, each system's status and ten live values, the outside air temperature and the
// running totals. All values carry the meter's time T, taken once at the start, so one cycle has a
// single stamp. A bad packet ends the cycle, but the values gathered so far are still returned.
template <class Make>
std::list<OneParameterFromHCD> ChcdEsko<Make>::get_all_curtime_cur_integ_values() {
  const EskoMakeTable& m = Table();
  const int n = m.systems;
  std::list<OneParameterFromHCD> out;
  try {
    METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: call GetCurrentDate\r");
    const long T = GetCurrentTimestamp();
    for (int s = 0; s < n; ++s) Push(out, JP_MDateTime, JPT_SYSTEM, std::to_string(T), s, T);

    struct FloatPair {
      unsigned offset;
      JSONRPCparameter first, second;
      const char *firstTerm, *secondTerm;
    };
    // One RAM read yields two neighbouring singles, at answer bytes 5 and 9, so five reads give
    // ten values. The offsets count from the start of the system's block.
    static const FloatPair kFloats[] = {{0x08, JP_P1, JP_P2, "P1", "P2"},   {0x10, JP_P3, JP_T1, "Psw", "t1"},
                                        {0x18, JP_T2, JP_T3, "t2", "tsw"},  {0x30, JP_Q1, JP_Q2, "G1", "G2"},
                                        {0x38, JP_M1, JP_M2, "M1", "M2"}};
    for (int s = 0; s < n; ++s) {
      const unsigned base = kRamBlock * static_cast<unsigned>(s);
      int er;
      {
        Cursor b = ReadMemory(s_ReadRAM, base, "GetCurrentData");
        m_rawErr[s] = b[5];
        er = ConvErr(b[5]);
        METERD_LOG(addDebug, "get_all_curtime_cur_integ_values: TS[%d] raw err %u, IErr %d (x%x) \r\n", s,
                            static_cast<unsigned>(b[5]), er, static_cast<unsigned>(er));
        Push(out, JP_ER, JPT_CURRENT, std::to_string(er), s, T);
      }
      for (const FloatPair& f : kFloats) {
        Cursor b = ReadMemory(s_ReadRAM, base + f.offset, "GetCurrentData");
        const double v1 = FloatAt(b, 5), v2 = FloatAt(b, 9);
        Push(out, f.first, JPT_CURRENT, General(v1, 16), s, T);
        // Used only by the two log lines, which show the error word beside the first pair and 0
        // beside the others.
        const bool pressure = f.first == JP_P1;
        METERD_LOG(addDebug, "param %s[%d] - %d;%d  val - %g, %s - %d, ERR - %d\r", f.firstTerm, s, f.first, JPT_CURRENT,
                            v1, m.qualityName, OPC_GOOD, pressure ? er : 0);
        Push(out, f.second, JPT_CURRENT, General(v2, 16), s, T);
        METERD_LOG(addDebug, "param %s[%d] - %d;%d  val - %g, %s - %d, ERR - %d\r", f.secondTerm, s, f.second,
                            JPT_CURRENT, v2, m.qualityName, OPC_GOOD, pressure ? er : 0);
      }
    }

    METERD_LOG(addDebug, "GetCurrentData: ask ta \r");
    {
      Cursor b = ReadMemory(s_ReadRAM, kTaAddress, "GetCurrentData");
      double ta = FloatAt(b, 5);
      // Rounding residue close to zero, and a negative zero, become a plain 0, so the text is "0"
      // and not something like 1e-12.
      if (ta > -1e-10 && ta < 1e-10) ta = 0;
      m_ta = ta;
      METERD_LOG(addDebug, "GetCurrentData: ta: %g \r\n", ta);
      // The meter has one outside air reading; it is repeated for each system so that each has a
      // full set.
      for (int s = 0; s < n; ++s) Push(out, JP_Ta, JPT_CURRENT, General(ta, 12), s, T);
    }
    {
      // The date is only logged, but the read is made with or without a logger, so a bad packet
      // here ends the cycle before the totals are read.
      Cursor b = ReadMemory(s_ReadEEPROM, kIntegralsDate, "GetCurrentData");
      if (gl_pLog) {
        gl_pLog->addInfo("GetCurrentData:current integrators date raw [Y.M.D h:m]:  %02x.%02x.%02x %02x:%02x \r\n", b[5],
                         b[6], b[7], b[8], b[9]);
        const struct tm d = BcdStamp(b, 5);
        gl_pLog->addInfo("GetCurrentData: current integrators date - %02d.%02d.%04d %02d:%02d \r\n", d.tm_mday,
                         d.tm_mon + 1, d.tm_year + 1900, d.tm_hour, d.tm_min);
      }
    }
    struct Integral {
      unsigned offset;
      bool bcd14;
      int power;
      JSONRPCparameter param;  // JP_NONE: logged only
      const char* term;
    };
    // The spacing is that of the archive record. There the energy of the first system starts at
    // byte 27, and 0x0200 + 27 equals 0x020F + 0x0C here. `power` is the number of decimals.
    static const Integral kIntegrals[] = {{0x00, false, 2, JP_NONE, "Tp(PowOn)"}, {0x0C, true, 9, JP_IE1, "Qo(IE)"},
                                          {0x13, true, 6, JP_IM1, "IM1"},         {0x1A, true, 6, JP_IM2, "IM2"},
                                          {0x28, true, 6, JP_IQ1, "V1"},          {0x2F, true, 6, JP_IQ2, "V2"},
                                          {0x43, false, 2, JP_IT1, "TW(IT1)"}};
    for (int s = 0; s < n; ++s) {
      const unsigned block = kIntegralBlock + kIntegralStride * static_cast<unsigned>(s);
      for (const Integral& i : kIntegrals) {
        Cursor b = ReadMemory(s_ReadEEPROM, block + i.offset, "GetCurrentData");
        // Moves past the answer's five leading bytes, because the BCD getters read from the
        // cursor's own position.
        b += 5;
        double v = 0;
        const std::string text = i.bcd14 ? b.GetBCD14AsString(7, i.param, i.power, 0, &v)
                                         : b.GetBCD8AsString(4, i.param, i.power, 0, &v);
        METERD_LOG(addDebug, "param %s[%d] - %d;%d  val - %g, %s - %d, ERR - %d\r", i.term, s, i.param, JPT_INTEGRAL, v,
                            m.qualityName, OPC_GOOD, 0);
        if (i.param != JP_NONE) Push(out, i.param, JPT_INTEGRAL, text, s, T);
      }
    }
  } catch (const CWrongPacketException&) {
    // Not rethrown, so that the caller gets the values read before the bad packet.
    METERD_LOG(addInfo, "get_all_curtime_cur_integ_values: exception!\r");
  }
  return out;
}

// Combines what init stored (serial number, firmware) with a fresh GetSystemData. If that throws,
// the caller gets no list at all.
template <class Make>
std::list<OneParameterFromHCD> ChcdEsko<Make>::get_all_system_values() {
  const EskoMakeTable& m = Table();
  const int n = m.systems;
  std::list<OneParameterFromHCD> out;
  GetSystemData();  // the list is built only once every read has succeeded
  // These entries are stamped with the controller's clock; the meter's clock is not asked here.
  const long now = Now();
  for (int s = 0; s < n; ++s) {
    Push(out, JP_MeterManufacturer, JPT_SYSTEM, kMaker, s, now);
    Push(out, JP_MeterModel, JPT_SYSTEM, m.model, s, now);
    Push(out, JP_Firmware, JPT_SYSTEM, m_system.firmware, s, now);
    Push(out, JP_SerialNumber, JPT_SYSTEM, std::to_string(m_system.serialNumber), s, now);
  }
  // The mode shown is the stored one (the meter's byte + 1) plus one more.
  for (int s = 0; s < n; ++s)
    Push(out, JP_TSType, JPT_SYSTEM,
         std::string(KonturName(m_konturType[s])) + "(Режим " + std::to_string(m_modif[s] + 1) + ")", s, now);
  for (int s = 0; s < n; ++s) {
    // toFlow gives 0 for both limits when a channel has no range. Such a channel is sent as a
    // space, so it cannot be mistaken for one whose limits are really zero. If just one limit is
    // zero, both are sent as numbers.
    const bool ch1 = m_m1Max[s] != 0 || m_m1Min[s] != 0;
    Push(out, JP_M1max, JPT_LIMIT, ch1 ? General(m_m1Max[s], 12) : " ", s, now);
    Push(out, JP_M1min, JPT_LIMIT, ch1 ? General(m_m1Min[s], 12) : " ", s, now);
    const bool ch2 = m_m2Max[s] != 0 || m_m2Min[s] != 0;
    Push(out, JP_M2max, JPT_LIMIT, ch2 ? General(m_m2Max[s], 12) : " ", s, now);
    Push(out, JP_M2min, JPT_LIMIT, ch2 ? General(m_m2Min[s], 12) : " ", s, now);
  }
  for (int s = 0; s < n; ++s) {
    Push(out, JP_DN1, JPT_LIMIT, General(m_dn1[s], 12), s, now);
    Push(out, JP_DN2, JPT_LIMIT, General(m_dn2[s], 12), s, now);
  }
  return out;
}

// Asks for the clock and for the oldest record of each archive, and stores the results both in
// `out` and in the members that get_arch_values uses. On an exception it returns false; the fields
// set before it keep their new values.
template <class Make>
bool ChcdEsko<Make>::GetTimestamps(Timestamps* out) {
  const char* cls = Table().driverClass;
  try {
    METERD_LOG(addDebug, "%s::GetTimestamps: call GetCurrentTimestamp()\r", cls);
    const long clock = GetCurrentTimestamp();
    m_meterClock = clock;
    out->m_meterTime = clock;

    METERD_LOG(addDebug, "%s::GetTimestamps: find min date ArchRecHourly\r", cls);
    {
      Cursor b = Send(s_FindArchRecHourly, "GetTimestamps");
      struct tm t = BcdStamp(b, 4);
      METERD_LOG(addInfo, "min hour arch raw - %02d.%02d.%04d %02d:%02d \r\n", t.tm_mday, t.tm_mon + 1,
                         t.tm_year + 1900, t.tm_hour, t.tm_min);
      t.tm_min = 0;
      const long first = LocalTime(t);
      // The meter stamps a record with the end of its hour, while this program labels it by the
      // start: an oldest stamp of 14:00 gives 13:00. A stamp too early for the subtraction, or the
      // -1 of a failed conversion, gives 0.
      m_archStartHourly = first < 3600 ? 0 : first - 3600;
      out->m_firstHourly = m_archStartHourly;
    }
    METERD_LOG(addDebug, "%s::GetTimestamps: find min date ArchRecDaily\r", cls);
    {
      Cursor b = Send(s_FindArchRecDaily, "GetTimestamps");
      struct tm t = BcdStamp(b, 4);
      METERD_LOG(addInfo, "min daily arch raw - %02d.%02d.%04d %02d:%02d \r\n", t.tm_mday, t.tm_mon + 1,
                         t.tm_year + 1900, t.tm_hour, t.tm_min);
      t.tm_hour = 0;
      t.tm_min = 0;
      const long first = LocalTime(t);
      // The same step back for days: an oldest stamp of 2 March gives 1 March.
      m_archStartDaily = first < 86400 ? 0 : first - 86400;
      out->m_firstDaily = m_archStartDaily;
    }
    METERD_LOG(addDebug, "%s::GetTimestamps: Done.\r", cls);
    return true;
  } catch (const std::exception& e) {
    METERD_LOG(addCritical, "%s::GetTimestamps: exception occured: %s\r\n", cls, e.what());
    return false;
  }
}

// Reads the records for the intervals that start between `from` and `to`, both included, and
// appends their values to `out`. Returns 2 for a kind that is neither hourly nor daily, otherwise
// 0, also when `from` is later than `to` and nothing is asked.
template <class Make>
int ChcdEsko<Make>::get_arch_values(JSONRPCParameterType kind, long from, long to,
                                    std::list<OneParameterFromHCD>* out) {
  const EskoMakeTable& m = Table();
  const bool hourly = kind == JPT_HOURLY_ARCH;
  if (!hourly && kind != JPT_DAILY_ARCH) return 2;
  const char* name = hourly ? "HOURLY" : "DAILY";
  const char* word = hourly ? "Hourly" : "Daily";
  const long step = hourly ? 3600 : 86400;
  const int archive = hourly ? 0 : 1;
  const long bound = hourly ? m_archStartHourly : m_archStartDaily;
  if (gl_pLog) {
    gl_pLog->addInfo("get_arch_values: want ask %s values from %lu to %lu \r", word, static_cast<unsigned long>(from),
                     static_cast<unsigned long>(to));
    gl_pLog->addInfo("get_arch_values: MaxTime%s %lu, meter time %lu \r", hourly ? "Hour" : "Day",
                     static_cast<unsigned long>(local_midnight(m_meterClock) - 86400),
                     static_cast<unsigned long>(m_meterClock));
  }
  if (from > to) return 0;
  try {
    // `t` is the end stamp of the interval and `t - step` its start. Hourly from 10:00 to 12:00
    // asks for the stamps 11:00, 12:00 and 13:00.
    for (long t = from + step; t - step <= to; t += step) {
      METERD_LOG(addInfo, "Start read %s values at %lu, JSON type %d[%s], ESKO type %d\r", word,
                         static_cast<unsigned long>(t), kind, name, archive);
      long dummy = 0;
      // Intervals older than the first record cost no exchange. The result is not looked at, so an
      // hour or day without a matching record leaves a gap and the loop goes on.
      if (t - step >= bound) FindArchRecNum(t, from + step, to + step, kind, name, archive, nullptr, &dummy, out);
    }
  } catch (const std::exception&) {
    if (!out->empty()) {
      METERD_LOG(addInfo, hourly ? "%s::ReadHourlyArch readed all hourly values." : "%s::ReadDailyArch readed all daily values.",
                         m.archClass);
      // The exception keeps the caller from getting a normal return, so the values already read
      // are written out here first.
      m_pJSONRPCConnector->SendArchParameters_tofile(*out, kind, false);
    } else if (gl_pLog) {
      gl_pLog->addWarning(hourly ? "%s::ReadHourlyArch archive hourly info is absent."
                                 : "%s::ReadDailyArch archive daily info is absent.",
                          m.archClass);
    }
    // One make reports the failure as a new disconnect; the other passes the original exception on
    // with its type unchanged.
    if (m.newDisconnectOnArchiveFailure) throw CDisconnectException();
    throw;
  }
  return 0;
}

// Fetches the record stamped `t` in three exchanges: the record number for the date, the date
// stored at that flash page, then the record itself. `lo` and `hi` are the allowed end stamps,
// both included. Returns 1 if the record was parsed and 0 if a date did not match, the answer was
// short or the stamp lay outside the bounds.
template <class Make>
int ChcdEsko<Make>::FindArchRecNum(long t, long lo, long hi, JSONRPCParameterType kind, std::string, int archive,
                                   unsigned short*, long*, std::list<OneParameterFromHCD>* out) {
  const char* cls = Table().driverClass;
  if (archive != 0 && archive != 1) return 0;
  const long step = archive == 0 ? 3600 : 86400;
  const time_t tt = static_cast<time_t>(t);
  struct tm requested;
  localtime_r(&tt, &requested);

  unsigned page;
  {
    unsigned char request[13];
    memcpy(request, archive == 0 ? s_FindArchNumHourly : s_FindArchNumDaily, sizeof request);
    // tm_year is 126 for 2026, so 26 is sent, as 0x26.
    request[5] = ToBcd(requested.tm_year - 100);
    request[6] = ToBcd(requested.tm_mon + 1);
    request[7] = ToBcd(requested.tm_mday);
    request[8] = archive == 0 ? ToBcd(requested.tm_hour) : 0;
    request[9] = 0;
    METERD_LOG(addInfo, archive == 0 ? "%s::FindArchRecNum: rqst date- %lu, %02d.%02d.%04d %02d:00 \r"
                                    : "%s::FindArchRecNum: rqst date- %lu, %02d.%02d.%04d 00:00 \r",
                       cls, static_cast<unsigned long>(t), requested.tm_mday, requested.tm_mon + 1,
                       requested.tm_year + 1900, requested.tm_hour);
    Cursor b = Send(request, "FindArchRecNum");
    const unsigned number = U16At(b, 5), rest = U16At(b, 7);
    METERD_LOG(addInfo, "%s::FindArchRecNum: rec num %u, rec rest %u\r", cls, number, rest);
    // Hourly record 5 is page 0x225, at flash address 0x44A0. The page is kept to 16 bits because
    // the record request has two bytes for it.
    page = (number + (archive == 0 ? kHourlyPageBase : kDailyPageBase)) & 0xFFFF;
  }
  {
    const unsigned address = (page * 32) & 0xFFFF;
    METERD_LOG(addInfo, "%s::FindArchRecNum: Ask rec date from addr 0x%02x%02x\r", cls, address >> 8, address & 0xFF);
    Cursor b = ReadMemory(s_ReadFLASH, address, "FindArchRecNum");
    const struct tm found = BcdStamp(b, 5);
    METERD_LOG(addInfo, "%s::FindArchRecNum: got arch date- %02d.%02d.%04d %02d:%02d \r", cls, found.tm_mday,
                       found.tm_mon + 1, found.tm_year + 1900, found.tm_hour, found.tm_min);
    // Comparing this short read first avoids asking for a 260-byte record that belongs to another
    // date.
    if (!CheckArchDate(&requested, &found, archive, cls)) return 0;
  }
  unsigned char request[13];
  memcpy(request, s_ReadArchRec1, sizeof request);
  request[4] = static_cast<unsigned char>(page >> 8);
  request[5] = static_cast<unsigned char>(page);
  METERD_LOG(addInfo, "%s::FindArchRecNum: Ask arch rec 0x%02x%02x\r", cls, request[4], request[5]);
  Cursor b = Send(request, "FindArchRecNum");
  // 260 bytes are the 4 before the stamp and 256 of record; a shorter answer could end inside the
  // last system's rows.
  if (b.Remaining() < 260) {
    METERD_LOG(addDebug, "%s::FindArchRecNum - NOT ENOUGH DATA returned: %d !!!\r\n", cls, b.Remaining());
    return 0;
  }
  const struct tm stamp = BcdStamp(b, 4);
  const long S = LocalTime(stamp);
  METERD_LOG(addInfo, "%s::FindArchRecNum: rec date- %lu, %02d.%02d.%04d %02d:%02d \r", cls,
                     static_cast<unsigned long>(S), stamp.tm_mday, stamp.tm_mon + 1, stamp.tm_year + 1900,
                     stamp.tm_hour, stamp.tm_min);
  // Checked again on the record itself, because the first check saw only what the flash read
  // returned.
  if (!CheckArchDate(&requested, &stamp, archive, cls)) return 0;
  METERD_LOG(addDebug, "%s::FindArchRecNum: parsing received pages\r", cls);
  // parse_inWork adds bits to these words with OR, so without the reset one record's faults would
  // show up in the next.
  m_archErr[0] = m_archErr[1] = m_archErr[2] = 0;
  if (S < lo || S > hi) return 0;
  // The first layout row is the year byte of the stamp, so the cursor must stand exactly there.
  b += 4;
  // The values are labelled with the start of the interval: a record stamped 14:00 is stored under
  // 13:00.
  parse_inWork(b, out, kind, archive, 0, S - step);
  return 1;
}

// Walks the record and the make's rows in step, moving the cursor by the row's size whether or not
// the row was decoded. `record` is a copy, so the caller's cursor stays where it was. The error
// words are pushed after the loop, since each system's status byte comes at the end of its block.
template <class Make>
int ChcdEsko<Make>::parse_inWork(Cursor record, std::list<OneParameterFromHCD>* out, JSONRPCParameterType kind,
                                 int, int, long time) {
  const EskoMakeTable& m = Table();
  const char* cls = m.driverClass;
  METERD_LOG(addInfo, "%s::parse_inWork: arch time %lu  \r", cls, static_cast<unsigned long>(time));
  int visited = 0;
  for (int r = 0; r < kArchRows; ++r) {
    const EskoRow& row = m.archRows[r];
    ++visited;
    const unsigned raw = row.rawParam;
    if (row.dumpTitle) {
      // At most four bytes are dumped, and fewer if the record ends sooner.
      const int n = record.Remaining() < 4 ? record.Remaining() : 4;
      m_pLowLevelConnector->logging(record.Data(), n, row.dumpTitle);
    }
    if (row.special == EskoSpecial::Skipped) {
    } else if (row.special == EskoSpecial::StatusByte) {
      const int status = record[0];
      const uint32_t bits = static_cast<uint32_t>(ConvErr(status));
      const unsigned sys = row.sys & 0xFF;
      // A row whose system number is above 2 belongs to the whole meter, so its status goes into
      // all three words.
      if (sys <= 2)
        m_archErr[sys] |= bits;
      else
        for (uint32_t& w : m_archErr) w |= bits;
      METERD_LOG(addDebug, "raw param[%d] %d(%s): size %d, system %u, val raw x%X, conv %u\r", r, raw, "Err_Type",
                          row.size, sys, static_cast<unsigned>(status), bits);
    } else {
      // Rows of jsonType 1 are running totals and go out as the integral archive of the same
      // period; the others keep the kind that was asked for.
      const JSONRPCParameterType k =
          row.jsonType == 1 ? (kind == JPT_HOURLY_ARCH ? JPT_HOURLY_INTEGRAL_ARCH : JPT_DAILY_INTEGRAL_ARCH) : kind;
      METERD_LOG(addDebug, "raw param[%d] %d, size %d, sys %d, dim %d, dec_pos %d, jsonParm %d, jsonType %d\r", r, raw,
                          row.size, static_cast<int>(row.sys & 0xFF), row.dim, row.dec_pos, row.jsonParm, k);
      // A row without a parameter is not worth decoding, except a DecodedOnly one, whose value is
      // wanted in the log.
      if (row.jsonParm == JP_NONE && row.special != EskoSpecial::DecodedOnly) {
        METERD_LOG(addDebug, "param - %d;%d : skip UNKNOWN_JSONRPC!\r\n", row.jsonParm, k);
      } else {
        double x = 0;
        std::string text = ParseToString(row, static_cast<unsigned short>(row.size), record, 0, &x);
        // The text is made again from the converted number, as the one ParseToString returned is
        // still in MPa.
        if (row.dim == 16) {  // "Aтм": the meter's MPa in technical atmospheres
          x = x / 0.0980665;
          text = General(x, 16);
        }
        if (row.jsonParm == JP_NONE) {
          METERD_LOG(addDebug, "param - %d;%d  val - %s, skip!\r\n", row.jsonParm, k, text.c_str());
        } else {
          const unsigned sys = row.sys & 0xFF;
          // Runs once for a system number from 0 to 2 and three times otherwise, which gives each
          // system its own copy of a common reading.
          for (unsigned s = (sys <= 2 ? sys : 0); s <= (sys <= 2 ? sys : 2); ++s) {
            Push(*out, static_cast<JSONRPCparameter>(row.jsonParm), k, text, static_cast<int>(s), time,
                 m_mapPropertiesString[row.dim]);
            METERD_LOG(addDebug, "param - %d;%d  val - %s, sys %u\r", row.jsonParm, k, text.c_str(), s);
          }
        }
      }
    }
    // Ends the walk once the current row reaches the end of the record, so the cursor is not moved
    // onto or past the end. The row itself has already been handled.
    if (row.size >= record.Remaining()) break;
    record += row.size;
  }
  METERD_LOG(addDebug, "%s::parse_inWork: parsed %d values, store system errors  [ x%X, x%X, x%X ]\r", cls, visited,
                      m_archErr[0], m_archErr[1], m_archErr[2]);
  // Only the make's own systems are reported, although three words are kept.
  for (int s = 0; s < m.systems; ++s) {
    Push(*out, JP_ER, kind, std::to_string(static_cast<int32_t>(m_archErr[s])), s, time);
    METERD_LOG(addDebug, "param - %d;%d  val - %d, sys %d\r", JP_ER, kind, static_cast<int32_t>(m_archErr[s]), s);
  }
  METERD_LOG(addInfo, "%s::parse_inWork:Done.\r", cls);
  return 0;
}

// Decodes one field at the cursor by the row's type. The text is returned and the number goes to
// `out`, which may be null. A size or type that does not fit gives "ERR" and leaves `out` as it
// was, so the caller should set it beforehand.
template <class Make>
std::string ChcdEsko<Make>::ParseToString(const ESKOViewSettings& row, unsigned short size, Cursor data,
                                          int byteOrder, double* out) {
  const char* cls = Table().driverClass;
  const int type = row.type;
  const int power = row.dec_pos;
  const JSONRPCparameter param = static_cast<JSONRPCparameter>(row.jsonParm);
  // The hex text is built only when the log level wants it, since this runs for each decoded
  // field. The loop also checks Remaining, because the length has not been tested yet.
  if (gl_pLog && gl_pLog->isAvailable(7)) {
    std::string hex;
    char two[4];
    for (int i = 0; i < size && i < data.Remaining(); ++i) {
      snprintf(two, sizeof two, "%02x", data.Data()[i]);
      hex += two;
    }
    gl_pLog->addDebug("%s::ParseToString:type %d, size %d, buff[hex]: %s\r", cls, type, size, hex.c_str());
  }
  auto done = [out](double v, std::string text) {
    if (out) *out = v;
    return text;
  };
  // Puts `n` bytes together, high byte first when byteOrder is 0 and low byte first otherwise: 12
  // 34 gives 0x1234 or 0x3412. Need comes first because Data() is then indexed directly.
  auto bytesOf = [&](int n, const char* name) {
    data.Need(size, n, name);
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const int at = byteOrder ? n - 1 - i : i;
      v = v << 8 | data.Data()[at];
    }
    return v;
  };
  switch (type) {
    case 0:
    // Type 0 is signed and type 1 unsigned: 0xFF is -1 or 255 before scaling.
    case 1: {
      if (size != 1) return "ERR";
      data.Need(1, 1, type == 0 ? "GetByteAsString" : "GetUByteAsString");
      const double raw = type == 0 ? static_cast<double>(static_cast<int8_t>(data.Data()[0])) : data.Data()[0];
      const double v = cursortext::Scale(raw, power);
      return done(v, General(v, 6));
    }
    case 2:
    case 3:
    case 4:
    case 5: {
      // Types 2 and 3 are 16 bits wide, 4 and 5 are 32. The casts below give the sign: FF FE is -2
      // as type 2 and 65534 as type 3.
      const int width = type <= 3 ? 2 : 4;
      if (size > width) {
        METERD_LOG(addCritical, "%s::ParseToString - too long value - %d. need additional work\r\n", cls, size);
        return "ERR";
      }
      static const char* const kNames[] = {"GetShortAsString", "GetUShortAsString", "GetLongAsString",
                                           "GetULongAsString"};
      const uint32_t bits = bytesOf(width, kNames[type - 2]);
      double raw;
      if (type == 2) raw = static_cast<int16_t>(bits);
      else if (type == 3) raw = static_cast<uint16_t>(bits);
      else if (type == 4) raw = static_cast<int32_t>(bits);
      else raw = bits;
      const double v = cursortext::Scale(raw, power);
      return done(v, General(v, 6));
    }
    case 6:
      if (size > 4) {
        METERD_LOG(addCritical, "%s::ParseToString - too long value - %d. need additional work\r\n", cls, size);
        return "ERR";
      }
      return data.GetFloatAsString(size, param, power, byteOrder, out);
    case 7:
      if (size > 8) {
        METERD_LOG(addCritical, "%s::ParseToString - too long value - %d. need additional work\r\n", cls, size);
        return "ERR";
      }
      return data.GetDoubleAsString(size, param, power, byteOrder, out);
    // BCD fields need their exact size, 4 bytes for 8 digits and 7 for 14; the plain numbers above
    // refuse only a size that is too large.
    case 10:
      if (size != 4) {
        METERD_LOG(addDebug, "%s::ParseToString:type %d, size %d, need 4!!!\r", cls, type, size);
        return "ERR";
      }
      return data.GetBCD8AsString(size, param, power, byteOrder, out);
    case 11:
      if (size != 7) {
        METERD_LOG(addDebug, "%s::ParseToString:type %d, size %d, need 7!!!\r", cls, type, size);
        return "ERR";
      }
      return data.GetBCD14AsString(size, param, power, byteOrder, out);
    case 12:
    case 13:
    case 14: {
      if (size != 2) {
        METERD_LOG(addCritical, "%s::ParseToString - wrong size - %d, need 2!!!\r\n", cls, size);
        return "ERR";
      }
      data.Need(2, 2, "GetIntDivAsString");
      // The type alone sets the divisor and dec_pos is not used: 0x1540 is 544 as type 12, 85 as
      // type 13 and 21.25 as type 14.
      const double divisor = type == 12 ? 10 : type == 13 ? 64 : 256;
      const double v = (static_cast<unsigned>(data.Data()[0]) << 8 | data.Data()[1]) / divisor;
      return done(v, General(v, 16));
    }
    case 15:
    case 16: {
      if (size != 1) {
        METERD_LOG(addCritical, "%s::ParseToString - wrong size - %d, need 1!!!\r\n", cls, size);
        return "ERR";
      }
      data.Need(1, 1, "GetCharDivAsString");
      // As above, dec_pos plays no part: 0x32 is 5 as type 15 and 0.5 as type 16.
      const double v = data.Data()[0] / (type == 15 ? 10.0 : 100.0);
      return done(v, General(v, 16));
    }
    default:
      METERD_LOG(addCritical, "%s::ParseToString - wrong value type - %d.\r\n", cls, type);
      return "ERR";
  }
}

// The member bodies are in this source file, so code elsewhere can link only to the makes
// instantiated here. A further make needs its own line.
template class ChcdEsko<MTR06Make>;
template class ChcdEsko<TM3EMake>;
