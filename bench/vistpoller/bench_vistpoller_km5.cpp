// vistpoller's KM-5 driver. BM_Km5Request: one request without the line: the command
// record with its address and check bytes, the reply check of a full 0x7B page (71 bytes)
// and its decoding into named values; its wire time at 9600 baud is (16 + 71) bytes x 10
// bits = 90.6 ms. BM_Km5PassAt9600: one polling pass (status and eleven pages) against
// metersim's KM5-2 paced at 9600 baud over a socat line, with its wire time and the bound
// 1.05 x (wire time + one 0.6 s silence per exchange) as counters.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "tests/support/child_process.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/km5/KM5_base.h"

#include "common/syspaths.h"
#include "common/xorsum_frame.h"
#include "vistpoller/km5/KM5.h"
#include "vistpoller/km5/Km5Tables.h"

namespace {

void BM_Km5Request(benchmark::State& state) {
  char dir[] = "/dev/shm/bench_km5_XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no /dev/shm");
    return;
  }
  syspaths::set_root(dir);
  std::unique_ptr<KM5> driver(new KM5("b", false, false));
  driver->tc_sernum = 12345678;
  driver->getNetaddrFromConfig();
  driver->model = 2;
  driver->version = 2.2f;
  int page = 0;
  for (int i = 0; i < km5::kCurrentPageCount; ++i)
    if (km5::currentPages()[i].command == km5::kCmdMeasured) page = i;
  uint8_t reply[71] = {0x78, 0x56, 0x34, 0x12, km5::kCmdMeasured};
  for (int k = 0; k < 16; ++k) {
    const float f = 1.5f * static_cast<float>(k);
    std::memcpy(reply + 5 + 4 * k, &f, 4);
  }
  reply[69] = xorsum::Xor(reply, 69);
  reply[70] = xorsum::Sum(reply, 69);
  for (auto _ : state) {
    km5::CommandRecord r;
    km5::clearRecord(r);
    std::memcpy(r.bytes, driver->netaddr, 4);
    const uint8_t selector[1] = {0};
    km5::setCommand(r, km5::kCmdMeasured, selector, 1);
    km5::makeControlSum(r);
    km5::copyFrame(r);
    km5::storeReply(r, reply, sizeof reply);
    if (km5::checkReply(r) != km5::ReplyCheck::Ok) state.SkipWithError("check failed");
    driver->currentValues.clear();
    driver->decodeCurrentPage(page, r);
    benchmark::DoNotOptimize(driver->currentValues.size());
  }
  driver.reset();
  syspaths::set_root("");
  const std::string base = dir;
  for (const char* f : {"/tmp/uni_logs.b.messages.txt", "/tmp/uni_logs.b.debug.txt", "/tmp/uni_logs.b.general.txt",
                        "/tmp/driver.b.state"})
    unlink((base + f).c_str());
  rmdir((base + "/tmp").c_str());
  rmdir(dir);
}
BENCHMARK(BM_Km5Request);

void BM_Km5PassAt9600(benchmark::State& state) {
  const std::string dir = testsupport::make_temp_dir("bench_km5");
  testsupport::ChildProcess socat({"/usr/bin/socat", "pty,raw,echo=0,link=" + dir + "/ttyDrv",
                                   "pty,raw,echo=0,link=" + dir + "/ttySim"});
  for (int i = 0; i < 500 && access((dir + "/ttySim").c_str(), F_OK); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  testsupport::ChildProcess sim({METERSIM_BINARY, "--make", "km-5", "--line", dir + "/ttySim", "--addr", "31",
                                 "--model", "2", "--version", "220", "--baud", "9600", "--pace"});
  sim.wait_for_output("metersim: ", std::chrono::seconds(10));
  syspaths::set_root(dir);
  base::make_dirs(dir + "/tmp/p/1/tc_items");
  base::make_dirs(dir + "/mnt/storage/p/1/tc_archives");
  {
    KM5_base bus({"p"}, false, false);
    bus.dev = dir + "/ttyDrv";
    bus.tc_speed = 9600;
    bus.open_tty();
    KM5& d = *bus.drivers[0];
    d.set_tty(bus.tty_fd);
    d.tc_sernum = 31;
    d.subsystem_count = 1;
    if (!d.readDescription()) state.SkipWithError("no description");
    for (auto _ : state) d.run_main();
    // Twelve requests of 16 bytes; replies: status 14, clock 15, eight pages of 31, the
    // measured page 71, the flow page 43.
    const double wire = (12 * 16 + 14 + 15 + 8 * 31 + 71 + 43) * 10.0 / 9600;
    state.counters["wire_s"] = wire;
    state.counters["bound_s"] = 1.05 * (wire + 12 * 0.6);
    if (bus.tty_fd > 0) ::close(bus.tty_fd);
  }
  syspaths::set_root("");
  sim.signal(SIGTERM);
  sim.wait(std::chrono::seconds(5));
  socat.signal(SIGTERM);
  socat.wait(std::chrono::seconds(5));
  testsupport::remove_tree(dir);
}
BENCHMARK(BM_Km5PassAt9600)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
