// Chcd_TTRTV7: the driver of TV7 heat calculators (two heat systems of three pipes each),
// factory key "t-34". The meter speaks Modbus ASCII (CTTRTV7LowLevelConnector): holding
// registers (0x03) for everything but the archives, and its own function 0x48 for the
// archive record of a date.
//
// Numbers on the wire: 16-bit registers, high byte first; wider values take consecutive
// registers, the less significant register first (32-bit integers and singles, doubles as
// two 32-bit halves). The floats of the tube and heat-system configuration keep the low
// register's bytes swapped as well ("configuration float").
//
//  - init: serial number, protocol and firmware version, model; the unit table.
//  - get_all_system_values: both configuration databases, the active one, then identity,
//    scheme names and flow limits of both heat systems.
//  - get_all_curtime_cur_integ_values: clock, status, pressures, temperatures, flows,
//    tsw/Psw/ta, error words (m_tsErr accumulates across cycles until init or an
//    accepted archive record clears it), totals. A port that fails through all resends
//    ends the list early.
//  - GetTimestamps: the begin dates of the archives. Never throws.
//  - get_arch_values: one 0x48 record per hour or day (daily also the integral daily
//    archive); on a failure the hourly or daily records read so far are written (nothing
//    for a failure in the integral pass) before CDisconnectException leaves.
//
// Requests are assembled in storage of their own from constant templates (one driver's
// requests never touch another's). Runs on its driver thread (CHcdBaseDriver).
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

// What the archive record parser does with a row beyond decoding it.
enum class Tv7Special : int32_t {
  Value,        // decoded and passed on; a row without a parameter is skipped with a debug line
  Skipped,      // consumed only: the record's date and reserved bytes
  LoggedOnly,   // decoded into the debug log, not passed on
  ErrorStatus,  // a status word, ORed into the error-bit words (ER) of its heat systems
};

// A row of the TV7 archive records: the family's eight fields and the parser's columns.
struct Tv7Row : TTRTV7ViewSettings {
  Tv7Special special = Tv7Special::Value;
  const char* dumpTitle = nullptr;  // the value's bytes also go to the dump file under this title
};

class Chcd_TTRTV7 : public LinkDriver<CTTRTV7LowLevelConnector> {
 public:
  // Modbus addresses.
  static const int kHighestAddress = 247;
  static const int kArchRows = 72;
  static const int kIntArchRows = 50;
  static const std::vector<Tv7Row> s_ArchTSSettings;     // kArchRows rows
  static const std::vector<Tv7Row> s_IntArchTSSettings;  // kIntArchRows rows

  using SystemData = ModbusAsciiIdentity;
  struct TubeCfg {
    float Pmax = 0, price = 0, Gmin = 0, Gmax = 0;
  };
  struct TsCfg {
    int scheme = 0;
    float dMmax = 0, f6 = 0, f10 = 0;
    int kt3 = 0, frtQ12 = 0, tsw = 0, ta = 0;
  };
  struct ArchCfg {
    uint16_t count = 0, second = 0, size = 0, flag = 0;
  };

  Chcd_TTRTV7();

  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* ts) override;
  int get_arch_values(JSONRPCParameterType kind, long from, long to, std::list<OneParameterFromHCD>* list) override;
  // The meter labels an hourly record with the end of its hour and the record is stored
  // under that label, so the hour a catch-up window [from, to] names is read under from + 3600.
  bool HourlyStampsAtHourEnd() const override { return true; }

  long GetCurrentTimestamp();
  int GetSystemData();
  static int ConvErrTTRTV7(unsigned int status);
  int fillPropertiesString();
  // The record of archive type `archType` (0 hourly, 1 daily, 3 integral daily) for
  // `when`: 1 when parsed into `out` (kind `jsonType`), 0 when there was none to take;
  // CWrongPacketException when the exchange or the answer fails.
  int FindArchDate(long when, long from, long to, JSONRPCParameterType jsonType, int archType, long* recTime,
                   std::list<OneParameterFromHCD>* out);
  int parse_inWork(CTTRTV7SmartBuffer record, std::list<OneParameterFromHCD>* out, JSONRPCParameterType jsonType,
                   int archType, long time);
  std::string ParseToString(const TTRTV7ViewSettings& row, unsigned short size, CTTRTV7SmartBuffer at,
                            double* value);

  const SystemData& Identity() const { return m_system; }
  uint32_t ProtVersion() const { return m_protVersion; }
  int ActiveDB() const { return m_activeDB; }
  const TubeCfg& Tube(int db, int i) const { return m_tubeCfg[db][i]; }
  const TsCfg& Ts(int db, int s) const { return m_tsCfg[db][s]; }
  uint32_t TsErr(int s) const { return m_tsErr[s]; }
  uint16_t RqstNum() const { return m_rqstNum; }

 protected:
  // The family skeleton.

  SystemData m_system;
  uint32_t m_protVersion = 2;
  int m_unitsType = 0;
  int m_activeDB = 0;
  TubeCfg m_tubeCfg[2][6];
  TsCfg m_tsCfg[2][2];
  ArchCfg m_archCfg[4];
  float m1Max[2] = {}, m2Max[2] = {}, m3Max[2] = {}, m1Min[2] = {}, m2Min[2] = {}, m3Min[2] = {};
  uint32_t m_tsErr[3] = {};
  unsigned m_rawErr[3] = {};
  float m_tsw[2] = {}, m_Psw[2] = {}, m_ta[2] = {};
  Timestamps m_timestamps;
  uint16_t m_rqstNum = 0;

 private:
  // Sends a copy of `tmpl` (`size` bytes) with `name`.
  CTTRTV7SmartBuffer Send(const unsigned char* tmpl, int size, const char* name);
  CTTRTV7SmartBuffer ReadRegisters(unsigned start, unsigned count, const char* name);
};
