// The records of the TSRV-042 heat calculator (two heat systems, two channels each):
// register blocks (registers in host order, 32-bit fields as two registers, the first
// the high half) and the archive records of the vendor function 0x41 (bytes most
// significant first, decoded through the family's byte-order converters). Decoders take
// the whole block and never fail; the caller reads the block first. Also the maps of the
// meter's contingency word and archive status into the error-bit word.
#pragma once

#include <cstdint>

#include "meterd/drivers/CChangeType.h"

// Register blocks: function, first register, count.
struct TSRV042Block {
  bool input;
  int addr;
  int count;
  const char* name;
};
namespace tsrv042 {
extern const TSRV042Block kClockAndNumber, kClock, kState, kTsConfig, kSchemes, kAutoReverse, kHeatCalc,
    kSensorsConfig, kLimits, kWorkTime, kErrorTime[2], kContingency, kContingency2, kContingency32, kVolumeFlow,
    kSensors, kVolumeAndMass, kHeat;
}  // namespace tsrv042

extern const CChangeType<unsigned int> ulChangerTSRV042;
extern const CChangeType<float> fChangerTSRV042;
extern const CChangeType<long> ttChangerTSRV042;
extern const CChangeType<unsigned short> usChangerTSRV042;

struct CConfTSRV042 {
  unsigned char inUse[2], enthalpyUsed[2];
  void init(const unsigned short* r);
};
struct CConfSchemes_TSRV042 {
  unsigned char schemes[2];
  void init(const unsigned short* r);
};
struct CConfSensors_TSRV042 {  // CConfPR, CConfPT, CConfPD of the block at 339
  unsigned char pr[4], pt[6], pd[4];
  void init(const unsigned short* r);
};
struct CInitSchemes_TSRV042 {
  uint32_t initSchemes, cleanArchives;
  void init(const unsigned short* r);
};
struct CConfLimits_TSRV042 {
  float maxFlow[4], minFlow[4];
  void init(const unsigned short* r);
};
struct CTimeWorkTS_TSRV042 {
  uint32_t TwCO[2], TwGvs[2];
  void init(const unsigned short* r);
};
struct CNSH16_TSRV042 {
  uint16_t ns[2];
  void init(const unsigned short* r);
};
struct CResultSensV_TSRV042 {
  float volRate[4];
  void init(const unsigned short* r);
};
struct CResultSensM_TSRV042 {
  float massRate[4], temp[4], tsw, ta, pressure[4];
  void init(const unsigned short* r);
};
struct CResultVAndM_TSRV042 {
  double volume[4], mass[4];
  void init(const unsigned short* r);
};
struct CResultTS_TSRV042 {
  double Qco[2], Qgvs[2], Qts[2];
  void init(const unsigned short* r);
};

// 0x41 records; offsets from the first data byte.
struct CArchiveTS_TSRV042 {
  static const int kLength = 172;
  long time;
  uint32_t Tw_OT, Tw_GVS, status, ctrlData, sensorsFailure;
  uint16_t ns;
  double Qot, Qgvs, Qts;
  void init(const unsigned char* d);
};
struct CIntArchiveTS_TSRV042 {
  static const int kLength = 246;
  long time;
  uint32_t Terr_nw, Terr_np;
  void init(const unsigned char* d);
};
struct CSensorsArchiveTS_TSRV042 {
  static const int kLength = 188;
  long time;
  double mass[4], volume[4];
  double temperature[4], pressure[4];  // degrees C, MPa
  double coldTemperature, coldPressure, airTemperature;
  void init(const unsigned char* d);
};

// Error-bit word of the 16-bit contingency word and of the 32-bit archive status.
uint32_t Tsrv042NsErrors(uint16_t ns);
uint32_t Tsrv042StatusErrors(uint32_t status);
// The working time of a system: the one counter that is not 0, else the smaller.
uint32_t Tsrv042WorkTime(uint32_t heating, uint32_t hotWater);
// MPa to technical atmospheres.
static const double kAtPerMPa = 10.19716213;
