// Many threads at once on one sensor manager: pairs put, views and pairs read over JSON-RPC,
// look-ups, sensors loaded and deleted, and the event queue drained by its own consumer.
// Meant to run under ThreadSanitizer as well (`make test-tsan`); it also checks that no
// change event is lost or reordered: each sensor's events chain old -> new.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/jsonrpc_test_client.h"
#include "common/json_text.h"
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

// A flood of create_event calls from outside fills the event queue up to its bound and no
// further: then the calls get a JSON-RPC error, while the monitor's own events still queue,
// and the queue warns once.
TEST_F(HubTest, CallsFromOutsideAreRefusedWhileTheQueueIsOverItsBound) {
  logger().set_level(host::log::INFO);  // no debug line per event
  auto warnings = std::make_shared<host::log::MemoryHandler>();
  host::log::get_logger("msgqueue").add_handler(warnings);
  const int port = hub->jsonrpc_port();
  auto batch = [](const std::string& method, int calls) {
    Json::Value b(Json::arrayValue);
    for (int i = 0; i < calls; ++i) {
      Json::Value c(Json::objectValue);
      c["jsonrpc"] = "2.0";
      c["id"] = i;
      c["method"] = method;
      c["params"] = parse_json(R"(["EventTest", "flood"])");
      b.append(c);
    }
    return jsontext::write(b);
  };
  auto errors_of = [](const std::string& reply_text) {
    const Json::Value replies = parse_json(reply_text);
    int refused = 0;
    for (const Json::Value& r : replies)
      if (r.isMember("error")) {
        EXPECT_EQ(r["error"]["code"], SensorHub::kQueueFullError);
        ++refused;
      }
    return refused;
  };

  const int batches = static_cast<int>(MessageQueue::kHeldBound / 100);
  int refused = 0;
  for (int i = 0; i < batches + 3; ++i)
    refused += errors_of(host::testing::post(port, batch("create_event", 100)).body);
  EXPECT_EQ(refused, 300);
  EXPECT_EQ(qe.held(), MessageQueue::kHeldBound);
  for (const char* method : {"create_event_hiprior", "create_event"}) {
    Json::Value r = jsonrpc_call(port, method, parse_json(R"(["EventTest", "more"])"));
    EXPECT_EQ(r["error"]["code"], SensorHub::kQueueFullError) << method;
  }
  Json::Value r = jsonrpc_call(port, "create_event_custprior", parse_json(R"([1, "EventTest", "x"])"));
  EXPECT_EQ(r["error"]["code"], SensorHub::kQueueFullError);

  // The monitor's own producers are never refused; the action queue has its own room.
  hub->create_event("EventTest", SensorHub::MessageArgs("own"));
  EXPECT_EQ(qe.held(), MessageQueue::kHeldBound + 1);
  r = jsonrpc_call(port, "create_action", parse_json(R"(["EventTest", "act"])"));
  EXPECT_FALSE(r.isMember("error")) << jsontext::write(r);
  EXPECT_EQ(qa.held(), 1u);

  // Drained, the door opens again; the warning came once for the whole episode.
  qe.consume(false);
  r = jsonrpc_call(port, "create_event", parse_json(R"(["EventTest", "later"])"));
  EXPECT_FALSE(r.isMember("error")) << jsontext::write(r);
  host::log::get_logger("msgqueue").remove_handler(warnings);
  EXPECT_EQ(warnings->count("'events': more than " + std::to_string(MessageQueue::kHeldBound) +
                            " messages waiting; calls from outside are refused until fewer wait"),
            1u);
}

}  // namespace
}  // namespace sentrel::testing
