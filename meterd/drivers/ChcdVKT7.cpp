/*
 * Reads a VKT-7 heat meter through request frames: current values and totals, settings and limits,
 * and hourly, daily and monthly archives. A reading takes several frames: WriteKind selects the
 * kind of data, for archives SendDataForArch3 selects the date, and a shared read request then
 * fetches the pack. init() has to come first, since it loads the unit texts, the decimal powers
 * and the list of active values. parce45inWork walks that list in step with the pack's bytes, so
 * driver and meter must agree on it; SyncActiveParameters41 restores the agreement. GetSystemData
 * supplies the version code and report day that steer clock and monthly reads.
 */
#include "meterd/drivers/ChcdVKT7.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"

using cursortext::General;

namespace {

// ------------------------------------------------------------------ requests
// Whole frames: FF FF, address, function, register, count, [byte count, data], CRC
// (written by the link layer). Never written here.
const unsigned char s_BeginConnectPack47[15] = {0xFF, 0xFF, 0x00, 0x10, 0x3F, 0xFF, 0x00, 0x00,
                                                0xCC, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
// Function 0x03 reads and 0x10 writes, as in Modbus. This one read frame serves properties,
// current values, totals and archives alike; what comes back depends on the writes sent before it.
const unsigned char s_BeginReadDataPack45[10] = {0xFF, 0xFF, 0x00, 0x03, 0x3F, 0xFE, 0x00, 0x00, 0x00, 0x00};
// Byte 9 is the kind of data, filled in by WriteKind in the driver's own copy.
const unsigned char s_BeginWriteParametersType43[13] = {0xFF, 0xFF, 0x00, 0x10, 0x3F, 0xFD, 0x00,
                                                        0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
const unsigned char s_QueryActiveParameters41[10] = {0xFF, 0xFF, 0x00, 0x03, 0x3F, 0xFC, 0x00, 0x00, 0x00, 0x00};
const unsigned char s_GetSystemData46[10] = {0xFF, 0xFF, 0x00, 0x03, 0x3F, 0xF9, 0x00, 0x00, 0x00, 0x00};
const unsigned char s_GetIntervalDates48[10] = {0xFF, 0xFF, 0x00, 0x03, 0x3F, 0xF6, 0x00, 0x00, 0x00, 0x00};
const unsigned char s_GetCurrentDate414[10] = {0xFF, 0xFF, 0x00, 0x03, 0x3F, 0xFB, 0x00, 0x00, 0x00, 0x00};
// Bytes 9 to 12 take day, month, year and hour of the wanted record; see SendDataForArch3.
const unsigned char s_WriteDataForArch44[15] = {0xFF, 0xFF, 0x00, 0x10, 0x3F, 0xFB, 0x00, 0x00,
                                                0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const unsigned char s_PositionReadFlashMemory[13] = {0xFF, 0xFF, 0x00, 0x10, 0x3F, 0xF7, 0x00,
                                                     0x02, 0x02, 0x00, 0x00, 0x00, 0x00};
const unsigned char s_BeginReadFlashMemory[10] = {0xFF, 0xFF, 0x00, 0x03, 0x3F, 0xF8, 0x00, 0x80, 0x00, 0x00};

// The properties request: this head, then one item per unit text (7 bytes) and per
// decimal power (1 byte).
const unsigned char s_PropertiesHead[9] = {0xFF, 0xFF, 0x00, 0x10, 0x3F, 0xFF, 0x00, 0x00, 0xC6};
// Byte 0 is the key and byte 4 the size of the value, the same six-byte layout that
// SyncActiveParameters41 reads from the active list.
const unsigned char s_PropertiesItem[6] = {0x2C, 0x00, 0x00, 0x40, 0x07, 0x00};

// Builds the properties request once from the head and 33 items, keys 44 to 76. 33 items of 6
// bytes are 198, the 0xC6 at the end of the head, so a change to the key range has to change that
// byte, kPropertiesRequestSize and the loops in parce45inConnect2 too.
struct PropertiesRequestBytes {
  unsigned char bytes[Chcd_VKT7::kPropertiesRequestSize] = {};
  PropertiesRequestBytes() {
    memcpy(bytes, s_PropertiesHead, sizeof s_PropertiesHead);
    for (int key = 44; key <= 76; ++key) {
      unsigned char* item = bytes + 9 + 6 * (key - 44);
      memcpy(item, s_PropertiesItem, sizeof s_PropertiesItem);
      item[0] = static_cast<unsigned char>(key);
      // Keys 57 to 76 are decimal powers of one byte; the 13 keys below them keep the item's size
      // of 7 for unit texts.
      if (key >= 57) item[4] = 0x01;
    }
  }
};
const PropertiesRequestBytes s_BeginWriteEnumParametersForRead42_2;

// ------------------------------------------------------------------ view table
// Unit keys of the VKT-7 values (their texts are read from the meter at every connection).
enum Vkt7Unit : int32_t {
  U_TEMPERATURE = 44,
  U_FLOW = 45,  // the values of this unit are 4-byte floats
  U_VOLUME = 46,
  U_MASS = 47,
  U_PRESSURE = 48,
  U_TEMPERATURE_DIFF = 49,
  U_COLD_WATER = 50,
  U_OUTSIDE_AIR = 51,
  U_MASS_DIFF = 52,
  U_HEAT = 53,
  U_HEAT_QG = 54,
  U_OPERATING_TIME = 55,
  U_A29 = 56,
};

// Decimal-power keys of TV1's values (read from the meter); TV2's keys are kTv2PowerOffset
// higher. Values without a power are whole numbers.
enum Vkt7Power : int32_t {
  NO_POWER = 0,
  P_TEMPERATURE = 57,
  P_FLOW = 58,
  P_VOLUME = 59,
  P_MASS = 60,
  P_PRESSURE = 61,
  P_TEMPERATURE_DIFF = 62,
  P_COLD_WATER = 63,
  P_OUTSIDE_AIR = 64,
  P_MASS_DIFF = 65,
  P_HEAT = 66,
};
// TV1 uses keys 57 to 66 and TV2 67 to 76, which together are the powers the properties request
// asks for; P_HEAT, for example, is 66 for TV1 and 76 for TV2.
const int32_t kTv2PowerOffset = 10;

// A value number of one heat system: Value(unit, power).param(JP_T1).bitOnStatus1(3). Left
// out: not passed on (JP_NONE), decoded plainly, no error bit.
class Value {
 public:
  Value(Vkt7Unit unit, Vkt7Power power) {
    m_row.dim = unit;
    m_row.power = power;
    m_row.jsonParm = JP_NONE;
    m_row.sys = 0;
  }
  Value& param(JSONRPCparameter p) { m_row.jsonParm = p; return *this; }
  Value& special(Vkt7Special s) { m_row.special = s; return *this; }
  Value& bitOnStatus1(int bit) { m_row.bitOnStatus1 = static_cast<int8_t>(bit); return *this; }
  Value& bitOnStatus2(int bit) { m_row.bitOnStatus2 = static_cast<int8_t>(bit); return *this; }

  // The row of heat system `sys` (0 TV1, 1 TV2).
  Vkt7Row row(uint32_t sys) const {
    Vkt7Row r = m_row;
    r.sys = sys;
    // NO_POWER has to stay 0 for both systems; shifted, it would become key 10 for TV2 and no
    // longer mark a whole number.
    if (r.power != NO_POWER) r.power += kTv2PowerOffset * static_cast<int32_t>(sys);
    return r;
  }

 private:
  Vkt7Row m_row;
};

// The values of one heat system in the order of their numbers: 0..21 are TV1's, 22..43
// the same for TV2.
const Value kSystemValues[Chcd_VKT7::kViewRows / 2] = {
    Value(U_TEMPERATURE, P_TEMPERATURE).param(JP_T1).bitOnStatus1(3),                  //  0 t1
    Value(U_TEMPERATURE, P_TEMPERATURE).param(JP_T2).bitOnStatus1(19),                 //  1 t2
    Value(U_TEMPERATURE, P_TEMPERATURE).param(JP_T3).special(Vkt7Special::ColdWater),  //  2 t3
    Value(U_VOLUME, P_VOLUME).param(JP_IQ1).bitOnStatus1(2).bitOnStatus2(1),           //  3 V1
    Value(U_VOLUME, P_VOLUME).param(JP_IQ2).bitOnStatus1(18).bitOnStatus2(17),         //  4 V2
    Value(U_VOLUME, P_VOLUME).param(JP_IQ3),                                           //  5 V3
    Value(U_MASS, P_MASS).param(JP_IM1),                                               //  6 M1
    Value(U_MASS, P_MASS).param(JP_IM2),                                               //  7 M2
    Value(U_MASS, P_MASS).param(JP_IM3),                                               //  8 M3
    Value(U_PRESSURE, P_PRESSURE).param(JP_P1).bitOnStatus1(6),                        //  9 P1
    Value(U_PRESSURE, P_PRESSURE).param(JP_P2).bitOnStatus1(20),                       // 10 P2
    Value(U_MASS_DIFF, P_MASS_DIFF),                                                   // 11 Mg
    Value(U_HEAT, P_HEAT).param(JP_IE1).bitOnStatus2(10),                              // 12 Qo
    Value(U_HEAT_QG, P_HEAT),                                                          // 13 Qg
    Value(U_TEMPERATURE_DIFF, P_TEMPERATURE_DIFF),                                     // 14 dt
    Value(U_COLD_WATER, P_COLD_WATER).special(Vkt7Special::AltColdWater),              // 15 tx
    Value(U_OUTSIDE_AIR, P_OUTSIDE_AIR),                                               // 16 ta
    Value(U_OPERATING_TIME, NO_POWER).param(JP_IT1).special(Vkt7Special::OperatingTime),  // 17
    Value(U_A29, NO_POWER).param(JP_A29),                                              // 18
    Value(U_FLOW, P_FLOW).param(JP_Q1),                                                // 19 G1
    Value(U_FLOW, P_FLOW).param(JP_Q2),                                                // 20 G2
    Value(U_FLOW, P_FLOW).param(JP_Q3),                                                // 21 G3
};

// Lays out both systems so that the index is the meter's value number: 22 * sys + k. Number 23 is
// thus k = 1 of TV2, its t2.
struct ViewTable {
  Vkt7Row rows[Chcd_VKT7::kViewRows];
  ViewTable() {
    const int perSystem = Chcd_VKT7::kViewRows / 2;
    for (uint32_t sys = 0; sys < 2; ++sys)
      for (int k = 0; k < perSystem; ++k) rows[perSystem * static_cast<int>(sys) + k] = kSystemValues[k].row(sys);
  }
};
const ViewTable s_ViewSettings;

// Value numbers past the view table that a data pack may hold.
enum class Vkt7Extra { AbnormalSituation, Ignored };
struct ExtraRow {
  int number;
  Vkt7Extra what;
  uint8_t sys;
};
// Number 82 is listed although nothing is made of it, because a number that FindExtra does not
// know is logged as an error.
const ExtraRow kExtraRows[] = {
    {77, Vkt7Extra::AbnormalSituation, 0},  // the abnormal-situation flag of TV1, passed on as EG
    {78, Vkt7Extra::AbnormalSituation, 1},  // and of TV2
    {82, Vkt7Extra::Ignored, 0},
};
// The first value byte of an abnormal-situation flag that is set.
const int kAbnormalSet = 0x2A;

const ExtraRow* FindExtra(int number) {
  for (const ExtraRow& e : kExtraRows)
    if (e.number == number) return &e;
  return nullptr;
}

// Pack item codes: the quality codes of a value the meter does not give, and the status
// of a pack whose active list changed since it was written.
bool NoValueQuality(int quality) { return quality == 4 || quality == 12; }
const int kQualityNoValue = 4;
const int kStatusListChanged = 5;
// A status byte of 0xFF is passed on as 0 and therefore sets no error bit.
const int kStatusNone = 0xFF;

const char kMaker[] = "ООО \"Теплоком\"";
const char kModel[] = "ВКТ-7";

// Archive dates and the report-day test go through this conversion, so they follow the time zone
// of the process.
struct tm LocalOf(long t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm out = {};
  localtime_r(&tt, &out);
  return out;
}

// asctime_r needs room for 26 characters and ends its text with a newline, which goes into the log
// messages along with the date.
std::string AscTime(long t) {
  const struct tm b = LocalOf(t);
  char buf[64];
  asctime_r(&b, buf);
  return buf;
}

}  // namespace

const unsigned char* Chcd_VKT7::PropertiesRequest() { return s_BeginWriteEnumParametersForRead42_2.bytes; }

// The driver works on its own copies: SyncActiveParameters41 changes the parameter of the T3 rows,
// and three request frames are filled in place before sending. The constants stay untouched as
// patterns for the next driver object.
Chcd_VKT7::Chcd_VKT7() : LinkDriver({"Chcd_VKT7", false, false, 0}) {
  std::copy(std::begin(s_ViewSettings.rows), std::end(s_ViewSettings.rows), m_viewSettings);
  memcpy(m_req43, s_BeginWriteParametersType43, sizeof m_req43);
  memcpy(m_req44, s_WriteDataForArch44, sizeof m_req44);
  memcpy(m_reqFlash, s_PositionReadFlashMemory, sizeof m_reqFlash);
}

// With returnOnError set, SendDataForArch3 and ReadRecord get a refusal back as an empty answer
// and judge it by m_ucLastError.
CVKT7SmartBuffer Chcd_VKT7::Send(const unsigned char* frame, unsigned short size, const char* name,
                                 bool returnOnError) {
  return m_pLowLevelConnector->SendString(frame, size, name, returnOnError);
}

// Kinds used here are 0 hourly, 1 daily, 3 monthly, 4 current, 5 totals and 6 properties. The
// choice holds for the reads that follow, so code that switches the kind in between has to set the
// former one again.
void Chcd_VKT7::WriteKind(unsigned char kind, const char* name) {
  m_req43[9] = kind;
  Send(m_req43, sizeof m_req43, name);
}

// ------------------------------------------------------------------ connection

void Chcd_VKT7::init() {
  try {
    Send(s_BeginConnectPack47, sizeof s_BeginConnectPack47, "init_1");
    CVKT7SmartBuffer a = Send(s_BeginReadDataPack45, sizeof s_BeginReadDataPack45, "init_2");
    // This byte decides how parce45inConnect2 steps through the unit texts, so it has to be taken
    // before the buffer is reused for the properties answer.
    m_propertyFormat = static_cast<uint32_t>(a[64]);
    WriteKind(6, "GetAllProperties2_1");
    Send(PropertiesRequest(), kPropertiesRequestSize, "GetAllProperties2_2");
    a = Send(s_BeginReadDataPack45, sizeof s_BeginReadDataPack45, "GetAllProperties2_3");
    parce45inConnect2(a);
    // The properties request wrote its own item list to register 3FFF; the sync writes the active
    // values there instead. It also fills m_listActiveParameters, without which a pack would
    // decode to nothing but two error words.
    SyncActiveParameters41(false);
  } catch (const CWrongPacketException&) {
    // A malformed answer at this stage counts as a lost connection, because later values could not
    // be scaled or named without the properties.
    throw CDisconnectException();
  }
}

// Takes the answer apart in the order of the requested keys. The first three bytes are the header,
// and two bytes follow the value of an item, so a wrong step would shift the keys after it.
void Chcd_VKT7::parce45inConnect2(CVKT7SmartBuffer& answer) {
  CVKT7SmartBuffer at = answer;
  at += 3;
  for (int key = 44; key <= 56; ++key) {
    // In format 1 an item is a length byte, one byte skipped, the text and the two trailing bytes:
    // a text of 3 characters takes 7 bytes. Otherwise it is a fixed text of 7 characters and takes
    // 9.
    if (m_propertyFormat == 1) {
      const int len = at[0];
      at += 2;
      m_mapPropertiesString[key] = at.MakeStringDiapason(len);
      at += len + 2;
    } else {
      m_mapPropertiesString[key] = at.MakeStringDiapason(7);
      at += 9;
    }
  }
  for (int key = 57; key <= 76; ++key) {
    // One byte of power and two trailing bytes, hence the step of 3.
    m_mapPropertiesInt[key] = static_cast<uint8_t>(at[0]);
    at += 3;
  }
}

// Reads the meter's active list from register 3FFC, rebuilds m_listActiveParameters from it and
// writes the same items back to 3FFF. The order of the list is kept, as the values of a pack are
// decoded in that order.
int Chcd_VKT7::SyncActiveParameters41(bool logRequest) {
  CVKT7SmartBuffer a = Send(s_QueryActiveParameters41, sizeof s_QueryActiveParameters41, "SyncActiveParameters41_1");
  const int n = a[2];
  CVKT7SmartBuffer at = a;
  at += 3;
  m_listActiveParameters.clear();
  m_sharedT3System = 0;
  bool seenAlternateT3 = false;
  std::vector<unsigned char> request = {0xFF, 0xFF, 0x00, 0x10, 0x3F, 0xFF, 0x00, 0x00, static_cast<unsigned char>(n)};
  // The count n is in bytes; an item takes six, with the value number in byte 0 and its size in
  // byte 4.
  for (int i = 0; i < n; i += 6) {
    const int v = at[i];
    const unsigned short size = static_cast<unsigned short>(at[i + 4]);
    if (v < kViewRows) {
      // Which heat system's T3 is measured decides which one is copied to the other.
      const Vkt7Row& row = s_ViewSettings.rows[v];
      const bool coldWater = row.special == Vkt7Special::ColdWater || row.special == Vkt7Special::AltColdWater;
      if (row.special == Vkt7Special::AltColdWater) seenAlternateT3 = true;
      // 0 means no copy, 1 that TV1's T3 is also given to TV2, 2 the reverse. With number 2 alone
      // in the list the result is 1; if 24, T3 of TV2, follows, it falls back to 0, since both
      // systems then have their own.
      if (coldWater && row.sys == 0)
        m_sharedT3System = (m_sharedT3System == 0 || m_sharedT3System == 1) ? 1 - m_sharedT3System : 0;
      else if (coldWater)
        m_sharedT3System = m_sharedT3System == 0 ? 2 : 0;
    }
    m_listActiveParameters.emplace_back(v, size);
  }
  for (int i = 0; i < n; ++i) request.push_back(static_cast<unsigned char>(at[i]));
  // TV1 passes on T3 from the alternate source once either system lists one; TV2 always
  // from its measured one.
  for (int i = 0; i < kViewRows; ++i) {
    // Both sorts of row are set on every sync, so a list that has lost its alternate source puts
    // TV1 back on its measured T3.
    Vkt7Row& row = m_viewSettings[i];
    if (row.special == Vkt7Special::ColdWater)
      row.jsonParm = row.sys == 0 && seenAlternateT3 ? JP_NONE : JP_T3;
    else if (row.special == Vkt7Special::AltColdWater)
      row.jsonParm = row.sys == 0 && seenAlternateT3 ? JP_T3 : JP_NONE;
  }
  // Two bytes of room for the CRC, which the link layer writes.
  request.push_back(0);
  request.push_back(0);
  if (logRequest)
    m_pLowLevelConnector->logging(request.data(), static_cast<int>(request.size()), "SyncActiveParameters41");
  Send(request.data(), static_cast<unsigned short>(request.size()), "SyncActiveParameters41_2");
  return 1;
}

// ------------------------------------------------------------------ data packs

std::string Chcd_VKT7::ParseToString(const VKT7ViewSettings& row, unsigned short size, CVKT7SmartBuffer& at) {
  // The bytes are gathered in a 32-bit word, so a longer value cannot be decoded and yields the
  // text "ERR" instead of a number.
  if (size > 4) {
    METERD_LOG(addCritical, "Chcd_VKT7::ParseToString - too long value - %d. need additional work", size);
    return "ERR";
  }
  if (row.dim == U_FLOW) return at.GetFloatAsString(size, static_cast<JSONRPCparameter>(row.jsonParm));
  // A key that the properties did not supply, NO_POWER among them, counts as power 0.
  auto it = m_mapPropertiesInt.find(row.power);
  const int power = it == m_mapPropertiesInt.end() ? 0 : it->second;
  // The bounds are checked here because the loop below reads through the raw pointer.
  at.Need(size, size, "GetLongAsString");
  uint32_t word = 0;
  // Bytes come low first: 0x10 0x27 is 0x2710, or 10000 before scaling.
  for (int i = 0; i < size; ++i) word |= static_cast<uint32_t>(at.Data()[i]) << (8 * i);
  const double raw = static_cast<double>(static_cast<int32_t>(word));
  return General(cursortext::Scale(raw, power), 6);
}

void Chcd_VKT7::parce45inWorkEXTERNAL(CVKT7SmartBuffer& at, std::list<OneParameterFromHCD>* out,
                                      JSONRPCParameterType kind, long time, VKT7parameters number,
                                      unsigned short size) {
  // Handles one item and leaves the position alone; the caller steps over it even when the number
  // is unknown or there is no value, so the next item stays aligned.
  const int qualityByte = at[size];
  if (qualityByte == kQualityNoValue) return;
  const ExtraRow* extra = FindExtra(number);
  if (!extra) {
    METERD_LOG(addError, "Chcd_VKT7::parce45inWorkEXTERNAL - WRONG INDEX - %d", number);
  } else if (extra->what == Vkt7Extra::AbnormalSituation) {
    const int statusByte = at[size + 1];
    out->emplace_back(JP_EG, kind, at[0] == kAbnormalSet ? "1" : "0", std::string(), OPCQualityVKT7(qualityByte),
                      static_cast<unsigned char>(statusByte == kStatusNone ? 0 : statusByte), extra->sys, time);
  }
}

// An item is its value bytes, a quality byte and a status byte, with the value's size taken from
// the active list and not from the pack. Returns 0, or -1 as soon as a table value has the status
// for a changed list, since the sizes can then no longer be relied on; ReadRecord answers that
// with a new sync.
int Chcd_VKT7::parce45inWork(CVKT7SmartBuffer& answer, std::list<OneParameterFromHCD>* out,
                             JSONRPCParameterType kind, long time) {
  CVKT7SmartBuffer at = answer;
  at += 3;
  int32_t er[2] = {0, 0};
  for (const auto& item : m_listActiveParameters) {
    const int number = item.first;
    const unsigned short size = item.second;
    // Numbers past the view table are the extra values; the table is never indexed past its end.
    if (number >= kViewRows || number < 0) {
      parce45inWorkEXTERNAL(at, out, kind, time, number, size);
      at += size + 2;
      continue;
    }
    const int statusByte = at[size + 1];
    if (statusByte == kStatusListChanged) {
      METERD_LOG(addWarning, "Chcd_VKT7::parce45inWork - activity mask is changed, need to reread");
      return -1;
    }
    const Vkt7Row& row = m_viewSettings[number];
    // Monthly records arrive under JPT_DAILY_INTEGRAL_ARCH, so the operating time gets this
    // treatment there and is decoded plainly in hourly, daily and current packs.
    const bool operatingTime = kind == JPT_DAILY_INTEGRAL_ARCH && row.special == Vkt7Special::OperatingTime;
    if (operatingTime) {
      at.Need(size, size, "CVKT7Buffer []");
      m_pLowLevelConnector->logging(at.Data(), std::min<int>(6, at.Remaining()), "TimeOfWork");
    }
    const int qualityByte = at[size];
    // An item with quality 4 or 12 leaves no record and sets no error bit, whatever its status
    // byte says.
    if (!NoValueQuality(qualityByte)) {
      std::string text;
      if (operatingTime) {
        // Only the low 16 bits of the operating time count: read a copy with the high bytes cleared.
        unsigned char copy[8] = {};
        const int n = std::min<int>(size, 8);
        memcpy(copy, at.Data(), static_cast<size_t>(n));
        if (n > 2) copy[2] = 0;
        if (n > 3) copy[3] = 0;
        CVKT7SmartBuffer c(copy, n);
        text = ParseToString(row, size, c);
      } else {
        text = ParseToString(row, size, at);
      }
      const JSONRPCOPCQuality quality = OPCQualityVKT7(qualityByte);
      const int status = statusByte == kStatusNone ? 0 : statusByte;
      const std::string unit = m_mapPropertiesString[row.dim];
      out->emplace_back(static_cast<JSONRPCparameter>(row.jsonParm), kind, text, unit, quality,
                        static_cast<unsigned char>(status), static_cast<unsigned char>(row.sys), time);
      // When one system alone has a T3, a second record with the same text and status is made for
      // the other: m_sharedT3System 1 matches TV1's row and adds the copy under system 1.
      if (row.jsonParm == JP_T3 && m_sharedT3System == static_cast<int>(row.sys) + 1)
        out->emplace_back(JP_T3, kind, text, unit, quality, static_cast<unsigned char>(status),
                          static_cast<unsigned char>(1 - row.sys), time);
      // Status 1 and 2 can stand for different bits of the same value: V1 sets bit 2 on status 1
      // and bit 1 on status 2. T2 with status 1 sets bit 19, which adds 524288 to the error word
      // of its system.
      const int bit = status == 1 ? row.bitOnStatus1 : status == 2 ? row.bitOnStatus2 : -1;
      if (bit >= 0) er[row.sys & 1] |= 1 << bit;
      METERD_LOG(addDebug, "param - %d;%d  val - %s VKT7OPCQuality - %d ERR - %d", row.jsonParm, kind, text.c_str(),
                 qualityByte, status);
    }
    at += size + 2;
  }
  // Both systems get an error word once the list is done, 0 included, so a cleared error is
  // reported as well.
  for (int s = 0; s < 2; ++s)
    out->emplace_back(JP_ER, kind, std::to_string(er[s]), std::string(), OPC_GOOD, 0, static_cast<unsigned char>(s),
                      time);
  return 0;
}

// ------------------------------------------------------------------ current and system values

long Chcd_VKT7::GetCurrentTimestamp() {
  // The version code has the major number in the high half and the minor in the low one: 39 is
  // 0x27, version 2.7. Below that the daemon's own time is returned and the meter is not asked.
  if (m_system.versionCode < 39) return Now();
  CVKT7SmartBuffer a = Send(s_GetCurrentDate414, sizeof s_GetCurrentDate414, "GetCurrentTimestamp");
  CVKT7SmartBuffer at = a;
  at += 3;
  struct tm t = {};
  // struct tm counts months from 0 and years from 1900, and the meter sends two digits: 26 becomes
  // 126, the year 2026.
  t.tm_mday = at[0];
  t.tm_mon = at[1] - 1;
  t.tm_year = at[2] + 100;
  t.tm_hour = at[3];
  t.tm_min = at[4];
  t.tm_sec = at[5];
  // The meter's time is taken as standard time, with no daylight saving in force.
  t.tm_isdst = 0;
  METERD_LOG(addInfo, "current time heat meter - %02d.%02d.%04d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1,
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return static_cast<long>(mktime(&t));
}

OneParameterFromHCD Chcd_VKT7::GetCurrentDate() {
  long meter = 0;
  // Up to version code 38 the meter's time comes from the answer with the archive dates. A lost
  // connection there gives the value 0 and not an exception, so the record is still made.
  if (m_system.versionCode > 38) {
    meter = GetCurrentTimestamp();
  } else {
    Timestamps ts;
    try {
      if (GetTimestamps(&ts)) meter = ts.m_meterTime;
    } catch (const CDisconnectException&) {
      meter = 0;
    }
  }
  // The value is the meter's time and the record's own time is the daemon's, so a reader can
  // compare the two clocks.
  return OneParameterFromHCD(JP_MDateTime, JPT_SYSTEM, std::to_string(meter), std::string(), OPC_GOOD, 0, 0, Now());
}

std::list<OneParameterFromHCD> Chcd_VKT7::get_all_curtime_cur_integ_values() {
  std::list<OneParameterFromHCD> out;
  try {
    out.push_back(GetCurrentDate());
    // Taken once, so that current values and totals carry the same time although they come from
    // two packs.
    const long now = Now();
    WriteKind(4, "get_all_curtime_cur_integ_values_1");
    CVKT7SmartBuffer a = Send(s_BeginReadDataPack45, sizeof s_BeginReadDataPack45, "get_all_curtime_cur_integ_values_2");
    parce45inWork(a, &out, JPT_CURRENT, now);
    WriteKind(5, "get_all_curtime_cur_integ_values_3");
    a = Send(s_BeginReadDataPack45, sizeof s_BeginReadDataPack45, "get_all_curtime_cur_integ_values_4");
    parce45inWork(a, &out, JPT_INTEGRAL, now);
  } catch (const CWrongPacketException&) {
  }
  return out;
}

int Chcd_VKT7::GetSystemData() {
  CVKT7SmartBuffer a = Send(s_GetSystemData46, sizeof s_GetSystemData46, "GetSystemData");
  // The byte count tells the layouts apart: 16 data bytes hold version, scheme and report day,
  // while other lengths are treated as an old meter whose first data byte is the report day.
  if (a[2] == 16) {
    CVKT7SmartBuffer at = a;
    at += 3;
    m_system.versionCode = static_cast<uint8_t>(at[0]);
    m_system.version = std::to_string(at[0] >> 4) + "." + std::to_string(at[0] & 0x0F);
    at += 1;
    // After the step past the version byte this is data bytes 1 and 2, low byte first. Bits 9 to
    // 12 are the scheme: a word of 0x0A00 gives 5.
    const unsigned word = static_cast<unsigned>(at[0]) | static_cast<unsigned>(at[1]) << 8;
    m_system.scheme1 = static_cast<uint8_t>((word >> 9) & 0x0F);
    m_system.reportDay = static_cast<uint8_t>(at[13]);
  } else {
    METERD_LOG(addInfo, "Chcd_VKT7::GetSystemData it's old heat-meter. v < 1.5 length system data is %d", a[2]);
    m_system.reportDay = static_cast<uint8_t>(a[3]);
    m_system.version = "<1.5";
  }
  return 1;
}

// Reads three flash pages and turns fixed places in them into limits. Returns 0 if the connection
// is lost on the way; limits already added to the list stay there.
int Chcd_VKT7::GetLimitsData(std::list<OneParameterFromHCD>& out) {
  const long now = Now();
  auto push = [&](JSONRPCparameter p, JSONRPCParameterType k, const std::string& v, int sys) {
    out.emplace_back(p, k, v, std::string(), OPC_GOOD, 0, static_cast<unsigned char>(sys), now);
  };
  // A page takes two frames: the first sets the position in the meter, the second reads from it,
  // so they have to stay together.
  auto page = [&](unsigned char position, const char* setName, const char* readName) {
    m_reqFlash[9] = position;
    m_reqFlash[10] = 0x05;
    Send(m_reqFlash, sizeof m_reqFlash, setName, true);
    return Send(s_BeginReadFlashMemory, sizeof s_BeginReadFlashMemory, readName, true);
  };
  // dataByte counts from the first data byte, and the 3 steps over the header.
  auto single = [&](CVKT7SmartBuffer& a, int dataByte, JSONRPCparameter p) {
    CVKT7SmartBuffer at = a;
    at += dataByte + 3;
    return at.GetFloatAsString(4, p);
  };
  try {
    CVKT7SmartBuffer a = page(0x28, "FlashSetPositionTV1", "GetFlashData1");
    std::string tx;
    // A non-zero byte 22 marks T3 as measured, and a text says so. Otherwise bytes 18 and 19 hold
    // a fixed temperature in hundredths: 550 gives 5.5.
    if (a[22 + 3] != 0) {
      tx = "измер.";
    } else {
      const unsigned raw = static_cast<unsigned>(a[18 + 3]) | static_cast<unsigned>(a[19 + 3]) << 8;
      tx = General(static_cast<float>(raw / 100.0f), 6);
    }
    push(JP_T3, JPT_SYSTEM, tx, 0);
    push(JP_M1max, JPT_LIMIT, single(a, 64, JP_M1max), 0);
    push(JP_M1min, JPT_LIMIT, single(a, 68, JP_M1min), 0);
    push(JP_M2max, JPT_LIMIT, single(a, 108, JP_M2max), 0);
    push(JP_M2min, JPT_LIMIT, single(a, 112, JP_M2min), 0);
    a = page(0x29, "FlashSetPositionTV2", "GetFlashData2");
    push(JP_M1max, JPT_LIMIT, single(a, 78, JP_M1max), 1);
    push(JP_M1min, JPT_LIMIT, single(a, 82, JP_M1min), 1);
    push(JP_M2max, JPT_LIMIT, single(a, 122, JP_M2max), 1);
    // TV2's lower limit for M2 lies across two pages: its first two bytes end page 0x29 and the
    // other two begin page 0x2A. They are saved here because reading the next page replaces the
    // buffer.
    unsigned char m2min[4] = {static_cast<unsigned char>(a[126 + 3]), static_cast<unsigned char>(a[127 + 3]), 0, 0};
    a = page(0x2A, "FlashSetPositionTV3", "GetFlashData3");
    m2min[2] = static_cast<unsigned char>(a[0 + 3]);
    m2min[3] = static_cast<unsigned char>(a[1 + 3]);
    CVKT7SmartBuffer joined(m2min, 4);
    push(JP_M2min, JPT_LIMIT, joined.GetFloatAsString(4, JP_M2min), 1);
    return 1;
  } catch (const CDisconnectException&) {
    METERD_LOG(addInfo, "Chcd_VKT7::GetLimitsData is failed");
    return 0;
  }
}

std::list<OneParameterFromHCD> Chcd_VKT7::get_all_system_values() {
  std::list<OneParameterFromHCD> out;
  try {
    GetSystemData();
    // The result is not looked at: without the limits, the maker, model, firmware and scheme are
    // still reported. Those need GetSystemData to have run first.
    GetLimitsData(out);
    const long now = Now();
    auto push = [&](JSONRPCparameter p, const std::string& v) {
      out.emplace_back(p, JPT_SYSTEM, v, std::string(), OPC_GOOD, 0, 0, now);
    };
    push(JP_MeterManufacturer, kMaker);
    push(JP_MeterModel, kModel);
    push(JP_Firmware, m_system.version);
    char scheme[16];
    snprintf(scheme, sizeof scheme, "0x%x", m_system.scheme1);
    push(JP_TSType, scheme);
  } catch (const CWrongPacketException&) {
  }
  return out;
}

// ------------------------------------------------------------------ archives

bool Chcd_VKT7::GetTimestamps(Timestamps* ts) {
  CVKT7SmartBuffer a = Send(s_GetIntervalDates48, sizeof s_GetIntervalDates48, "GetTimestamps");
  CVKT7SmartBuffer at = a;
  at += 3;
  METERD_LOG(addInfo, "last hour arch - %02d.%02d.%04d %02d ", at[0], at[1], at[2] + 2000, at[3]);
  // The answer holds dates of four bytes, day, month, year and hour: first hourly record, meter
  // time, first daily record.
  ts->m_firstHourly = GetDateFromVTDataRap(at, false, DateBytes::VKT7);
  at += 4;
  METERD_LOG(addInfo, "Cur_date - %02d.%02d.%04d %02d ", at[0], at[1], at[2] + 2000, at[3]);
  ts->m_meterTime = GetDateFromVTDataRap(at, false, DateBytes::VKT7);
  at += 4;
  // An answer may end after two dates; the first daily record is then reported as 0.
  if (at.Remaining() <= 0) {
    ts->m_firstDaily = 0;
  } else {
    ts->m_firstDaily = GetDateFromVTDataRap(at, true, DateBytes::VKT7);
    METERD_LOG(addInfo, "last day arch - %02d.%02d.%04d %02d", at[0], at[1], at[2] + 2000, 0);
  }
  return true;
}

// Selects the record that the next read request returns. Returns 0 if the meter refuses the date
// with error 3, meaning it has no record for it, and otherwise 1; the name goes into the log only.
int Chcd_VKT7::SendDataForArch3(long time, std::string name) {
  const struct tm t = LocalOf(time);
  m_req44[9] = static_cast<unsigned char>(t.tm_mday);
  // tm_year counts from 1900, so 126 becomes the 26 that the meter expects.
  m_req44[10] = static_cast<unsigned char>(t.tm_mon + 1);
  m_req44[11] = static_cast<unsigned char>(t.tm_year - 100);
  m_req44[12] = static_cast<unsigned char>(t.tm_hour);
  CVKT7SmartBuffer a = Send(m_req44, sizeof m_req44, "SendDataForArch3", true);
  const std::string when = AscTime(time);
  if (a.Empty() && m_pLowLevelConnector->m_ucLastError == 3) {
    METERD_LOG(addDebug, "Chcd_VKT7::SendDataForArch3 - No data in arch to %s", when.c_str());
    return 0;
  }
  METERD_LOG(addDebug, "Chcd_VKT7::SendDataForArch3 - Asking data %s - %s", when.c_str(), name.c_str());
  return 1;
}

// Reads one archive record. A date without data is skipped, so gaps in the archive do not end the
// range.
void Chcd_VKT7::ReadRecord(long t, const std::string& name, JSONRPCParameterType kind, const char* first,
                           const char* second, std::list<OneParameterFromHCD>* out) {
  if (SendDataForArch3(t, name) != 1) return;
  CVKT7SmartBuffer a = Send(s_BeginReadDataPack45, sizeof s_BeginReadDataPack45, first, true);
  // A changed list shows up in two ways: the read is refused with error 5, or the pack comes with
  // the status that makes parce45inWork return -1.
  if (!(a.Empty() && m_pLowLevelConnector->m_ucLastError == 5) && parce45inWork(a, out, kind, t) != -1) return;
  METERD_LOG(addWarning, "Chcd_VKT7::get_arch_values - activity mask is changed, need to reread");
  SyncActiveParameters41(false);
  // After the sync the date is selected again and the record read once more. The second result is
  // not checked, so a list that keeps changing cannot hold the loop up.
  if (SendDataForArch3(t, name) == 1) {
    a = Send(s_BeginReadDataPack45, sizeof s_BeginReadDataPack45, second, true);
    parce45inWork(a, out, kind, t);
  }
}

// Leaves the meter set to kind 3 and the active list synchronised for it, so the caller has to
// restore its own kind before reading on.
int Chcd_VKT7::get_arch_monthly_values(long& time, std::list<OneParameterFromHCD>* out) {
  METERD_LOG(addInfo, "Start read monthly values at %ld", time);
  WriteKind(3, "get_arch_monthly_values_1");
  SyncActiveParameters41(true);
  ReadRecord(time, "MONTHLY", JPT_DAILY_INTEGRAL_ARCH, "get_arch_monthly_values_2", "get_arch_monthly_values_2.1", out);
  return 0;
}

// Reads the records from `from` to `to`, both included, in steps of one hour or one day. Returns 2
// for another kind without sending anything and 0 otherwise, also when no record was found; a
// malformed answer ends the read as a lost connection.
int Chcd_VKT7::get_arch_values(JSONRPCParameterType kind, long from, long to, std::list<OneParameterFromHCD>* out) {
  unsigned char dataKind;
  const char* name;
  long step;
  if (kind == JPT_HOURLY_ARCH) {
    dataKind = 0, name = "HOURLY", step = 3600;
  } else if (kind == JPT_DAILY_ARCH) {
    dataKind = 1, name = "DAILY", step = 86400;
  } else {
    return 2;
  }
  try {
    WriteKind(dataKind, "get_arch_values_1");
    SyncActiveParameters41(false);
    for (long t = from; t <= to; t += step) {
      if (kind == JPT_DAILY_ARCH) {
        // Report day 31 stands for the last day of the month, whatever its length: on 30 June the
        // next day is a 1st, so the monthly record is read. Other report days are compared with
        // the date itself.
        const bool lastDay = m_system.reportDay == 31 && LocalOf(t + 86400).tm_mday == 1;
        const bool reportDay = m_system.reportDay != 31 && LocalOf(t).tm_mday == m_system.reportDay;
        if (lastDay || reportDay) {
          long when = t;
          get_arch_monthly_values(when, out);
          // Back to hourly or daily data after the monthly record; without this the daily read
          // below would still run under kind 3 and its list.
          WriteKind(dataKind, "get_arch_values_1");
          SyncActiveParameters41(false);
        }
      }
      ReadRecord(t, name, kind, "get_arch_values_2", "get_arch_values_2.1", out);
    }
  } catch (const CWrongPacketException&) {
    throw CDisconnectException();
  }
  return 0;
}

namespace {
// Constructing this object enters the driver under the key vkt-7, which has to match as a whole,
// with NewDriver as the function that creates it.
const RegisterDriver kRegistration({"Chcd_VKT7", {{1, "vkt-7", KeyMatch::Whole}}, &NewDriver<Chcd_VKT7>});
}  // namespace
