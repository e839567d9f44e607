// Chcd_OMEGATR: the driver of OMEGA-TR heat meters (three heat systems), factory key
// "omega-tr". The meter speaks Modbus ASCII (COMEGATRLowLevelConnector): input registers
// (0x04), file records (0x14) and its own functions 0x64 (archive pointer and pages),
// 0x66 (device information) and 0x68 (record number of a date).
//
//  - init: serial number, protocol version; from version 6 the firmware and the archive
//    size, from 10 the tsw channel; the unit table.
//  - get_all_system_values: the configuration file (flow limits, diameters) and the
//    scheme of each heat system, with the identity.
//  - get_all_curtime_cur_integ_values: clock, error words, pressures, temperatures,
//    flows, totals (main part plus extension), working and error times. A port that
//    fails through all resends ends the list early.
//  - GetTimestamps: the oldest archive record, at the last index or by a halving search.
//  - get_arch_values: one 256-byte page per hour or day, found by date, read in two
//    CRC-checked halves; values stamped at the start of their hour (hourly) or day. On a
//    failure the records read so far are written before CDisconnectException leaves.
//
// Every request is assembled in storage of its own from a constant template. Runs on its
// driver thread (CHcdBaseDriver); the tables are constants.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "meterd/drivers/CModbusAsciiLowLevelConnector.h"
#include "meterd/family/FamilySkeleton.h"
#include "meterd/family/LinkDriver.h"

// What the archive page parser does with a row beyond decoding it.
enum class OmegaSpecial : int32_t {
  Value,        // decoded and passed on; a row without a parameter is skipped with a debug line
  Skipped,      // consumed only: the page's date, format byte and checksums
  LoggedOnly,   // decoded into the debug log, not passed on
  ErrorStatus,  // the heat system's status byte, ORed into its error-bit word (ER)
  MainPart,     // a total's main part: held until the total's extension comes
  Extension,    // a total's extension: passed on with its held main part added
};

// A row of the OMEGA-TR archive page: the family's eight fields and the parser's columns.
struct OmegaRow : OMEGATRViewSettings {
  OmegaSpecial special = OmegaSpecial::Value;
  int8_t total = -1;                // MainPart and Extension: which total the part belongs to
  const char* dumpTitle = nullptr;  // the value's bytes also go to the dump file under this title
  bool dailyKind = false;           // in a daily record passed on as a daily value, not a daily total
};

class Chcd_OMEGATR : public LinkDriver<COMEGATRLowLevelConnector> {
 public:
  // Modbus addresses.
  static const int kHighestAddress = 247;
  static const int kArchRows = 83;
  static const int kConfigBytes = 1024;
  static const std::vector<OmegaRow> s_ArchTSSettings;  // kArchRows rows

  using SystemData = ModbusAsciiIdentity;

  Chcd_OMEGATR();

  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* ts) override;
  int get_arch_values(JSONRPCParameterType kind, long from, long to, std::list<OneParameterFromHCD>* list) override;

  long GetCurrentTimestamp();
  int GetOmegaConfig();
  int GetSystemData();
  static int ConvErrOMEGATR(unsigned int status);
  int fillPropertiesString();
  bool GetTimestamps1(Timestamps* ts);
  bool GetTimestamps2(Timestamps* ts);
  int FindArchRecNum(long t, long from, long to, JSONRPCParameterType kind, int daily,
                     std::list<OneParameterFromHCD>* list);
  static int ArchCRC16(const unsigned char* data, unsigned int len);
  int parse_inWork(COMEGATRSmartBuffer page, std::list<OneParameterFromHCD>* list, JSONRPCParameterType kind,
                   int daily, int flag, long time);
  std::string ParseToString(const OMEGATRViewSettings& row, unsigned short size, COMEGATRSmartBuffer at,
                            int littleEndian, double* value);

  const SystemData& Identity() const { return m_system; }
  uint32_t ProtVersion() const { return m_protVersion; }
  uint16_t ArchRecCount() const { return m_archRecCount; }
  const unsigned char* OmegaConfig() const { return m_omegaConfig; }
  float M1Min(int s) const { return m1Min[s]; }
  const Timestamps& LastTimestamps() const { return m_timestamps; }

 protected:
  // The family skeleton.

  SystemData m_system;
  uint32_t m_protVersion = 2;
  uint16_t m_archRecCount = 0;
  unsigned char m_omegaConfig[kConfigBytes] = {};
  uint8_t konturType[3] = {};
  float m1Max[3] = {}, m2Max[3] = {}, m1Min[3] = {}, m2Min[3] = {};
  float dn1[3] = {}, dn2[3] = {};
  Timestamps m_timestamps;
  double m_archMain[5][3] = {};
  uint32_t m_archErr[3] = {};

 private:
  // Sends a copy of `tmpl` (`size` bytes) with `name`; the copy is the request's own.
  COMEGATRSmartBuffer Send(const unsigned char* tmpl, int size, const char* name, const unsigned char* fill = nullptr,
                           int fillAt = 0, int fillLen = 0);
  COMEGATRSmartBuffer ReadInputRegisters(unsigned start, unsigned count, const char* name);
  // Sets the archive pointer to record `r`; false (after a log line) when not set.
  bool SetArchPointer(unsigned r, const char* name, bool* empty);
  int ReadHeader(unsigned index, const char* search, long* T, long* D);
};
