// The records the TSRV-042 and TSRV-024M meters send in answers of the vendor function
// 0x41 and of the identification: byte 0 picks the decoder (0 to 2 TSRV-042 archive,
// integral, sensors; 3 to 5 TSRV-024M archive, heat totals, journal; 6 identification),
// the rest is the answer's data (cut or padded with zeros to the record's length, as the
// driver's zeroed buffer holds it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "meterd/drivers/TSRV024MParams.h"
#include "meterd/drivers/TSRV042Params.h"
#include "meterd/drivers/TSRVModbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 7;
  const size_t n = size - 1;
  std::vector<unsigned char> d(256, 0);
  memcpy(d.data(), data + 1, n < d.size() ? n : d.size());
  volatile uint32_t sink = 0;
  switch (kind) {
    case 0: {
      CArchiveTS_TSRV042 r;
      r.init(d.data());
      sink = Tsrv042StatusErrors(r.status) | Tsrv042NsErrors(r.ns) | Tsrv042WorkTime(r.Tw_OT, r.Tw_GVS);
      break;
    }
    case 1: {
      CIntArchiveTS_TSRV042 r;
      r.init(d.data());
      sink = r.Terr_nw + r.Terr_np;
      break;
    }
    case 2: {
      CSensorsArchiveTS_TSRV042 r;
      r.init(d.data());
      sink = tsrv::EmptyTime(d.data());
      break;
    }
    case 3: {
      CArchiveTS_TSRV r;
      r.init(d.data());
      sink = r.workMinutes + r.minutes25 + static_cast<uint32_t>(r.temperature[3]);
      break;
    }
    case 4: {
      CIntArchiveTS_TSRV r;
      r.init(d.data());
      sink = static_cast<uint32_t>(r.heat[2] > 0);
      break;
    }
    case 5: {
      CLogNS_TSRV r;
      r.init(d.data());
      sink = r.code & 0x1F;
      break;
    }
    default: {
      std::string text;
      int max = 0;
      tsrv::ParseSlaveId(data + 1, static_cast<int>(n < 128 ? n : 128), &text, &max);
      sink = static_cast<uint32_t>(text.size() + max);
    }
  }
  (void)sink;
  return 0;
}
