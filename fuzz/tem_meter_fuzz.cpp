// The TEM-104 and TEM-106 drivers against a meter whose every answer comes from the input
// (the answer format of meter_fuzz.h): the TEM-10x link's reply checks (length, check byte,
// start byte, address, command, data length) and, behind them, every decoder the drivers
// read blocks with. The first byte picks the driver (bit 0: TEM-106) and, for the TEM-106,
// its model (bit 1: "tesma-106"). Answer flag bit 0 copies the request's head into the
// answer (start byte 0xAA), bit 1 makes byte 5 the count of the data bytes, bit 2 puts the
// right check byte last.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "fuzz/meter_fuzz.h"
#include "meterd/drivers/ChcdTEM104.h"
#include "meterd/drivers/ChcdTEM106.h"

namespace {

fuzzing::Bytes Shape(uint8_t flags, const fuzzing::Bytes& frame, fuzzing::Bytes a) {
  if ((flags & 1) && a.size() >= 5 && frame.size() >= 5) {
    a[0] = 0xAA;
    for (int i = 1; i < 5; ++i) a[i] = frame[i];
  }
  if ((flags & 2) && a.size() >= 7) a[5] = static_cast<unsigned char>(a.size() - 7);
  if ((flags & 4) && !a.empty()) {
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < a.size(); ++i) sum += a[i];
    a.back() = static_cast<unsigned char>(0xFF - (sum & 0xFF));
  }
  return a;
}

// A raw port whose cycle read gives what the input answered (a silent read costs the
// port's second on the link clock).
class CyclePort : public CConnector {
 public:
  CyclePort(fuzzing::Answers& answers, FakeLinkClock& clock) : answers_(answers), clock_(clock) {}
  int WriteBuffer(unsigned char* buf, unsigned short len, bool) override {
    const fuzzing::Bytes a = answers_.next(fuzzing::Bytes(buf, buf + len));
    pending_.assign(a.begin(), a.end());
    return len;
  }
  int ReadBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBufferCycle(unsigned char* buf, unsigned short len, bool, unsigned) override {
    if (pending_.empty()) {
      clock_.SleepMs(1000);
      return -1;
    }
    const size_t n = std::min<size_t>(len, pending_.size());
    std::copy(pending_.begin(), pending_.begin() + n, buf);
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return static_cast<int>(n);
  }
  int open_device() override { return 1; }
  int close_device() override { return 0; }
  int Flushes() override {
    pending_.clear();
    return 0;
  }
  int Drain() override { return 0; }

 private:
  fuzzing::Answers& answers_;
  FakeLinkClock& clock_;
  std::deque<unsigned char> pending_;
};

template <class Driver>
void Poll(Driver& driver, fuzzing::Answers& answers) {
  FakeLinkClock clock;
  CyclePort port(answers, clock);
  CJSONRPCConnector rpc("m", 0);
  driver.m_pJSONRPCConnector = &rpc;
  driver.save_init_params({{"serial", "5"}, {"manufacturer", "tem"}});
  driver.SaveConnector(&port);
  driver.LowLevelConnector()->SetClock(&clock);
  auto guarded = [](auto step) {
    try {
      step();
    } catch (const CDisconnectException&) {
    }
  };
  guarded([&] { driver.init(); });
  guarded([&] { driver.get_all_system_values(); });
  guarded([&] { driver.get_all_curtime_cur_integ_values(); });
  guarded([&] {
    Timestamps ts;
    driver.GetTimestamps(&ts);
  });
  guarded([&] {
    std::list<OneParameterFromHCD> out;
    driver.get_arch_values(JPT_HOURLY_ARCH, 1782381600L - 3 * 3600, 1782381600L, &out);
  });
  guarded([&] {
    std::list<OneParameterFromHCD> out;
    driver.get_arch_values(JPT_DAILY_ARCH, 1782345600L - 2 * 86400, 1782345600L, &out);
  });
  guarded([&] { driver.get_all_hourly_values(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::meter_root("tem_meter");
  if (size < 1) return 0;
  fuzzing::Answers answers(data + 1, size - 1, Shape);
  if (data[0] & 1) {
    ChcdTEM106 driver((data[0] & 2) ? "tesma-106" : "tem-106");
    Poll(driver, answers);
  } else {
    ChcdTEM104 driver;
    Poll(driver, answers);
  }
  return 0;
}
