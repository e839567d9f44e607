#include "services/notification/periodic_trigger.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "services/notification/testing/alertsvc_fixture.h"

namespace services {
namespace {

using testing::AlertFixture;
using testing::parse;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kNoon = std::chrono::system_clock::from_time_t(1709640000);  // 2024-03-05 12:00:00 UTC

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A joined thread's task can stay listed for a moment after the join returns (under
// emulators more than a moment): wait up to two seconds for the count to reach `expected`.
size_t thread_count_settling_at(size_t expected) {
  size_t n = thread_count();
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = thread_count();
  }
  return n;
}

class PeriodicTest : public AlertFixture {
 protected:
  void SetUp() override {
    AlertFixture::SetUp();
    set_tree(R"({"notifications": {"notifications": {}}})");
  }
  // Registers `t` with a callback that keeps the chunk sizes; the first `failures` calls throw.
  void listen(const std::shared_ptr<PeriodicUpdateTrigger>& t, int failures = 0) {
    t->register_([this, failures](const Json::Value& vars) {
      std::lock_guard<std::mutex> g(mu);
      if (calls++ < failures) throw std::runtime_error("receiver down");
      chunks.push_back(parse(vars["sv"].asString()));
      all_vars.push_back(vars);
    });
  }
  size_t chunk_count() {
    std::lock_guard<std::mutex> g(mu);
    return chunks.size();
  }
  std::vector<size_t> sizes() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<size_t> out;
    for (const auto& c : chunks) out.push_back(c.size());
    return out;
  }
  std::mutex mu;
  int calls = 0;
  std::vector<Json::Value> chunks, all_vars;
};

TEST_F(PeriodicTest, WakesOnWholeMultiplesOfThePeriodInVirtualTime) {
  clock->set(kNoon + 30s);
  auto t = std::make_shared<PeriodicUpdateTrigger>(*service, 60);
  listen(t);
  EXPECT_EQ(clock->deadline_of_wait(1), kNoon + 60s) << "registered at 12:00:30";
  EXPECT_EQ(chunk_count(), 0u) << "never at once";
  clock->set(kNoon + 60s);
  EXPECT_EQ(clock->deadline_of_wait(2), kNoon + 120s);
  EXPECT_EQ(chunk_count(), 1u);
  // A late wake-up does not shift the next cycles.
  clock->set(kNoon + 130s);
  EXPECT_EQ(clock->deadline_of_wait(3), kNoon + 180s);
  EXPECT_EQ(chunk_count(), 2u);
  t->unregister();
  EXPECT_EQ(chunk_count(), 2u) << "stopped without notifying";
  EXPECT_EQ(count("PeriodicUpdateTrigger thread stopped"), 1u);

  // The period as a text; the clock stands at 12:02:10.
  auto text = std::make_shared<PeriodicUpdateTrigger>(*service, "60");
  EXPECT_EQ(text->period, 60);
  text->register_();
  EXPECT_EQ(clock->deadline_of_wait(4), kNoon + 180s);
  text->unregister();
  // Registered exactly on a multiple: a full period.
  clock->set(kNoon + 240s);
  auto on_the_minute = std::make_shared<PeriodicUpdateTrigger>(*service, 60.9);
  EXPECT_EQ(on_the_minute->period, 60);
  on_the_minute->register_();
  EXPECT_EQ(clock->deadline_of_wait(5), kNoon + 300s);
  on_the_minute->unregister();
  EXPECT_EQ(t->verify(), false);
}

TEST_F(PeriodicTest, ChunksOfMaxValuesInTheOrderOfAllValues) {
  for (int i = 0; i < 69; ++i) {
    char id[8];
    snprintf(id, sizeof id, "s%02d", i);
    load_sensor(id, std::string("A") + id, i, i % 2 ? "norm" : "almaj");
  }
  auto t = std::make_shared<PeriodicUpdateTrigger>(*service, 60);  // never woken here
  listen(t);
  t->notify_cycle();
  EXPECT_EQ(sizes(), (std::vector<size_t>{32, 32, 6})) << "70 sensors with CNT";
  const Json::Value all = service->get_all_values();
  Json::Value joined(Json::arrayValue);
  for (const auto& c : chunks)
    for (const auto& e : c) joined.append(e);
  EXPECT_EQ(joined, all);
  EXPECT_EQ(chunks[0][1], parse(R"(["As00", 0, 3])"));
  EXPECT_EQ(all_vars[0]["sa"], "ALL");
  EXPECT_EQ(all_vars[0]["sn"], "all");
  EXPECT_EQ(all_vars[0]["ss"], "norm");
  EXPECT_EQ(all_vars[0]["sc"], "-");
  EXPECT_EQ(all_vars[0]["td"], "05.03.2024");
  t->unregister();

  // A max_values past the array index range is one chunk of all, not a step of its low bits.
  chunks.clear();
  auto huge = std::make_shared<PeriodicUpdateTrigger>(*service, 60, 4294967296.0);
  listen(huge);
  huge->notify_cycle();
  EXPECT_EQ(sizes(), (std::vector<size_t>{70}));
  huge->unregister();

  // The first chunk's failure ends that cycle only.
  chunks.clear();
  calls = 0;
  auto failing = std::make_shared<PeriodicUpdateTrigger>(*service, 60, 30);
  listen(failing, 1);
  failing->notify_cycle();
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(count("notify exception"), 1u);
  failing->notify_cycle();
  EXPECT_EQ(sizes(), (std::vector<size_t>{30, 30, 10}));
  failing->unregister();
}

TEST_F(PeriodicTest, TheReportTextOfAChunkAndOfNoSensors) {
  auto t = std::make_shared<PeriodicUpdateTrigger>(*service, 60);
  Json::Value vars = t->get_event_vars(nullptr, parse(R"([["T1", 21.5, 1], ["D1", "n/a", 0]])"));
  EXPECT_EQ(vars["sv"], R"([["T1",21.5,1],["D1","n/a",0]])");
  EXPECT_EQ(t->get_event_vars(nullptr, Json::Value(Json::arrayValue))["sv"], "[]");

  hub->delete_sensor("cnt");
  listen(t);
  t->notify_cycle();
  EXPECT_TRUE(chunks.empty()) << "no sensors, no notification";
  EXPECT_EQ(count("notify exception"), 0u);
  t->unregister();
}

TEST_F(PeriodicTest, RebuildsLeaveOneWorkerAndStopJoinsItPromptly) {
  auto real = std::make_shared<ServiceNotification>(sm);  // the system clock
  set_tree(R"({"notifications": {"notifications": {
      "p": {"trigger": ["periodic", 3600], "receivers": []}}}})");
  real->start();
  std::this_thread::sleep_for(50ms);  // threads started lazily elsewhere (sanitizers) settle
  const size_t with_one_worker = thread_count();
  for (int i = 0; i < 100; ++i) real->update();
  EXPECT_EQ(thread_count_settling_at(with_one_worker), with_one_worker);
  const auto t0 = std::chrono::steady_clock::now();
  real->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(thread_count_settling_at(with_one_worker - 1), with_one_worker - 1);
}

}  // namespace
}  // namespace services
