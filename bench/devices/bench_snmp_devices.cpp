// SNMP devices against a real snmpd on loopback.
//
//  - BM_BuildVarListsUnderLock: one device with 1000 sensors at varlist 20: building the
//    50 variable lists (get_var_lists, which holds the device's lock throughout).
//  - BM_WholeCycle: the same device's first polling cycle, from start() until the last
//    of the 1000 sensors has its value (thread start, session, 50 GETs, 1000 saves).
//  - BM_FiftyIdleSnmpDevices: 50 devices, one sensor each, poll once and then sleep their
//    600 s period; anon_kib_per_device is the growth of Anonymous in
//    /proc/self/smaps_rollup (heap, stacks and written pages) from before the devices
//    were built, measured once every device has finished its first cycle, divided by 50.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "devices/snmp_device.h"
#include "bench/support/proc_memory.h"
#include "tests/integration/devices/snmpd_fixture.h"
#include "devices/testing/snmp_sensor.h"
#include "devices/thread_reaper.h"

namespace {

using devices::SNMPPollingThread;
using devices::testing::FakeSnmpSensor;
using namespace std::chrono_literals;

constexpr int kSensors = 1000;
constexpr int kIdleDevices = 50;

std::string oid(int n) { return std::string(".") + snmptest::kBase + "." + std::to_string(n) + ".0"; }

// One agent for the whole run: the 1000 values the big device reads.
snmptest::Snmpd& agent() {
  static snmptest::Snmpd* a = [] {
    std::vector<std::string> overrides;
    for (int i = 1; i <= kSensors; ++i) overrides.push_back(oid(i) + " integer " + std::to_string(i));
    return new snmptest::Snmpd(overrides);
  }();
  return *a;
}

Json::Value device_conf(double period, int varlist) {
  Json::Value c(Json::objectValue);
  c["host"] = agent().host();
  c["polling_period"] = period;
  c["timeout"] = 2;
  c["retries"] = 1;
  c["varlist"] = varlist;
  c["snmp_version"] = 2;
  return c;
}

std::shared_ptr<FakeSnmpSensor> sensor(int n, const std::string& device) {
  Json::Value v(Json::objectValue);
  v["tag"] = std::string(snmptest::kBase) + "." + std::to_string(n);
  v["iid"] = "0";
  v["type"] = "INTEGER";
  return std::make_shared<FakeSnmpSensor>("s" + std::to_string(n), device, v);
}

std::vector<std::shared_ptr<FakeSnmpSensor>> big_device_sensors(SNMPPollingThread& d) {
  std::vector<std::shared_ptr<FakeSnmpSensor>> sensors;
  for (int i = 1; i <= kSensors; ++i) {
    sensors.push_back(sensor(i, "big"));
    d.add_sensor(sensors.back());
  }
  return sensors;
}

void BM_BuildVarListsUnderLock(benchmark::State& state) {
  auto d = std::make_shared<SNMPPollingThread>(device_conf(600, 20));
  auto sensors = big_device_sensors(*d);
  size_t lists = 0;
  for (auto _ : state) {
    auto l = d->get_var_lists();
    lists = l.size();
    benchmark::DoNotOptimize(l);
  }
  state.counters["lists"] = double(lists);
}
BENCHMARK(BM_BuildVarListsUnderLock)->Unit(benchmark::kMillisecond);

void BM_WholeCycle(benchmark::State& state) {
  for (auto _ : state) {
    auto d = std::make_shared<SNMPPollingThread>(device_conf(600, 20));
    auto sensors = big_device_sensors(*d);
    const auto t0 = std::chrono::steady_clock::now();
    d->start();
    // The lists go out in sensor order: the last sensor's value ends the cycle.
    while (sensors.back()->values().empty()) std::this_thread::yield();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    for (auto& s : sensors)
      if (s->values().empty()) state.SkipWithError("a sensor got no value");
    d->stop();
    devices::ThreadReaper::instance().drain();
  }
}
BENCHMARK(BM_WholeCycle)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_FiftyIdleSnmpDevices(benchmark::State& state) {
  for (auto _ : state) {
    {  // net-snmp's one-time set-up of the process is no cost of a device
      auto warm = std::make_shared<SNMPPollingThread>(device_conf(600, 1));
      auto s = sensor(1, "warm");
      warm->add_sensor(s);
      warm->update_sensor(s);
    }
    const double before = benchsupport::anonymous_kb();
    std::vector<std::shared_ptr<SNMPPollingThread>> devs;
    std::vector<std::shared_ptr<FakeSnmpSensor>> sensors;
    for (int i = 0; i < kIdleDevices; ++i) {
      devs.push_back(std::make_shared<SNMPPollingThread>(device_conf(600, 1)));
      sensors.push_back(sensor(i + 1, "idle" + std::to_string(i)));
      devs.back()->add_sensor(sensors.back());
      devs.back()->start();
    }
    for (auto& s : sensors)
      while (s->values().empty()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    const double after = benchsupport::anonymous_kb();
    state.counters["anon_kib_per_device"] = double(after - before) / kIdleDevices;
    for (auto& d : devs) d->stop();
    devices::ThreadReaper::instance().drain();
  }
}
BENCHMARK(BM_FiftyIdleSnmpDevices)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
