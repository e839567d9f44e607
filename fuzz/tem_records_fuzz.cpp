// Every record decoder of the TEM-104 and TEM-106 over input bytes: the first byte picks
// the record, the rest is its block (cut or padded with zeros to the record's length, as
// the drivers decode only whole blocks). The calendar conversions of the clocks and the
// BCD digits run on whatever the bytes say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "meterd/drivers/TEM104Params.h"
#include "meterd/drivers/TEM106Params.h"

namespace {

std::vector<unsigned char> Block(const uint8_t* data, size_t size, size_t length) {
  std::vector<unsigned char> b(length, 0);
  memcpy(b.data(), data, size < length ? size : length);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  volatile long sink = 0;
  switch (data[0] % 12) {
    case 0: { CConfigTEM104 r; r.init(Block(d, n, 256).data()); sink = r.serialNumber; break; }
    case 1: { CSysConTEM104 r; r.init(Block(d, n, 25).data()); sink = r.systemType; break; }
    case 2: { CAddrRecTEM104 r; r.init(Block(d, n, 12).data()); r.init(Block(d, n, 12).data()); break; }
    case 3: { CCurTimeTEM104 r; r.init(Block(d, n, 10).data()); sink = r.get(); break; }
    case 4: { CSysParTEM104 r; r.init(Block(d, n, 115).data()); sink = r.statusWord; break; }
    case 5: { CSysIntTEM104 r; r.init(Block(d, n, 256).data()); sink = r.pressureX100[3][2]; break; }
    case 6: { CConfigTEM106 r; r.init(Block(d, n, 371).data()); sink = r.m_flashType; break; }
    case 7: { CCurTimeTEM106 r; r.init(Block(d, n, 6).data()); sink = r.get(); break; }
    case 8: { CAddrRecTEM106 r; r.init(Block(d, n, 12).data()); sink = r.m_cur[2]; break; }
    case 9: { CCurParamTEM106 r; r.init(Block(d, n, 636).data()); sink = r.m_workTime[5]; break; }
    case 10: { CConfigDTEM106 r; r.init(Block(d, n, 60).data()); sink = r.m_gMinCode[5]; break; }
    case 11: {
      CArchParTEM106 r;
      r.init(Block(d, n, 384).data());
      sink = static_cast<long>(tem106::EnergyDivisor(r.m_unitCode[0]) + tem106::VolumeDivisor(r.m_unitCode[5]));
      break;
    }
  }
  (void)sink;
  return 0;
}
