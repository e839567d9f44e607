// ChcdTeross: the driver of Teleross-TM and Metrolog-TM heat meters (up to four heat
// systems), factory keys "teleross-tm" and "metrolog-tm"; the model only decides which
// device type code the meter must report (3 and 4). Every exchange goes through
// CTerossConnector, one attempt per call; the driver repeats only where said below.
//
//  - init: re-probes the line for an echo, tests the connection (command 2, three
//    tries), identifies the meter (command 0, three times) and counts its configured
//    heat systems (parameter group 10). A silent meter or one of the other model throws
//    CDisconnectException.
//  - get_all_curtime_cur_integ_values: the meter clock (three tries, else
//    CDisconnectException), then per heat system the current values, the totals and the
//    error word (parameter group 0). A failed value is logged and left out.
//  - get_all_system_values: the calculation setting, the flow limits (group 20) and the
//    device type text.
//  - GetTimestamps: the clock, with the archive starts 889 hours and 370 days before it.
//  - get_arch_values: hourly (with the events of the base's HourlyEventWindow) and daily
//    records of a range: the archive state, the record of the range's first date, then
//    walks back and forward by index; each record is a header, a values block and a
//    totals block.
//
// The four parameter tables are constants, written as named rows. The link is the
// LinkDriver's (the address comes from "true_serial", hexadecimal, not from "serial").
// Runs on its driver thread (CHcdBaseDriver);
// a not yet identified driver answers with empty lists and the "not initialized" line.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "meterd/drivers/CTerossConnector.h"
#include "meterd/family/LinkDriver.h"

// One value of a parameter table. In the current tables `reg_addr` is the parameter
// index of the read request; in the archive tables the byte offset in the block.
struct _Teross_TRP {
  int meterCode;
  unsigned char reg_addr;
  JSONRPCparameter jsonParam;  // JP_NONE: not read
  JSONRPCParameterType valueType;
  const char* unit;
};

enum Teross_ARCHS { TEROSS_HOUR_ARCH = 0, TEROSS_DAY_ARCH = 1 };

class ChcdTeross : public LinkDriver<CTerossConnector> {
 public:
  static const _Teross_TRP TerossParamsCur[15];
  static const _Teross_TRP TerossParamsIntegralFloat[7];
  static const _Teross_TRP TerossArchParamsFloat[7];
  static const _Teross_TRP TerossArchIntParamsFloat[8];
  // The pressures (meter codes 16, 17, 18) are reported multiplied by this.
  static constexpr double kPressureFactor = 1.033233;
  // The selector byte of the event log in the archive commands.
  static const unsigned char kEventLog = 4;
  // An event walk gives up on a heat system after this many failed reads in a row.
  static const int kEventReadFailures = 3;

  explicit ChcdTeross(std::string model);

  void SaveConnector(CConnector* port) override;
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* ts) override;
  int get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* list) override;

  bool ReadCurDevTime(long& clock);
  static unsigned int parse_cur_errors(const unsigned char* block);

  int find_nearest_index(Teross_ARCHS selector, struct tm target, long begin, long end);
  long get_arch_by_index(Teross_ARCHS selector, int index, unsigned char system, long begin, long end,
                         std::list<OneParameterFromHCD>* list, bool append);
  void parse_arch_values(const unsigned char* block, unsigned char system, long stamp, Teross_ARCHS selector,
                         unsigned char rowCount, const _Teross_TRP* rows, std::list<OneParameterFromHCD>* list,
                         bool append);
  // The event log of every heat system: the events timed after `after` up to `upTo`, read
  // from the newest back (an hourly read asks its HourlyEventWindow).
  void get_arch_event_values(long after, long upTo, std::list<OneParameterFromHCD>* list);
  void parseEventData(unsigned char event, unsigned char, long time, int system,
                      std::list<OneParameterFromHCD>* list);

  // Answer bytes, least significant first.
  static float bytesToFloat(const unsigned char* b);
  static uint32_t bytesToU32(const unsigned char* b);
  static uint16_t bytesToU16(const unsigned char* b);
  static int twoBytesToInt(const unsigned char* b) { return bytesToU16(b); }
  // A six-byte date (day, month, year - 2000, hour, minute, second) as local time.
  static long convertToSec(const unsigned char* date);
  static long convertToSecNull(const unsigned char* date);
  static bool isSameDay(struct tm day, long t);

  int SystemCount() const { return m_systemCount; }
  const std::string& Model() const { return m_model; }

 private:
  bool Ready(const char* function) const;
  // The float of a parameter read, with the pressure factor for the pressure codes.
  static double Scaled(const _Teross_TRP& row, float v);

  bool m_isInitialized = false;
  bool m_hasConnector = false;
  int m_systemCount = 0;
  std::string m_model;
};
