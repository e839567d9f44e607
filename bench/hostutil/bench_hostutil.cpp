// Costs of the lookups that run on every sensor change: a pattern match through the
// compiled-pattern cache, and a class lookup by pattern and by name in a registry.
#include "base/class_registry.h"
#include "base/pattern.h"
#include "base/pyvalue.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace {

void BM_MatchStartCached(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(host::match_start("EventValueChange\\Z", "EventValueChange"));
}
BENCHMARK(BM_MatchStartCached);

// Every call a new pattern: the cost of compiling (and evicting) each time.
void BM_MatchStartUncached(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::string p = "Event" + std::to_string(i++ % (host::kPatternCacheSize * 4)) + "\\Z";
    benchmark::DoNotOptimize(host::match_start(p, "EventValueChange"));
  }
}
BENCHMARK(BM_MatchStartUncached);

using Registry = host::ClassRegistry<std::function<int()>>;

void fill(Registry& r, int n) {
  for (int i = 0; i < n; ++i) r.register_class("EventClass" + std::to_string(i), "", [] { return 0; });
  r.register_class("EventValueChange", "", [] { return 1; });
}

void BM_ClassByRegexp(benchmark::State& state) {
  Registry r;
  fill(r, int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r.class_by_regexp("EventValueChange\\Z"));
}
BENCHMARK(BM_ClassByRegexp)->Arg(10)->Arg(100);

void BM_FindByName(benchmark::State& state) {
  Registry r;
  fill(r, int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r.find("EventValueChange"));
}
BENCHMARK(BM_FindByName)->Arg(10)->Arg(100);

void BM_PyEqualTree(benchmark::State& state) {
  Json::Value a(Json::objectValue);
  for (int i = 0; i < 200; ++i) {
    Json::Value& s = a["sensors"][std::to_string(i)];
    s["alias"] = "T" + std::to_string(i);
    s["hysteresis"] = 0.5;
    s["history"]["state"] = true;
  }
  Json::Value b = a;
  for (auto _ : state) benchmark::DoNotOptimize(host::py_equal(a, b));
}
BENCHMARK(BM_PyEqualTree);

}  // namespace

BENCHMARK_MAIN();
