// The tables of the MAGIKA A-xxx driver: the current-value register map (ParamsCur), the
// column dictionaries of the old archive template (ParamsArchHour, ParamsArchDay) and of
// the 2013 template (ParamsNewArchDay), and the meter's error-byte map. Constant program
// data, read from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "meterd/daemon/JSONRPCParameterMap.h"

// A row of ParamsCur: one 32-bit float at register `reg` (counted from 1).
struct _MAGIKAAXXX_CUR {
  int code;
  int reg;
  int count;
  JSONRPCparameter param;  // JP_NONE: not read
  JSONRPCParameterType type;
  const char* unit;
};

// Forms of an old-template column.
enum MagikaColumnKind {
  MK_BYTE = 0,      // 1 byte
  MK_WORD = 1,      // 2 bytes, least significant first
  MK_SKIP4 = 2,     // 4 bytes skipped
  MK_INT24 = 3,     // 3 bytes, least significant first
  MK_FLOAT = 4,     // 4-byte float in memory order
  MK_DATE = 5,      // the record date (4 bytes for "DATE", none for "HOUR")
};

// A row of the old-template dictionaries.
struct _MAGIKAAXXX_ATR {
  int code;
  JSONRPCparameter param;  // JP_NONE: read past without a value
  JSONRPCParameterType type;
  std::string name;
  int kind;
  std::string unit;
};

// A row of the 2013-template dictionary; the column's width comes from the template item.
struct _MAGIKAAXXX_NEW_ATR {
  int code;
  JSONRPCparameter param;
  int integral;
  JSONRPCParameterType type;
  std::string name;
  std::string unit;
  float divisor;  // applied unless 0 or 1
};

extern const std::vector<_MAGIKAAXXX_CUR> ParamsCur;
extern const std::vector<_MAGIKAAXXX_ATR> ParamsArchHour;
extern const std::vector<_MAGIKAAXXX_ATR> ParamsArchDay;
extern const std::vector<_MAGIKAAXXX_NEW_ATR> ParamsNewArchDay;

typedef std::map<std::string, _MAGIKAAXXX_ATR> MagikaOldDict;
typedef std::map<std::string, _MAGIKAAXXX_NEW_ATR> MagikaNewDict;

// The lookup maps keyed by column name; the hourly 2013 map takes type 3 for running
// totals and 4 for the rest.
MagikaOldDict MagikaOldDictionary(const std::vector<_MAGIKAAXXX_ATR>& rows);
MagikaNewDict MagikaNewDictionary(bool hourly);

// The meter's error byte as the error-bit word.
unsigned MagikaErrorWord(unsigned char code);
