/*
 * Holds the table of register blocks to request from the meter and decodes register blocks and
 * archive records into structs. Totals arrive as an integer part and a fraction and are joined
 * into one double, both from registers and from record bytes. Register indexes count 16-bit words
 * from the start of a block, while record offsets count bytes. Separate functions turn the
 * contingency word and archive status into error bits and choose one working time out of two
 * counters.
 */
#include "meterd/drivers/TSRV042Params.h"

namespace tsrv042 {
// Each entry gives the register kind (true for input, false for holding), the first register, the
// count and a name. A decoder indexes from the first register of its block, so changing an address
// or a count here also means checking the offsets used below.
const TSRV042Block kClockAndNumber = {true, 0x8000, 4, "clock and number"};
const TSRV042Block kClock = {true, 0x8000, 2, "clock"};
const TSRV042Block kState = {true, 0x82C2, 4, "state"};
const TSRV042Block kTsConfig = {false, 184, 4, "TS config"};
const TSRV042Block kSchemes = {false, 102, 2, "TS schemes"};
const TSRV042Block kAutoReverse = {false, 124, 4, "TS autoreverse"};
const TSRV042Block kHeatCalc = {false, 0x8008, 12, "heat calc cfg"};
const TSRV042Block kSensorsConfig = {false, 339, 17, "sensors config"};
const TSRV042Block kLimits = {false, 0xC0C6, 20, "limits"};
const TSRV042Block kWorkTime = {true, 0x8004, 8, "working times"};
const TSRV042Block kErrorTime[2] = {{true, 0x80BC, 2, "error time TS1"}, {true, 0x80D4, 2, "error time TS2"}};
const TSRV042Block kContingency = {true, 0x4034, 2, "contingency"};
const TSRV042Block kContingency2 = {true, 0x4053, 2, "contingency 2"};
const TSRV042Block kContingency32 = {true, 0x800C, 4, "contingency 32"};
const TSRV042Block kVolumeFlow = {true, 0xC0C0, 8, "volume flows"};
const TSRV042Block kSensors = {true, 0xC118, 28, "sensors"};
const TSRV042Block kVolumeAndMass = {true, 0x8068, 44, "volume and mass"};
const TSRV042Block kHeat = {true, 0x8030, 24, "heat"};
}  // namespace tsrv042

const CChangeType<unsigned int> ulChangerTSRV042;
const CChangeType<float> fChangerTSRV042;
const CChangeType<long> ttChangerTSRV042;
const CChangeType<unsigned short> usChangerTSRV042;

namespace {
uint32_t U32(const unsigned short* r, int k) { return RegisterPair32(r[k], r[k + 1]); }
float F32(const unsigned short* r, int k) { return RegisterPairFloat(r[k], r[k + 1]); }
// An integral pair in registers: unsigned integer part, float fraction.
double Pair(const unsigned short* r, int k) { return static_cast<double>(U32(r, k)) + F32(r, k + 2); }
// The same in record bytes.
double Pair(const unsigned char* d) {
  // A double holds each 32-bit integer exactly and still has room for the fraction, which a float
  // would drop for large totals.
  return static_cast<double>(ulChangerTSRV042.Convert(d)) + fChangerTSRV042.Convert(d + 4);
}
}  // namespace

void CConfTSRV042::init(const unsigned short* r) {
  for (int i = 0; i < 2; ++i) inUse[i] = RegisterLowByte(r[i]), enthalpyUsed[i] = RegisterLowByte(r[2 + i]);
}
void CConfSchemes_TSRV042::init(const unsigned short* r) {
  for (int i = 0; i < 2; ++i) schemes[i] = RegisterLowByte(r[i]);
}
void CConfSensors_TSRV042::init(const unsigned short* r) {
  // The three groups are not evenly laid out: pr takes registers 0 to 3, pt 7 to 12 and pd 13 to
  // 16. Registers 4 to 6 are skipped.
  for (int i = 0; i < 4; ++i) pr[i] = RegisterLowByte(r[i]), pd[i] = RegisterLowByte(r[13 + i]);
  for (int i = 0; i < 6; ++i) pt[i] = RegisterLowByte(r[7 + i]);
}
void CInitSchemes_TSRV042::init(const unsigned short* r) { initSchemes = U32(r, 0), cleanArchives = U32(r, 2); }
void CConfLimits_TSRV042::init(const unsigned short* r) {
  // The maxima take registers 0 to 7 and the minima 12 to 19; the four registers between them are
  // not decoded.
  for (int k = 0; k < 4; ++k) maxFlow[k] = F32(r, 2 * k), minFlow[k] = F32(r, 12 + 2 * k);
}
void CTimeWorkTS_TSRV042::init(const unsigned short* r) {
  for (int s = 0; s < 2; ++s) TwCO[s] = U32(r, 2 * s), TwGvs[s] = U32(r, 4 + 2 * s);
}
// These words are flags of 16 bits each, so they are kept whole and not joined into a 32-bit
// value.
void CNSH16_TSRV042::init(const unsigned short* r) { ns[0] = r[0], ns[1] = r[1]; }
void CResultSensV_TSRV042::init(const unsigned short* r) {
  for (int k = 0; k < 4; ++k) volRate[k] = F32(r, 2 * k);
}
void CResultSensM_TSRV042::init(const unsigned short* r) {
  for (int k = 0; k < 4; ++k)
    massRate[k] = F32(r, 2 * k), temp[k] = F32(r, 8 + 2 * k), pressure[k] = F32(r, 20 + 2 * k);
  // These two values sit between the temperatures, which end at register 15, and the pressures,
  // which begin at 20.
  tsw = F32(r, 16), ta = F32(r, 18);
}
void CResultVAndM_TSRV042::init(const unsigned short* r) {
  // Four registers per channel put the volumes in 0 to 15 and the masses in 28 to 43, so 44
  // registers must be present.
  for (int k = 0; k < 4; ++k) volume[k] = Pair(r, 4 * k), mass[k] = Pair(r, 28 + 4 * k);
}
void CResultTS_TSRV042::init(const unsigned short* r) {
  // Both systems of one quantity come before the next quantity: Qco starts at 0 and 4, Qgvs at 8
  // and 12, Qts at 16 and 20.
  for (int s = 0; s < 2; ++s) Qco[s] = Pair(r, 4 * s), Qgvs[s] = Pair(r, 8 + 4 * s), Qts[s] = Pair(r, 16 + 4 * s);
}

void CArchiveTS_TSRV042::init(const unsigned char* d) {
  time = ttChangerTSRV042.Convert(d);
  Tw_OT = ulChangerTSRV042.Convert(d + 4);
  Tw_GVS = ulChangerTSRV042.Convert(d + 8);
  status = ulChangerTSRV042.Convert(d + 12);
  ctrlData = ulChangerTSRV042.Convert(d + 16);
  sensorsFailure = ulChangerTSRV042.Convert(d + 20);
  ns = usChangerTSRV042.Convert(d + 24);
  // The contingency word before them takes only two bytes, so the eight-byte pairs start at 26, 34
  // and 42.
  Qot = Pair(d + 26), Qgvs = Pair(d + 34), Qts = Pair(d + 42);
}
void CIntArchiveTS_TSRV042::init(const unsigned char* d) {
  time = ttChangerTSRV042.Convert(d);
  Terr_nw = ulChangerTSRV042.Convert(d + 12);
  Terr_np = ulChangerTSRV042.Convert(d + 32);
}
void CSensorsArchiveTS_TSRV042::init(const unsigned char* d) {
  time = ttChangerTSRV042.Convert(d);
  for (int k = 0; k < 4; ++k) {
    // Masses fill bytes 4 to 35 and volumes 36 to 67, eight bytes per channel.
    mass[k] = Pair(d + 4 + 8 * k);
    volume[k] = Pair(d + 36 + 8 * k);
    // Temperatures are stored in hundredths of a degree and pressures in thousandths of an MPa:
    // 2150 gives 21.5 and 600 gives 0.6.
    temperature[k] = usChangerTSRV042.Convert(d + 108 + 2 * k) / 100.0;
    pressure[k] = usChangerTSRV042.Convert(d + 116 + 2 * k) / 1000.0;
  }
  coldTemperature = usChangerTSRV042.Convert(d + 124) / 100.0;
  coldPressure = usChangerTSRV042.Convert(d + 126) / 1000.0;
  airTemperature = usChangerTSRV042.Convert(d + 144) / 100.0;
}

// Bits 2 to 6 and bits 7 to 11 map to the same five error bits in the same order, so the result
// doesn't tell which group raised an error. For example 0x0088 gives 0x4 | 0x200 = 0x204.
uint32_t Tsrv042NsErrors(uint16_t ns) {
  static const struct { uint16_t bit; uint32_t er; } kMap[] = {
      {0x0004, 0x200}, {0x0008, 0x4}, {0x0010, 0x2}, {0x0020, 0x40000}, {0x0040, 0x20000},
      {0x0080, 0x200}, {0x0100, 0x4}, {0x0200, 0x2}, {0x0400, 0x40000}, {0x0800, 0x20000}};
  uint32_t er = 0;
  for (const auto& m : kMap)
    if (ns & m.bit) er |= m.er;
  return er;
}

// Status bits 0x1 and 0x4 share one error bit, so 0x5 still gives 0x4000. Bits not in the table
// add nothing.
uint32_t Tsrv042StatusErrors(uint32_t status) {
  static const struct { uint32_t bit; uint32_t er; } kMap[] = {
      {0x1, 0x4000}, {0x4, 0x4000}, {0x800, 0x800}, {0x100000, 0x2}, {0x200000, 0x20000}};
  uint32_t er = 0;
  for (const auto& m : kMap)
    if (status & m.bit) er |= m.er;
  return er;
}

uint32_t Tsrv042WorkTime(uint32_t heating, uint32_t hotWater) {
  // A zero counter is left out of the comparison, otherwise it would always win as the smaller: 0
  // and 500 give 500, 300 and 500 give 300. Two zeros give 0.
  if (heating == 0) return hotWater;
  if (hotWater == 0) return heating;
  return heating < hotWater ? heating : hotWater;
}
