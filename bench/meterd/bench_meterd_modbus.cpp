// The drivers on the port's Modbus connector: decoding one MAGIKA 2013-template archive
// record and one TSRV-042 archive record, and one TSRV-042 poll of current values against
// metersim paced at 9600 baud.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "bench/meterd/meter_bench_rig.h"
#include "meterd/daemon/CModBusConnectorItself.h"
#include "meterd/drivers/CMAGIKAAXXXConnector.h"
#include "meterd/drivers/ChcdTSRV042.h"
#include "meterd/drivers/MAGIKAArchRecord.h"
#include "standins/metersim/magika.h"
#include "standins/metersim/tsrv.h"
#include "standins/metersim/sim_bytes.h"

namespace {

using meterbench::kMeterTime;
using meterbench::Root;
using meterbench::SetShare;
using meterbench::WireSeconds;

// One hourly record of metersim's MAGIKA (2013 template) through parseArchString2013.
void BM_MagikaDecode2013Record(benchmark::State& state) {
  Root root;
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, kMeterTime);
  metersim::MeterOptions o;
  o.clock = &clock;
  metersim::MagikaMeter meter(o);
  // The record as the window hands it out: select the hourly stream, read its string.
  auto ask = [&](metersim::Bytes req) {
    metersim::AppendModbusCrc(req);
    return meter.Answer(req);
  };
  ask({1, 0x06, 0x03, 0xE8, 0x00, 0x06});
  const metersim::Bytes length = ask({1, 0x04, 0x03, 0xE9, 0x00, 0x01});
  const int size = length[3] << 8 | length[4];
  const metersim::Bytes answer = ask({1, 0x04, 0x03, 0xEA, 0x00, static_cast<uint8_t>(size / 2)});
  std::vector<unsigned short> regs(size / 2 + 1, 0);
  for (int i = 0; i < size / 2; ++i) regs[i] = static_cast<unsigned short>(answer[3 + 2 * i] << 8 | answer[4 + 2 * i]);
  std::vector<std::string> items;
  CMAGIKAAXXXConnector::split(metersim::MagikaMeter::Template(false, false), &items, ' ');
  const MagikaNewDict dict = MagikaNewDictionary(true);
  size_t values = 0;
  for (auto _ : state) {
    std::list<OneParameterFromHCD> out;
    long recordTime = kMeterTime;
    parseArchString2013(dict, regs.data(), static_cast<int>(regs.size()), items, &out, recordTime);
    values = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["values"] = static_cast<double>(values);
  SetShare(state, WireSeconds(answer.size()));
}
BENCHMARK(BM_MagikaDecode2013Record)->Unit(benchmark::kMicrosecond);

// One TSRV-042 system archive record (the 172 data bytes of a 177-byte answer) decoded, with
// the error-bit word and the value texts the driver makes of it.
void BM_Tsrv042DecodeArchiveRecord(benchmark::State& state) {
  Root root;
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, kMeterTime);
  metersim::MeterOptions o;
  o.clock = &clock;
  o.hours = 48;
  metersim::Tsrv042Meter meter(o);
  const time_t hour = kMeterTime / 3600 * 3600 - 3600;
  struct tm tm;
  localtime_r(&hour, &tm);
  metersim::Bytes req = {1, 0x41, 0, 0, 0, 1, 1, 0, 0, static_cast<uint8_t>(tm.tm_hour),
                         static_cast<uint8_t>(tm.tm_mday), static_cast<uint8_t>(tm.tm_mon + 1),
                         static_cast<uint8_t>(tm.tm_year % 100)};
  metersim::AppendModbusCrc(req);
  const metersim::Bytes answer = meter.Answer(req);
  char text[64];
  for (auto _ : state) {
    CArchiveTS_TSRV042 r;
    r.init(answer.data() + 3);
    snprintf(text, sizeof text, "%f", Tsrv042WorkTime(r.Tw_OT, r.Tw_GVS) / 60.0f);
    benchmark::DoNotOptimize(text);
    snprintf(text, sizeof text, "%f", r.Qot + r.Qgvs);
    benchmark::DoNotOptimize(text);
    snprintf(text, sizeof text, "%u", Tsrv042StatusErrors(r.status) | Tsrv042NsErrors(r.ns));
    benchmark::DoNotOptimize(text);
  }
  SetShare(state, WireSeconds(answer.size()));
}
BENCHMARK(BM_Tsrv042DecodeArchiveRecord)->Unit(benchmark::kMicrosecond);

// One poll of current values of a TSRV-042 (largest request 16 registers) against metersim
// paced at 9600 baud, through the port's own Modbus connector, with the driver's real
// 600 ms pause after each block.
void BM_Tsrv042PollPacedAt9600(benchmark::State& state) {
  Root root;
  PtyPair pty;
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, kMeterTime);
  metersim::LineOptions lo;
  lo.baud = meterbench::kBaud;
  lo.pace = true;
  metersim::Tsrv042Make make;
  metersim::Line line(make, pty.master, lo);
  metersim::MeterOptions o;
  o.clock = &clock;
  line.AddMeter(1, make.NewMeter(o));
  line.Start();
  {
    CModbusConnectorItself port({{"name", pty.slave_path}, {"speed", std::to_string(meterbench::kBaud)}});
    ChcdTSRV042 driver;
    driver.save_init_params({{"serial", "1"}});
    driver.SaveConnector(&port);
    driver.init();
    // Blocks of the poll (state, clock, working times, two error times, three contingency
    // blocks, flows, sensors, volume and mass, heat) cut at 16 registers: each request 8
    // bytes, each answer 5 + 2 n bytes.
    const int blocks[] = {4, 2, 8, 2, 2, 2, 2, 4, 8, 28, 44, 24};
    size_t bytes = 0;
    for (int n : blocks)
      for (int left = n; left > 0; left -= 16) bytes += 8 + 5 + 2 * (left < 16 ? left : 16);
    const double bound = WireSeconds(bytes) + 0.600 * (sizeof blocks / sizeof blocks[0]);
    double seconds = 0;
    size_t values = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      values = driver.get_all_curtime_cur_integ_values().size();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(seconds);
    }
    state.counters["values"] = static_cast<double>(values);
    state.counters["bound_s"] = bound;
    state.counters["ratio_to_bound"] = seconds / bound;
  }
  line.Stop();
}
BENCHMARK(BM_Tsrv042PollPacedAt9600)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
