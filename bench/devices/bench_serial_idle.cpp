// 50 serial drivers idle between their polling cycles: CPU and private memory.
//
// Each driver has its own pseudo-terminal (openpty; one responder thread answers every
// line on all masters), polls once with one exchange (request written, echo skipped, reply
// read to its line end), then sleeps its period (600 s). After every driver has finished
// its first cycle the benchmark measures, over 10 s of idling:
//  - cpu_pct: process CPU time (getrusage) as % of one core;
//  - anon_kib_per_driver: growth of Anonymous in /proc/self/smaps_rollup (heap, stacks and
//    written pages) from before the drivers were built, divided by 50.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "sensors/testing/memory_config.h"
#include "bench/support/proc_memory.h"
#include "devices/serial_driver.h"
#include "devices/thread_reaper.h"

namespace {

constexpr int kDrivers = 50;

double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string read_line(devices::SerialPort& port, double) {
  std::string out;
  for (std::string c; (c = port.read(1)) != "";) {
    out += c;
    if (c == "\n") return out;
  }
  throw std::runtime_error("frame not complete");
}

class LineProtocol : public devices::SerialProtocolBase {
 public:
  using SerialProtocolBase::SerialProtocolBase;
  struct Req : Request {
    explicit Req(LineProtocol& p) : p(p) {}
    Json::Value send_request() override { return p.send_request_raw("?\n", read_line); }
    LineProtocol& p;
  };
  std::unique_ptr<Request> create_request(const std::string&, const Json::Value&) override {
    return std::make_unique<Req>(*this);
  }
};

class IdleDriver : public devices::BaseSerialDriver {
 public:
  using BaseSerialDriver::BaseSerialDriver;
  std::vector<std::string> available_value_names() const override { return {"v"}; }
  devices::ProtocolPtr get_protocol(devices::SerialProtocolBase::SerialFunc f,
                                    std::shared_ptr<std::mutex> lock, const std::string& a,
                                    bool e, int r, bool le, double rt) override {
    return std::make_shared<LineProtocol>(f, lock, a, e, r, le, rt);
  }
  void update() override {
    update_value("v", protocol()->send_request("q"));
    ++cycles;
  }
  std::atomic<int> cycles{0};
};

// Answers every line on every master with "ok\n".
class Responder {
 public:
  explicit Responder(const std::vector<int>& masters) : masters_(masters), thread_([this] { run(); }) {}
  ~Responder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    std::vector<struct pollfd> fds;
    for (int m : masters_) fds.push_back({m, POLLIN, 0});
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        char buf[64];
        if (read(p.fd, buf, sizeof buf) > 0) (void)!write(p.fd, "ok\n", 3);
      }
    }
  }
  std::vector<int> masters_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_FiftyIdleSerialDrivers(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int> masters, slaves;
    std::vector<std::string> names;
    for (int i = 0; i < kDrivers; ++i) {
      int m, s;
      char name[256];
      openpty(&m, &s, name, nullptr, nullptr);
      struct termios t;
      tcgetattr(m, &t);
      cfmakeraw(&t);
      tcsetattr(m, TCSANOW, &t);
      masters.push_back(m);
      slaves.push_back(s);
      names.push_back(name);
    }
    Responder responder(masters);
    sensors::testing::MemoryConfig config;
    const double anon_before = benchsupport::anonymous_kb();
    std::vector<std::shared_ptr<IdleDriver>> drivers;
    for (int i = 0; i < kDrivers; ++i) {
      Json::Value conf(Json::objectValue);
      conf["period"] = 600;
      conf["bytesize"] = 8;
      conf["parity"] = "N";
      conf["echo"] = false;
      conf["timeout"] = 1;
      conf["port_alias"] = "bench" + std::to_string(i);
      drivers.push_back(devices::BaseDevDriver::make<IdleDriver>(config, conf, names[i]));
      drivers.back()->start();
    }
    for (auto& d : drivers)
      while (d->cycles == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double anon_after = benchsupport::anonymous_kb();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["anon_kib_per_driver"] = double(anon_after - anon_before) / kDrivers;
    for (auto& d : drivers) d->stop();
    devices::ThreadReaper::instance().drain();
    drivers.clear();
    for (int fd : masters) close(fd);
    for (int fd : slaves) close(fd);
  }
}
BENCHMARK(BM_FiftyIdleSerialDrivers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
