// The SA-94 driver's costs: decoding one 128-byte archive block against the block's own wire
// time at 4800 baud, and a first read of a full hourly ring against metersim's SA-94 paced at
// 4800 baud against the line's own time (bytes on the wire plus the 0.9 s silence that ends
// every reply).
#include <benchmark/benchmark.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/files.h"
#include "common/syspaths.h"
#include "standins/metersim/sa94sim.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"
#include "tests/support/temp_root.h"
#include "vistpoller/sa94/SA94.h"
#include "vistpoller/sa94/SA94Records.h"

namespace {

const double kBlockWireSeconds = 128 * 10 / 4800.0;
const double kReplySilenceSeconds = 0.9;

// One hourly block of the firmware's record size, records of 15.06.26 10:00 and after.
void fillBlock(uint8_t* block, int recordSize) {
  std::memset(block, 0, 128);
  for (int k = 0; k < 128 / recordSize; ++k) {
    uint8_t* r = block + k * recordSize;
    r[1] = 0x15, r[2] = 0x06, r[3] = 0x26, r[5] = static_cast<uint8_t>(0x10 + k);
    for (int at = 6; at + 4 <= recordSize; at += 4) sa94sim::PutMeterFloat(r + at, 12.5f + static_cast<float>(at));
  }
}

void BM_SA94DecodeBlock(benchmark::State& state) {
  const int firmware = static_cast<int>(state.range(0));
  const int recordSize = firmware == 3 ? 32 : 64;
  uint8_t block[128];
  fillBlock(block, recordSize);
  const sa94::RecordLayout* layout = sa94::layoutFor(sa94::HOURLY_DB, firmware);
  const int64_t now = metersim::ParseLocalTime("2026-06-15T12:00:00");
  for (auto _ : state) {
    for (int k = 0; k < 128 / recordSize; ++k) {
      sa94::DecodedRecord r = sa94::decodeRecord(sa94::HOURLY_DB, layout, block + k * recordSize, recordSize, true, now);
      benchmark::DoNotOptimize(r);
    }
  }
  // The block's wire time, for the share this decoding takes of it (time / wire time).
  state.counters["wire_us"] = kBlockWireSeconds * 1e6;
}
BENCHMARK(BM_SA94DecodeBlock)->Arg(3)->Arg(17);

// Counts what crosses the line.
class CountingSA94 : public SA94 {
 public:
  explicit CountingSA94(const std::string& id) : SA94(id) {}
  void sendRecv(sa94::SA94Frame& frame) override {
    SA94::sendRecv(frame);
    ++exchanges;
    bytes += frame.requestLength + frame.replyLength;
  }
  long exchanges = 0;
  long bytes = 0;
};

// A full ring of firmware 3 (1024 hourly records, two segments of 128 blocks, no erased
// block): read from the oldest record to the end of one turn.
void BM_SA94FirstFullRingRead(benchmark::State& state) {
  setenv("TZ", "MSK-3", 1);
  tzset();
  // The board keeps /tmp (item files, rewritten by every exchange) on tmpfs: so does this.
  setenv("TMPDIR", "/dev/shm", 1);
  testsupport::TempRoot root;
  base::make_dirs(syspaths::path("/mnt/storage/b1/1/tc_archives"));
  for (int n = 1; n <= 6; ++n) base::make_dirs(syspaths::path("/tmp/b1/" + std::to_string(n) + "/tc_items"));

  int master = -1, slave = -1;
  char name[256];
  openpty(&master, &slave, name, nullptr, nullptr);
  const metersim::Make& make = *metersim::FindMake("sa-94-2m");
  metersim::LineOptions lo;
  lo.baud = 4800;
  lo.pace = true;
  metersim::Line line(make, master, lo);
  const metersim::Clock clock;
  metersim::MeterOptions o;
  o.address = 74565;
  o.clock = &clock;
  o.version = 3;
  o.hours = 1024;
  line.AddMeter(74565, make.NewMeter(o));
  metersim::SetRawLine(master, 4800);
  line.Start();

  for (auto _ : state) {
    CountingSA94 driver("b1");
    driver.dev = name;
    driver.tc_baud = 2;
    driver.tc_parity = 0;
    driver.tc_sernum = 74565;
    driver.open_tty();
    driver.readDescription();
    driver.exchanges = driver.bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    driver.getArchives(sa94::HOURLY_DB);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double lineSeconds = driver.bytes * 10 / 4800.0 + driver.exchanges * kReplySilenceSeconds;
    state.SetIterationTime(seconds);
    state.counters["exchanges"] = static_cast<double>(driver.exchanges);
    state.counters["line_seconds"] = lineSeconds;
    state.counters["ratio"] = seconds / lineSeconds;
    ::close(driver.tty_fd);
  }
  line.Stop();
  ::close(master);
  ::close(slave);
}
BENCHMARK(BM_SA94FirstFullRingRead)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
