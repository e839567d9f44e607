// The SA-94 archive record decoders over every hourly and daily layout and the error
// record: one 128-byte block from the input, cut into records as the reader cuts it.
// Input: byte 0 picks the layout (and whether records are extended), the rest is the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vistpoller/sa94/SA94Records.h"
#include "vistpoller/sa94/SA94Tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t block[128];
  std::memset(block, 0, sizeof block);
  std::memcpy(block, data + 1, size - 1 < sizeof block ? size - 1 : sizeof block);
  const int64_t now = 1781500000;

  const int pick = data[0];
  const bool daily = pick & 1;
  const bool extended = pick & 2;
  const auto& layouts = daily ? sa94::DAILY_DB_LAYOUTS() : sa94::HOURLY_DB_LAYOUTS();
  const sa94::RecordLayout& layout = layouts[static_cast<size_t>(pick >> 2) % layouts.size()];
  const int kind = daily ? sa94::DAILY_DB : sa94::HOURLY_DB;
  const int recordSize = extended ? 64 : 32;
  for (int k = 0; k < 128 / recordSize; ++k) {
    const sa94::DecodedRecord r =
        sa94::decodeRecord(kind, &layout, block + k * recordSize, recordSize, (pick & 4) != 0, now);
    if (r.implausible && !r.values.empty()) std::abort();
    if (r.values.size() > layout.rows.size()) std::abort();
  }
  for (int k = 0; k < 16; ++k) {
    const sa94::ErrorEvent e = sa94::decodeErrorRecord(block + k * 8, now);
    if (e.code < 0 || e.code > 127 || (e.quality != 0 && e.quality != 192)) std::abort();
  }
  return 0;
}
