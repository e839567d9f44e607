// ChcdKM5: the driver of KM-5 heat meters (KM5-1 to KM5-6 with one heat system, the
// KM5-6i with three), built for every "manufacturer" that contains "km-5". All traffic
// goes through CKM5Connector (15 attempts per request). This driver is meterd's own; the
// second daemon's KM-5 driver is another (hence the namespace).
//
//  - init: the meter's address (setting "serial", lowest eight digits), model (command 0
//    and the KM5-6i marker of command 9), the heat-system types (setting "systems") and
//    the firmware version. A failed identification throws CDisconnectException, here and
//    in the gate, so that a silent meter shows as not connected.
//  - The gate in front of every poll: from minute 57 to minute 0 of the meter's clock and
//    then for 300 s by the daemon's clock the driver sends nothing but the one clock read
//    that found the border; an identification that failed is tried again.
//  - get_all_system_values: per heat system the status (error word, mode, fault flags) with
//    the flow limits from EEPROM, the clock, the model name and the firmware.
//  - get_all_curtime_cur_integ_values: per heat system the status and a fixed walk of
//    eleven reads whose values depend on the firmware version, the model and the system type.
//  - get_arch_values: hourly (with the errors of the base's HourlyEventWindow) or daily
//    records of a window, found by date and walked along each ring, wrapping once.
//
// The tables (models, parameter map, error bits, EEPROM cells, command walk) are constants
// in ChcdKM5.cpp. The link is the LinkDriver's; the address is read by init (eight digits,
// wider than the family's byte). Runs on its driver thread (CHcdBaseDriver); the clock of
// the hour border is the base's (tests replace it).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "meterd/drivers/CKM5Connector.h"
#include "meterd/family/LinkDriver.h"

namespace meterd_km5 {

// One value of an archive record.
struct km5_param_desc {
  int index;    // 1..14, the value's place in the record
  bool present;
  const char* name;  // a key of km5_json_parameter_map
  int kind;          // 0 instantaneous, 1 integral
};

struct km5_model_row {
  int model;  // 1..6, 7 the KM5-6i
  km5_param_desc params[14];
};

extern const km5_model_row models[7];
std::map<std::string, JSONRPCparameter> get_km5_parameter_map();
extern const std::map<std::string, JSONRPCparameter> km5_json_parameter_map;

// "2.1" and "2.10" give 210, "1.59" 159, "1.5" 150: the version in hundredths of the text
// (digits, a point, at most two digits more); -1 without a leading digit.
int VersionHundredths(const char* text, int len);
// A BCD byte as a number, read the way the clock decoding reads it: the byte's hex digits
// as a decimal number, up to the first nibble above 9 (0x1A gives 1).
int BinDecToInt(unsigned char b);
int bcd2bin(unsigned char b);
// The BCD form of `value`, least significant byte first; the first `length` bytes.
void IntToBinDec(unsigned char* out, unsigned int value, int length);
float HexToFloat(const unsigned char* bytes);
// Fixed notation with six decimals.
std::string ToStringFloat(float v);

class ChcdKM5 : public LinkDriver<CKM5Connector> {
 public:
  static const int kBorderHoldOffSeconds = 300;
  static const int kRecordReads = 21;

  ChcdKM5();

  void SaveConnector(CConnector* port) override;
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* ts) override;
  int get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* out) override;

  // Identification without the throw: true when the meter is identified.
  bool Identify();
  bool getModel();
  bool getVersion();
  bool ReadCurDevTime(long& time);
  // The hour border: false while the driver stays off the line (a hold-off of
  // kBorderHoldOffSeconds by the daemon's clock, started by a meter clock read in minute
  // 57 to 0, over at once when that clock is set back past its start); reads the meter
  // clock only when no hold-off runs.
  bool itsTime();
  // False at the hour border; CDisconnectException when a needed identification fails.
  bool checkStatusAndInit();
  bool read_eeprom(int cell, int count, unsigned char* out);
  bool getStatus(std::list<OneParameterFromHCD>& out, int system);
  void getCurrentValues(std::list<OneParameterFromHCD>* out, int system);

  int get_archives(int kind, int system, long from, long to, std::list<OneParameterFromHCD>* out);
  int get_error_archives(int system, long after, long upTo, std::list<OneParameterFromHCD>* out);
  int get_record_count(int kind, int system);
  int get_first_record_idx(int kind, int system);
  int get_last_record_idx(int kind, int system);
  int get_string_by_date(int kind, const struct tm* date, int system);

  int Model() const { return m_model; }
  const std::string& ModelName() const { return m_modelName; }
  int SystemCount() const { return m_systemCount; }
  unsigned int NetAddress() const { return m_netAddress; }
  float Version() const { return m_version; }
  int VersionCode() const { return m_versionHundredths; }
  const std::string& SystemType(int system) const { return m_systemType[system]; }
  uint32_t ErrorWord() const { return m_errorWord; }

 private:
  // A hold-off of the hour border is running (no request may go out).
  bool HoldingOff() const;
  // Starts the hold-off when the meter clock `clock` is in minute 57 to 0; true then.
  bool StartsHoldOff(long clock);
  // One request; false when no valid answer came.
  bool Send(unsigned char selector, unsigned char command, const unsigned char* data,
            unsigned char (&reply)[CKM5Connector::kReplySize]);
  bool IsGvs(int system) const;
  // The bound requests of an archive (command 51): count, last, first or the date lookup.
  bool Bounds(int kind, int system, long from, int* count, int* last, int* first);
  // One command 51 answer field (at `offset`), -1 on failure, logged under `function`.
  int ArchiveInfo(int kind, int system, int offset, const char* function);
  // Walks a ring from the bounds of `kind` (first .. last, or first .. count and 0 .. last
  // once it has wrapped), handing each record's reply to `visit` (1: stop). 0 when a bound
  // request fails; `exhausted` after 21 failed reads of one record; else 1.
  int WalkRing(int kind, int system, long from, int exhausted, const std::function<int(const unsigned char*)>& visit);
  // One archive reply's (name, value) pairs by the model table, the system type's renames.
  void PushRecord(const unsigned char* reply, int kind, int system, long stamp, std::list<OneParameterFromHCD>* out);
  void ArchivePushValue(std::list<OneParameterFromHCD>* out, int system, int kind, int valueKind,
                        const std::string& name, float value, long time);

  unsigned int m_netAddress = 1;
  int m_model = 0;
  bool m_initFailed = true;
  int m_systemCount = 0;
  long m_borderTime = 0;
  bool m_is6i = false;
  std::string m_modelName;
  std::string m_systemType[3];
  uint32_t m_errorWord = 0;
  int m_statusOk = 0;
  int m_tsMode[3] = {};
  float m_version = -1.0f;
  int m_versionHundredths = -1;
};

}  // namespace meterd_km5
