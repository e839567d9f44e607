// The VKT drivers: decoding a VKT-9 TS block and a three-part archive page, decoding one
// VKT-7 data pack, and one VKT-9 poll against metersim paced at 9600 baud.
#include <benchmark/benchmark.h>

#include <cstring>

#include "meterd/drivers/ChcdVKT7.h"
#include "meterd/drivers/ChcdVKT9.h"
#include "bench/meterd/meter_bench_rig.h"
#include "standins/metersim/vkt_family.h"

namespace {

using meterbench::kMeterTime;
using meterbench::Root;
using meterbench::SetShare;
using meterbench::WireSeconds;

metersim::Bytes Ask(metersim::Meter& meter, metersim::Bytes request) {
  metersim::AppendModbusCrc(request);
  return meter.Answer(request);
}

struct Vkt9Driver : Chcd_VKT9 {
  void Units() { fillPropertiesString(); }
};

// parse_inWork of the 248-byte TS1 block (input registers 118..241).
void BM_VKT9DecodeTSBlock(benchmark::State& state) {
  Root root;
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, kMeterTime);
  metersim::MeterOptions o;
  o.clock = &clock;
  metersim::Vkt9Meter meter(o);
  metersim::Bytes answer = Ask(meter, {1, 0x04, 0x00, 0x76, 0x00, 0x7C});
  Vkt9Driver driver;
  driver.SaveConnector(nullptr);
  driver.Units();
  size_t values = 0;
  for (auto _ : state) {
    std::list<OneParameterFromHCD> out;
    driver.parse_inWork(CVKT9SmartBuffer::FromFrame(answer.data(), static_cast<int>(answer.size()) - 2), &out,
                        JPT_CURRENT, 0, 0, kMeterTime);
    values = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["values"] = static_cast<double>(values);
  SetShare(state, WireSeconds(answer.size()));
}
BENCHMARK(BM_VKT9DecodeTSBlock)->Unit(benchmark::kMicrosecond);

// The three parts of one hourly page: each part's check, then parse_inWork of each, as
// the archive reader does them.
void BM_VKT9DecodeArchivePage(benchmark::State& state) {
  Root root;
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, kMeterTime);
  metersim::MeterOptions o;
  o.clock = &clock;
  metersim::Vkt9Meter meter(o);
  metersim::Bytes answer = Ask(meter, {1, 0x41, 0x00, 0x38, 210, 0, 1});
  Vkt9Driver driver;
  driver.SaveConnector(nullptr);
  driver.Units();
  const int lens[3] = {42, 104, 104}, systems[3] = {16, 0, 1};
  size_t values = 0;
  for (auto _ : state) {
    std::list<OneParameterFromHCD> out;
    int pos = 7;
    for (int p = 0; p < 3; ++p) {
      const uint16_t check = Chcd_VKT9::PartCheck(answer.data() + pos, lens[p]);
      benchmark::DoNotOptimize(check);
      unsigned char block[256] = {0x00, 0x04, static_cast<unsigned char>(lens[p])};
      memcpy(block + 3, answer.data() + pos, static_cast<size_t>(lens[p]));
      driver.parse_inWork(CVKT9SmartBuffer::FromFrame(block, sizeof block), &out, JPT_HOURLY_ARCH, 0, systems[p],
                          kMeterTime);
      pos += lens[p] + 2;
    }
    values = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["values"] = static_cast<double>(values);
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  SetShare(state, WireSeconds(answer.size()));
}
BENCHMARK(BM_VKT9DecodeArchivePage)->Unit(benchmark::kMicrosecond);

struct Vkt7Driver : Chcd_VKT7 {
  void Prepare() {
    for (const metersim::Vkt7Item& i : metersim::Vkt7Meter::DefaultActiveList())
      m_listActiveParameters.emplace_back(i.number, static_cast<unsigned short>(i.size));
    for (int key = 44; key <= 56; ++key) m_mapPropertiesString[key] = metersim::Vkt7Meter::UnitText(key);
    for (int key = 57; key <= 76; ++key) m_mapPropertiesInt[key] = static_cast<uint8_t>(metersim::Vkt7Meter::Power(key));
    m_sharedT3System = 1;
  }
};

// parce45inWork of one current-values pack of the default active list (19 items).
void BM_VKT7DecodeDataPack(benchmark::State& state) {
  Root root;
  // The pack as the meter sends it: item values, quality, status.
  metersim::Bytes pack = {0, 3, 0};
  for (const metersim::Vkt7Item& i : metersim::Vkt7Meter::DefaultActiveList()) {
    const int32_t v = metersim::Vkt7Meter::RawValue(i.number, 4, kMeterTime);
    for (int k = 0; k < i.size; ++k) pack.push_back(static_cast<uint8_t>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF));
    pack.push_back(192);
    pack.push_back(0xFF);
  }
  pack[2] = static_cast<uint8_t>(pack.size() - 3);
  Vkt7Driver driver;
  driver.SaveConnector(nullptr);
  driver.Prepare();
  size_t values = 0;
  for (auto _ : state) {
    std::list<OneParameterFromHCD> out;
    CVKT7SmartBuffer b(pack.data(), static_cast<int>(pack.size()));
    driver.parce45inWork(b, &out, JPT_CURRENT, kMeterTime);
    values = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["values"] = static_cast<double>(values);
  SetShare(state, WireSeconds(pack.size() + 2));
}
BENCHMARK(BM_VKT7DecodeDataPack)->Unit(benchmark::kMicrosecond);

// One VKT-9 poll of current values (clock, common, TS1, TS2) against metersim paced at
// 9600 baud over a pseudo-terminal, with the real link clock. The bound is the wire time
// of the four requests and answers plus the 100 ms pause before each read.
void BM_VKT9PollPacedAt9600(benchmark::State& state) {
  // Requests of 8 bytes; answers of 3 + 16, 3 + 154, 3 + 248 and 3 + 248 bytes, each with its CRC.
  const size_t bytes = 4 * 8 + (21 + 159 + 253 + 253);
  const double bound = WireSeconds(bytes) + 4 * 0.100;
  meterbench::TimePacedPolls<Chcd_VKT9>(state, *metersim::FindMake("vkt-9"), bound);
}
BENCHMARK(BM_VKT9PollPacedAt9600)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
