// The Teleross-TM / Metrolog-TM and KM-5 drivers against metersim paced at 9600 baud over
// a pseudo-terminal, with the real link clock: one KM-5 poll of current values, and one
// Teleross-TM archive hour (header, values block, totals block).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/meterd/meter_bench_rig.h"
#include "meterd/drivers/ChcdKM5.h"
#include "meterd/drivers/ChcdTeross.h"

namespace {

using meterbench::kMeterTime;
using meterbench::WireSeconds;

// One KM-5 poll (a KM5-2 with firmware 1.59): the gate's clock read, the status with its
// four EEPROM cells, the version and the eleven reads of the walk: 18 exchanges of a
// 16-byte request each. Answers: clock 15, status 14, cells 4 x 11, version 17, page 0 15,
// pages 1-8 8 x 31, command 123 43, command 95 39 bytes. The bound is their wire time
// plus the 100 ms pause of each attempt.
void BM_KM5PollPacedAt9600(benchmark::State& state) {
  const size_t bytes = 18 * 16 + (15 + 14 + 44 + 17 + 15 + 248 + 43 + 39);
  const double bound = WireSeconds(bytes) + 18 * 0.100;
  meterbench::TimePacedPolls<meterd_km5::ChcdKM5>(state, *metersim::FindMake("km-5"), bound);
}
BENCHMARK(BM_KM5PollPacedAt9600)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Teleross : ChcdTeross {
  Teleross() : ChcdTeross("teleross-tm") {}
};

// The newest hourly record (ends 12:00) of system 0: three exchanges of a 16-byte request
// and a 72-byte answer. The bound is their wire time plus the 60 ms of fixed pauses of
// each exchange.
void BM_TerossArchiveHourPacedAt9600(benchmark::State& state) {
  meterbench::Root root;
  meterbench::PacedMeter meter(*metersim::FindMake("teleross-tm"));
  Teleross driver;
  driver.SaveConnector(&meter.port());
  driver.init();
  const long end = kMeterTime / 3600 * 3600;
  const double bound = WireSeconds(3 * (16 + 72)) + 3 * 0.060;
  double seconds = 0;
  size_t values = 0;
  for (auto _ : state) {
    std::list<OneParameterFromHCD> out;
    const auto start = std::chrono::steady_clock::now();
    driver.get_arch_by_index(TEROSS_HOUR_ARCH, 47, 0, end, end, &out, true);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    values = out.size();
  }
  state.counters["values"] = static_cast<double>(values);
  state.counters["bound_s"] = bound;
  state.counters["ratio_to_bound"] = seconds / bound;
}
BENCHMARK(BM_TerossArchiveHourPacedAt9600)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
