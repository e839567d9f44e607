// Decoding of one VIST hourly archive record (every field of the mask present, big-endian as
// a meter without the little-endian flag sends it) against the record's wire time at 9600
// baud, ten bits a byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vistpoller/vist/VistArchiveDecode.h"

namespace {

std::vector<uint8_t> fullRecord() {
  static const int kSizes[23] = {1, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 1, 1, 1, 4, 4, 1, 1, 1, 1, 3, 1, 1};
  std::vector<uint8_t> r = {'H', 'P', 'T', 0, 0, 21, 14, 0, 0, 25, 6, 26, 0};
  for (int bit = 0; bit < 23; ++bit)
    for (int i = 0; i < kSizes[bit]; ++i) r.push_back(static_cast<uint8_t>(bit * 7 + i));
  r[3] = static_cast<uint8_t>(r.size() - 4);
  uint8_t s = 0;
  for (size_t i = 13; i < r.size(); ++i) s = static_cast<uint8_t>(s + r[i]);
  r[12] = s;
  s = 0;
  for (size_t i = 5; i < r.size(); ++i) s = static_cast<uint8_t>(s + r[i]);
  r[4] = s;
  return r;
}

void BM_DecodeVistArchiveRecord(benchmark::State& state) {
  const std::vector<uint8_t> packet = fullRecord();
  uint8_t buffer[300] = {};
  memcpy(buffer, packet.data(), packet.size());
  VistArchiveHeader header;
  header.swap = true;
  header.mask = 0x007FFFFF;
  header.exponents[0] = 2, header.exponents[3] = 3;
  size_t values = 0;
  for (auto _ : state) {
    const VistArchiveRecord r = decodeArchiveRecord(VistBytes(buffer, sizeof buffer), header);
    values = r.values.size();
    benchmark::DoNotOptimize(r);
  }
  const double wireSeconds = static_cast<double>(packet.size()) * 10.0 / 9600.0;
  state.counters["values"] = static_cast<double>(values);
  state.counters["wire_ms"] = wireSeconds * 1000.0;
  // CPU time per decode in per cent of the wire time.
  state.counters["percent_of_wire_time"] =
      benchmark::Counter(wireSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeVistArchiveRecord);

}  // namespace

BENCHMARK_MAIN();
