// vistpoller's VIST-Modbus driver: its RTU reply parser on one reply frame of the largest
// block the driver reads (the meter's general specifications, 198 data bytes), parsed as
// it arrives in one piece and in 8-byte pieces; and one whole pass over three heat systems
// against metersim's vis-t-modbus meter paced at 9600 baud (ten bits a byte).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/files.h"
#include "common/syspaths.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/sim_make.h"
#include "tests/support/test_pty.h"
#include "tests/support/child_process.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/vistmodbus/HCD_VISTmodbus.h"
#include "vistpoller/vistmodbus/ModbusRtu.h"

namespace {

std::vector<uint8_t> mainConfigReply() {
  std::vector<uint8_t> f = {1, 3, 198};
  for (int i = 0; i < 198; ++i) f.push_back(static_cast<uint8_t>(i * 7));
  const uint16_t crc = modbusCrc16(f.data(), static_cast<int>(f.size()));
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

void BM_ParseRtuReply(benchmark::State& state) {
  const std::vector<uint8_t> raw = mainConfigReply();
  const int piece = static_cast<int>(state.range(0));
  uint8_t reply[512];
  for (auto _ : state) {
    RtuReplyParser p;
    initRtuReplyParser3(&p, reply, sizeof reply, 1);
    int ended = 0;
    for (int n = 0; n < static_cast<int>(raw.size()) && !ended;) {
      n = n + piece > static_cast<int>(raw.size()) ? static_cast<int>(raw.size()) : n + piece;
      ended = parseRtuReply(raw.data(), n, &p);
    }
    if (!p.valid) state.SkipWithError("frame not accepted");
    benchmark::DoNotOptimize(reply);
  }
  const double wireSeconds = raw.size() * 10.0 / 9600.0;
  state.counters["wire_ms"] = wireSeconds * 1000;
}
BENCHMARK(BM_ParseRtuReply)->Arg(203)->Arg(8);

// Bytes on the wire of one pass: per block a request of 8 bytes and an answer of 5 + 2 x
// count, over the 14 blocks of each of the three heat systems.
double passWireSeconds() {
  int bytes = 0;
  for (const VistRegisterBlock& b : vistSpecBlocks) bytes += 8 + 5 + 2 * b.count;
  for (const VistRegisterBlock& b : vistDataBlocks) bytes += 8 + 5 + 2 * b.count;
  return 3 * bytes * 10.0 / 9600.0;
}

void BM_VistModbusPassPacedAt9600(benchmark::State& state) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Item files live in /tmp, a tmpfs on the board: the root goes to tmpfs here too.
  setenv("TMPDIR", "/dev/shm", 1);
  const std::string root = testsupport::make_temp_dir("vistmodbus-bench");
  syspaths::set_root(root);
  for (int n = 1; n <= 6; ++n) base::make_dirs(root + "/tmp/m/" + std::to_string(n) + "/tc_items");
  const metersim::Make& make = *metersim::FindMake("vis-t-modbus");
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, metersim::ParseLocalTime("2026-06-25T12:15:30"));
  PtyPair pty;
  metersim::LineOptions lo;
  lo.baud = 9600;
  lo.pace = true;
  metersim::Line line(make, pty.master, lo);
  metersim::MeterOptions o;
  o.clock = &clock;
  line.AddMeter(1, make.NewMeter(o));
  line.Start();
  const int fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
  struct termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  {
    HCD_VISTmodbus driver("m");
    driver.tc_sernum = 1;
    driver.set_tty(fd);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      driver.run_main();
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.counters["wire_s"] = passWireSeconds();
  close(fd);
  line.Stop();
  syspaths::set_root("");
  testsupport::remove_tree(root);
}
// No archive is due in the pass (it runs inside 600 s of the driver's construction), and
// a meter that answers leaves no silence to add: the bound is 1.05 x the wire time.
BENCHMARK(BM_VistModbusPassPacedAt9600)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
