// The ESKO heat-meter drivers (MTR-06 and TM-3E) against a meter whose every answer comes
// from the input: the link layer (length, command letter, sum), the cursor over the
// answer and the decoding of identity, configuration, current values, clock and archive
// records. The first byte picks the make; then each answer is [flags][u16 length][bytes],
// given in turn to the frames the driver writes (none left: the meter is silent). Flag
// bit 0 makes byte 2 the right answer letter and bit 1 puts the right sum last, so the
// decoding behind those checks is reached too.
//
// A driver may fail only with the daemon's two link failures (CDisconnectException,
// CWrongPacketException); anything else escapes and counts as a crash.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "CJSONRPCConnector.h"
#include "ChcdMTR06.h"
#include "ChcdTM3E.h"
#include "fuzz_support.h"
#include "test_family.h"

namespace {

typedef std::vector<unsigned char> Bytes;

class Answers {
 public:
  Answers(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Bytes next(const Bytes& frame) {
    if (size_ - at_ < 3) return Bytes();
    const uint8_t flags = data_[at_];
    size_t n = data_[at_ + 1] | (size_t{data_[at_ + 2]} << 8);
    at_ += 3;
    if (n > size_ - at_) n = size_ - at_;
    Bytes a(data_ + at_, data_ + at_ + n);
    at_ += n;
    if ((flags & 1) && a.size() >= 3 && frame.size() >= 3) a[2] = static_cast<unsigned char>(frame[2] | 0x80);
    if ((flags & 2) && !a.empty()) {
      unsigned sum = 0;
      for (size_t i = 0; i + 1 < a.size(); ++i) sum += a[i];
      a.back() = static_cast<unsigned char>(sum);
    }
    return a;
  }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0;
};

template <class Driver>
void poll_meter(Answers& answers) {
  ResponderPort port([&](const Bytes& frame) { return answers.next(frame); });
  FakeLinkClock clock;
  CJSONRPCConnector rpc("m", 0);
  Driver driver;
  driver.m_pJSONRPCConnector = &rpc;
  driver.save_init_params({{"serial", "5"}});
  driver.SaveConnector(&port);
  driver.LowLevelConnector()->SetClock(&clock);
  auto guarded = [](auto step) {
    try {
      step();
    } catch (const CDisconnectException&) {
    } catch (const CWrongPacketException&) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    setenv("TZ", "UTC", 1);
    std::string dir = fuzzing::temp_root("esko_meter");
    for (const char* sub : {"/mnt", "/mnt/storage", "/tmp"}) mkdir((dir + sub).c_str(), 0755);
    return dir;
  }();
  if (size < 1) return 0;
  Answers answers(data + 1, size - 1);
  if (data[0] & 1)
    poll_meter<Chcd_TM3E>(answers);
  else
    poll_meter<Chcd_MTR06>(answers);
  return 0;
}
