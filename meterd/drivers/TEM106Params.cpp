/*
 * Decodes TEM-106 memory blocks into records of up to six channels or systems and supplies the
 * divisors that belong to unit codes. Fields are read at fixed offsets without a length check, so
 * the caller must pass a complete block. The address and current-parameter records compare new
 * values with those already held, so their objects must persist between reads.
 */
#include "meterd/drivers/TEM106Params.h"

#include <cstring>

#include "meterd/drivers/TEMRecordCommon.h"

const CChangeType<unsigned int> ulChanger106;
const CChangeType<unsigned short> usChanger106;
const CChangeType<float> fChanger106;

// Indexed by unit code. The same code can mean different scales in the two tables: code 4 gives
// 1000 for energy and 100 for volume.
const double kQ[7] = {1, 1, 10, 100, 1000, 10000, 100000};
const double kV[6] = {1, 1, 1, 10, 100, 1000};

namespace tem106 {
// A code beyond the table yields 1, which leaves the number unscaled and keeps the index within
// the array.
double EnergyDivisor(unsigned char unitCode) { return unitCode < 7 ? kQ[unitCode] : 1.0; }
double VolumeDivisor(unsigned char unitCode) { return unitCode < 6 ? kV[unitCode] : 1.0; }
}  // namespace tem106

// Reads up to byte 361, so the block must hold at least 362 bytes.
void CConfigTEM106::init(const unsigned char* block) {
  m_sysCount = block[0];
  memcpy(m_flowMask, block + 7, 6);
  memcpy(m_tempMask, block + 13, 6);
  memcpy(m_pressMask, block + 19, 6);
  fChanger106.ConvertRun(block + 308, m_gMax, 6);
  memcpy(m_gMaxPercent, block + 332, 6);
  m_serialNumber = ulChanger106.Convert(block + 338);
  m_flashType = usChanger106.Convert(block + 360);
}

void CCurTimeTEM106::init(const unsigned char* block) {
  m_sec = FromBcd(block[0]);
  m_min = FromBcd(block[1]);
  m_hour = FromBcd(block[2]);
  m_day = FromBcd(block[3]);
  m_month = FromBcd(block[4]);
  m_year = FromBcd(block[5]);
}

long CCurTimeTEM106::get() const { return TemLocalTime(m_year, m_month, m_day, m_hour, m_min, m_sec); }

void CAddrRecTEM106::init(const unsigned char* block) {
  for (int k = 0; k < 3; ++k) {
    // The pointer is kept as a signed number, so a raw 0xFFFFFFFF is held as -1.
    const int32_t v = static_cast<int32_t>(ulChanger106.Convert(block + 4 * k));
    // Skipping equal values keeps m_prev at the last different pointer, however often the same
    // record is read.
    if (v == m_cur[k]) continue;
    m_prev[k] = m_cur[k];
    m_cur[k] = v;
  }
}

void CCurParamTEM106::init(const unsigned char* block) {
  fChanger106.ConvertRun(block + 0, m_temp, 7);
  fChanger106.ConvertRun(block + 52, m_press, 6);
  fChanger106.ConvertRun(block + 136, m_volFlow, 6);
  fChanger106.ConvertRun(block + 160, m_massFlow, 6);
  for (int c = 0; c < 6; ++c) m_dn[c] = usChanger106.Convert(block + 238 + 2 * c);
  memcpy(m_unitCode, block + 250, 6);
  fChanger106.ConvertRun(block + 256, m_volFrac, 6);
  ulChanger106.ConvertRun(block + 280, m_volInt, 6);
  fChanger106.ConvertRun(block + 304, m_massFrac, 6);
  ulChanger106.ConvertRun(block + 328, m_massInt, 6);
  fChanger106.ConvertRun(block + 352, m_energyFrac, 6);
  ulChanger106.ConvertRun(block + 376, m_energyInt, 6);
  for (int s = 0; s < 6; ++s) {
    const uint32_t t = ulChanger106.Convert(block + 516 + 4 * s);
    // The comparison must come before the store, or it would always find equal values. A system
    // going from 3600 to 3660 is marked changed; a repeated 3660 clears the mark.
    m_changed[s] = t != m_workTime[s];
    m_workTime[s] = t;
  }
}

void CConfigDTEM106::init(const unsigned char* block) { memcpy(m_gMinCode, block + 54, 6); }

// The last byte used is 376. From offset 286 on, the floats are not aligned to four bytes, so they
// must go through the converter.
void CArchParTEM106::init(const unsigned char* block) {
  fChanger106.ConvertRun(block + 4, m_volFrac, 6);
  ulChanger106.ConvertRun(block + 28, m_volInt, 6);
  fChanger106.ConvertRun(block + 52, m_massFrac, 6);
  ulChanger106.ConvertRun(block + 76, m_massInt, 6);
  fChanger106.ConvertRun(block + 100, m_energyFrac, 6);
  ulChanger106.ConvertRun(block + 124, m_energyInt, 6);
  ulChanger106.ConvertRun(block + 160, m_workTime, 6);
  ulChanger106.ConvertRun(block + 184, m_timeCounter2, 6);
  ulChanger106.ConvertRun(block + 208, m_timeCounter3, 6);
  ulChanger106.ConvertRun(block + 232, m_timeCounter4, 6);
  ulChanger106.ConvertRun(block + 256, m_timeCounter5, 6);
  memcpy(m_unitCode, block + 280, 6);
  fChanger106.ConvertRun(block + 286, m_temp, 7);
  fChanger106.ConvertRun(block + 314, m_press, 6);
  memcpy(m_status, block + 362, 6);
  // The four stamp bytes are BCD and are stored as plain numbers in block order.
  for (int i = 0; i < 4; ++i) m_stamp[i] = FromBcd(block[373 + i]);
}
