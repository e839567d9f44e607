// The history service's hot path: put_value_pair of a sensor flagged for value history,
// through the event queue and the service, to the row stored in the SQLite history database
// (WAL, synchronous=NORMAL) on the local disk. One iteration is a burst of 1,000 changes;
// reported: stored records a second and the 99th-percentile delay from the put to the
// stored row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "services/history/testing/history_rig.h"
#include "services/history/history_service.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rig : services::testing::HistoryRig {
  std::unique_ptr<services::ServiceHistory> service;
  // Put times by value, and delays of the rows stored so far.
  std::vector<Clock::time_point> put_at;
  std::mutex mu;
  std::vector<double> delays_ms;
  int owner = 0;

  Rig()
      : HistoryRig(R"({"db": {}, "syslog": {}, "archive": {"enabled": false, "period": 10},
                       "sensors": {"b1": {"sensor_class": "SensorFlagged", "alias": "B1",
                                          "view": {"name": "Bench sensor"},
                                          "history": {"value": true}}}})") {
    for (const char* l : {"sensorhub", "msgqueue", "confstore", "historysvc"})
      host::log::get_logger(l).set_level(host::log::WARNING);
    hub->load_sensor("b1", conf->read_config({"sensors", "b1"}));
    service = std::make_unique<services::ServiceHistory>(sm);
    service->start();
    // Subscribed after the service: runs right after the service stored the row.
    qe.subscribe("\\w+", "EventValueChange",
                 sentrel::make_handler(&owner, "stored", [this](sentrel::Message& m) {
                   auto now = Clock::now();
                   int i = static_cast<sentrel::EventValueChange&>(m).current.asInt();
                   std::lock_guard<std::mutex> l(mu);
                   delays_ms.push_back(
                       std::chrono::duration<double, std::milli>(now - put_at[i]).count());
                   return Json::Value();
                 }));
  }
  ~Rig() {
    drain();
    qe.unsubscribe("\\w+", "EventValueChange", sentrel::make_handler(&owner, "stored", nullptr));
    service->stop();
    service.reset();
  }
};

void BM_PutValuePairToStoredRow(benchmark::State& state) {
  Rig rig;
  const int kBurst = 1000;
  rig.put_at.resize(kBurst);
  int base = 0;
  double stored = 0, seconds = 0, p99 = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> l(rig.mu);
      rig.delays_ms.clear();
    }
    base = base == 0 ? kBurst : 0;  // every value differs from the one before
    rig.put_at.resize(base + kBurst);
    auto t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      rig.put_at[base + i] = Clock::now();
      rig.hub->put_value_pair("b1", sentrel::ValuePair(base + i, "norm"));
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> l(rig.mu);
        if (rig.delays_ms.size() >= kBurst) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    std::vector<double> d;
    {
      std::lock_guard<std::mutex> l(rig.mu);
      d = rig.delays_ms;
    }
    std::sort(d.begin(), d.end());
    p99 = std::max(p99, d[d.size() * 99 / 100]);
    stored += kBurst;
    seconds += s;
  }
  state.counters["records_per_s"] = stored / seconds;
  state.counters["p99_delay_ms"] = p99;
}
BENCHMARK(BM_PutValuePairToStoredRow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
