// Costs of the per-reading work of sensors: the analog state computation with and without
// hysteresis, and one 1-Wire reader cycle over many queued reads (tools stood in for, so
// only our own bookkeeping is measured).
#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include "sensors/templates/analog_states.h"
#include "sensors/OneWire/onewire_reader.h"

namespace {

host::log::Logger& quiet_logger() {
  auto& l = host::log::get_logger("bench.sensors");
  l.set_level(host::log::ERROR);
  return l;
}

void BM_ProcessStateNoHysteresis(benchmark::State& state) {
  sensors::AnalogStates s("bench", &quiet_logger());
  double v = 10.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.process_state(v));
    v = v > 90 ? 10.0 : v + 0.7;
  }
}
BENCHMARK(BM_ProcessStateNoHysteresis);

// Readings fetched through get_value with hysteresis on: the full cache is scanned for every
// range entry on every reading.
void BM_GetValueAndStateWithHysteresis(benchmark::State& state) {
  sensors::AnalogStates s("bench", &quiet_logger());
  s.set_hysteresis(1.0);
  double v = 38.0;
  for (auto _ : state) {
    Json::Value r = s.get_value([&v] { return Json::Value(v); });
    benchmark::DoNotOptimize(s.process_state(r));
    v = v > 42 ? 38.0 : v + 0.3;
  }
}
BENCHMARK(BM_GetValueAndStateWithHysteresis);

// One reader cycle with `n` reads queued by `n` waiting threads.
void BM_ReaderCycle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  onewire::OneWireReader::Settings settings;
  settings.cmd_owpresent = "owpresent";
  auto runner = [](const std::string& prog, const std::vector<std::string>& args,
                   std::chrono::milliseconds) {
    onewire::ToolResult r;
    r.started = true;
    r.out = prog == "owpresent" ? std::string(args.size(), '1') : "21.5";
    return r;
  };
  onewire::OneWireReader reader(settings, &quiet_logger(), runner);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::future<std::optional<std::string>>> f;
    for (int i = 0; i < n; ++i)
      f.push_back(std::async(std::launch::async, [&reader, i] {
        return reader.read("/28.00000000000" + std::to_string(i % 10) + "/temperature");
      }));
    while (static_cast<int>(reader.jobs().size()) < n) std::this_thread::yield();
    state.ResumeTiming();
    reader.run_cycle();
    for (auto& x : f) benchmark::DoNotOptimize(x.get());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReaderCycle)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
