// CPU use and private memory (Anonymous of smaps_rollup) of a whole vistpoller process
// running "VIST -r" with ten meters on one line, idle between its polls. The meters are
// configured on a pseudo-terminal whose far end stays silent, so the first pass (every batch
// failing after its retries) ends within half a minute; the bus loop then wakes every 5 s
// until the next poll, 360 s later.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/proc_cpu.h"
#include "bench/support/proc_memory.h"
#include "tests/support/child_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

void BM_VistIdleTenMeters(benchmark::State& state) {
  TempDir tmp;
  PtyPair line;
  const std::string root = tmp.path() + "/root";
  mkdir(root.c_str(), 0755);
  std::string settings = "{";
  std::vector<std::string> args = {VISTPOLLER_BINARY, "VIST", "-r"};
  for (int i = 0; i < 10; ++i) {
    const std::string id = "v" + std::to_string(i);
    settings += std::string(i ? "," : "") + "\"" + id + "\":{\"serial\":" + std::to_string(i + 1) +
                ",\"manufacturer\":\"vis-t\",\"port_params\":{\"name\":\"" + line.slave_path +
                "\",\"speed\":9600}}";
    args.push_back(id);
  }
  write_file(tmp.path() + "/settings.json", settings + "}");
  testsupport::ChildProcess cfg({HMCONFIG_BINARY, tmp.path() + "/settings.json", "0"});
  int port = 0;
  testsupport::wait_until([&] { return sscanf(cfg.output().c_str(), "port %d", &port) == 1; },
                          std::chrono::seconds(20));
  testsupport::ChildProcess poller(args, {{"CTL_ROOT", root}, {"CTL_PORT_HMCONFIG", std::to_string(port)}});
  // The last meter's first pass has ended when its log says the batch failed.
  const bool passed = testsupport::wait_until(
      [&] {
        return read_file(root + "/tmp/uni_logs.v9.txt").find("Try to get software version FAIL") !=
               std::string::npos;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(200));
  if (!passed) {
    state.SkipWithError("vistpoller did not finish its first pass");
    return;
  }
  sleep(2);
  const double seconds = static_cast<double>(state.range(0));
  double cpuPercent = 0;
  for (auto _ : state) {
    const double before = benchsupport::cpu_ns(poller.pid());
    sleep(static_cast<unsigned>(seconds));
    cpuPercent = 100.0 * (benchsupport::cpu_ns(poller.pid()) - before) / 1e9 / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["cpu_percent_of_core"] = cpuPercent;
  state.counters["anonymous_kB"] = benchsupport::anonymous_kb(poller.pid());
}
BENCHMARK(BM_VistIdleTenMeters)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
