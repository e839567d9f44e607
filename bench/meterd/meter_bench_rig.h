// The rig of the heat-meter driver benchmarks: a private root for the drivers' debug
// files, wire times at 9600 baud, the share counter of the decode benchmarks, and one
// metersim meter on a pseudo-terminal paced at 9600 baud with the timed poll loop.
//
// Everything runs on the benchmark's thread, except the metersim line loop, which has
// a thread of its own for the life of a PacedMeter.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "meterd/daemon/CRSConnector.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/sim_make.h"
#include "common/syspaths.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"

namespace meterbench {

const time_t kMeterTime = 1782389730;  // 2026-06-25 12:15:30 UTC
const int kBaud = 9600;

// TZ=UTC and a private root with /mnt/storage for the drivers' debug files; undone at
// the end (TZ stays).
struct Root {
  Root() {
    setenv("TZ", "UTC", 1);
    tzset();
    syspaths::set_root(tmp.path());
    mkdir((tmp.path() + "/mnt").c_str(), 0755);
    mkdir((tmp.path() + "/mnt/storage").c_str(), 0755);
  }
  ~Root() { syspaths::set_root(""); }
  TempDir tmp;
};

// Wire time of `characters` at 9600 baud, ten bits a character.
inline double WireSeconds(double characters) { return characters * 10.0 / kBaud; }

// Counters of a decode benchmark: the answer's wire time, and the CPU time of one decode
// as a percentage of it.
inline void SetShare(benchmark::State& state, double wireSeconds) {
  state.counters["wire_ms"] = wireSeconds * 1000;
  state.counters["share_of_wire_time_percent"] = benchmark::Counter(
      wireSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One meter of `make` at address 1, clock fixed at kMeterTime, served by metersim paced
// at 9600 baud on the far end of a pseudo-terminal; port() is the driver's end.
class PacedMeter {
 public:
  explicit PacedMeter(const metersim::Make& make) : clock_(metersim::Clock::Mode::Fixed, kMeterTime) {
    metersim::LineOptions lo;
    lo.baud = kBaud;
    lo.pace = true;
    line_.reset(new metersim::Line(make, pty_.master, lo));
    metersim::MeterOptions o;
    o.clock = &clock_;
    line_->AddMeter(1, make.NewMeter(o));
    line_->Start();
    port_.reset(new CRSConnector({{"name", pty_.slave_path}, {"speed", std::to_string(kBaud)}}));
  }
  ~PacedMeter() {
    port_.reset();
    line_->Stop();
  }
  PacedMeter(const PacedMeter&) = delete;
  PacedMeter& operator=(const PacedMeter&) = delete;

  CRSConnector& port() { return *port_; }

 private:
  PtyPair pty_;
  metersim::Clock clock_;
  std::unique_ptr<metersim::Line> line_;
  std::unique_ptr<CRSConnector> port_;
};

// One poll of current values per iteration by a `Driver` at address 1 against a
// PacedMeter of `make`, timed in wall time after the driver's init. Counters: the records
// of the last poll, `bound` (seconds) and the last poll's time over it.
template <class Driver>
void TimePacedPolls(benchmark::State& state, const metersim::Make& make, double bound) {
  Root root;
  PacedMeter meter(make);
  Driver driver;
  driver.save_init_params({{"serial", "1"}});
  driver.SaveConnector(&meter.port());
  driver.init();
  double seconds = 0;
  size_t values = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    values = driver.get_all_curtime_cur_integ_values().size();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["values"] = static_cast<double>(values);
  state.counters["bound_s"] = bound;
  state.counters["ratio_to_bound"] = seconds / bound;
}

}  // namespace meterbench
