// The ESKO drivers: decoding one archive page, one poll against metersim paced at 9600
// baud, and the memory ten MTR-06 drivers on one line add to a whole meterd process.
#include <benchmark/benchmark.h>

#include <fstream>

#include "tests/integration/meterd/test_process.h"
#include "meterd/drivers/ChcdMTR06.h"
#include "standins/metersim/esko_family.h"
#include "bench/meterd/meter_bench_rig.h"

namespace {

using meterbench::kMeterTime;

std::unique_ptr<metersim::Meter> NewMtr06(const metersim::Clock& clock, int address = 1) {
  metersim::MeterOptions o;
  o.clock = &clock;
  o.address = address;
  return metersim::FindMake("esko-mtr-06")->NewMeter(o);
}

// Decoding one record (the 261-byte answer's 256 record bytes) into its 54 values; the
// answer's wire time at 9600 baud is 272 ms, so the goal is under 272 us.
void BM_DecodeArchivePage(benchmark::State& state) {
  meterbench::Root root;
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, kMeterTime);
  auto meter = NewMtr06(clock);
  std::vector<unsigned char> page = static_cast<metersim::EskoMeter&>(*meter).Record(kMeterTime - 1530, false);
  Chcd_MTR06 driver;
  driver.SaveConnector(nullptr);  // the link layer only writes the dump file here
  driver.fillPropertiesString();
  size_t values = 0;
  for (auto _ : state) {
    std::list<OneParameterFromHCD> out;
    driver.parse_inWork(CMTR06SmartBuffer(page.data(), 256), &out, JPT_HOURLY_ARCH, 0, 0, kMeterTime);
    values = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["values"] = static_cast<double>(values);
  meterbench::SetShare(state, meterbench::WireSeconds(261));
}
BENCHMARK(BM_DecodeArchivePage)->Unit(benchmark::kMicrosecond);

// One poll of current values (42 exchanges of 14 + 14 bytes) against metersim paced at
// 9600 baud over a pseudo-terminal, with the real link clock. The bound is the wire time
// plus the 100 ms pause before each read.
void BM_PollPacedAt9600(benchmark::State& state) {
  const int exchanges = 42;
  const double bound = exchanges * (meterbench::WireSeconds(28) + 0.100);
  meterbench::TimePacedPolls<Chcd_MTR06>(state, *metersim::FindMake("esko-mtr-06"), bound);
}
BENCHMARK(BM_PollPacedAt9600)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

long KbField(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size(), field) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

// Anonymous memory of a meterd serving ten meters of `make` on one line after their
// first cycle (connection, values, a short archive window), with metersim answering.
long TenMetersAnonymousKb(const std::string& make, bool* ok) {
  TempDir tmp;
  SocatPair line(tmp.path());
  const std::string root = tmp.path() + "/root";
  mkdir(root.c_str(), 0755);
  Process sim({METERSIM_BINARY, "--make", "esko-mtr-06", "--line", line.b, "--addr", "1,2,3,4,5,6,7,8,9,10",
               "--clock", "fixed:2026-06-25T12:15:30", "--hours", "2", "--days", "1"},
              {"TZ=UTC"}, tmp.path() + "/sim.out", tmp.path() + "/sim.err");
  std::string settings = "{";
  std::vector<std::string> args = {METERD_BINARY, "-v", "6", "-l", tmp.path() + "/meterd.log"};
  for (int i = 1; i <= 10; ++i) {
    const std::string id = "m" + std::to_string(i);
    settings += std::string(i > 1 ? "," : "") + "\"" + id + "\":{\"manufacturer\":\"" + make +
                "\",\"period_current\":\"3600\",\"serial\":\"" + std::to_string(i) +
                "\",\"port_params\":{\"name\":\"" + line.a + "\"}}";
    args.push_back("-i");
    args.push_back(id);
  }
  write_file(tmp.path() + "/settings.json", settings + "}");
  Process cfg({HMCONFIG_BINARY, tmp.path() + "/settings.json", "0"}, {}, tmp.path() + "/cfg.out",
              tmp.path() + "/cfg.err");
  int port = 0;
  eventually([&] { return sscanf(read_file(tmp.path() + "/cfg.out").c_str(), "port %d", &port) == 1; });
  Process meterd(args, {"CTL_ROOT=" + root, "CTL_PORT_HMCONFIG=" + std::to_string(port), "TZ=UTC"},
                 tmp.path() + "/m.out", tmp.path() + "/m.err");
  const bool esko = make == "esko-mtr-06";
  *ok = eventually(
      [&] {
        for (int i = 1; i <= 10; ++i) {
          const std::string id = "m" + std::to_string(i);
          if (read_file(root + "/tmp/" + id + "/1/tc_items/Connected") != "1\n") return false;
          if (esko && !path_exists(root + "/mnt/storage/" + id + "/timestamp_max_hourly")) return false;
        }
        return true;
      },
      180);
  sleep(2);
  const long kb = KbField("/proc/" + std::to_string(meterd.pid()) + "/smaps_rollup", "Anonymous:");
  meterd.signal(SIGTERM);
  meterd.wait(20);
  cfg.signal(SIGTERM);
  sim.signal(SIGTERM);
  return kb;
}

void BM_TenMTR06DriversMemory(benchmark::State& state) {
  long empty = 0, esko = 0;
  for (auto _ : state) {
    bool ok1 = false, ok2 = false;
    empty = TenMetersAnonymousKb("no-driver", &ok1);
    esko = TenMetersAnonymousKb("esko-mtr-06", &ok2);
    if (!ok1 || !ok2) {
      state.SkipWithError("meterd did not finish the first cycle of its ten meters");
      return;
    }
    state.SetIterationTime(1);
  }
  state.counters["empty_anonymous_kB"] = static_cast<double>(empty);
  state.counters["mtr06_anonymous_kB"] = static_cast<double>(esko);
  state.counters["added_kB_per_driver"] = (esko - empty) / 10.0;
}
BENCHMARK(BM_TenMTR06DriversMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
