/*
 * Turns raw TEM-104 memory blocks into record fields by reading fixed byte offsets. Multi-byte
 * numbers go through three shared converters, clock digits through FromBcd, and single-byte
 * settings are copied unchanged. The address record alone depends on its earlier contents, so the
 * same object must be kept from one read to the next; the other records are overwritten by each
 * init.
 */
#include "meterd/drivers/TEM104Params.h"

#include <cstring>

#include "meterd/drivers/TEMRecordCommon.h"

const CChangeType<unsigned int> ulChanger104;
const CChangeType<unsigned short> usChanger104;
const CChangeType<float> fChanger104;

namespace tem104 {
// All three tables are indexed by systemType, which must be below kSchemes. Type 8 has two slots
// of each kind; type 9 has none.
const unsigned char GbyType[kSchemes] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 0, 2, 2, 3};
const unsigned char TbyType[kSchemes] = {0, 1, 1, 2, 2, 2, 2, 2, 2, 0, 3, 3, 3};
const unsigned char PbyType[kSchemes] = {0, 1, 1, 2, 2, 2, 2, 2, 2, 0, 3, 3, 3};
}  // namespace tem104

void CConfigTEM104::init(const unsigned char* source) {
  systemCount = source[0];
  serialNumber = ulChanger104.Convert(source + 124);
  fChanger104.ConvertRun(source + 204, flowConstant, 4);
}

void CSysConTEM104::init(const unsigned char* source) {
  systemType = source[0];
  memcpy(flowSubstitute, source + 1, 4);
  memcpy(flowChannel, source + 5, 4);
  memcpy(tempSubstitute, source + 9, 4);
  memcpy(tempChannel, source + 13, 4);
  memcpy(pressSubstitute, source + 17, 4);
  memcpy(pressChannel, source + 21, 4);
}

void CAddrRecTEM104::init(const unsigned char* source) {
  for (int k = 0; k < 3; ++k) {
    const uint32_t v = ulChanger104.Convert(source + 4 * k);
    // An unchanged pointer must be skipped, or a repeated read would overwrite the previous value
    // with the current one. The three pointers move independently.
    if (v == recPointer[k]) continue;
    prevPointer[k] = recPointer[k];
    recPointer[k] = v;
  }
}

void CCurTimeTEM104::init(const unsigned char* source) {
  second = FromBcd(source[0]);
  minute = FromBcd(source[2]);
  hour = FromBcd(source[4]);
  day = FromBcd(source[7]);
  month = FromBcd(source[8]);
  year = FromBcd(source[9]);
}

long CCurTimeTEM104::get() const { return TemLocalTime(year, month, day, hour, minute, second); }

void CSysParTEM104::init(const unsigned char* source) {
  fChanger104.ConvertRun(source + 0, temperature, 4);
  fChanger104.ConvertRun(source + 16, pressure, 4);
  fChanger104.ConvertRun(source + 64, volumeFlow, 4);
  fChanger104.ConvertRun(source + 80, massFlow, 4);
  statusByte = source[112];
  // The word starts at an odd offset, so it is assembled from bytes and not read through a cast
  // pointer.
  statusWord = usChanger104.Convert(source + 113);
}

void CSysIntTEM104::init(const unsigned char* source) {
  for (int i = 0; i < 8; ++i) stamp[i] = FromBcd(source[i]);
  fChanger104.ConvertRun(source + 8, volumeFraction, 4);
  fChanger104.ConvertRun(source + 24, massFraction, 4);
  fChanger104.ConvertRun(source + 40, energyFraction, 4);
  ulChanger104.ConvertRun(source + 56, volumeWhole, 4);
  ulChanger104.ConvertRun(source + 72, massWhole, 4);
  ulChanger104.ConvertRun(source + 88, energyWhole, 4);
  ulChanger104.ConvertRun(source + 108, runTime, 4);
  ulChanger104.ConvertRun(source + 124, timer124, 4);
  ulChanger104.ConvertRun(source + 140, timer140, 4);
  ulChanger104.ConvertRun(source + 156, timer156, 4);
  ulChanger104.ConvertRun(source + 172, timer172, 4);
  memcpy(statusByte, source + 188, 4);
  for (int s = 0; s < 4; ++s) {
    statusWord[s] = usChanger104.Convert(source + 192 + 2 * s);
    for (int k = 0; k < 3; ++k) {
      temperatureX100[s][k] = usChanger104.Convert(source + 200 + 6 * s + 2 * k);
      // Pressure groups are four bytes apart but hold three slots: system 1, slot 2 is byte 224 +
      // 4 + 2 = 230, and byte 227 belongs to no slot.
      pressureX100[s][k] = source[224 + 4 * s + k];
    }
  }
}
