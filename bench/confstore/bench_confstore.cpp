// Benchmarks of the configuration manager on a configuration of 200 sensors: a confirmed
// write (new, running with its difference, startup archive with its fsync and rename), an
// unconfirmed write, a read, and the resident memory the manager adds.
//
// The archives live in a fresh folder under $TMPDIR (default /tmp): its file system
// decides what an fsync costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include "sentrel/confstore.h"
#include "sentrel/testing/confstore_test_util.h"

namespace {

using sentrel::ConfigStore;

constexpr int kSensors = 200;

Json::Value sensor_record(int i) {
  Json::Value r(Json::objectValue);
  r["enabled"] = true;
  r["alias"] = "T" + std::to_string(i);
  r["group"] = "temperature";
  r["security_type"] = "none";
  r["entrance_delay"] = 0;
  r["sensor_class"] = "SensorOneWireTemperature";
  r["parent_id"] = "";
  r["view"] = Json::Value(Json::objectValue);
  r["view"]["caption"] = "Temperature sensor " + std::to_string(i);
  r["view"]["unit"] = "C";
  r["param_rate"] = Json::Value(Json::objectValue);
  r["param_rate"]["capture"] = "poll";
  r["param_rate"]["period"] = 10;
  r["history"] = Json::Value(Json::objectValue);
  r["history"]["value"] = true;
  r["history"]["state"] = true;
  r["hysteresis"] = 0.5;
  r["editable"] = true;
  r["deviceID"] = "28.00000" + std::to_string(100000 + i);
  r["value_name"] = "temperature";
  r["ifaceSpec"] = Json::Value(Json::objectValue);
  r["ifaceSpec"]["bus"] = "/uncached/bus.0";
  r["ifaceSpec"]["thresholds"] = Json::Value(Json::arrayValue);
  for (int t = 0; t < 4; ++t) r["ifaceSpec"]["thresholds"].append(10.0 * t);
  return r;
}

Json::Value big_tree() {
  Json::Value t = sentrel::tree_from_json(R"({"system": {"config_revision": 1}, "sensors": {}})");
  for (int i = 0; i < kSensors; ++i) {
    t["sensors"]["s" + std::to_string(i)] = sensor_record(i);
  }
  return t;
}

// A manager started on the 200-sensor configuration in a temporary root.
struct Fixture {
  Fixture() {
    sentrel::testutil::write_file(root.path(ConfigStore::SVNVERSION_FILE), "1");
    sentrel::testutil::write_config_tar(root.path("/mnt/config/startup_config.tar"), big_tree());
    ConfigStore::Options o;
    o.serve_rpc = false;
    store = std::make_unique<ConfigStore>(nullptr, o);
  }
  sentrel::testutil::TempRoot root;
  std::unique_ptr<ConfigStore> store;
};

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory added by a manager holding the 200-sensor tree (running, new and the
// startup copy). Registered first and measured once, so the figure is the growth of a fresh process.
void BM_ManagerResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    long before = rss_kib();
    state.ResumeTiming();
    Fixture f;
    f.store->read_config({}, true);
    state.PauseTiming();
    state.counters["rss_added_kib"] = static_cast<double>(rss_kib() - before);
    state.counters["json_bytes"] = static_cast<double>(sentrel::tree_to_json(f.store->read_config({})).size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ManagerResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteConfigConfirmed(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) {
    bool ok = f.store->write_config({"sensors", "s" + std::to_string(i % kSensors), "hysteresis"}, 1.0 + i);
    if (!ok) state.SkipWithError("write failed");
    ++i;
  }
}
BENCHMARK(BM_WriteConfigConfirmed)->Unit(benchmark::kMillisecond);

void BM_WriteConfigUnconfirmed(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) {
    f.store->write_config({"sensors", "s" + std::to_string(i % kSensors), "hysteresis"}, 1.0 + i, false);
    ++i;
  }
}
BENCHMARK(BM_WriteConfigUnconfirmed)->Unit(benchmark::kMicrosecond);

void BM_ReadConfig(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store->read_config({"sensors", "s" + std::to_string(i++ % kSensors), "alias"}));
  }
}
BENCHMARK(BM_ReadConfig)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
