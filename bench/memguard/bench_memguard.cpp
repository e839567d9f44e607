// The low-memory service's handler of log records during an error storm: what each
// EventLogRecord costs the event queue's consumer, with debug lines off, and how often the
// error flag file is touched (only when the combined verdict changes).
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sentrel/events.h"
#include "services/memguard/log_error_monitor.h"
#include "base/logging.h"
#include "services/memguard/low_memory_service.h"
#include "sentrel/msgqueue.h"
#include "host/serviceman.h"
#include "common/syspaths.h"

namespace {

constexpr int kStorm = 10000;

// Writes each record as the monitor's standard-error handler does, into /dev/null.
class NullWriter : public host::log::Handler {
 public:
  NullWriter() : out_(std::fopen("/dev/null", "w")) {}
  ~NullWriter() override { std::fclose(out_); }
  void emit(const host::log::Record& r) override {
    std::string line = host::log::format_record(r) + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
  }

 private:
  std::FILE* out_;
};

// A service (not started) over one event queue, with every fixed path under a fresh root.
struct Host {
  Host() {
    char tmpl[] = "/tmp/bench_memguard.XXXXXX";
    root = ::mkdtemp(tmpl);
    syspaths::set_root(root);
    ::mkdir((root + "/tmp").c_str(), 0755);
    host::log::get_logger("msgqueue").set_level(host::log::WARNING);
    host::log::get_logger(services::ServiceLowMemory::kLoggerName).set_level(host::log::INFO);
    sm.queue_event = &events;
    sm.queue_action = &actions;
    service = std::make_unique<services::ServiceLowMemory>(sm);
    monitor = static_cast<services::LogErrorMonitor*>(service->err_monitors()[1].get());
  }
  ~Host() {
    service.reset();
    syspaths::set_root("");
    ::nftw(root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
           8, FTW_DEPTH | FTW_PHYS);
  }
  std::string root;
  sentrel::MessageQueue events{"events"};
  sentrel::MessageQueue actions{"actions"};
  host::ServiceManager sm;
  std::unique_ptr<services::ServiceLowMemory> service;
  services::LogErrorMonitor* monitor = nullptr;
};

std::vector<std::shared_ptr<sentrel::EventLogRecord>> storm() {
  std::vector<std::shared_ptr<sentrel::EventLogRecord>> events;
  for (int i = 0; i < kStorm; ++i) {
    host::log::Record r;
    r.name = "sensorhub";
    r.levelno = host::log::ERROR;
    r.levelname = "ERROR";
    r.msg = "Exception while put state/value for sensor 'T" + std::to_string(i % 50) + "'";
    r.exc_text = "std::runtime_error: read failed";
    events.push_back(std::make_shared<sentrel::EventLogRecord>(sentrel::Sender(), std::move(r)));
  }
  return events;
}

// The handler alone, called as the consumer calls it. Arg 0: no log handler attached; arg 1:
// the "log error limit" warning of each record past the 60th written out.
void BM_HandlerPerRecord(benchmark::State& state) {
  Host h;
  auto writer = std::make_shared<NullWriter>();
  host::log::Logger& logger = host::log::get_logger(services::ServiceLowMemory::kLoggerName);
  if (state.range(0) == 1) logger.add_handler(writer);
  const auto records = storm();
  for (auto _ : state) {
    for (const auto& e : records) h.monitor->on_system_error(*e);
  }
  logger.remove_handler(writer);
  state.SetItemsProcessed(state.iterations() * kStorm);
  state.counters["flag_file_actions"] = static_cast<double>(h.service->flag_file_actions());
  state.counters["error_flag_set"] = h.monitor->has_error() ? 1 : 0;
}
BENCHMARK(BM_HandlerPerRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The storm through the event queue: put, then dispatched to the handler by consume().
void BM_StormThroughQueue(benchmark::State& state) {
  Host h;
  h.service->err_monitors()[1]->start();  // subscribes the handler (and starts its thread)
  const auto records = storm();
  for (auto _ : state) {
    for (const auto& e : records) h.events.put(e);
    h.events.consume(false);
  }
  state.SetItemsProcessed(state.iterations() * kStorm);
  state.counters["flag_file_actions"] = static_cast<double>(h.service->flag_file_actions());
}
BENCHMARK(BM_StormThroughQueue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
