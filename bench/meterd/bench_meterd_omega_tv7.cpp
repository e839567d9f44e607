// The OMEGA-TR and TV7 drivers: decoding one OMEGA-TR archive page and one TV7 archive
// record, and one OMEGA-TR poll of current values against metersim paced at 9600 baud.
//
// The decode benchmarks run the drivers' own archive readers (FindArchRecNum,
// FindArchDate) over a port that plays back answers metersim gave once, with a link clock
// whose pauses take no time: what is timed is the link layer's decoding and checks of the
// Modbus ASCII answers, the page checks and the parse into records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <vector>

#include "meterd/drivers/ChcdOmegatr.h"
#include "meterd/drivers/ChcdTTRTV7.h"
#include "bench/meterd/meter_bench_rig.h"
#include "meterd/testing/test_family.h"

namespace {

using meterbench::kMeterTime;
using meterbench::WireSeconds;

const long kHourEnd = 1782388800;   // 2026-06-25 12:00 UTC: the newest hourly record ends here
const long kYesterday = 1782259200;  // 2026-06-24 00:00 UTC: the newest daily record

// A port whose meter answers each distinct frame once (the benchmark's first call, before
// the timed loop); afterwards the recorded answer is played back, so that the loop times
// the driver alone.
class ReplayPort : public CConnector {
 public:
  explicit ReplayPort(metersim::Meter& meter) : meter_(meter) {}

  int WriteBuffer(unsigned char* buf, unsigned short len, bool) override {
    const metersim::Bytes frame(buf, buf + len);
    auto it = answers_.find(frame);
    if (it == answers_.end()) it = answers_.emplace(frame, meter_.Answer(frame)).first;
    pending_ = &it->second;
    at_ = 0;
    played.push_back(pending_->size());
    return len;
  }
  int ReadBuffer(unsigned char* buf, unsigned short len, bool) override {
    if (!pending_ || at_ >= pending_->size()) return -1;
    const size_t n = std::min<size_t>(len, pending_->size() - at_);
    memcpy(buf, pending_->data() + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }
  int ReadBufferCycle(unsigned char*, unsigned short, bool, unsigned) override { return -1; }
  int open_device() override { return 1; }
  int close_device() override { return 0; }
  int Flushes() override { return 0; }
  int Drain() override { return 0; }

  std::vector<size_t> played;  // characters of each answer played back, in order

 private:
  metersim::Meter& meter_;
  std::map<metersim::Bytes, metersim::Bytes> answers_;
  const metersim::Bytes* pending_ = nullptr;
  size_t at_ = 0;
};

// A `Driver` at address 1 over a ReplayPort of a metersim meter of `make` (clock fixed at
// kMeterTime), its link clock one whose pauses take no time, its unit table filled.
template <class Driver>
struct ReplayRig {
  explicit ReplayRig(const char* make)
      : clock(metersim::Clock::Mode::Fixed, kMeterTime), meter(NewMeter(make, clock)), port(*meter) {
    driver.save_init_params({{"serial", "1"}});
    driver.SaveConnector(&port);
    driver.LowLevelConnector()->SetClock(&linkClock);
    driver.fillPropertiesString();
  }
  static std::unique_ptr<metersim::Meter> NewMeter(const char* make, const metersim::Clock& clock) {
    metersim::MeterOptions o;
    o.clock = &clock;
    return metersim::FindMake(make)->NewMeter(o);
  }

  // Runs `read(list)` once off the clock (metersim answers; it must give 1 after
  // `exchanges` exchanges, else the benchmark is skipped), then once per iteration.
  // Returns the characters of each answer of the first call, empty when skipped.
  template <class Read>
  std::vector<size_t> TimeDecodes(benchmark::State& state, size_t exchanges, Read read) {
    std::list<OneParameterFromHCD> first;
    if (read(&first) != 1 || port.played.size() != exchanges) {
      state.SkipWithError("metersim gave no archive record for the date");
      return {};
    }
    const std::vector<size_t> answers = port.played;
    size_t values = 0;
    for (auto _ : state) {
      std::list<OneParameterFromHCD> out;
      port.played.clear();
      benchmark::DoNotOptimize(read(&out));
      values = out.size();
      benchmark::DoNotOptimize(out);
    }
    state.counters["values"] = static_cast<double>(values);
    return answers;
  }

  meterbench::Root root;
  metersim::Clock clock;
  std::unique_ptr<metersim::Meter> meter;
  ReplayPort port;
  FakeLinkClock linkClock;
  Driver driver;
};

// One hourly page as the archive walk reads it: the record number of the hour, the
// pointer, the two halves (hex decoding, LRC and answer checks of each), the CRC of each
// half and the parse of the 256 bytes into 51 records. The share is taken of the two
// halves' answers alone (2 x 267 characters), the 0x68 and pointer answers being extra.
void BM_OmegaDecodeArchivePage(benchmark::State& state) {
  ReplayRig<Chcd_OMEGATR> rig("omega-tr");
  const std::vector<size_t> answers = rig.TimeDecodes(state, 4, [&](std::list<OneParameterFromHCD>* out) {
    return rig.driver.FindArchRecNum(kHourEnd, kHourEnd - 3600, kHourEnd + 3600, JPT_HOURLY_ARCH, 0, out);
  });
  if (answers.empty()) return;
  state.counters["half_answer_chars"] = static_cast<double>(answers[2] + answers[3]);
  state.counters["all_answer_chars"] = static_cast<double>(std::accumulate(answers.begin(), answers.end(), size_t{0}));
  meterbench::SetShare(state, WireSeconds(static_cast<double>(answers[2] + answers[3])));
}
BENCHMARK(BM_OmegaDecodeArchivePage)->Unit(benchmark::kMicrosecond);

struct Tv7Driver : Chcd_TTRTV7 {
  // Each request carries the next request number; starting every call from the same one
  // sends the same frame, so that the recorded answer fits.
  void RewindRequestNumber() { m_rqstNum = 0; }
};

// One TV7 archive record of the 0x48 answer: hex decoding, LRC and answer checks, the
// record's date checks and the parse of its 206 (hourly) or 220 (integral daily) bytes.
void BM_TV7DecodeArchiveRecord(benchmark::State& state) {
  const bool integral = state.range(0) == 220;
  const long when = integral ? kYesterday : kHourEnd;
  ReplayRig<Tv7Driver> rig("t-34");
  const std::vector<size_t> answers = rig.TimeDecodes(state, 1, [&](std::list<OneParameterFromHCD>* out) {
    rig.driver.RewindRequestNumber();
    long recTime = 0;
    return rig.driver.FindArchDate(when, when - 3600, when + 3600,
                                   integral ? JPT_DAILY_INTEGRAL_ARCH : JPT_HOURLY_ARCH, integral ? 3 : 0, &recTime,
                                   out);
  });
  if (answers.empty()) return;
  state.counters["answer_chars"] = static_cast<double>(answers[0]);
  meterbench::SetShare(state, WireSeconds(static_cast<double>(answers[0])));
}
BENCHMARK(BM_TV7DecodeArchiveRecord)->Arg(206)->Arg(220)->Unit(benchmark::kMicrosecond);

// One OMEGA-TR poll of current values (the clock, then the 13 blocks) against metersim
// paced at 9600 baud over a pseudo-terminal, with the real link clock. The bound is the
// wire time of the 14 requests (18 characters with the trailing 0x00) and answers (":",
// two digits a byte, the LRC, CR LF) plus the 10 ms pause before each write and the
// 100 ms pause before each read.
void BM_OmegaPollPacedAt9600(benchmark::State& state) {
  // Answer bytes (address, function, count, data): the clock's five 4-byte values, the
  // status bytes, P, t, Gv, Gm, Qo, Qo ext, M, M ext, V, V ext, Tw, the error times.
  static const int kAnswerBytes[] = {23, 9, 27, 27, 27, 27, 15, 15, 27, 27, 27, 27, 15, 15};
  const int exchanges = sizeof kAnswerBytes / sizeof kAnswerBytes[0];
  double chars = 0;
  for (int n : kAnswerBytes) chars += 18 + (1 + 2 * n + 2 + 2);
  const double bound = WireSeconds(chars) + exchanges * (0.010 + 0.100);
  state.counters["wire_chars"] = chars;
  meterbench::TimePacedPolls<Chcd_OMEGATR>(state, *metersim::FindMake("omega-tr"), bound);
}
BENCHMARK(BM_OmegaPollPacedAt9600)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
