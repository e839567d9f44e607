// The sub-agent starter's cost on the event queue's consumer: sensor change events put and
// dispatched on one thread, without and with the starter subscribed (its handler writes one
// "sensor <alias>" line per event into the pipe of a child that drains it into /dev/null).
// The difference of the two is what the starter adds to every event.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "services/snmp/agentx_starter.h"
#include "sentrel/events.h"
#include "base/logging.h"
#include "sentrel/msgqueue.h"
#include "sentrel/testing/sensorhub_testing.h"
#include "host/serviceman.h"

namespace {

struct Host {
  Host() {
    char tmpl[] = "/tmp/bench_snmp.XXXXXX";
    root = ::mkdtemp(tmpl);
    drain = root + "/drain";
    std::ofstream(drain) << "#!/bin/sh\nexec cat > /dev/null\n";
    ::chmod(drain.c_str(), 0755);
    host::log::get_logger("msgqueue").set_level(host::log::WARNING);
    host::log::get_logger("snmpsvc").set_level(host::log::INFO);
    sm.queue_event = &events;
    sensor = std::make_shared<sentrel::testing::TestSensor>("SensorAnalog", "s1", "T1",
                                                            Json::Value(), nullptr);
  }
  ~Host() {
    ::nftw(root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
           8, FTW_DEPTH | FTW_PHYS);
  }
  std::unique_ptr<services::SNMPAgentXStarter> start_starter() {
    services::SNMPAgentXStarter::Settings s;
    s.program = drain;
    auto starter = std::make_unique<services::SNMPAgentXStarter>(sm, root + "/agentx.sock", s);
    starter->start();
    while (starter->child_pid() <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The subscriptions are made on the starter's thread before the child starts.
    return starter;
  }
  void run(benchmark::State& state) {
    for (auto _ : state) {
      events.put(std::make_shared<sentrel::EventValueChange>(sensor, 1, 2, "norm"));
      events.consume();
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::string root;
  std::string drain;
  sentrel::MessageQueue events{"events"};
  host::ServiceManager sm;
  std::shared_ptr<sentrel::testing::TestSensor> sensor;
};

void BM_SensorEventNoStarter(benchmark::State& state) {
  Host h;
  h.run(state);
}
BENCHMARK(BM_SensorEventNoStarter);

void BM_SensorEventWithStarter(benchmark::State& state) {
  Host h;
  auto starter = h.start_starter();
  h.run(state);
  starter->stop();
  starter->join();
}
BENCHMARK(BM_SensorEventWithStarter);

// The handler alone, called as the consumer calls it: guard, alias, one pipe write.
void BM_UpdateValuesHandler(benchmark::State& state) {
  Host h;
  auto starter = h.start_starter();
  sentrel::EventValueChange event(h.sensor, 1, 2, "norm");
  for (auto _ : state) starter->update_values(event);
  state.SetItemsProcessed(state.iterations());
  starter->stop();
  starter->join();
}
BENCHMARK(BM_UpdateValuesHandler);

}  // namespace

BENCHMARK_MAIN();
