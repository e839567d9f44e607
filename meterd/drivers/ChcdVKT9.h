// Chcd_VKT9: the driver of VKT-9 heat meters (two heat systems, TS1 and TS2, and values
// common to the meter), factory key "vkt-9". Every request is Modbus RTU through
// CVKT9LowLevelConnector: holding registers (0x03) for the identity, settings and clock,
// input registers (0x04) for current values and archive descriptors, the slave ID (0x11),
// and the meter's own functions 0x41 (archive pages) and 0x42 (page of a date).
//
//  - init: serial number and slave ID (model, firmware); the unit table.
//  - get_all_system_values: identity, schemes and mass-flow limits of both systems.
//  - get_all_curtime_cur_integ_values: clock, then three blocks (common, TS1, TS2) through
//    the table-driven block parser parse_inWork; the heat energy Qo and the error-bit
//    words (ER) of both systems are handed over after the last block.
//  - GetTimestamps: archive descriptors, the oldest hourly and daily pages, the clock.
//  - get_arch_values: hourly pages found by day and read 24 in a row; daily and integral
//    records found by date; every part of a page is checked (CRC-16/CCITT-FALSE) before
//    the same block parser decodes it.
//
// The tables (requests, layouts with named rows) are constants in ChcdVKT9.cpp, the answers
// they must give beside it in ChcdVKT9_test.cpp; the driver registers itself there too.
// This is the model driver of the family: a new make copies its shape. Runs on its driver
// thread (CHcdBaseDriver); a short or foreign answer ends the connection
// (CDisconnectException).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "meterd/drivers/CVKT9LowLevelConnector.h"
#include "meterd/family/FamilySkeleton.h"
#include "meterd/family/LinkDriver.h"

// What the block parser does with a row beyond decoding it.
enum class Vkt9Special : int32_t {
  Value,          // decoded and passed on when it has a parameter
  Skipped,        // consumed only: archive date parts, reserved registers
  HeldQo,         // Qo of a heat system: held back, handed over as IE1 after the last block
  HeatUnitFlag,   // the unit of Qo (1: gigajoules); only logged when common
  DeviceErrors,   // state words: passed on as text, ORed into the error-bit words
  ChannelErrors,
  SystemErrors,
  CommonErrors,
  ExtraErrors,
};

// A row of the VKT-9 tables: the family's eight fields and two of its own.
struct Vkt9Row : VKT9ViewSettings {
  Vkt9Special special = Vkt9Special::Value;
  const char* dumpTitle = nullptr;  // current blocks: the value's bytes also go to the dump file
};

class Chcd_VKT9 : public LinkDriver<CVKT9LowLevelConnector> {
 public:
  // Modbus addresses; 0 is the broadcast address the meter answers on a line of its own.
  static const int kHighestAddress = 247;

  struct ArchDescr {
    uint16_t size = 0, tail = 0, head = 0;
  };
  struct SystemData {
    std::string m_strVersion;
    uint16_t m_nVersion = 0;
    uint8_t m_ucWinterScheme[2] = {};
    uint8_t m_ucSummerScheme[2] = {};
    std::string m_strAbonent;
    uint32_t m_nSerialNum = 0;
    uint8_t m_ucReportDay = 0;
    uint16_t m_nModel = 0;
    std::string m_strModel;
    uint8_t m_ucQUnits = 0;
    std::string m_strQUnits;
    float m_fM1max[2] = {}, m_fM2max[2] = {}, m_fM1min[2] = {}, m_fM2min[2] = {};
  };

  Chcd_VKT9();

  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* ts) override;
  int get_arch_values(JSONRPCParameterType kind, long from, long to, std::list<OneParameterFromHCD>* out) override;

  int GetSystemData();
  long GetCurrentTimestamp();
  OneParameterFromHCD GetCurrentDate();
  int fillPropertiesString();

  int parse_inWork(CVKT9SmartBuffer block, std::list<OneParameterFromHCD>* out, JSONRPCParameterType kind,
                   int archType, int system, long time);
  std::string ParseToString(const VKT9ViewSettings& row, unsigned short size, CVKT9SmartBuffer at, int littleEndian,
                            double* number);
  int getRawState(const VKT9ViewSettings* row, int size, CVKT9SmartBuffer at, unsigned int* raw, int littleEndian);
  static int conv_chan_state(int raw);

  CVKT9SmartBuffer FindArchDate(long when, JSONRPCParameterType kind, std::string name, int archive);
  int ReadArchData(long when, long from, long to, JSONRPCParameterType kind, std::string name, int archive,
                   unsigned short* page, std::list<OneParameterFromHCD>* out);

  const SystemData& Identity() const { return m_system; }
  const std::map<VKT9propertiesString, std::string>& Units() const { return m_mapPropertiesString; }
  // For tests: the heat-unit flag as GetSystemData would have read it.
  void SetQUnits(uint8_t flag) { m_system.m_ucQUnits = flag; }
  void SetVersion(uint16_t version) { m_system.m_nVersion = version; }

  // CRC-16/CCITT-FALSE: the check of each part of an archive page.
  static uint16_t PartCheck(const unsigned char* data, int len);

 protected:
  ArchDescr m_archDescr[7];
  SystemData m_system;
  uint8_t m_ucQoUnits[2] = {};
  double m_dQo[2] = {};
  JSONRPCParameterType m_nQoType[2] = {JPT_CURRENT, JPT_CURRENT};
  int32_t m_nErrWord[2] = {};

 private:
  CVKT9SmartBuffer Send(const unsigned char* request, unsigned short size, const char* name,
                        bool returnOnError = false);
  bool IsVer10() const { return m_system.m_nVersion == 0x0100; }
  void ResetAccumulators(uint8_t qoUnits, JSONRPCParameterType kind);
  // Qo and the error words of both systems, as records of `time`.
  void HandOver(std::list<OneParameterFromHCD>* out, long time, JSONRPCParameterType errKind, const char* qoText);
  // Checks the answer of a date search (0x42) for `when`; false after the log line.
  bool DateAnswerMatches(CVKT9SmartBuffer& a, const struct tm& when, int archive, const char* fn);
};
