// Many threads at once on one sensor manager: pairs put, views and pairs read over JSON-RPC,
// look-ups, sensors loaded and deleted, and the event queue drained by its own consumer.
// Meant to run under ThreadSanitizer as well (`make test-tsan`); it also checks that no
// change event is lost or reordered: each sensor's events chain old -> new.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/jsonrpc_test_client.h"
#include "sentrel/testing/sensorhub_fixture.h"

namespace sentrel::testing {
namespace {

using host::testing::jsonrpc_call;
using host::testing::parse_json;

TEST_F(HubTest, ConcurrentPutsReadsLoadsAndDeletes) {
  logger().set_level(host::log::INFO);  // keep the debug lines out of the way
  constexpr int kPutters = 3;
  constexpr int kPuts = 1500;
  constexpr int kChurn = 40;

  for (int i = 0; i < kPutters; ++i) load("s" + std::to_string(i), "S" + std::to_string(i));
  for (int i = 0; i < kPutters; ++i) hub->start_sensor("s" + std::to_string(i));

  // Per sensor: the values seen in EventValueChange, checked to chain.
  std::mutex seen_mu;
  std::map<std::string, std::vector<std::pair<Json::Value, Json::Value>>> chain;
  hub->subscribe("Sensor", "EventValueChange", make_handler(this, "chain", [&](Message& m) {
                   auto& e = dynamic_cast<EventValueChange&>(m);
                   auto sensor = m.sender().as<Sensor>();
                   std::lock_guard<std::mutex> l(seen_mu);
                   chain[sensor->id()].emplace_back(e.old_value, e.current);
                   return Json::Value();
                 }));

  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) qe.wait();
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < kPutters; ++t) {
    threads.emplace_back([&, t] {
      std::string id = "s" + std::to_string(t);
      for (int i = 1; i <= kPuts; ++i) {
        Json::Value pair(Json::arrayValue);
        pair.append(i);
        pair.append(i % 10 == 0 ? "almaj" : "norm");
        hub->put_value_pair(id, pair);
        hub->put_value_pair("c" + std::to_string(i % 4), pair);  // churned sensors too
      }
    });
  }
  threads.emplace_back([&] {  // loads and deletes
    for (int i = 0; i < kChurn; ++i) {
      std::string id = "c" + std::to_string(i % 4);
      conf.write_config({"sensors", id}, record("SensorTest", "C"));
      hub->load_sensor(id, record("SensorTest", "C"));
      hub->start_sensor(id);
      try {
        hub->delete_sensor(id);
      } catch (const std::exception&) {
      }
    }
  });
  std::atomic<int> rpc_calls{0};
  threads.emplace_back([&] {  // reads over JSON-RPC
    int port = hub->jsonrpc_port();
    while (!stop) {
      Json::Value v = jsonrpc_call(port, "get_all_sensors_views", Json::Value());
      EXPECT_TRUE(v["result"].isObject());
      jsonrpc_call(port, "get_value_pairs", parse_json(R"([["s0", "s1", "c0"]])"));
      jsonrpc_call(port, "get_value_pair_and_descr", parse_json(R"([["s2", "c1"]])"));
      ++rpc_calls;
    }
  });
  threads.emplace_back([&] {  // look-ups in-process
    while (!stop) {
      hub->find_sensor_by_class("SensorT");
      hub->get_view_dicts_by_aliases(parse_json(R"(["S0", "C"])"));
      hub->get_available_classes();
      try {
        hub->get_sensor_by_alias("S1");
      } catch (const SensorNotFound&) {
        ADD_FAILURE() << "a stable sensor went missing";
      }
    }
  });

  for (int t = 0; t <= kPutters; ++t) threads[t].join();  // putters and churn
  while (rpc_calls < 3) std::this_thread::yield();
  stop = true;
  for (size_t t = kPutters + 1; t < threads.size(); ++t) threads[t].join();
  consumer.join();
  qe.consume(false);  // what the consumer left

  for (int t = 0; t < kPutters; ++t) {
    std::string id = "s" + std::to_string(t);
    const auto& events = chain[id];
    ASSERT_EQ(events.size(), size_t(kPuts)) << id;
    EXPECT_TRUE(events.front().first.isNull());
    for (size_t i = 1; i < events.size(); ++i)
      ASSERT_EQ(events[i].first, events[i - 1].second) << id << " event " << i;
    EXPECT_EQ(hub->get_value_pair(id).first, kPuts);
  }
  EXPECT_EQ(hub->list_sensor_ids().size(), size_t(kPutters));
}

}  // namespace
}  // namespace sentrel::testing
