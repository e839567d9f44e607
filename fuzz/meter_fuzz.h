// The shape shared by the heat-meter driver fuzz targets: a driver polled through all of
// its reads against a meter whose every answer comes from the input.
//
// The input is a run of answers, each [flags][u16 length, low byte first][bytes], given in
// turn to the frames the driver writes (none left: the meter is silent). Each target's
// `shape` turns the flags, the request frame and the bytes into what goes on the wire,
// so that a make's link checks (address, function, sum) can be met and the decoding behind
// them is reached too.
//
// A driver may fail only with the daemon's two link failures (CDisconnectException,
// CWrongPacketException); anything else escapes and counts as a crash.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "meterd/daemon/CJSONRPCConnector.h"
#include "fuzz/fuzz_support.h"
#include "meterd/testing/test_family.h"

namespace fuzzing {

typedef std::vector<unsigned char> Bytes;
// (flags, request frame, answer bytes) -> the bytes the meter sends.
typedef std::function<Bytes(uint8_t, const Bytes&, Bytes)> Shape;

class Answers {
 public:
  Answers(const uint8_t* data, size_t size, Shape shape) : data_(data), size_(size), shape_(std::move(shape)) {}
  Bytes next(const Bytes& frame) {
    if (size_ - at_ < 3) return Bytes();
    const uint8_t flags = data_[at_];
    size_t n = data_[at_ + 1] | (size_t{data_[at_ + 2]} << 8);
    at_ += 3;
    if (n > size_ - at_) n = size_ - at_;
    Bytes a(data_ + at_, data_ + at_ + n);
    at_ += n;
    return shape_(flags, frame, std::move(a));
  }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0;
  Shape shape_;
};

// A folder made the root of the system's fixed paths, with the meter daemon's folders.
inline void meter_root(const char* name) {
  static const std::string root = [name] {
    setenv("TZ", "UTC", 1);
    std::string dir = temp_root(name);
    for (const char* sub : {"/mnt", "/mnt/storage", "/tmp"}) mkdir((dir + sub).c_str(), 0755);
    return dir;
  }();
}

// init, system values, current values, timestamps, then an hourly and a daily archive read.
template <class Driver>
void poll_meter(Answers& answers, const std::map<std::string, std::string>& settings = {{"serial", "5"}}) {
  // A silent port costs a second of link time per read, as a real port's time-out does.
  FakeLinkClock clock;
  ResponderPort port([&](const Bytes& frame) { return answers.next(frame); }, &clock);
  CJSONRPCConnector rpc("m", 0);
  Driver driver;
  driver.m_pJSONRPCConnector = &rpc;
  driver.save_init_params(settings);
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

}  // namespace fuzzing
