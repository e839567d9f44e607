// What the drivers of the low-level connector family share: the layout row that maps
// answer bytes to values, the unit tables, and two date functions.
//
// A driver of the family owns its make's link layer, reads every answer through its
// make's cursor (FamilySmartBuffer.h), names the unit of each value through a unit table
// filled by FillUnitTable, and describes answers and archive records as constant tables
// of ViewSettings rows. Everything here is used on the driver's own thread; the tables
// are constants.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "meterd/daemon/logger.h"

// One value of an answer or archive record: eight 32-bit words in this order.
struct ViewSettings {
  uint32_t rawParam;  // the meter's own number of the value
  int32_t dim;        // unit key
  int32_t dec_pos;    // the raw number is divided by 10 to this power
  int32_t jsonParm;   // JSONRPCparameter; 30: not passed on
  uint32_t sys;       // heat system 0, 1, 2 (low byte); 16: common to the meter
  int32_t type;       // encoding of the raw bytes
  int32_t size;       // bytes of the value; the parser advances by it
  int32_t jsonType;   // -1 the requested kind, 0 plain, 1 integral total
};
typedef ViewSettings OMEGATRViewSettings;
typedef ViewSettings VKT9ViewSettings;
typedef ViewSettings TTRTV7ViewSettings;
typedef ViewSettings ESKOViewSettings;

typedef int OMEGATRpropertiesString;
typedef int VKT9propertiesString;
typedef int TTRTV7propertiesString;
typedef int ESKOpropertiesString;
typedef int VKT7propertiesString;

enum class UnitTable {
  OMEGATR,  // keys 1..38
  TTRTV7,   // keys 1..38, the OMEGA-TR texts
  VKT9,     // keys 7..49, energy in gigajoule when the meter says so
  MTR06,    // keys 1..37
  TM3E,     // keys 1..37, texts of its own
};

// Puts one entry for every key of the table's range into `units`, overwriting what is
// there; unlisted keys get " ". Returns 1.
int FillUnitTable(std::map<int, std::string>& units, UnitTable table, bool gigajoule = false);

// The error-bit word of a status word of the Modbus ASCII makes (OMEGA-TR and TV7 share
// the meaning of their status bits): the OR of the word bits of every listed status bit.
// Status bytes reach only the rows of bits 0..7, 16-bit words those of bits 0..11.
int ConvErrModbusAscii(unsigned int status);

// What the Modbus ASCII makes (OMEGA-TR and TV7) learn of the meter when they connect:
// the firmware text and code, the serial number and the model code and text.
struct ModbusAsciiIdentity {
  std::string firmware;
  std::string modelText = "0";
  uint32_t firmwareCode = 0;
  uint32_t serialNumber = 0;
  uint16_t modelCode = 0;
};

// The order of the date bytes of GetDateFromVTDataRap.
enum class DateBytes { VKT9, VKT7 };

// The local calendar time of the date at the cursor (bytes 0..3 through the cursor's
// checked subscript; byte 3, the hour, only without `dateOnly`); minutes and seconds 0,
// standard time. VKT-9: year-2000, month, day, hour. VKT-7: day, month, year-2000, hour.
template <class Cursor>
long GetDateFromVTDataRap(Cursor& buf, bool dateOnly, DateBytes order) {
  struct tm t = {};
  const int b0 = buf[0], b1 = buf[1], b2 = buf[2];
  const int hour = dateOnly ? 0 : buf[3];
  if (order == DateBytes::VKT9) {
    t.tm_year = b0 + 100;
    t.tm_mon = b1 - 1;
    t.tm_mday = b2;
  } else {
    t.tm_mday = b0;
    t.tm_mon = b1 - 1;
    t.tm_year = b2 + 100;
  }
  t.tm_hour = hour;
  t.tm_isdst = 0;
  return static_cast<long>(mktime(&t));
}

// 1 when the returned date equals the requested one in year, month, day and (without
// `dateOnly`) hour; otherwise 0 after a debug line that names the first field that
// differs ("<driverClass>::CheckArchDate - Returned Year %d != requested %d! ...").
int CheckArchDate(const struct tm* requested, const struct tm* returned, int dateOnly, const char* driverClass);
