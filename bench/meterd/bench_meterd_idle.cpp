// CPU use and private resident memory of a whole meterd process that serves ten meters
// and is idle between polls. The process runs against the configuration service
// stand-in and a pseudo-terminal line, under a private root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bench/support/proc_cpu.h"
#include "tests/integration/meterd/test_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

// kB of a field of /proc/<pid>/smaps_rollup or status.
long kb_field(const std::string& file, const std::string& field) {
  // The prefix match ends at the colon, and stol then skips the padding and stops at the unit, so
  // "VmRSS:     5120 kB" gives 5120.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size(), field) == 0) return std::stol(line.substr(field.size()));
  // A file that cannot be opened, or one without the field, gives -1 rather than a believable 0.
  return -1;
}

void BM_MeterdIdleTenMeters(benchmark::State& state) {
  TempDir tmp;
  PtyPair line;
  const std::string root = tmp.path() + "/root";
  mkdir(root.c_str(), 0755);
  std::string settings = "{";
  std::vector<std::string> args = {METERD_BINARY, "-v", "6", "-l", tmp.path() + "/meterd.log"};
  // The ids m0 to m9 must agree between the settings and the -i arguments. All ten meters name the
  // same slave path, so they share one line.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "m" + std::to_string(i);
    settings += std::string(i ? "," : "") + "\"" + id +
                "\":{\"manufacturer\":\"x\",\"period_current\":\"3600\","
                "\"port_params\":{\"name\":\"" + line.slave_path + "\"}}";
    args.push_back("-i");
    args.push_back(id);
  }
  write_file(tmp.path() + "/settings.json", settings + "}");
  Process cfg({HMCONFIG_BINARY, tmp.path() + "/settings.json", "0"}, {}, tmp.path() + "/cfg.out", tmp.path() + "/cfg.err");
  int port = 0;
  // The port is known only from the service's own output, so meterd, which gets it in its
  // environment, has to start after this wait.
  testsupport::wait_until([&] { return sscanf(read_file(tmp.path() + "/cfg.out").c_str(), "port %d", &port) == 1; }, std::chrono::seconds(20));
  Process meterd(args, {"CTL_ROOT=" + root, "CTL_PORT_HMCONFIG=" + std::to_string(port)}, tmp.path() + "/m.out",
                 tmp.path() + "/m.err");
  // Every one of the ten files must hold exactly "1" and a newline; a missing or half-written one
  // just means another try until the 20 seconds run out.
  const bool up = testsupport::wait_until([&] {
    for (int i = 0; i < 10; ++i)
      if (read_file(root + "/tmp/m" + std::to_string(i) + "/1/tc_items/Connected") != "1\n") return false;
    return true;
  }, std::chrono::seconds(20));
  if (!up) {
    state.SkipWithError("meterd did not connect its ten meters");
    return;
  }
  sleep(5);  // let every driver finish its first cycle and settle into its poll period
  const double seconds = static_cast<double>(state.range(0));
  double cpu_percent = 0;
  for (auto _ : state) {
    const double before = benchsupport::cpu_ns(meterd.pid());
    sleep(static_cast<unsigned>(seconds));
    const double after = benchsupport::cpu_ns(meterd.pid());
    // CPU nanoseconds over the window as a share of one core: 20 ms used in 20 s is 100 * 2e7 /
    // 1e9 / 20 = 0.1 percent.
    cpu_percent = 100.0 * (after - before) / 1e9 / seconds;
    state.SetIterationTime(seconds);
  }
  // The /proc entries vanish with the process, so they are read before the SIGTERM below.
  const std::string proc = "/proc/" + std::to_string(meterd.pid());
  state.counters["cpu_percent_of_core"] = cpu_percent;
  const long clean = kb_field(proc + "/smaps_rollup", "Private_Clean:");
  const long dirty = kb_field(proc + "/smaps_rollup", "Private_Dirty:");
  state.counters["private_kB"] = static_cast<double>(clean + dirty);
  state.counters["private_dirty_kB"] = static_cast<double>(dirty);
  state.counters["rss_kB"] = static_cast<double>(kb_field(proc + "/status", "VmRSS:"));
  state.counters["threads"] = static_cast<double>(kb_field(proc + "/status", "Threads:"));
  meterd.signal(SIGTERM);
  meterd.wait(20);
  cfg.signal(SIGTERM);
  cfg.wait(5);
}
// The argument is the measuring window in seconds. Each iteration overwrites cpu_percent, so one
// long window is used instead of several.
BENCHMARK(BM_MeterdIdleTenMeters)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
