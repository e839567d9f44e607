/*
 * Decodes heat calculator data into plain structs by fixed offsets, and translates contingency
 * bits into error bits. Live values come from register arrays, where an index counts 16-bit
 * registers and a 32-bit field takes two. Archive and journal records come from byte arrays, where
 * offsets count bytes. The decoders are independent of one another, but the time counters also
 * compare with their own previous contents.
 */
#include "meterd/drivers/TSRV024MParams.h"

const CChangeType<long> ttChangerTSRV;
const CChangeType<unsigned int> ulChangerTSRV;
const CChangeType<unsigned short> usChangerTSRV;
const CChangeType<short> sChangerTSRV;
const CChangeType<float> fChangerTSRV;

namespace {
uint32_t U32(const unsigned short* r, int k) { return RegisterPair32(r[k], r[k + 1]); }
float F32(const unsigned short* r, int k) { return RegisterPairFloat(r[k], r[k + 1]); }
}  // namespace

void CConStateTS_TSRV::init(const unsigned short* r) {
  for (int k = 0; k < 4; ++k) state[k] = RegisterLowByte(r[k]);
}
void CConfTSRV::init(const unsigned short* r) {
  for (int s = 0; s < 3; ++s)
    for (int c = 0; c < 4; ++c) channelInUse[s][c] = RegisterLowByte(r[36 * s + 9 * c]);
}
void CTimeResult_TSRV::init(const unsigned short* r) {
  for (int s = 0; s < 3; ++s) {
    const unsigned short* g = r + 14 * s;
    // The old counter must be saved before the next line overwrites it. The change flag therefore
    // has meaning only when the same object is kept from one decode to the next.
    const uint32_t before = ts[s].counter0;
    ts[s].counter0 = U32(g, 0), ts[s].counter1 = U32(g, 2), ts[s].counter2 = U32(g, 4);
    ts[s].changed = ts[s].counter0 != before;
  }
}
void CNSH_TSRV::init(const unsigned short* r) {
  for (int s = 0; s < 3; ++s) words[s] = U32(r, 2 * s);
}
void CResultSensors_TSRV::init(const unsigned short* r) {
  temperature = F32(r, 0), pressure = F32(r, 2), volumeFlow = F32(r, 4), massFlow = F32(r, 6);
}
void CResultVEndM::init(const unsigned short* r) {
  massInt = U32(r, 4), massFrac = F32(r, 6), volumeInt = U32(r, 8), volumeFrac = F32(r, 10);
}
void CResultTS_TSRV::init(const unsigned short* r) { heatInt = U32(r, 0), heatFrac = F32(r, 2); }
void CConfLimits_TSRV::init(const unsigned short* r) { minimum = F32(r, 0), maximum = F32(r, 2); }

void CArchiveTS_TSRV::init(const unsigned char* d) {
  recordTime = ttChangerTSRV.Convert(d);
  workMinutes = usChangerTSRV.Convert(d + 4);
  minutes25 = usChangerTSRV.Convert(d + 6);
  for (int i = 0; i < 3; ++i) minutes29[i] = usChangerTSRV.Convert(d + 8 + 2 * i);
  heat = fChangerTSRV.Convert(d + 84);
  for (int c = 0; c < 4; ++c) {
    mass[c] = fChangerTSRV.Convert(d + 112 + 4 * c);
    volume[c] = fChangerTSRV.Convert(d + 128 + 4 * c);
    // Temperature is read as signed and pressure as unsigned; both stay raw integers here, without
    // scaling.
    temperature[c] = sChangerTSRV.Convert(d + 152 + 2 * c);
    pressure[c] = usChangerTSRV.Convert(d + 160 + 2 * c);
  }
}
void CIntArchiveTS_TSRV::init(const unsigned char* d) {
  for (int j = 0; j < 3; ++j)
    heat[j] = static_cast<double>(ulChangerTSRV.Convert(d + 4 + 8 * j)) + fChangerTSRV.Convert(d + 8 + 8 * j);
}
void CLogNS_TSRV::init(const unsigned char* d) {
  time = ttChangerTSRV.Convert(d);
  code = usChangerTSRV.Convert(d + 4);
}

// An entry matches when at least one of its bits is set, and bits outside the table are ignored.
// For example 0x104 meets 0x0000000C and 0x00000300, which gives 0x2 | 0x20000 = 0x20002.
uint32_t Tsrv024Errors(uint32_t w) {
  static const struct { uint32_t bits, er; } kMap[] = {
      {0x0000000C, 0x2},   {0x00000002, 0x4},     {0x00000020, 0x8},     {0x00000040, 0x40},
      {0x04000000, 0x200}, {0x00000001, 0x8000},  {0x00000300, 0x20000}, {0x00000080, 0x40000},
      {0x00000800, 0x80000}, {0x00001000, 0x100000}};
  uint32_t er = 0;
  for (const auto& m : kMap)
    if (w & m.bits) er |= m.er;
  return er;
}
