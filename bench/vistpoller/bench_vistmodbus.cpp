// vistpoller's Modbus RTU reply parser: one reply frame of the largest block the
// VIST-Modbus driver reads (the meter's general specifications, 198 data bytes), parsed
// as it arrives in one piece and in 8-byte pieces, against the frame's wire time at
// 9600 baud (ten bits a byte).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
