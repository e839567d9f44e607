// The driver of the ESKO heat meters: one implementation for the MTR-06 (three heat
// systems) and the TM-3E (two), each make a table of its own (ChcdMTR06.cpp,
// ChcdTM3E.cpp): systems, texts, unit table, the statistics-version test, the archive
// layout and what an archive failure throws.
//
// The meter is read by memory address: "R" parameter memory (EEPROM), "G" working memory
// (RAM), "L" archive memory (flash), "TG" its clock, and "A" archive searches and record
// pages. Every request is built, per exchange, from a constant 13-byte template; the
// link layer adds the address and the sum.
//
//  - init: serial number, model code, statistics version, firmware; the unit table.
//  - get_all_system_values: the configuration of the heat systems (kind, mode, flow
//    limits, nominal diameters) and the identity, as system values and limits.
//  - get_all_curtime_cur_integ_values: clock, error words, pressures, temperatures,
//    flows, masses, outside air, integral totals. A port that fails through all resends
//    ends the list early; any other failure drops it.
//  - GetTimestamps: clock and the oldest hourly and daily records, one step earlier.
//  - get_arch_values: one record per hour or day, found by date in three exchanges and
//    checked twice; values stamped one step before the record's stamp. On a failure the
//    records read so far are written by the driver itself before the exception leaves.
//
// Runs on its driver thread (CHcdBaseDriver); the templates and tables are constants.
#pragma once

#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "meterd/drivers/CEskoLowLevelConnector.h"
#include "meterd/family/FamilySkeleton.h"
#include "meterd/family/LinkDriver.h"

// The ESKO encodings of a value's bytes, after the family's VT_ codes.
enum EskoValueType : int32_t {
  ESKO_GAP = 8,             // reserved bytes
  ESKO_STAMP_BYTE = 9,      // a byte of the record's stamp
  ESKO_BCD8 = 10,           // 4 bytes, 8 BCD digits
  ESKO_BCD14 = 11,          // 7 bytes, 14 BCD digits
  ESKO_U16_TENTHS = 12,     // big-endian 16 bits / 10
  ESKO_U16_64THS = 13,      // big-endian 16 bits / 64
  ESKO_U16_256THS = 14,     // big-endian 16 bits / 256
  ESKO_U8_TENTHS = 15,      // one byte / 10
  ESKO_U8_HUNDREDTHS = 16,  // one byte / 100
};

// What the record parser does with a row beyond decoding it.
enum class EskoSpecial : int32_t {
  Value,        // decoded and passed on when it has a parameter
  Skipped,      // consumed only: the stamp, gaps, heat systems the meter does not have
  DecodedOnly,  // decoded and logged, not passed on
  StatusByte,   // the heat system's status: ORed into its error-bit word
};

// A row of an ESKO archive record: the family's eight fields and two of its own.
struct EskoRow : ESKOViewSettings {
  EskoSpecial special = EskoSpecial::Value;
  const char* dumpTitle = nullptr;  // the value's bytes also go to the dump file
};

// What tells the two makes apart.
struct EskoMakeTable {
  const char* driverClass;     // "Chcd_MTR06": log texts of the archive search
  const char* archClass;       // "CHcdMTR06": log texts of an archive failure
  const char* textPrefix;      // put before the identification and configuration lines
  const char* qualityName;     // "MTR06OPCQuality" in the value lines
  int systems;                 // heat systems of the meter: 3 or 2
  const char* model;           // the MeterModel text
  bool statisticsMustBeTM3E;   // the TM-3E wants a statistics version 0x4x, the MTR-06 not
  const char* statisticsText;  // the Crit line of a statistics version it does not want
  bool keepsModel;             // the identity holds the model code and its text
  bool newDisconnectOnArchiveFailure;  // else the caught exception is thrown again
  bool rangeScaledFirst;       // limit = percent * (range / 100), else percent * range / 100
  UnitTable units;
  const EskoRow* archRows;     // kArchRows rows of one archive record
  int highestAddress;
};

// The 63 rows of one archive record (256 bytes): the record's stamp and common values,
// then one block of 17 rows per heat system at offsets 27, 103 and 179. The blocks of
// systems the meter does not have are skipped (raw number 48) throughout.
struct EskoArchLayout {
  EskoRow rows[63];
};
EskoArchLayout MakeEskoArchLayout(int systemsInRecord);

template <class Make>
class ChcdEsko : public LinkDriver<typename Make::Link> {
 public:
  typedef typename Make::Link Link;
  typedef typename Make::Cursor Cursor;
  typedef LinkDriver<Link> Base;
  static const int kArchRows = 63;
  static const int kModelCode = 96;

  struct SystemData {
    std::string firmware;
    std::string modelText;
    std::string reserved1;
    std::string reserved2;
    unsigned serialNumber = 0;
    int modelCode = 0;
  };

  ChcdEsko();

  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* out) override;
  int get_arch_values(JSONRPCParameterType kind, long from, long to, std::list<OneParameterFromHCD>* out) override;

  int GetSystemData();
  long GetCurrentTimestamp();
  int fillPropertiesString();
  int fillPropertiesInt() { return 1; }
  // The error-bit word of a heat system's status byte.
  static int ConvErr(int status);
  int FindArchRecNum(long t, long lo, long hi, JSONRPCParameterType kind, std::string name, int archive,
                     unsigned short*, long*, std::list<OneParameterFromHCD>* out);
  int parse_inWork(Cursor record, std::list<OneParameterFromHCD>* out, JSONRPCParameterType kind, int archive, int,
                   long time);
  std::string ParseToString(const ESKOViewSettings& row, unsigned short size, Cursor data, int byteOrder,
                            double* out);

  const SystemData& Identity() const { return m_system; }
  using CHcdBaseDriver::m_driverSettings;
  using CHcdBaseDriver::m_pJSONRPCConnector;
  static const EskoMakeTable& Table() { return Make::Table(); }

 protected:
  using Base::m_pLowLevelConnector;
  using Base::m_mapPropertiesString;
  using CHcdBaseDriver::Now;

  SystemData m_system;
  uint8_t m_konturType[3] = {};
  uint8_t m_modif[3] = {};
  uint8_t m_kontOn = 0;
  float m_m1Range[3] = {}, m_m2Range[3] = {};
  float m_m1Min[3] = {}, m_m2Min[3] = {};
  float m_m1Max[3] = {}, m_m2Max[3] = {};
  float m_dn1[3] = {}, m_dn2[3] = {};
  uint32_t m_archErr[3] = {};
  int m_rawErr[3] = {};
  double m_ta = 0;
  long m_meterClock = 0;
  long m_archStartHourly = 0;
  long m_archStartDaily = 0;

 private:
  // Reads 8 bytes of memory with one of the "R", "G" or "L" templates.
  Cursor ReadMemory(const unsigned char* tmpl, unsigned address, const char* label);
  Cursor Send(const unsigned char* request, const char* label);
  void ClearConfiguration();
  void Push(std::list<OneParameterFromHCD>& out, JSONRPCparameter p, JSONRPCParameterType k, const std::string& v,
            int system, long time, const std::string& unit = std::string());
};
