// The sensor manager's hot path: put_value_pair with its change events through the event
// queue to a handler, and how long the registry lock (sensors_lock) is held per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/jsonrpc_test_client.h"
#include "sentrel/testing/sensorhub_testing.h"

using namespace sentrel;
using namespace sentrel::testing;

namespace {

// A hub with `n` loaded sensors "s0".. and its own registries, queues and configuration.
struct Rig {
  host::SensorRegistry sensors;
  EventRegistry events;
  MemoryConfig conf;
  MessageQueue qe{"bench-events"}, qa{"bench-actions"};
  std::unique_ptr<SensorHub> hub;
  std::atomic<long> handled{0};
  int owner = 0;

  explicit Rig(int n) {
    host::log::get_logger("sensorhub").set_level(host::log::WARNING);
    host::log::get_logger("msgqueue").set_level(host::log::WARNING);
    register_event_classes(events);
    register_test_class(sensors, "SensorTest");
    Json::Value tree(Json::objectValue);
    tree["sensors"] = Json::Value(Json::objectValue);
    conf.write_config({}, tree);
    SensorHub::Options o;
    o.port = 0;
    o.sensor_modules = &sensors;
    o.event_modules = &events;
    hub = std::make_unique<SensorHub>(conf, qe, qa, o);
    for (int i = 0; i < n; ++i) {
      std::string id = "s" + std::to_string(i);
      conf.write_config({"sensors", id}, record("SensorTest", "A" + std::to_string(i)));
      hub->load_sensor(id, record("SensorTest", "A" + std::to_string(i)));
      hub->start_sensor(id);
    }
    for (const char* e : {"EventValueChange", "EventStateChange"})
      qe.subscribe("Sensor", e, make_handler(&owner, e, [this](Message&) {
                     ++handled;
                     return Json::Value();
                   }));
  }
};

ValuePair pair_of(long i, bool state_too) {
  return ValuePair(Json::Value(static_cast<double>(i) / 10),
                   (state_too && (i & 1)) ? "almin" : "norm");
}

// One thread: put a changed pair (value, and state on every other call), then dispatch its
// events to the handler. Items are changes (pairs that raised at least one event).
void BM_PutValuePairAndDispatch(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  const int n = static_cast<int>(state.range(0));
  long i = 0;
  for (auto _ : state) {
    rig.hub->put_value_pair("s" + std::to_string(i % n), pair_of(i, true));
    rig.qe.consume(false);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events"] = benchmark::Counter(double(rig.handled.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PutValuePairAndDispatch)->Arg(1)->Arg(200);

// A sensor thread puts pairs while the event queue's consumer thread runs wait(), as in
// the monitor. Items are changes put; all their events are handled before the clock stops.
void BM_PutValuePairToConsumerThread(benchmark::State& state) {
  Rig rig(1);
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) rig.qe.wait();
  });
  long i = 0;
  for (auto _ : state) rig.hub->put_value_pair("s0", pair_of(i++, false));
  while (rig.handled.load() < i) std::this_thread::yield();
  stop = true;
  rig.qe.event().set();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutValuePairToConsumerThread)->UseRealTime();

// put_value_pair over JSON-RPC on a kept-alive loopback connection, the event queue's
// consumer thread running as in the monitor. Items are answered calls; each changes the
// value, so each queues one event.
void BM_PutValuePairOverJsonRpc(benchmark::State& state) {
  Rig rig(1);
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) rig.qe.wait();
  });
  // The server closes a connection after its 100th request; the client opens the next.
  std::unique_ptr<host::testing::RawConnection> conn;
  long i = 0;
  for (auto _ : state) {
    if (!conn || conn->closed_by_peer())
      conn = std::make_unique<host::testing::RawConnection>(rig.hub->jsonrpc_port());
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"put_value_pair","params":["s0",[)" +
                             std::to_string(i++) + R"(,"norm"]]})";
    host::testing::HttpReply r;
    if (conn->send(host::testing::RawConnection::request(body))) r = conn->read_reply(10000);
    if (r.status != 200 || r.body.find("\"error\"") != std::string::npos) {
      state.SkipWithError("no reply");
      break;
    }
  }
  stop = true;
  rig.qe.event().set();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutValuePairOverJsonRpc)->UseRealTime();

// The same pair again: compare only, no event. The floor of a reading that changes nothing.
void BM_PutValuePairUnchanged(benchmark::State& state) {
  Rig rig(1);
  rig.hub->put_value_pair("s0", pair_of(1, false));
  rig.qe.consume(false);
  for (auto _ : state) rig.hub->put_value_pair("s0", pair_of(1, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutValuePairUnchanged);

// How long put_value_pair holds sensors_lock: a second thread measures how long it waits
// for the lock while this thread puts changed pairs without pause. Reported: the mean
// wait of a contender (≈ half the hold time when the lock is always taken) and the
// mean time the putter spends per call, nearly all of it under the lock.
void BM_SensorsLockHoldTime(benchmark::State& state) {
  Rig rig(1);
  std::atomic<bool> stop{false};
  std::atomic<long> waits{0};
  std::atomic<long> wait_ns{0};
  std::thread contender([&] {
    while (!stop) {
      auto t0 = std::chrono::steady_clock::now();
      { std::lock_guard<std::mutex> l(SensorHolder::sensors_lock); }
      auto dt = std::chrono::steady_clock::now() - t0;
      wait_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(dt).count();
      ++waits;
      std::this_thread::yield();
    }
  });
  long i = 0;
  for (auto _ : state) {
    rig.hub->put_value_pair("s0", pair_of(i++, true));
    if ((i & 1023) == 0) {
      state.PauseTiming();
      rig.qe.consume(false);
      state.ResumeTiming();
    }
  }
  stop = true;
  contender.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["contender_wait_ns"] = waits ? double(wait_ns) / double(waits) : 0.0;
}
BENCHMARK(BM_SensorsLockHoldTime)->UseRealTime();

// A batch read of 200 pairs holds the lock for the whole batch.
void BM_GetValuePairsBatch(benchmark::State& state) {
  Rig rig(200);
  Json::Value ids(Json::arrayValue);
  for (int i = 0; i < 200; ++i) ids.append("s" + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(rig.hub->get_value_pairs(ids));
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_GetValuePairsBatch);

}  // namespace

BENCHMARK_MAIN();
