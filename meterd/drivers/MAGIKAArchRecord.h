// The decoders of MAGIKA A-xxx archive records. A record is a byte string without field
// markers, laid out by the archive template read before it:
//  - old template: bare column names; width and form come from the old dictionaries
//    (parseArchString);
//  - 2013 template: each item carries its type digit and an optional "@group.index"
//    (parseNewArchTemplateParam), the 2013 dictionaries give parameter, unit and divisor
//    (parseArchString2013).
// Both walk the items over one record held in a register buffer of `regs` registers,
// insert a value at the front of `out` for every named column, and set `recordTime` from
// the record's date columns (local time). A column that would reach past the buffer ends
// the record (-1); nothing is ever read outside it. Pure functions, any thread.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "meterd/drivers/MAGIKAParams.h"

struct _MAGIKAAXXX_TEMPLATE_ITEM {
  unsigned char group = 1;
  unsigned char index = 0;
  int typeCode = 19;
  std::string name;
};

_MAGIKAAXXX_TEMPLATE_ITEM parseNewArchTemplateParam(const std::string& item);

// 0, or -1 when a column ends the record early.
int parseArchString(const MagikaOldDict& dict, const unsigned short* buffer, int regs,
                    const std::vector<std::string>& items, std::list<OneParameterFromHCD>* out, long& recordTime);
// 0, or -1 at an unsupported type digit or a column past the buffer.
int parseArchString2013(const MagikaNewDict& dict, const unsigned short* buffer, int regs,
                        const std::vector<std::string>& items, std::list<OneParameterFromHCD>* out, long& recordTime);
