// Chcd_VKT7: the driver of VKT-7 heat calculators (two heat systems, TV1 and TV2),
// factory key "vkt-7". The protocol is one of pointer registers: the driver writes what
// it wants (connection start, kind of data, the list of values, an archive date, a flash
// address) and reads one data pack that holds the wanted values in the order of the
// meter's active list, each followed by the meter's quality code and a status byte.
//
//  - init: connection start, property format, unit texts and decimal powers of the
//    values, the active list (written back as the list of values wanted).
//  - get_all_curtime_cur_integ_values: clock, current values (kind 0), totals (kind 1),
//    the error-bit words of both systems.
//  - get_all_system_values: identity, the programmed cold-water temperature and the
//    mass-flow limits from three flash pages.
//  - GetTimestamps: the archive dates and the meter clock.
//  - get_arch_values: one record per hour or day, and the monthly record on the report
//    day; a changed active list (status 5 or exception 5) is read again and the record
//    asked once more.
//
// The request templates are copied per driver and patched before each use; the view
// table is per driver, adjusted from the active list. Runs on its driver thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "meterd/drivers/CVKT7LowLevelConnector.h"
#include "meterd/family/FamilySkeleton.h"
#include "meterd/family/LinkDriver.h"

// One value number of the VKT-7: unit key, decimal-power key, parameter, heat system.
struct VKT7ViewSettings {
  int32_t dim;
  int32_t power;
  int32_t jsonParm;
  uint32_t sys;
};

// What the pack decoder does with a value number beyond writing its record.
enum class Vkt7Special : int32_t {
  Value,          // decoded and passed on
  OperatingTime,  // in a monthly record only its low 16 bits count, and its bytes go to the dump file
  ColdWater,      // T3 of the heat system as measured
  AltColdWater,   // the other source of T3; the active list decides which of the two is passed on
};

// A row of the VKT-7 view table: the four fields and the columns of the pack decoder.
struct Vkt7Row : VKT7ViewSettings {
  Vkt7Special special = Vkt7Special::Value;
  // The bit of the heat system's error-bit word (ER) that status 1 or status 2 of the
  // value sets; -1 for none.
  int8_t bitOnStatus1 = -1;
  int8_t bitOnStatus2 = -1;
};
typedef int VKT7parameters;
typedef int VKT7propertiesInt;

class Chcd_VKT7 : public LinkDriver<CVKT7LowLevelConnector> {
 public:
  static const int kViewRows = 44;
  static const int kPropertiesRequestSize = 209;

  struct SystemData {
    std::string version;
    uint8_t versionCode = 0;
    uint8_t scheme1 = 0;
    uint8_t reportDay = 0;
  };

  Chcd_VKT7();

  int HowMuchPassHourIntervals() override { return 12; }
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* ts) override;
  int get_arch_values(JSONRPCParameterType kind, long from, long to, std::list<OneParameterFromHCD>* out) override;

  int SyncActiveParameters41(bool logRequest);
  void parce45inConnect2(CVKT7SmartBuffer& answer);
  int parce45inWork(CVKT7SmartBuffer& answer, std::list<OneParameterFromHCD>* out, JSONRPCParameterType kind, long time);
  void parce45inWorkEXTERNAL(CVKT7SmartBuffer& at, std::list<OneParameterFromHCD>* out, JSONRPCParameterType kind,
                             long time, VKT7parameters number, unsigned short size);
  std::string ParseToString(const VKT7ViewSettings& row, unsigned short size, CVKT7SmartBuffer& at);
  int GetSystemData();
  int GetLimitsData(std::list<OneParameterFromHCD>& out);
  long GetCurrentTimestamp();
  OneParameterFromHCD GetCurrentDate();
  int SendDataForArch3(long time, std::string name);
  int get_arch_monthly_values(long& time, std::list<OneParameterFromHCD>* out);

  // The properties request of the connection, built once from its head and item.
  static const unsigned char* PropertiesRequest();

  const SystemData& Identity() const { return m_system; }
  uint32_t PropertyFormat() const { return m_propertyFormat; }
  const std::map<VKT7propertiesString, std::string>& Units() const { return m_mapPropertiesString; }
  const std::map<VKT7propertiesInt, uint8_t>& Powers() const { return m_mapPropertiesInt; }
  const std::list<std::pair<VKT7parameters, unsigned short>>& ActiveParameters() const {
    return m_listActiveParameters;
  }
  int SharedT3System() const { return m_sharedT3System; }
  const Vkt7Row& ViewRow(int i) const { return m_viewSettings[i]; }

 protected:
  // The family skeleton.
  uint32_t m_propertyFormat = 0;
  std::map<VKT7propertiesInt, uint8_t> m_mapPropertiesInt;

  SystemData m_system;
  std::list<std::pair<VKT7parameters, unsigned short>> m_listActiveParameters;
  int32_t m_sharedT3System = 0;
  Vkt7Row m_viewSettings[kViewRows];

 private:
  CVKT7SmartBuffer Send(const unsigned char* frame, unsigned short size, const char* name, bool returnOnError = false);
  // Sets the kind of data (byte 9 of the 4.3 request) and sends it.
  void WriteKind(unsigned char kind, const char* name);
  // Reads one data pack and decodes it; on a changed active list reads the list again
  // and the record once more.
  void ReadRecord(long t, const std::string& name, JSONRPCParameterType kind, const char* first, const char* second,
                  std::list<OneParameterFromHCD>* out);

  // Per-driver copies of the templates whose bytes are set before sending.
  unsigned char m_req43[13];
  unsigned char m_req44[15];
  unsigned char m_reqFlash[13];
};
