// The memory map and records of the TEM-106 heat meter (also TESMA-106 and TSM-104) and
// their decoders.
//
// The driver (ChcdTEM106) reads fixed blocks over the TEM-10x link into one buffer of 636
// bytes and decodes each with the `init` of its record; a decoder trusts its block (the
// driver decodes only blocks that arrived whole) and reads nothing beyond its length.
// Numbers are big-endian, through the TEM-106 converters below; BCD as in
// TEMRecordCommon.h. Memory map:
//   identification       DA_IDENT               7 bytes of model text
//   configuration        DA_MEMORY 0          371 CConfigTEM106
//   clock                DA_MEMORY 0x482        6 CCurTimeTEM106
//   archive pointers     DA_MEMORY 0x4F4       12 CAddrRecTEM106
//   current parameters   DA_MEMORY 0x200      636 CCurParamTEM106
//   flow-limit codes     DA_MEMORY 0x488       60 CConfigDTEM106
//   archive record       DA_ARCHIVE address   384 CArchParTEM106 (its time stamp: address + 373, 4 bytes)
// The archive pointers are addresses of the meter's space, in which the archive flash
// begins at kFlashBase; a DA_ARCHIVE request takes the address relative to the flash.
//
// Decoders run on the TEM-106 driver threads, several at once; the converters keep no
// state between calls.
#pragma once

#include <cstdint>

#include "meterd/drivers/CChangeType.h"

extern const CChangeType<unsigned int> ulChanger106;
extern const CChangeType<unsigned short> usChanger106;
extern const CChangeType<float> fChanger106;

namespace tem106 {

const unsigned kIdentLength = 7;
const unsigned kConfigAddress = 0, kConfigLength = 371;
const unsigned kClockAddress = 0x482, kClockLength = 6;
const unsigned kAddrRecAddress = 0x4F4, kAddrRecLength = 12;
const unsigned kCurParamAddress = 0x200, kCurParamLength = 636;
const unsigned kLimitsAddress = 0x488, kLimitsLength = 60;
const unsigned kRecordLength = 384;
const unsigned kStampOffset = 373, kStampLength = 4;
const unsigned kBufferLength = 636;  // the largest block
const int32_t kFlashBase = 0x200000;
const int kMaxSystems = 6;
const int kFlowChannels = 6, kTempChannels = 7, kPressChannels = 6;

// Divisor of an energy total (kQ) and of a volume or mass total (kV) by a channel's unit
// code; 1.0 for a code past the table.
double EnergyDivisor(unsigned char unitCode);
double VolumeDivisor(unsigned char unitCode);

}  // namespace tem106

extern const double kQ[7];
extern const double kV[6];

struct CConfigTEM106 {
  unsigned char m_sysCount = 0;
  unsigned char m_flowMask[6] = {};   // by heat system: bit c, flow channel c
  unsigned char m_tempMask[6] = {};   // by heat system: bit b, temperature channel b (0..6)
  unsigned char m_pressMask[6] = {};  // by heat system: bit b, pressure channel b
  float m_gMax[6] = {};               // by flow channel, m3/h
  unsigned char m_gMaxPercent[6] = {};
  uint32_t m_serialNumber = 0;
  uint16_t m_flashType = 0;  // 7972: 512 KB, 7973: 1 MB
  void init(const unsigned char* block);
};

struct CCurTimeTEM106 {
  unsigned char m_sec = 0, m_min = 0, m_hour = 0, m_day = 0, m_month = 0, m_year = 0;
  void init(const unsigned char* block);
  long get() const;
};

// The archive write pointers (hourly, daily, monthly) and the value each had before it
// last changed; -1 until known.
struct CAddrRecTEM106 {
  int32_t m_cur[3] = {-1, -1, -1};
  int32_t m_prev[3] = {-1, -1, -1};
  void init(const unsigned char* block);
};

struct CCurParamTEM106 {
  bool m_changed[6] = {true, true, true, true, true, true};  // m_workTime changed by the last decode
  float m_temp[7] = {};
  float m_press[6] = {};  // MPa
  float m_volFlow[6] = {}, m_massFlow[6] = {};
  uint16_t m_dn[6] = {};
  unsigned char m_unitCode[6] = {};
  float m_volFrac[6] = {}, m_massFrac[6] = {}, m_energyFrac[6] = {};
  uint32_t m_volInt[6] = {}, m_massInt[6] = {}, m_energyInt[6] = {};
  uint32_t m_workTime[6] = {};  // by heat system, seconds
  void init(const unsigned char* block);
};

struct CConfigDTEM106 {
  unsigned char m_gMinCode[6] = {};  // by flow channel, 1/20 % of m_gMax
  void init(const unsigned char* block);
};

struct CArchParTEM106 {
  float m_volFrac[6] = {}, m_massFrac[6] = {}, m_energyFrac[6] = {};
  uint32_t m_volInt[6] = {}, m_massInt[6] = {}, m_energyInt[6] = {};
  uint32_t m_workTime[6] = {};
  uint32_t m_timeCounter2[6] = {}, m_timeCounter3[6] = {}, m_timeCounter4[6] = {}, m_timeCounter5[6] = {};
  unsigned char m_unitCode[6] = {};
  float m_temp[7] = {};
  float m_press[6] = {};
  unsigned char m_status[6] = {};
  unsigned char m_stamp[4] = {};  // BCD-decoded: hour, day, month, year
  void init(const unsigned char* block);
};
