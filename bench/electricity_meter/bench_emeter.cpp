// Electricity-meter driver benchmarks.
//  - BM_CommandExchangeInMemory: build one command frame and parse a three-value reply
//    (the driver's own work per exchange, without the line).
//  - BM_Ce304CycleAt9600: one CE304 cycle (identification + 15 commands, every value bound)
//    against metersim paced at 9600 baud (10 bits a character); reports the cycle against
//    the wire time of all requests and replies plus the identification's silence wait.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "devices/electricity_meter/ce30x_protocol.h"
#include "tests/support/child_process.h"
#include "devices/electricity_meter/emeterdrv.h"
#include "devices/helper_serial.h"
#include "devices/testing/device_fixture.h"

namespace {

void BM_CommandExchangeInMemory(benchmark::State& state) {
  emeter::Protocol protocol(nullptr, std::make_shared<std::mutex>(), "2");
  const std::string data = "VOLTA(230.12)\r\nVOLTA(229.80)\r\nVOLTA(231.40)\r\n";
  const std::string reply = "\x02" + data + "\x03" + emeter::Request::calc_checksum(data + "\x03");
  for (auto _ : state) {
    emeter::CommandRequest r(protocol, "VOLTA");
    benchmark::DoNotOptimize(r.prepare_request());
    benchmark::DoNotOptimize(r.parse_reply(reply));
  }
}
BENCHMARK(BM_CommandExchangeInMemory);

// The configuration manager and queues of the device tests, outside gtest.
class Fixture : public devices::testing::DeviceFixture {
 public:
  explicit Fixture(std::string tty) : tty_(std::move(tty)) {}
  void TestBody() override {}
  void Up() { SetUp(); }
  void Down() { TearDown(); }
  Json::Value initial_tree() override {
    Json::Value t = DeviceFixture::initial_tree();
    t["uart"]["serial485.4"]["name"] = tty_;
    return t;
  }
  sentrel::ConfigAccess& store() { return confstore(); }

 private:
  std::string tty_;
};

void BM_Ce304CycleAt9600(benchmark::State& state) {
  const std::string dir = testsupport::make_temp_dir("bench_emeter");
  testsupport::ChildProcess socat({"/usr/bin/socat", "pty,raw,echo=0,link=" + dir + "/ttyDrv",
                                   "pty,raw,echo=0,link=" + dir + "/ttySim"});
  for (int i = 0; i < 500 && access((dir + "/ttySim").c_str(), F_OK); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ofstream(dir + "/meters.json") << R"json({"meters": {"2": {"id": "EKT5CE304v2", "commands": {
      "VOLTA": ["230.12", "229.80", "231.40"], "CURRE": ["1.0", "2.0", "3.0"], "POWEP": ["1", "2", "3", "6"],
      "POWEQ": ["0.1", "0.2", "0.3", "0.6"], "POWES": ["1.1", "2.1", "3.1", "6.3"],
      "COS_f": ["0.9", "0.8", "0.7", "0.8"], "ENT01": ["100", "60", "40", "0", "0"], "FREQU": ["49.98"],
      "WATCH": ["10:30:45,3.15.06.24,1"], "SNUMB": ["0099887766"], "MAG02": ["14.06.24,09:00,2,12"],
      "LOG16": ["15.06.24,10:30,5,1"], "MAG03": ["15.06.24,11:00,64,7"], "LSE02": ["15.06.24,10:30,4,17"],
      "MAX01": ["15.06.24,10:30,1.234"]}}}, "log": ")json"
                                  << dir << R"json(/requests.log"})json";
  testsupport::ChildProcess sim({METERSIM_BINARY, "--make", "ce30x", "--line", dir + "/ttySim", "--addr", "0",
                                 "--data", dir + "/meters.json", "--baud", "9600", "--pace"});
  sim.wait_for_output("metersim: ce30x", std::chrono::seconds(10));
  Fixture fx(dir + "/ttyDrv");
  fx.Up();
  const double silence = 0.1;  // the port's read time-out: the identification's end
  Json::Value conf = devices::testing::J(R"({"bytesize": 8, "parity": "N", "echo": false, "address": "2"})");
  conf["timeout"] = silence;
  auto d = devices::BaseDevDriver::make<emeter::CE304Driver>(fx.store(), conf);
  std::vector<std::shared_ptr<devices::testing::FakeSensor>> sensors;
  for (const std::string& n : emeter::available_value_names()) {
    sensors.push_back(std::make_shared<devices::testing::FakeSensor>("s" + n, "em", n));
    d->register_sensor(sensors.back(), n);
  }
  d->update();  // opens the port
  // Wire bytes of one cycle: requests and replies as the simulator frames them.
  size_t bytes = 0;
  {
    std::ifstream in(dir + "/requests.log");
    for (std::string line; std::getline(in, line);) bytes += line.size() / 2;
  }
  const size_t request_bytes = bytes;
  for (auto _ : state) d->update();
  // Replies: the identification and one frame per command, counted from a fresh cycle's values.
  size_t reply_bytes = std::string("/EKT5CE304v2\r\n").size();
  for (const char* cmd : {"VOLTA(230.12)VOLTA(229.80)VOLTA(231.40)", "CURRE(1.0)CURRE(2.0)CURRE(3.0)",
                          "POWEP(1)POWEP(2)POWEP(3)POWEP(6)", "POWEQ(0.1)POWEQ(0.2)POWEQ(0.3)POWEQ(0.6)",
                          "POWES(1.1)POWES(2.1)POWES(3.1)POWES(6.3)", "COS_f(0.9)COS_f(0.8)COS_f(0.7)COS_f(0.8)",
                          "ENT01(100)ENT01(60)ENT01(40)ENT01(0)ENT01(0)", "FREQU(49.98)",
                          "WATCH(10:30:45,3.15.06.24,1)", "SNUMB(0099887766)", "MAG02(14.06.24,09:00,2,12)",
                          "LOG16(15.06.24,10:30,5,1)", "MAG03(15.06.24,11:00,64,7)", "LSE02(15.06.24,10:30,4,17)",
                          "MAX01(15.06.24,10:30,1.234)"}) {
    const std::string c(cmd);
    size_t lines = 0;
    for (char ch : c) lines += ch == ')';
    reply_bytes += c.size() + 2 * lines + 3;  // CR LF per line, STX, ETX, BCC
  }
  const double wire = (request_bytes + reply_bytes) * 10.0 / 9600;
  state.counters["wire_s"] = wire;
  state.counters["bound_s"] = 1.05 * (wire + silence);
  d.reset();
  fx.Down();
  sim.signal(SIGTERM);
  sim.wait(std::chrono::seconds(5));
  socat.signal(SIGTERM);
  socat.wait(std::chrono::seconds(5));
  testsupport::remove_tree(dir);
}
BENCHMARK(BM_Ce304CycleAt9600)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
