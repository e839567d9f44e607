// The value record every heat-meter driver hands to the daemon, its enumerations, the
// table that names the output file of each (quantity, kind) pair, the meter clock record,
// and the two exceptions of the driver layer.
//
// JSONRPC_param_view_map is filled before main() and only read afterwards, from any
// thread, without a lock. Its names are the vocabulary of the output files read by the
// outside data service, so they must not change.
#pragma once

#include <exception>
#include <map>
#include <string>

enum JSONRPCparameter {
  JP_Q1 = 0, JP_Q2, JP_Q3, JP_M1, JP_M2, JP_M3, JP_T1, JP_T2, JP_T3, JP_P1, JP_P2, JP_P3,
  JP_dP = 12, JP_Ta, JP_ER, JP_EG, JP_F57,
  JP_IE1 = 17, JP_IT1, JP_IQ1, JP_IQ2, JP_IQ3, JP_IM1, JP_IM2, JP_IM3,
  JP_A25 = 25, JP_A26, JP_A27, JP_A28, JP_A29,
  JP_NONE = 30,  // a meter value that is not passed on
  JP_MeterManufacturer = 31, JP_MeterModel, JP_Firmware, JP_SerialNumber, JP_PrDate,
  JP_PovDate, JP_NextPovDate, JP_TSType, JP_S, JP_SA1, JP_SA2, JP_SA3, JP_LastOff,
  JP_LastOn, JP_MDateTime, JP_Connected, JP_SC,
  JP_DN1 = 48, JP_DN2, JP_DN3, JP_M1max, JP_M2max, JP_M1min, JP_M2min,
  JP_TSMode = 55, JP_F1, JP_F2
};

enum JSONRPCParameterType {
  JPT_CURRENT = 0,
  JPT_INTEGRAL = 1,
  JPT_DAILY_INTEGRAL_ARCH = 2,
  JPT_HOURLY_INTEGRAL_ARCH = 3,
  JPT_HOURLY_ARCH = 4,
  JPT_DAILY_ARCH = 5,
  JPT_MONTHLY_ARCH = 6,
  JPT_SYSTEM = 7,
  JPT_INTEGRAL_ARCH = 8,
  JPT_LIMIT = 9
};

enum JSONRPCOPCQuality {
  OPC_BAD = 0,
  OPC_BAD_DEVICE_FAILURE = 12,
  OPC_UNCERTAIN = 64,
  OPC_UNCERTAIN_NOT_ACCURATE = 80,
  OPC_GOOD = 192
};

struct OneParameterFromHCD {
  OneParameterFromHCD(JSONRPCparameter param_, JSONRPCParameterType type_, std::string value_,
                      std::string unit_, JSONRPCOPCQuality quality_, unsigned char errorCode_,
                      unsigned char system_, long time_)
      : param(param_), type(type_), value(std::move(value_)), unit(std::move(unit_)),
        quality(quality_), errorCode(errorCode_), system(system_), time(time_) {}

  JSONRPCparameter param;
  JSONRPCParameterType type;
  std::string value;
  std::string unit;
  JSONRPCOPCQuality quality;
  unsigned char errorCode;
  unsigned char system;
  long time;
  std::string extra;
};

// The key of a record in JSONRPC_param_view_map.
inline int view_key(int param, int type) { return param | (type << 16); }

std::map<int, std::string> get_view_name();
extern const std::map<int, std::string> JSONRPC_param_view_map;

struct Timestamps {
  long m_firstHourly = 0;
  long m_firstDaily = 0;
  long m_meterTime = 0;

  // Start of the meter's previous day (local time): the newest complete daily record.
  long GetMaxTimeDay() const;
};

// Local midnight that begins the day of `t`.
long local_midnight(long t);

// The exchange with the meter is broken; the driver reconnects.
class CDisconnectException : public std::exception {};
// An answer did not arrive in full; the link layer resends, then passes it on.
class CWrongPacketException : public std::exception {};
