// The TEM drivers: decoding the TEM-106's 636-byte current-parameter block and one
// 384-byte archive record, and one TEM-104 poll against metersim paced at 9600 baud.
#include <benchmark/benchmark.h>

#include "bench/meterd/meter_bench_rig.h"
#include "meterd/drivers/ChcdTEM104.h"
#include "meterd/drivers/TEM106Params.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/tem_family.h"

namespace {

using meterbench::kMeterTime;
using meterbench::SetShare;
using meterbench::WireSeconds;

// The bytes the meter sends for a block of `n`: a head of six and a check byte a piece.
double AnswerBytes(unsigned n) { return n + 7.0 * ((n + 63) / 64); }

// `n` bytes of the simulated TEM-106 from `address` of an area, as it answers them.
metersim::Bytes Read106(uint8_t group, uint8_t command, std::vector<uint8_t> where, unsigned n) {
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, kMeterTime);
  metersim::MeterOptions o;
  o.clock = &clock;
  o.hours = 48;
  auto meter = metersim::FindMake("tem-106")->NewMeter(o);
  metersim::Bytes out;
  for (unsigned at = 0; at < n; at += 64) {
    const unsigned k = std::min(64u, n - at);
    metersim::Bytes q = {0x55, 0x01, 0xFE, group, command};
    std::vector<uint8_t> data = where;
    if (group == 0x0F && command == 0x03) {
      const uint32_t a = static_cast<uint32_t>(where[0] << 24 | where[1] << 16 | where[2] << 8 | where[3]) + at;
      data = {static_cast<uint8_t>(k), static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
              static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    } else {
      const unsigned a = (where[0] << 8 | where[1]) + at;
      data = {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), static_cast<uint8_t>(k)};
    }
    q.push_back(static_cast<uint8_t>(data.size()));
    for (uint8_t b : data) q.push_back(b);
    q.push_back(metersim::tem::Check(q.data(), q.size()));
    const metersim::Bytes a = meter->Answer(q);
    out.insert(out.end(), a.begin() + 6, a.end() - 1);
  }
  return out;
}

void BM_TEM106DecodeCurrentParameters(benchmark::State& state) {
  const metersim::Bytes block = Read106(0x0F, 0x01, {0x02, 0x00}, tem106::kCurParamLength);
  for (auto _ : state) {
    CCurParamTEM106 p;
    p.init(block.data());
    benchmark::DoNotOptimize(p);
  }
  SetShare(state, WireSeconds(AnswerBytes(tem106::kCurParamLength)));
}
BENCHMARK(BM_TEM106DecodeCurrentParameters)->Unit(benchmark::kMicrosecond);

void BM_TEM106DecodeArchiveRecord(benchmark::State& state) {
  // The newest hourly record of the simulated meter's ring.
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, kMeterTime);
  metersim::MeterOptions o;
  o.clock = &clock;
  metersim::Tem106Meter meter(o, "tem-106");
  const uint32_t at = 384u * static_cast<uint32_t>(meter.HourlySlot(meter.NewestHourly()));
  const metersim::Bytes record =
      Read106(0x0F, 0x03, {static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16), static_cast<uint8_t>(at >> 8),
                           static_cast<uint8_t>(at)},
              tem106::kRecordLength);
  for (auto _ : state) {
    CArchParTEM106 r;
    r.init(record.data());
    benchmark::DoNotOptimize(r);
  }
  SetShare(state, WireSeconds(AnswerBytes(tem106::kRecordLength)));
}
BENCHMARK(BM_TEM106DecodeArchiveRecord)->Unit(benchmark::kMicrosecond);

// One TEM-104 poll (clock, archive pointers, two systems' current parameters, integrals:
// ten pieces) against metersim paced at 9600 baud, real link pauses. The bound is the
// wire time of the requests and answers plus the 200 ms of pauses each piece costs.
void BM_TEM104PollPacedAt9600(benchmark::State& state) {
  const double requests = 9 + 10 + 2 * (10 + 10) + 4 * 10;
  const double answers = AnswerBytes(10) + AnswerBytes(12) + 2 * AnswerBytes(115) + AnswerBytes(256);
  const double bound = WireSeconds(requests + answers) + 10 * 0.200;
  meterbench::TimePacedPolls<ChcdTEM104>(state, *metersim::FindMake("tem-104"), bound);
}
BENCHMARK(BM_TEM104PollPacedAt9600)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
