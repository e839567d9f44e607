// Throughput and latency of the message queue: put -> handler on one queue, across
// threads, and the put_waitable round trip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "sentrel/events.h"
#include "sentrel/msgqueue.h"

using namespace sentrel;

namespace {

struct Quiet {
  Quiet() { host::log::get_logger("msgqueue").set_level(host::log::WARNING); }
};

// One thread puts a batch and consumes it: the cost of put + dispatch to one handler.
void BM_PutConsumeOneThread(benchmark::State& state) {
  Quiet quiet;
  MessageQueue q("bench");
  long handled = 0;
  int owner = 0;
  q.subscribe("\\w+", "EventTest", make_handler(&owner, "count", [&](Message&) {
                ++handled;
                return Json::Value();
              }));
  const int batch = static_cast<int>(state.range(0));
  std::vector<MessagePtr> msgs;
  for (auto _ : state) {
    state.PauseTiming();
    msgs.clear();
    for (int i = 0; i < batch; ++i) msgs.push_back(std::make_shared<EventTest>());
    state.ResumeTiming();
    for (auto& m : msgs) q.put(m);
    for (int i = 0; i < batch; ++i) q.consume();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  benchmark::DoNotOptimize(handled);
}
BENCHMARK(BM_PutConsumeOneThread)->Arg(1000);

// The same with the message made inside the loop, as producers do.
void BM_MakePutConsume(benchmark::State& state) {
  Quiet quiet;
  MessageQueue q("bench");
  int owner = 0;
  q.subscribe("\\w+", "EventTest", make_handler(&owner, "h", [](Message&) { return Json::Value(); }));
  for (auto _ : state) {
    q.put(std::make_shared<EventTest>());
    q.consume();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakePutConsume);

// A producer thread puts, the consumer thread runs wait() as the host does.
void BM_ProducerToConsumerThread(benchmark::State& state) {
  Quiet quiet;
  MessageQueue q("bench");
  std::atomic<long> handled{0};
  int owner = 0;
  q.subscribe("\\w+", "EventTest", make_handler(&owner, "count", [&](Message&) {
                handled.fetch_add(1, std::memory_order_relaxed);
                return Json::Value();
              }));
  std::atomic<bool> running{true};
  std::thread consumer([&] {
    while (running) q.wait();
  });
  long put = 0;
  for (auto _ : state) {
    q.put(std::make_shared<EventTest>());
    ++put;
  }
  while (handled.load() < put) std::this_thread::yield();
  running = false;
  q.event().set();
  consumer.join();
  state.SetItemsProcessed(put);
}
BENCHMARK(BM_ProducerToConsumerThread)->UseRealTime();

// Round trip of put_waitable from another thread: put, dispatch, wake-up of the caller.
void BM_PutWaitableRoundTrip(benchmark::State& state) {
  Quiet quiet;
  MessageQueue q("bench");
  int owner = 0;
  q.subscribe("\\w+", "EventTest", make_handler(&owner, "h", [](Message&) { return Json::Value(1); }));
  std::atomic<bool> running{true};
  std::thread consumer([&] {
    while (running) q.wait();
  });
  for (auto _ : state) {
    Results r = q.put_waitable(std::make_shared<EventTest>());
    benchmark::DoNotOptimize(r);
  }
  running = false;
  q.event().set();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutWaitableRoundTrip)->UseRealTime();

// Nested put_waitable on the consumer thread (a configuration write from a handler).
void BM_PutWaitableNested(benchmark::State& state) {
  Quiet quiet;
  MessageQueue q("bench");
  int owner = 0;
  q.subscribe("\\w+", "EventTest", make_handler(&owner, "h", [](Message&) { return Json::Value(); }));
  q.consume();  // this thread becomes the consumer thread
  for (auto _ : state) {
    Results r = q.put_waitable(std::make_shared<EventTest>());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutWaitableNested);

}  // namespace

BENCHMARK_MAIN();
