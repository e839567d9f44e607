// The MKTS and ELTEKO TS555 links: LAPB stuffing, de-stuffing with the frame check, and the
// CRC of a 255-byte body; assembling a 5220-byte ELTEKO answer from its frames; one MKTS
// poll of two heat systems against metersim paced at 9600 baud.
#include <benchmark/benchmark.h>

#include <list>
#include <vector>

#include "bench/meterd/meter_bench_rig.h"
#include "meterd/drivers/CEltekoConnector.h"
#include "meterd/drivers/ChcdMKTS.h"
#include "meterd/drivers/lapb.h"
#include "common/checksums.h"

namespace {

using meterbench::SetShare;
using meterbench::WireSeconds;

std::vector<unsigned char> Body255() {
  std::vector<unsigned char> body(255);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>(i * 37 + (i % 3 ? 0xFF : 0x7E));
  return body;
}

void BM_LapbStuff255(benchmark::State& state) {
  const std::vector<unsigned char> body = Body255();
  std::vector<unsigned char> out(400);
  int n = 0;
  for (auto _ : state) {
    n = LAPB::doStuffing(out.data(), body.data(), 255);
    benchmark::DoNotOptimize(out.data());
  }
  SetShare(state, WireSeconds(n + 2));
}
BENCHMARK(BM_LapbStuff255)->Unit(benchmark::kMicrosecond);

// parseFrame of one 255-byte body: the search, the de-stuffing and the check sequence.
void BM_LapbParse255(benchmark::State& state) {
  std::vector<unsigned char> body = Body255();
  std::vector<unsigned char> frame(400);
  LAPB lapb(0);
  const int n = lapb.makeFrame(body.data(), 255, frame.data());
  std::vector<unsigned char> out(400);
  for (auto _ : state) {
    bool sequence;
    int position = 0;
    benchmark::DoNotOptimize(LAPB::parseFrame(out.data(), frame.data(), n, &sequence, &position));
  }
  SetShare(state, WireSeconds(n));
}
BENCHMARK(BM_LapbParse255)->Unit(benchmark::kMicrosecond);

void BM_Crc16Arc255(benchmark::State& state) {
  const std::vector<unsigned char> body = Body255();
  for (auto _ : state) benchmark::DoNotOptimize(Crc16Reflected(body.data(), body.size(), kArcPolynomial, 0));
  SetShare(state, WireSeconds(255));
}
BENCHMARK(BM_Crc16Arc255)->Unit(benchmark::kMicrosecond);

// A 5220-byte receive area of answer frames (60 information bytes each, a receive-ready
// frame after each) taken apart and joined into the TRF answer, as one read delivers it.
void BM_EltekoAssemble5220(benchmark::State& state) {
  LAPB lapb(0);
  std::vector<unsigned char> area;
  std::vector<unsigned char> info(60, 0x5A);
  while (true) {
    std::vector<unsigned char> f(static_cast<size_t>(LAPB::countFrameLen(60)));
    const int n = lapb.makeRequest(info.data(), 60, f.data());
    unsigned char rr[2 + 2] = {0x03, 0x11};
    unsigned char rf[16];
    const int m = lapb.makeFrame(rr, 4, rf);
    if (area.size() + n + m > CEltekoConnector::kAreaSize) break;
    area.insert(area.end(), f.begin(), f.begin() + n);
    area.insert(area.end(), rf, rf + m);
  }
  size_t joined = 0;
  for (auto _ : state) {
    std::list<unsigned char> answer;
    int parsed = 0, expected = -1;
    CEltekoConnector::TakeFrames(area.data(), static_cast<int>(area.size()), &parsed, &answer, &expected);
    joined = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(joined);
  SetShare(state, WireSeconds(area.size()));
}
BENCHMARK(BM_EltekoAssemble5220)->Unit(benchmark::kMicrosecond);

// One MKTS poll of current values (clock; per system current values, calculation state,
// integral values) of a two-system meter against metersim paced at 9600 baud. The bound is
// the wire time of the seven requests and answers plus the 300 ms of fixed pauses of each
// exchange.
void BM_MKTSPollPacedAt9600(benchmark::State& state) {
  // Clock 16 + 40; per system 16 + 96, 16 + 16, 16 + 136.
  const size_t bytes = 16 + 40 + 2 * (16 + 96 + 16 + 16 + 16 + 136);
  const double bound = WireSeconds(bytes) + 7 * 0.300;
  meterbench::TimePacedPolls<ChcdMKTS>(state, *metersim::FindMake("mkts"), bound);
}
BENCHMARK(BM_MKTSPollPacedAt9600)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
