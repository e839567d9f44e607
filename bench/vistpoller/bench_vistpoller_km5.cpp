// One KM-5 request of vistpoller's driver without the line: the command record with its
// address and check bytes, the reply check of a full 0x7B page (71 bytes) and its decoding
// into named values. Its wire time at 9600 baud is (16 + 71) bytes x 10 bits = 90.6 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
