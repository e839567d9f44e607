// The records of the TSRV-024M heat calculator (three heat systems, four channels each):
// register blocks (registers in host order, 32-bit fields as two registers, the first the
// high half) and the records of the vendor function 0x41 (archive, heat-total archive,
// contingency journal; bytes most significant first, through the family's converters).
// Decoders take the whole block and never fail; the caller reads the block first. Also
// the map of the contingency word into the error-bit word.
#pragma once

#include <cstdint>

#include "meterd/drivers/CChangeType.h"

extern const CChangeType<long> ttChangerTSRV;
extern const CChangeType<unsigned int> ulChangerTSRV;
extern const CChangeType<unsigned short> usChangerTSRV;
extern const CChangeType<short> sChangerTSRV;
extern const CChangeType<float> fChangerTSRV;

struct CConStateTS_TSRV {  // input 68..71
  unsigned char state[4];
  void init(const unsigned short* r);
  bool InUse(int system) const { return state[system + 1] != 0; }
};
struct CConfTSRV {  // holding 278.., 108 registers
  unsigned char channelInUse[3][4];
  void init(const unsigned short* r);
};
struct CTimeResult_TSRV {  // input 0x8016.., 42 registers
  struct Entry {
    bool changed;
    uint32_t counter0, counter1, counter2;
  } ts[3];
  void init(const unsigned short* r);
};
struct CNSH_TSRV {  // input 0x806A.., 6 registers
  uint32_t words[3];
  void init(const unsigned short* r);
};
struct CResultSensors_TSRV {
  float temperature, pressure, volumeFlow, massFlow;
  void init(const unsigned short* r);
};
struct CResultVEndM {
  uint32_t massInt, volumeInt;
  float massFrac, volumeFrac;
  void init(const unsigned short* r);
};
struct CResultTS_TSRV {
  uint32_t heatInt;
  float heatFrac;
  void init(const unsigned short* r);
};
struct CConfLimits_TSRV {
  float minimum, maximum;
  void init(const unsigned short* r);
};

struct CArchiveTS_TSRV {
  static const int kLength = 172;
  long recordTime;
  uint16_t workMinutes, minutes25, minutes29[3];
  float heat, mass[4], volume[4];
  int16_t temperature[4];
  uint16_t pressure[4];
  void init(const unsigned char* d);
};
struct CIntArchiveTS_TSRV {
  static const int kLength = 78;
  double heat[3];
  void init(const unsigned char* d);
};
struct CLogNS_TSRV {
  static const int kLength = 6;
  long time;
  uint16_t code;
  void init(const unsigned char* d);
};

// Register blocks of a heat system s and channel c.
inline int Tsrv024SensorsRegister(int s, int c) { return 0xC10C + 0x60 * s + 0x18 * c; }
inline int Tsrv024TotalsRegister(int s, int c) { return 0xC234 + 0xF0 * s + 0x3C * c; }
inline int Tsrv024HeatRegister(int s) { return 0xC0BE + 0x18 * s; }
inline int Tsrv024LimitsRegister(int s, int c) { return (c ? 0xC328 : 0xC314) + 0x50 * s; }

uint32_t Tsrv024Errors(uint32_t contingency);
