// The notification service's hot paths: sensor events that match no trigger, one periodic
// cycle, and one sensor-trigger firing to a contact group.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "sentrel/config_archive.h"
#include "sentrel/confstore.h"
#include "sentrel/testing/confstore_test_util.h"
#include "sentrel/events.h"
#include "base/logging.h"
#include "services/notification/notification_service.h"
#include "services/notification/periodic_trigger.h"
#include "services/notification/sensor_triggers.h"
#include "sentrel/testing/sensorhub_testing.h"

namespace {

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, &errs);
  return v;
}

// A service on an in-memory configuration and a hub with `sensors` test sensors
// ("S0".."Sn", class SensorTest) plus the controller "CNT"; queues drained by hand.
struct Setup {
  explicit Setup(int sensors, const std::string& notifications = R"({"notifications": {}})") {
    host::log::get_logger().set_level(host::log::CRITICAL);
    sentrel::make_dirs(root.path("/home/qx"));
    sentrel::write_config_archive(root.path("/home/qx/default_config.tar"), "{}");
    sentrel::register_event_classes(event_reg);
    sentrel::testing::register_test_class(sensor_reg, "SensorTest");
    sentrel::ConfigStore::Options o;
    o.serve_rpc = false;
    store = std::make_shared<sentrel::ConfigStore>(nullptr, o);
    Json::Value tree = parse(R"({"info": {"id": "bench"}})");
    tree["notifications"] = parse(notifications);
    store->set_running(std::make_shared<const Json::Value>(tree));
    sentrel::SensorHub::Options ho;
    ho.port = 0;
    ho.sensor_modules = &sensor_reg;
    ho.event_modules = &event_reg;
    hub = std::make_unique<sentrel::SensorHub>(sensors_conf, qe, qa, ho);
    add("cnt", "CNT", "armed");
    for (int i = 0; i < sensors; ++i) add("s" + std::to_string(i), "S" + std::to_string(i), 20.5);
    sm.confman = store.get();
    sm.sensman = hub.get();
    sm.queue_event = &qe;
    sm.queue_action = &qa;
    service = std::make_shared<services::ServiceNotification>(sm);
  }
  ~Setup() {
    service->stop();
    hub.reset();
  }
  void add(const std::string& id, const std::string& alias, const Json::Value& value) {
    sensors_conf.write_config({"sensors", id}, sentrel::testing::record("SensorTest", alias));
    hub->load_sensor(id, sentrel::testing::record("SensorTest", alias));
    hub->put_value_pair(id, sentrel::ValuePair(value, "norm"), true);
  }

  sentrel::testutil::TempRoot root;
  sentrel::EventRegistry event_reg;
  host::SensorRegistry sensor_reg;
  std::shared_ptr<sentrel::ConfigStore> store;
  sentrel::testing::MemoryConfig sensors_conf{parse(R"({"sensors": {}})")};
  sentrel::MessageQueue qe{"events"};
  sentrel::MessageQueue qa{"actions"};
  std::unique_ptr<sentrel::SensorHub> hub;
  host::ServiceManager sm;
  std::shared_ptr<services::ServiceNotification> service;
};

// Value changes of a sensor whose class 100 value triggers watch, none of them its alias:
// each event costs 100 handler calls, each an alias comparison under the update lock.
void BM_ValueChangeNoMatch(benchmark::State& state) {
  Setup s(101);
  std::vector<std::shared_ptr<services::SensorValueTrigger>> triggers;
  for (int i = 0; i < 100; ++i) {
    triggers.push_back(std::make_shared<services::SensorValueTrigger>(
        *s.service, "S" + std::to_string(i), 25, ">"));
    triggers.back()->register_([](const Json::Value&) {});
  }
  auto sender = s.hub->get_sensor_by_alias("S100");
  const int batch = 100;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      s.qe.put(std::make_shared<sentrel::EventValueChange>(sender, 20, 30, "norm"));
    s.qe.consume(false);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  for (auto& t : triggers) t->unregister();
}
BENCHMARK(BM_ValueChangeNoMatch)->Unit(benchmark::kMicrosecond);

// The floor of the above: the same events to 100 handlers that do nothing.
void BM_ValueChangeTo100EmptyHandlers(benchmark::State& state) {
  Setup s(1);
  std::vector<int> owners(100);
  for (int& o : owners)
    s.qe.subscribe("SensorTest", "EventValueChange",
                   sentrel::make_handler(&o, "SensorValueTrigger.event_callback",
                                         [](sentrel::Message&) { return Json::Value(); }));
  auto sender = s.hub->get_sensor_by_alias("S0");
  const int batch = 100;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      s.qe.put(std::make_shared<sentrel::EventValueChange>(sender, 20, 30, "norm"));
    s.qe.consume(false);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ValueChangeTo100EmptyHandlers)->Unit(benchmark::kMicrosecond);

// One periodic cycle over 500 sensors in chunks of 32 (16 maps of event variables, each
// with its JSON report), to a callback that does nothing.
void BM_PeriodicCycle500(benchmark::State& state) {
  Setup s(499);
  auto t = std::make_shared<services::PeriodicUpdateTrigger>(*s.service, 3600, 32);
  int chunks = 0;
  t->register_([&chunks](const Json::Value&) { ++chunks; });
  for (auto _ : state) t->notify_cycle();
  t->unregister();
  state.counters["chunks/cycle"] = static_cast<double>(chunks) / state.iterations();
}
BENCHMARK(BM_PeriodicCycle500)->Unit(benchmark::kMillisecond);

// One state-trigger firing with 200 sensors loaded: the event dispatched, the event
// variables built, the group looked up, trap values and text rendered, one trap, one
// e-mail and one SMS queued (and the action queue emptied).
void BM_SensorTriggerFiringToAGroup(benchmark::State& state) {
  Setup s(199, R"({"groups": {"ops": {"sms": ["+100"], "email": ["ops@example.org"],
                                       "trap": ["192.0.2.50"]}},
                   "notifications": {"hot": {"name": "Hot", "trigger": ["sensor_state", "S7", "almaj"],
                     "receivers": [{"class": "group", "args": ["ops", "%sa is %sv (%ss) at %tt", "1.3.6.1.4.1.32473.1"]}]}}})");
  s.service->start();
  auto sender = s.hub->get_sensor_by_alias("S7");
  for (auto _ : state) {
    s.qe.put(std::make_shared<sentrel::EventStateChange>(sender, "norm", "almaj", 41.5));
    s.qe.consume(false);
    s.qa.consume(false);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SensorTriggerFiringToAGroup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
