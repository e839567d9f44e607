// The MAGIKA A-xxx archive records: a template text cut into items (split, and for the
// 2013 template each item taken apart) and a record string decoded over it with the
// dictionaries the driver uses. Byte 0 picks the decoder (bit 0: daily, bit 1: 2013
// template), byte 1 is the template's length, then come the template and the record.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "meterd/drivers/CMAGIKAAXXXConnector.h"
#include "meterd/drivers/MAGIKAArchRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MagikaOldDict oldHour = MagikaOldDictionary(ParamsArchHour), oldDay = MagikaOldDictionary(ParamsArchDay);
  static const MagikaNewDict newHour = MagikaNewDictionary(true), newDay = MagikaNewDictionary(false);
  if (size < 2) return 0;
  const bool daily = data[0] & 1, is2013 = data[0] & 2;
  const size_t textLength = data[1] < size - 2 ? data[1] : size - 2;
  std::vector<std::string> items;
  CMAGIKAAXXXConnector::split(std::string(reinterpret_cast<const char*>(data + 2), textLength), &items, ' ');
  // The record as the driver holds it: length / 2 + 1 registers, zero-filled.
  const uint8_t* record = data + 2 + textLength;
  const size_t length = size - 2 - textLength;
  std::vector<unsigned short> regs(length / 2 + 1, 0);
  for (size_t i = 0; i + 1 < length; i += 2) regs[i / 2] = static_cast<unsigned short>(record[i] << 8 | record[i + 1]);
  std::list<OneParameterFromHCD> out;
  long recordTime = 0;
  const int n = static_cast<int>(regs.size());
  if (is2013)
    parseArchString2013(daily ? newDay : newHour, regs.data(), n, items, &out, recordTime);
  else
    parseArchString(daily ? oldDay : oldHour, regs.data(), n, items, &out, recordTime);
  return 0;
}
