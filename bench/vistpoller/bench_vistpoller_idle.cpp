// CPU use and private memory of a whole vistpoller that serves ten VIST-Modbus meters on
// one line ("vistpoller VISTmodbus -r v0 ... v9") and is idle between its passes: the
// meters are metersim's vis-t-modbus on a socat pair, the settings come from the
// configuration-service stand-in, all under a private root.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/support/proc_cpu.h"
#include "bench/support/proc_memory.h"
#include "tests/support/child_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

namespace {

void BM_VistpollerIdleTenMeters(benchmark::State& state) {
  TempDir tmp;
  SocatPair line(tmp.path());
  const std::string root = tmp.path() + "/root";
  mkdir(root.c_str(), 0755);
  std::string settings = "{", addresses;
  std::vector<std::string> args = {VISTPOLLER_BINARY, "VISTmodbus", "-r"};
  for (int i = 0; i < 10; ++i) {
    const std::string id = "v" + std::to_string(i);
    settings += std::string(i ? "," : "") + "\"" + id + "\":{\"manufacturer\":\"vis-t-modbus\",\"serial\":" +
                std::to_string(i + 1) + ",\"port_params\":{\"name\":\"" + line.a + "\",\"speed\":9600}}";
    addresses += std::string(i ? "," : "") + std::to_string(i + 1);
    args.push_back(id);
  }
  write_file(tmp.path() + "/settings.json", settings + "}");
  testsupport::ChildProcess cfg({HMCONFIG_BINARY, tmp.path() + "/settings.json", "0"});
  if (!cfg.wait_for_output("\n", std::chrono::seconds(10))) {
    state.SkipWithError("no configuration service");
    return;
  }
  const std::string port = std::to_string(std::stoi(cfg.output().substr(cfg.output().find("port ") + 5)));
  testsupport::ChildProcess meters({METERSIM_BINARY, "--make", "vis-t-modbus", "--line", line.b, "--addr", addresses,
                                    "--clock", "fixed:2026-06-25T12:15:30"},
                                   {{"TZ", "UTC0"}});
  testsupport::ChildProcess poller(args, {{"CTL_ROOT", root}, {"CTL_PORT_HMCONFIG", port}, {"TZ", "UTC0"}});
  const bool up = testsupport::wait_until([&] {
    for (int i = 0; i < 10; ++i)
      if (read_file(root + "/tmp/v" + std::to_string(i) + "/3/tc_items/_DriverStatus") != "6\n") return false;
    return true;
  }, std::chrono::seconds(120));
  if (!up) {
    state.SkipWithError("vistpoller did not finish a pass of its ten meters");
    return;
  }
  const double seconds = static_cast<double>(state.range(0));
  double cpu_percent = 0;
  for (auto _ : state) {
    const double before = benchsupport::cpu_ns(poller.pid());
    sleep(static_cast<unsigned>(seconds));
    const double after = benchsupport::cpu_ns(poller.pid());
    cpu_percent = 100.0 * (after - before) / 1e9 / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["cpu_percent_of_core"] = cpu_percent;
  state.counters["anonymous_kB"] = benchsupport::anonymous_kb(poller.pid());
}
// The next passes are due 360 s after the first: 20 s of the idle bus loop (a tick every 5 s).
BENCHMARK(BM_VistpollerIdleTenMeters)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
