// ChcdMKTS: the driver of MKTS heat meters (one to four heat systems, numbered from 1 on
// the wire, handed back 0-based), factory key "mkts". Every exchange goes through
// CMKTSConnector::SendReadRequest, with the sub-code 0x60 except the address probe.
//
//  - init: the address probe (three tries of five exchanges) and the system count; the
//    first init also sets up the archive maps.
//  - get_all_curtime_cur_integ_values: the meter clock, then per system the current
//    channels (status and float), the calculation state, the error-bit word ER built from
//    the channel statuses, and the integral totals.
//  - get_all_system_values: calculation state, pipe diameters and flow limits per system,
//    firmware and model.
//  - GetTimestamps, get_arch_values: hourly (type 4, with the event journal) and daily
//    (type 5) records, read newest first from the window's end back to its start, whatever
//    an earlier call handed back (no read position is kept between calls). An hourly
//    record of the hour starting at H is stamped H + 1 h (its float and 32-bit values)
//    while its 16-bit values (T1 ...) carry H; the framework's resume point, the largest
//    time stored, is thus H + 1 h, and the driver says so (HourlyStampsAtHourEnd): hourly
//    windows name hours by their start, so the window [H, H'] takes the records stamped
//    H + 1 h to H' + 1 h, the hour that ended last too. No hour is written twice. The
//    event journal of an hourly window is read as the base's HourlyEventWindow says:
//    after its first hour's start up to its last hour's end.
//
// Answers never steer a read past what arrived: a reply shorter than its request's length
// fails the exchange, and a long counter whose place (after the reply's float channels)
// lies past the integral reply is left out. Any failed exchange throws
// CDisconnectException (the framework reconnects through init). Runs on its driver thread
// only.
#pragma once

#include <list>
#include <string>

#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/drivers/CMKTSConnector.h"

// A row of the current-value and integral tables: where a value sits in a reply and what
// it becomes. `param` JP_NONE marks a value the meter sends that is not passed on.
struct MKTSParamRow {
  int code;
  int offset;
  JSONRPCparameter param;
  JSONRPCParameterType type;
  const char* unit;
};

// A row of the archive map; `kind`: 2 float, 1 unsigned 32-bit, 0 unsigned 16-bit.
struct MKTSArchParamRow {
  int code;
  int offset;
  int kind;
  JSONRPCparameter param;
  JSONRPCParameterType type;
  const char* unit;
};

// The rows with named fields: Value(3).at(17).param(JP_T1).unit("C") reads "channel code 3,
// at byte 17, passed on as T1, in C". Left out: not passed on (JP_NONE), current (type 0),
// no unit; archive rows a float.
class MktsValue {
 public:
  explicit MktsValue(int code) : m_row{code, 0, JP_NONE, JPT_CURRENT, ""} {}
  MktsValue& at(int offset) { m_row.offset = offset; return *this; }
  MktsValue& param(JSONRPCparameter p) { m_row.param = p; return *this; }
  MktsValue& type(JSONRPCParameterType t) { m_row.type = t; return *this; }
  MktsValue& unit(const char* u) { m_row.unit = u; return *this; }
  operator MKTSParamRow() const { return m_row; }

 private:
  MKTSParamRow m_row;
};

enum MktsArchKind { MKTS_U16 = 0, MKTS_U32 = 1, MKTS_FLOAT = 2 };

class MktsArchValue {
 public:
  explicit MktsArchValue(int code) : m_row{code, 0, MKTS_FLOAT, JP_NONE, JPT_HOURLY_ARCH, ""} {}
  MktsArchValue& at(int offset) { m_row.offset = offset; return *this; }
  MktsArchValue& kind(MktsArchKind k) { m_row.kind = k; return *this; }
  MktsArchValue& param(JSONRPCparameter p) { m_row.param = p; return *this; }
  MktsArchValue& type(JSONRPCParameterType t) { m_row.type = t; return *this; }
  MktsArchValue& unit(const char* u) { m_row.unit = u; return *this; }
  operator MKTSArchParamRow() const { return m_row; }

 private:
  MKTSArchParamRow m_row;
};

enum MKTS_ARCHS { MKTS_ARCH_EVENTS = 0, MKTS_ARCH_HOURLY = 1, MKTS_ARCH_DAILY = 2 };

class ChcdMKTS : public CHcdBaseDriver {
 public:
  static constexpr int MKTS_MAX_SYS_COUNT = 4;
  static constexpr int kArchRows = 33;

  ChcdMKTS() = default;
  ~ChcdMKTS() override;

  void SaveConnector(CConnector* port) override;
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* ts) override;
  int get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* out) override;
  bool HourlyStampsAtHourEnd() const override { return true; }

  bool ReadCurDevTime(long& when);
  int countOffsetReadIndex(long time, JSONRPCParameterType type);
  // The event journal of every heat system: the events timed after `after` up to `upTo`,
  // read from the newest back.
  void get_arch_event_values(long after, long upTo, std::list<OneParameterFromHCD>* list);
  void parseArchData(const unsigned char* record, int systemNumber, JSONRPCParameterType type,
                     std::list<OneParameterFromHCD>* list) const;
  static void parseEventData(const unsigned char* record, int systemNumber, std::list<OneParameterFromHCD>* list);
  static JSONRPCOPCQuality getArchParamQuality(JSONRPCparameter param, const unsigned char* p);
  static JSONRPCOPCQuality checkCurParamVal(float value, JSONRPCparameter param);
  static void setErrorCode(unsigned char status, unsigned int& mask, JSONRPCparameter param);
  // The packed record time (4 bytes, most significant first) as the archive kind stamps it.
  static long convertDateTime(const unsigned char* p, MKTS_ARCHS kind);

  CMKTSConnector* Link() const { return m_pMKTSConnector; }
  int SystemCount() const { return m_sysCount; }

 private:
  // One sub-coded exchange; true when the whole reply of `replyLength` bytes came.
  bool Ask(unsigned char function, std::initializer_list<unsigned char> data, int replyLength, unsigned char* reply);
  // Reads one system's records of `kind` from the window's end back to its start.
  void ReadSystemArchive(int n, MKTS_ARCHS kind, JSONRPCParameterType type, long from, long to,
                         std::list<OneParameterFromHCD>* out);
  bool Ready(const char* operation) const;

  unsigned char m_bInitialized = 0;
  unsigned char m_bConnectorSaved = 0;
  int m_sysCount = 0;
  MKTSArchParamRow m_hourlyParams[kArchRows] = {};
  MKTSArchParamRow m_dailyParams[kArchRows] = {};
  CMKTSConnector* m_pMKTSConnector = nullptr;
};

extern const MKTSParamRow MKTSParamsCur[17];
extern const MKTSParamRow MKTSParamsIntegralFloat[10];
extern const MKTSParamRow MKTSParamsIntegralLong[8];
extern const MKTSArchParamRow MKTSParamsArch[ChcdMKTS::kArchRows];
