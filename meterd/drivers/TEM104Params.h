// The memory records of the TEM-104 heat meter and their decoders.
//
// The driver (ChcdTEM104) reads blocks of the meter's memory over the TEM-10x link into
// its buffer and decodes each with the `init` of its record; a decoder trusts its block
// (the driver decodes only blocks that arrived whole) and reads nothing beyond the
// record's length. Numbers are big-endian and go through the TEM-104 converters below;
// BCD bytes as in TEMRecordCommon.h.
//
// Where the blocks lie (areas of CTEM10xConnector.h; j is the heat system, 0 to 3):
//   identification   DA_IDENT                       7 bytes of model text
//   configuration    DA_MEMORY 0                  256 CConfigTEM104 (0..243), CAddrRecTEM104 (244..255)
//   address record   DA_MEMORY 244                 12 CAddrRecTEM104
//   system j config  DA_MEMORY 0x600 + 64 j        25 CSysConTEM104
//   clock            DA_CLOCK  16                  10 CCurTimeTEM104
//   system j current DA_PARAMS 0x2200 + 146 j     115 CSysParTEM104
//   integrals        DA_MEMORY 512                256 CSysIntTEM104
//   archive record r DA_ARCHIVE r x 256           256 CSysIntTEM104
//
// Decoders run on the TEM-104 driver threads, several at once; the converters keep no
// state between calls.
#pragma once

#include <cstdint>

#include "meterd/drivers/CChangeType.h"

extern const CChangeType<unsigned int> ulChanger104;
extern const CChangeType<unsigned short> usChanger104;
extern const CChangeType<float> fChanger104;

namespace tem104 {

const unsigned kConfigAddress = 0, kConfigLength = 256;
const unsigned kAddrRecAddress = 244, kAddrRecLength = 12;
const unsigned kSysConAddress = 0x600, kSysConStep = 64, kSysConLength = 25;
const unsigned kClockAddress = 16, kClockLength = 10;
const unsigned kSysParAddress = 0x2200, kSysParStep = 146, kSysParLength = 115;
const unsigned kIntegralsAddress = 512, kRecordLength = 256;
const unsigned kIdentLength = 7;
const int kMaxSystems = 4;
const int kChannels = 4;  // flow, temperature and pressure channels 0 to 3
const int kSchemes = 13;  // systemType 0 to 12
const unsigned kArchiveBase = 0x200000;  // archive pointers count from here

// Slots of each scheme: flows, temperatures, pressures.
extern const unsigned char GbyType[kSchemes];
extern const unsigned char TbyType[kSchemes];
extern const unsigned char PbyType[kSchemes];

}  // namespace tem104

// The configuration block, as far as the driver uses it.
struct CConfigTEM104 {
  unsigned char systemCount = 0;      // byte 0
  uint32_t serialNumber = 0;          // bytes 124..127
  float flowConstant[4] = {};         // bytes 204..219, by flow channel
  void init(const unsigned char* source);
};

// One heat system's configuration (25 bytes, kept as read).
struct CSysConTEM104 {
  unsigned char systemType = 0;
  unsigned char flowSubstitute[4] = {};   // by flow channel: 0 measured, else % of flowConstant
  unsigned char flowChannel[4] = {};      // by slot
  unsigned char tempSubstitute[4] = {};   // by temperature channel: 0 measured, else whole degrees
  unsigned char tempChannel[4] = {};      // by slot
  unsigned char pressSubstitute[4] = {};  // by pressure channel: 0 measured, else the pressure
  unsigned char pressChannel[4] = {};     // by slot
  void init(const unsigned char* source);
};

// The archive pointers (hourly, daily, monthly) and the value each had before it last
// changed; all 0xFFFFFFFF (none) until read.
struct CAddrRecTEM104 {
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  uint32_t recPointer[3] = {kNone, kNone, kNone};
  uint32_t prevPointer[3] = {kNone, kNone, kNone};
  void init(const unsigned char* source);
};

// The meter clock (10 bytes, BCD at bytes 0, 2, 4, 7, 8, 9).
struct CCurTimeTEM104 {
  unsigned char second = 0, minute = 0, hour = 0, day = 0, month = 0, year = 0;
  void init(const unsigned char* source);
  long get() const;
};

// One heat system's current parameters (115 bytes).
struct CSysParTEM104 {
  float temperature[4] = {};  // by temperature channel, degrees Celsius
  float pressure[4] = {};     // by pressure channel
  float volumeFlow[4] = {};   // by flow channel, m3/h
  float massFlow[4] = {};     // by flow channel, t/h
  unsigned char statusByte = 0;
  uint16_t statusWord = 0;
  void init(const unsigned char* source);
};

// The integral block, also the layout of every archive record (256 bytes).
struct CSysIntTEM104 {
  unsigned char stamp[8] = {};  // BCD-converted; archive: 4 hour, 5 day, 6 month, 7 year
  float volumeFraction[4] = {}, massFraction[4] = {};  // by flow channel
  float energyFraction[4] = {};                        // by heat system
  uint32_t volumeWhole[4] = {}, massWhole[4] = {};     // by flow channel
  uint32_t energyWhole[4] = {};                        // by heat system
  uint32_t runTime[4] = {};                            // by heat system, seconds
  uint32_t timer124[4] = {}, timer140[4] = {}, timer156[4] = {}, timer172[4] = {};
  unsigned char statusByte[4] = {};
  uint16_t statusWord[4] = {};
  uint16_t temperatureX100[4][3] = {};      // by heat system and slot
  unsigned char pressureX100[4][3] = {};    // by heat system and slot
  void init(const unsigned char* source);
};
